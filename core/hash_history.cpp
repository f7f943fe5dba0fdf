// The history of the hash and the driver that runs its rounds.
//
// The driver never builds the history the format talks about (16 strings per round, ten of them
// concatenations). A round reads only two things from it: one byte of the slot
// (wide[n - 2] * 97) mod h, and the whole of the last slot, the previous round's R0. That lets
// hash_rounds keep, per round, only the little it needs to rebuild an output on demand (its mixed
// bytes, its digits_a and two accumulators), drop rounds that no later round can reach, and skip
// the outputs nobody reads. Everything a hash keeps lives in its thread's arena.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "hash_round.h"
#include "internal.h"

namespace talvik {

// ---- the driver ------------------------------------------------------------------------------

namespace {

// A string a kept round left behind, in the arena: whole, or cut to the prefix that can be read.
// A slot is read at offset (wide[n - 7] * 113) mod its length, and that product is below
// kReadablePrefix: for a slot at least that long the modulo changes nothing, and a part at least
// that long hides what follows it. So the exact length of a cut piece never matters, only that it
// is longer than kReadablePrefix, and a cut piece may carry a lower bound instead.
struct Piece {
    const char* data = nullptr;
    uint64_t size = 0;    // bytes held
    uint64_t length = 0;  // length of the whole string

    bool is_whole() const { return size == length; }
    unsigned char at(uint64_t i) const { return static_cast<unsigned char>(data[i]); }
    std::string_view bytes() const { return {data, size}; }
    const uint8_t* u8() const { return reinterpret_cast<const uint8_t*>(data); }
};

// Positions R0..R5 of a RoundOutput.
enum Position : int { kR0, kR1, kR2, kR3, kR4, kR5, kNoPart };

// What each of the 16 history slots of a round holds: one position, or two concatenated.
constexpr Position kSlotParts[kSlotsPerRound][2] = {
    {kR5, kNoPart}, {kR4, kNoPart}, {kR3, kNoPart}, {kR2, kNoPart},
    {kR1, kNoPart}, {kR5, kR2},     {kR0, kR3},     {kR0, kR2},
    {kR0, kR1},     {kR0, kR4},     {kR0, kR5},     {kR0, kR3},
    {kR3, kR2},     {kR3, kR1},     {kR5, kR4},     {kR0, kNoPart}};

// Permutation positions are 16-bit.
constexpr uint64_t kLongestPermutation = uint64_t{1} << 16;

// Starting states lie in -64..57 or are 124 or 125.
constexpr int8_t kUnknownState = -128;

// One round as the driver keeps it: its input (the previous round's digits_a after the fixed
// prefix, kept anyway as that round's R2), its mixing plan and the accumulator after digits_a.
// They rebuild mixed, byte by byte where one is read, and with it digits_b, digits_c (with the
// previous round's R0) and shuffled_repr, which are made only when a later round reads them.
// Rounds with a long input make them at once instead, and every piece of theirs, mixed too, is
// only its readable prefix. round_hash is never stored: it is "$", the salt, "$/$", digits_a and,
// in the long form, "$" and digits_c.
struct RoundRecord {
    bool kept = false;
    bool short_form = false;
    bool rebuilds = false;  // from its input; else `mixed` holds the readable prefix
    uint32_t step = 0;
    MixPlan plan;  // the mixing pass laid out from the round's starting state
    uint64_t h = 0;
    int64_t acc_after_a = 0;
    int64_t acc_after_b = 0;  // valid once digits_b is made
    WideInput input;
    Piece mixed;
    Piece digits_a;
    std::optional<Piece> digits_b;
    std::optional<Piece> digits_c;
    std::optional<Piece> repr;
};

class HashRun {
  public:
    HashRun(std::string_view salt, const HashTuning& tuning, Arena& arena)
        : tuning_(tuning), salt_(salt), wide_salt_(widen_to_utf8(salt_)), arena_(arena) {}

    std::string run(std::string_view password, uint64_t rounds);

  private:
    Piece whole(std::string_view s);
    Piece readable_part(std::string_view s);
    Piece longer_than_readable(std::string_view prefix);
    Piece continue_digits(int64_t acc, std::string_view start, std::string_view bytes,
                          int64_t multiplier);

    uint64_t slot_length(uint64_t slot);
    unsigned char slot_byte(uint64_t slot, uint64_t offset);
    uint64_t part_length(uint64_t round_index, Position position);
    unsigned char part_byte(uint64_t round_index, Position position, uint64_t offset);
    uint64_t round_hash_length(const RoundRecord& rec);
    unsigned char round_hash_byte(const RoundRecord& rec, uint64_t offset);

    RoundRecord& record(uint64_t round_index);
    const Piece& piece(uint64_t round_index, Position position);
    const Piece& r0(uint64_t round_index);
    const Piece& digits_b(uint64_t round_index);
    const Piece& digits_c(uint64_t round_index);
    const Piece& repr(uint64_t round_index);
    ShuffledView shuffled_view_of(const RoundRecord& rec);
    std::string_view shuffled_of(const RoundRecord& rec);

    int32_t read_starting_state(const WideInput& wide, uint64_t h);
    const uint16_t* permutation(uint64_t n, uint32_t step);
    void keep_only_readable_slots();

    const HashTuning tuning_;
    const std::string salt_;
    const std::string wide_salt_;
    Arena& arena_;
    std::vector<RoundRecord> records_;  // by round - 1, rounds 1..764 at most
    std::string rebuilt_mixed_;
    std::string rebuilt_shuffled_;
    // Starting states of the rounds past the readable ones, by wide[n - 2] << 8 | wide[n - 7].
    std::vector<int8_t> late_states_;
    // Permutations made for this run alone, once the shared cache refuses them.
    std::unordered_map<uint64_t, const uint16_t*> own_permutations_;
    uint64_t own_permutation_positions_ = 0;
};

Piece HashRun::whole(std::string_view s) {
    Piece p;
    p.size = p.length = s.size();
    if (!s.empty()) {
        char* copy = arena_.allocate(s.size());
        std::memcpy(copy, s.data(), s.size());
        p.data = copy;
    }
    return p;
}

Piece HashRun::readable_part(std::string_view s) {
    Piece p = whole(s.substr(0, kReadablePrefix));
    p.length = s.size();
    return p;
}

// A string known only by a prefix of kReadablePrefix bytes or more.
Piece HashRun::longer_than_readable(std::string_view prefix) {
    Piece p = readable_part(prefix);
    p.length = kReadablePrefix + 1;
    return p;
}

// `start` followed by the digits of `bytes`, without a closing digit.
Piece HashRun::continue_digits(int64_t acc, std::string_view start, std::string_view bytes,
                               int64_t multiplier) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    const DigitTable* table = digit_table_for(multiplier, in, bytes.size());
    if (table == nullptr) {
        std::string out(start);
        append_digits(acc, bytes, multiplier, out);
        return whole(out);
    }
    char* out = arena_.allocate(start.size() + digit_room(*table, bytes.size()));
    if (!start.empty()) std::memcpy(out, start.data(), start.size());
    const uint64_t length = start.size() + run_digit_table(*table, acc, in, bytes.size(),
                                                           out + start.size());
    arena_.shrink_last(out, length);
    return Piece{out, length, length};
}

RoundRecord& HashRun::record(uint64_t round_index) {
    RoundRecord& rec = records_.at(round_index);
    // Rounds that no later round can reach are dropped; reaching one would be a bug here.
    if (!rec.kept) throw std::logic_error("hash history slot was not kept");
    return rec;
}

const uint16_t* HashRun::permutation(uint64_t n, uint32_t step) {
    if (step < 2 || n > std::min(tuning_.cached_permutation_limit, kLongestPermutation)) {
        return nullptr;
    }
    if (tuning_.shared_permutations) {
        if (const uint16_t* shared = shared_permutations().get(static_cast<uint32_t>(n), step)) {
            return shared;
        }
    }
    const uint64_t key = n * kStepModulus + step;
    const auto found = own_permutations_.find(key);
    if (found != own_permutations_.end()) return found->second;
    if (own_permutation_positions_ + n > tuning_.permutation_cache_budget) return nullptr;
    const std::vector<uint16_t> order = josephus_permutation16(static_cast<uint32_t>(n), step);
    auto* table = reinterpret_cast<uint16_t*>(arena_.allocate(n * sizeof(uint16_t)));
    std::copy(order.begin(), order.end(), table);
    own_permutation_positions_ += n;
    own_permutations_.emplace(key, table);
    return table;
}

ShuffledView HashRun::shuffled_view_of(const RoundRecord& rec) {
    if (!rec.rebuilds) throw std::logic_error("rebuilding a round with a long input");
    const uint64_t n = rec.input.n;
    rebuilt_mixed_.resize(n + kPadding);
    auto* mixed = reinterpret_cast<uint8_t*>(&rebuilt_mixed_[0]);
    mix_all(rec.plan, rec.input, mixed);
    const ShuffledView view{mixed, n, rec.step, permutation(n, rec.step)};
    if (view.step < 2 || view.order != nullptr) return view;
    rebuilt_shuffled_.resize(n);
    auto* out = reinterpret_cast<uint8_t*>(&rebuilt_shuffled_[0]);
    reorder_using_up(mixed, n, rec.step, out);
    return ShuffledView{out, n, 1, nullptr};
}

std::string_view HashRun::shuffled_of(const RoundRecord& rec) {
    const ShuffledView view = shuffled_view_of(rec);
    if (view.step != 1) {
        rebuilt_shuffled_.resize(view.n);
        reorder(view.mixed, view.n, view.step, view.order,
                reinterpret_cast<uint8_t*>(&rebuilt_shuffled_[0]));
        return rebuilt_shuffled_;
    }
    return std::string_view(reinterpret_cast<const char*>(view.mixed), view.n);
}

const Piece& HashRun::digits_b(uint64_t round_index) {
    RoundRecord& rec = record(round_index);
    if (!rec.digits_b) {
        // Like digits_a, read in place, backwards or through the permutation.
        const ShuffledView view = shuffled_view_of(rec);
        char* out = arena_.allocate(digit_room(kDigitsB, view.n) + 1);
        int64_t acc = rec.acc_after_a;
        uint64_t length = run_digit_table_shuffled(kDigitsB, acc, view, out);
        out[length++] = closing_digit(acc);
        arena_.shrink_last(out, length);
        rec.acc_after_b = acc;
        rec.digits_b = Piece{out, length, length};
    }
    return *rec.digits_b;
}

const Piece& HashRun::r0(uint64_t round_index) {
    return record(round_index).short_form ? digits_b(round_index) : digits_c(round_index);
}

const Piece& HashRun::digits_c(uint64_t round_index) {
    RoundRecord& rec = record(round_index);
    if (!rec.digits_c) {
        digits_b(round_index);
        std::string_view previous;
        if (round_index > 0) {
            const Piece& p = r0(round_index - 1);
            if (!p.is_whole()) throw std::logic_error("continuing a cut digit string");
            previous = p.bytes();
        }
        const int64_t multiplier = multiplier_c_for(rec.h);
        rec.digits_c = previous.empty()
                           ? continue_digits(rec.acc_after_b, {}, shuffled_of(rec), multiplier)
                           : continue_digits(rec.acc_after_b, previous, previous, multiplier);
    }
    return *rec.digits_c;
}

const Piece& HashRun::repr(uint64_t round_index) {
    RoundRecord& rec = record(round_index);
    if (!rec.repr) {
        const ShuffledView view = shuffled_view_of(rec);
        char* out = arena_.allocate(repr_room(view.n));
        const uint64_t length = write_repr_shuffled(view, out);
        arena_.shrink_last(out, length);
        rec.repr = Piece{out, length, length};
    }
    return *rec.repr;
}

const Piece& HashRun::piece(uint64_t round_index, Position position) {
    RoundRecord& rec = record(round_index);
    switch (position) {
        case kR0: return rec.short_form ? digits_b(round_index) : digits_c(round_index);
        case kR1: return rec.short_form ? digits_c(round_index) : digits_b(round_index);
        case kR2: return rec.digits_a;
        case kR3: return rec.mixed;  // rounds that rebuild read it in part_length, part_byte
        case kR4: return repr(round_index);
        default: throw std::logic_error("round_hash is not a stored piece");
    }
}

uint64_t HashRun::round_hash_length(const RoundRecord& rec) {
    uint64_t length = 4 + salt_.size() + rec.digits_a.length;
    if (!rec.short_form) length += 1 + rec.digits_c->length;
    return length;
}

unsigned char HashRun::round_hash_byte(const RoundRecord& rec, uint64_t offset) {
    if (offset == 0) return '$';
    offset -= 1;
    if (offset < salt_.size()) return static_cast<unsigned char>(salt_[offset]);
    offset -= salt_.size();
    if (offset < 3) return static_cast<unsigned char>("$/$"[offset]);
    offset -= 3;
    if (offset < rec.digits_a.length) return rec.digits_a.at(offset);
    offset -= rec.digits_a.length;
    return offset == 0 ? '$' : rec.digits_c->at(offset - 1);
}

uint64_t HashRun::part_length(uint64_t round_index, Position position) {
    if (position == kNoPart) return 0;
    const RoundRecord& rec = record(round_index);
    if (position == kR5) return round_hash_length(rec);
    if (position == kR3 && rec.rebuilds) return rec.input.n;
    return piece(round_index, position).length;
}

unsigned char HashRun::part_byte(uint64_t round_index, Position position, uint64_t offset) {
    const RoundRecord& rec = record(round_index);
    if (position == kR5) return round_hash_byte(rec, offset);
    if (position == kR3 && rec.rebuilds) {
        return mixed_byte(rec.plan, rec.input, offset);
    }
    return piece(round_index, position).at(offset);
}

uint64_t HashRun::slot_length(uint64_t slot) {
    const Position* parts = kSlotParts[slot % kSlotsPerRound];
    const uint64_t round_index = slot / kSlotsPerRound;
    return part_length(round_index, parts[0]) + part_length(round_index, parts[1]);
}

unsigned char HashRun::slot_byte(uint64_t slot, uint64_t offset) {
    const Position* parts = kSlotParts[slot % kSlotsPerRound];
    const uint64_t round_index = slot / kSlotsPerRound;
    const uint64_t first = part_length(round_index, parts[0]);
    return offset < first ? part_byte(round_index, parts[0], offset)
                          : part_byte(round_index, parts[1], offset - first);
}

int32_t HashRun::read_starting_state(const WideInput& wide, uint64_t h) {
    const auto read = [&] {
        return starting_state(
            wide, h, [&](uint64_t slot) { return slot_length(slot); },
            [&](uint64_t slot, uint64_t offset) { return slot_byte(slot, offset); });
    };
    // Once h exceeds every i1 (wide[n - 2] is then a hash byte, at most 126), the slot is
    // wide[n - 2] * 97 and what it holds no longer changes: the state depends on wide[n - 2] and
    // wide[n - 7] alone, and is looked up once for each pair.
    const uint64_t n = wide.size();
    if (h < kReadableSlots || n < 7) return read();  // shorter inputs wrap around their end
    const unsigned slot_byte = wide.at(n - 2);
    if (slot_byte > kLargestHashByte) return read();
    if (late_states_.empty()) late_states_.assign((kLargestHashByte + 1) << 8, kUnknownState);
    int8_t& state = late_states_[slot_byte << 8 | wide.at(n - 7)];
    if (state == kUnknownState) state = static_cast<int8_t>(read());
    return state;
}

// From round 765 on h exceeds every i1, so the slot read is exactly wide[n - 2] * 97: keep the
// rounds behind those slots (and the round before, whose R0 digits_c continues) and drop the rest.
void HashRun::keep_only_readable_slots() {
    std::vector<bool> needed(records_.size(), false);
    for (uint64_t c = 0; c <= kLargestHashByte; ++c) {
        const uint64_t slot = c * kSlotPickFactor;
        const uint64_t round_index = slot / kSlotsPerRound;
        if (round_index >= records_.size()) continue;
        needed[round_index] = true;
        const Position* parts = kSlotParts[slot % kSlotsPerRound];
        const auto is_digits_string = [](Position p) { return p == kR0 || p == kR1; };
        const bool reads_c = is_digits_string(parts[0]) || is_digits_string(parts[1]);
        if (reads_c && round_index > 0) needed[round_index - 1] = true;
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (!needed[i]) records_[i] = RoundRecord{};
    }
}

std::string HashRun::run(std::string_view password, uint64_t rounds) {
    // Only rounds that some later round can read leave a record.
    const uint64_t recorded_rounds = std::min(rounds - 1, kReadableRounds);
    records_.assign(recorded_rounds, RoundRecord{});

    // Every wide input after the first is the widened salt, "$", and the widened round_hash
    // before it: a fixed prefix and digits_a, with "$" and digits_c after a long-form round.
    const std::string prefix = wide_salt_ + "$$" + wide_salt_ + "$/$";
    std::string first_input = wide_salt_;
    first_input.append("$").append(widen_to_utf8(password)).append(kPadding, '\0');
    WideInput wide = wide_input_of(first_input);
    const bool prefix_small = wide_input_of(padded(prefix)).small_bytes;
    std::string scratch_inputs[2];  // next inputs made by rounds that keep no record, in turn
    std::string scratch_mixed;
    std::string shuffled_bytes;
    std::string previous_r0;  // whole R0 of the previous round, when that round had a long input
    bool previous_long = false;
    RoundRecord unrecorded;

    for (uint64_t r = 1; r <= rounds; ++r) {
        const uint64_t h = (r - 1) * kSlotsPerRound;
        const bool short_form = h >= kShortFormHistory;
        const bool recorded = r <= recorded_rounds;
        const uint64_t n = wide.size();
        const bool long_input = n > tuning_.lazy_input_limit;
        // A recorded round with a short input rebuilds its pieces from that input, which it
        // finds in the arena; the next input goes there too when the next round will need it.
        const bool rebuilds = recorded && !long_input;
        const bool next_recorded = r + 1 <= recorded_rounds;

        const int32_t s = read_starting_state(wide, h);
        const MixPlan plan = plan_mixing(n, s);
        const uint32_t step = plan.step();

        // The mixing pass, then the reordering, then the digits_a chain over contiguous bytes.
        scratch_mixed.resize(n + kPadding);
        auto* const mixed = reinterpret_cast<uint8_t*>(&scratch_mixed[0]);
        mix_all(plan, wide, mixed);
        RoundRecord& rec = recorded ? records_[r - 1] : unrecorded;
        if (recorded && !rebuilds) {
            rec.mixed = readable_part(std::string_view(reinterpret_cast<const char*>(mixed), n));
        }
        // The chain reads the mixed bytes in place, backwards or through the permutation; without
        // a permutation (long inputs) the reordering is made, using the mixed bytes up.
        ShuffledView shuffled{mixed, n, step, permutation(n, step)};
        if (step >= 2 && shuffled.order == nullptr) {
            shuffled_bytes.resize(n);
            auto* out = reinterpret_cast<uint8_t*>(&shuffled_bytes[0]);
            reorder_using_up(mixed, n, step, out);
            shuffled = ShuffledView{out, n, 1, nullptr};
        }
        // digits_a goes straight after a copy of the prefix: together they are the next input.
        const uint64_t next_room = prefix.size() + digit_room(kDigitsA, n) + 1 + kPadding;
        char* next_input;
        const bool next_in_arena = rebuilds && next_recorded;
        if (next_in_arena) {
            next_input = arena_.allocate(next_room);
        } else {
            std::string& scratch = scratch_inputs[r % 2];
            scratch.resize(next_room);
            next_input = &scratch[0];
        }
        std::memcpy(next_input, prefix.data(), prefix.size());
        char* const a_out = next_input + prefix.size();
        int64_t acc_a = 0;
        uint64_t a_length = run_digit_table_shuffled(kDigitsA, acc_a, shuffled, a_out);
        a_out[a_length++] = closing_digit(acc_a);
        std::memset(a_out + a_length, 0, kPadding);
        if (next_in_arena) arena_.shrink_last(next_input, prefix.size() + a_length + kPadding);
        const std::string_view digits_a(a_out, a_length);

        // Recorded rounds fill their record in place; the others fill one that is not kept.
        rec.short_form = short_form;
        rec.rebuilds = rebuilds;
        rec.step = step;
        rec.plan = plan;
        rec.input = wide;
        rec.h = h;
        rec.acc_after_a = acc_a;
        std::string digits_c;
        // digits_c must be made now when the round hash shows it, or when this round is recorded
        // but cannot rebuild it later (its own input, or the R0 it continues, is cut).
        const bool make_all_now = !short_form || (recorded && (long_input || previous_long));
        if (make_all_now) {
            if (shuffled.step != 1) {
                shuffled_bytes.resize(n);
                auto* out = reinterpret_cast<uint8_t*>(&shuffled_bytes[0]);
                reorder(shuffled.mixed, n, shuffled.step, shuffled.order, out);
                shuffled = ShuffledView{out, n, 1, nullptr};
            }
            const std::string_view shuffled_view(reinterpret_cast<const char*>(shuffled.mixed), n);
            std::string_view previous;  // the R0 digits_c continues: whole, or cut if long
            if (r > 1) previous = previous_long ? std::string_view(previous_r0) : r0(r - 2).bytes();
            // In the short form a digits_c that continues a long R0 is known by R0's prefix alone.
            // digits_b is then needed only up to its own readable prefix, unless the next round,
            // having a short input, will continue it whole.
            const bool c_from_prefix = short_form && previous.size() >= kReadablePrefix;
            const bool b_from_prefix = c_from_prefix && long_input;
            std::string digits_b;
            int64_t acc_b = acc_a;
            const bool whole_b =
                append_digits_up_to(kMultiplierB, acc_b, shuffled_view,
                                    b_from_prefix ? kReadablePrefix : UINT64_MAX, digits_b);
            if (whole_b) digits_b.push_back(closing_digit(acc_b));
            if (c_from_prefix) {
                digits_c = previous.substr(0, kReadablePrefix);
            } else {
                digits_c = make_digits_c(acc_b, previous, shuffled_view, h);
            }
            if (recorded) {
                const auto keep = [&](const std::string& s) {
                    return long_input ? readable_part(s) : whole(s);
                };
                rec.acc_after_b = acc_b;
                rec.digits_b = whole_b ? keep(digits_b) : longer_than_readable(digits_b);
                rec.digits_c = c_from_prefix ? longer_than_readable(digits_c) : keep(digits_c);
                if (long_input) {
                    rec.repr = readable_part(repr_up_to(shuffled_view, kReadablePrefix));
                    rec.repr->length = repr_length(shuffled_view);
                }
            }
            // The next round continues this R0 and cannot rebuild it from a cut piece. Past the
            // readable prefix it needs none of it in the short form. digits_c, the R0 of the long
            // form, is handed on once the next input is made from it.
            std::string().swap(previous_r0);
            if (long_input && short_form) {
                previous_r0 = std::move(digits_b);
                if (previous_r0.size() > kReadablePrefix) previous_r0.resize(kReadablePrefix);
            }
        } else {
            std::string().swap(previous_r0);
        }
        if (recorded) {
            rec.digits_a = next_in_arena ? Piece{a_out, a_length, a_length} : readable_part(digits_a);
            rec.kept = true;
        }
        previous_long = long_input;
        wide.bytes = reinterpret_cast<const uint8_t*>(next_input);
        wide.n = prefix.size() + a_length;
        wide.small_bytes = prefix_small;  // digits, "$" and "/" are small too
        if (!short_form) {  // the input goes on with "$" and digits_c
            const uint64_t long_n = wide.n + 1 + digits_c.size();
            char* bytes;
            if (next_in_arena) {
                bytes = arena_.allocate(long_n + kPadding);
                std::memcpy(bytes, next_input, wide.n);
            } else {
                std::string& scratch = scratch_inputs[r % 2];
                scratch.resize(long_n + kPadding);
                bytes = &scratch[0];
            }
            bytes[wide.n] = '$';
            std::memcpy(bytes + wide.n + 1, digits_c.data(), digits_c.size());
            std::memset(bytes + long_n, 0, kPadding);
            wide.bytes = reinterpret_cast<const uint8_t*>(bytes);
            wide.n = long_n;
        }
        if (make_all_now && long_input && !short_form) previous_r0 = std::move(digits_c);
        // Round 1's input is read again only if that round rebuilds from it.
        if (r == 1 && !rebuilds) std::string().swap(first_input);
        // A next round that will rebuild from its input needs it to stay put.
        if (next_recorded && wide.n <= tuning_.lazy_input_limit && !next_in_arena) {
            char* kept = arena_.allocate(wide.n + kPadding);
            std::memcpy(kept, wide.bytes, wide.n + kPadding);
            wide.bytes = reinterpret_cast<const uint8_t*>(kept);
        }
        if (r == kReadableRounds && r < rounds) keep_only_readable_slots();
    }

    // `wide` now holds the widened last round_hash after its widened salt and "$".
    std::string result = "$";
    result.append(salt_).append("$/$");
    result.append(reinterpret_cast<const char*>(wide.bytes) + prefix.size(), wide.n - prefix.size());
    return result;
}

}  // namespace

std::string hash_rounds(std::string_view password, std::string_view salt, uint64_t rounds,
                        const HashTuning& tuning) {
    ArenaScope scope;
    return HashRun(salt, tuning, scope.arena()).run(password, rounds);
}

}  // namespace talvik
