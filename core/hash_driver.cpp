// The hash's driver: runs its rounds, keeping what the history needs (see hash_history.h).
#include <algorithm>
#include <cstring>

#include "hash_history.h"

namespace talvik {
namespace history {

namespace {

// A round's work grows with its input: looking at the control after this many input bytes of
// rounds (about 0.1 ms of hashing) keeps a cancellation's delay short at any salt length, while
// reading the clock after every round would cost a steady round a few percent.
constexpr uint64_t kWatchedBytes = 64 * 1024;

// Reports the rounds run to a control, if any, and asks it whether to go on.
class RoundWatch {
  public:
    explicit RoundWatch(JobControl* control) : control_(control) {}

    // After a round over `input_bytes`: false once the control is cancelled.
    bool after_round(uint64_t input_bytes) {
        if (control_ == nullptr) return true;
        ++rounds_;
        bytes_ += input_bytes;
        return bytes_ < kWatchedBytes || report();
    }
    // After the last round: counts the rounds not yet reported.
    void finish() {
        if (control_ != nullptr) control_->add_rounds_done(rounds_);
    }

  private:
    bool report() {
        control_->add_rounds_done(rounds_);
        rounds_ = 0;
        bytes_ = 0;
        return control_->keep_going();
    }

    JobControl* const control_;
    uint64_t rounds_ = 0;  // run since the last report
    uint64_t bytes_ = 0;
};

}  // namespace

std::string HashRun::run(std::string_view password, uint64_t rounds, JobControl* control) {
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
    RoundWatch watch(control);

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
        if (!watch.after_round(n)) return std::string();
    }
    watch.finish();

    // `wide` now holds the widened last round_hash after its widened salt and "$".
    std::string result = "$";
    result.append(salt_).append("$/$");
    result.append(reinterpret_cast<const char*>(wide.bytes) + prefix.size(), wide.n - prefix.size());
    return result;
}

}  // namespace history

std::string hash_rounds(std::string_view password, std::string_view salt, uint64_t rounds,
                        const HashTuning& tuning, JobControl* control) {
    ArenaScope scope;
    return history::HashRun(salt, tuning, scope.arena()).run(password, rounds, control);
}

}  // namespace talvik
