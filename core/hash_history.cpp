// The history of the hash (see hash_history.h): the pieces kept rounds leave, made when a later
// round first reads them, and the reading of a slot's length and bytes.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hash_history.h"

namespace talvik {
namespace history {

// Serves the bytes and lengths that later rounds read from the history, building each stored
// string on its first read and caching it in the round's record. A read splits a slot number into
// a round and one or two positions, then asks those parts for a length or a byte. A missing piece
// is made by mixing the round's input again, viewing it in shuffled order and running digits or
// the representation over it. Digit strings must be made in order, since each continues the
// accumulator the one before it left. Pieces are raw pointers into the arena; the two rebuild
// buffers are overwritten by the next rebuild.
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

// Holds at most kReadablePrefix bytes but keeps the full length, so is_whole() is false exactly
// when something was cut.
Piece HashRun::readable_part(std::string_view s) {
    Piece p = whole(s.substr(0, kReadablePrefix));
    p.length = s.size();
    return p;
}

// A string known only by a prefix of kReadablePrefix bytes or more.
Piece HashRun::longer_than_readable(std::string_view prefix) {
    // The length is set one past what is held, so the piece counts as cut and digits_c refuses to
    // continue it.
    Piece p = readable_part(prefix);
    p.length = kReadablePrefix + 1;
    return p;
}

// `start` followed by the digits of `bytes`, without a closing digit.
Piece HashRun::continue_digits(int64_t acc, std::string_view start, std::string_view bytes,
                               int64_t multiplier) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    const DigitTable* table = digit_table_for(multiplier, in, bytes.size());
    // Without a table for this multiplier and these bytes, the digits are worked out
    // arithmetically in a temporary string and then copied to the arena.
    if (table == nullptr) {
        std::string out(start);
        append_digits(acc, bytes, multiplier, out);
        return whole(out);
    }
    // Room is taken for the longest possible output and the unused tail given back below, so
    // nothing else may allocate from the arena in between.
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
    // Steps 0 and 1 are the reversed and the unchanged order, which readers handle without a
    // table. At the longest n, 65536, the last position is 65535 and still fits 16 bits.
    if (step < 2 || n > std::min(tuning_.cached_permutation_limit, kLongestPermutation)) {
        return nullptr;
    }
    if (tuning_.shared_permutations) {
        if (const uint16_t* shared = shared_permutations().get(static_cast<uint32_t>(n), step)) {
            return shared;
        }
    }
    // A step is a remainder modulo kStepModulus, so no two pairs of n and step share a key.
    const uint64_t key = n * kStepModulus + step;
    const auto found = own_permutations_.find(key);
    if (found != own_permutations_.end()) return found->second;
    // The budget counts positions, not tables, and nothing is evicted: once it is spent, tables
    // already made are still found, and a new pair gets null and is reordered by its caller.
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
    // mix_all writes whole blocks of 32 bytes: for n = 1030 its second run covers 6 bytes but
    // writes up to 1056, so the padding must be there.
    rebuilt_mixed_.resize(n + kPadding);
    auto* mixed = reinterpret_cast<uint8_t*>(&rebuilt_mixed_[0]);
    mix_all(rec.plan, rec.input, mixed);
    const ShuffledView view{mixed, n, rec.step, permutation(n, rec.step)};
    // These orders can be read in place. The view points into rebuilt_mixed_ and lasts only until
    // the next rebuild.
    if (view.step < 2 || view.order != nullptr) return view;
    rebuilt_shuffled_.resize(n);
    auto* out = reinterpret_cast<uint8_t*>(&rebuilt_shuffled_[0]);
    reorder_using_up(mixed, n, rec.step, out);
    // The bytes now lie in their final order, which step 1 tells every reader.
    return ShuffledView{out, n, 1, nullptr};
}

std::string_view HashRun::shuffled_of(const RoundRecord& rec) {
    const ShuffledView view = shuffled_view_of(rec);
    // A step other than 1 means shuffled_view_of left rebuilt_shuffled_ alone, so it is free to
    // take the reordered copy.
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
        // The view is built before this allocation because it may itself put a permutation in the
        // arena, and shrink_last must find `out` as the newest block. The extra byte is for the
        // closing digit.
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
        // Called for acc_after_b, which is valid only once digits_b exists.
        digits_b(round_index);
        std::string_view previous;
        if (round_index > 0) {
            // In the long form this comes back to digits_c for the previous round, and so walks
            // back until it meets a string already made, a short-form round or round 0.
            const Piece& p = r0(round_index - 1);
            if (!p.is_whole()) throw std::logic_error("continuing a cut digit string");
            previous = p.bytes();
        }
        const int64_t multiplier = multiplier_c_for(rec.h);
        // The previous R0 serves twice, copied to the front and then read as the bytes to turn
        // into digits. With no previous string, the round's own shuffled bytes are read instead.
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
        // The short form swaps the first two outputs, as hash_round does when it returns them.
        case kR0: return rec.short_form ? digits_b(round_index) : digits_c(round_index);
        case kR1: return rec.short_form ? digits_c(round_index) : digits_b(round_index);
        case kR2: return rec.digits_a;
        case kR3: return rec.mixed;  // rounds that rebuild read it in part_length, part_byte
        case kR4: return repr(round_index);
        default: throw std::logic_error("round_hash is not a stored piece");
    }
}

uint64_t HashRun::round_hash_length(const RoundRecord& rec) {
    // The 4 counts "$" and "$/$". In the long form digits_c must already be made, since it is read
    // here without being built.
    uint64_t length = 4 + salt_.size() + rec.digits_a.length;
    if (!rec.short_form) length += 1 + rec.digits_c->length;
    return length;
}

// Peels the parts off the offset one by one. With the salt "ab" and 20 bytes of digits_a, offset 0
// is "$", 1 and 2 the salt, 3 to 5 "$/$", 6 to 25 digits_a, 26 "$" and 27 the first byte of
// digits_c.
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
    // Mixing gives one byte for each input byte, so the length is known without rebuilding
    // anything.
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
    // Slot 4850 is 303 * 16 + 2: the record at index 303, whose third entry is R3 alone.
    const Position* parts = kSlotParts[slot % kSlotsPerRound];
    const uint64_t round_index = slot / kSlotsPerRound;
    return part_length(round_index, parts[0]) + part_length(round_index, parts[1]);
}

unsigned char HashRun::slot_byte(uint64_t slot, uint64_t offset) {
    const Position* parts = kSlotParts[slot % kSlotsPerRound];
    const uint64_t round_index = slot / kSlotsPerRound;
    const uint64_t first = part_length(round_index, parts[0]);
    // With a first part of 40 bytes, offset 45 is byte 5 of the second.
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
    // The largest index, 126 << 8 | 255 = 32511, is the last entry. The reference stays valid
    // across read(), which never touches late_states_.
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
        // Either position may be digits_c, depending on the round's form, so both count. Slot 38 *
        // 97 = 3686 is entry 6 of index 230 and holds R0 and R3, so index 229 is kept too.
        const bool reads_c = is_digits_string(parts[0]) || is_digits_string(parts[1]);
        if (reads_c && round_index > 0) needed[round_index - 1] = true;
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        // Only the record is reset, which makes record() throw for it. Its arena bytes stay, and
        // the next round's input may still point at its digits_a.
        if (!needed[i]) records_[i] = RoundRecord{};
    }
}

}  // namespace history
}  // namespace talvik
