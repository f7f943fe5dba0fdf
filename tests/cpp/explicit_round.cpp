// The core's round over an explicit history, every slot materialised: the core's own pieces of the
// round, put together as hash_password's history that keeps only what can be read does not.
#include "explicit_round.h"

#include <cstdint>
#include <string>

#include "hash_round.h"
#include "hashing.h"

namespace talvik_test {

using namespace talvik;

RoundOutput hash_round_over_history(std::string_view text, std::string_view salt,
                                    const std::vector<std::string>& history) {
    std::string input;
    input.reserve(salt.size() + 1 + text.size());
    input.append(salt).push_back('$');
    input.append(text);
    const std::string wide_bytes = padded(widen_to_utf8(input));
    const WideInput wide = wide_input_of(wide_bytes);
    const uint64_t h = history.size();
    const int32_t s = starting_state(
        wide, h, [&](uint64_t slot) { return uint64_t{history[slot].size()}; },
        [&](uint64_t slot, uint64_t i) { return static_cast<unsigned char>(history[slot][i]); });

    const MixPlan plan = plan_mixing(wide.size(), s);
    std::string mixed(wide.size() + kPadding, '\0');
    mix_all(plan, wide, reinterpret_cast<uint8_t*>(&mixed[0]));
    mixed.resize(wide.size());
    // Mixed bytes are below 0x80, so widening them again changes nothing.
    const std::string shuffled = josephus_order(mixed, plan.step());

    std::string digits_a, digits_b;
    int64_t acc = append_digits(0, shuffled, kMultiplierA, digits_a);
    digits_a.push_back(closing_digit(acc));
    acc = append_digits(acc, shuffled, kMultiplierB, digits_b);
    digits_b.push_back(closing_digit(acc));
    // History strings given here may hold any byte: append_digits picks table or arithmetic.
    const std::string_view last = h > 0 ? std::string_view(history.back()) : std::string_view();
    std::string digits_c = make_digits_c(acc, last, shuffled, h);

    std::string round_hash = "$";
    round_hash.append(salt).append("$/$").append(digits_a);
    std::string repr = bytearray_repr(shuffled);
    if (h >= kShortFormHistory) {
        return {std::move(digits_b), std::move(digits_c), std::move(digits_a), std::move(mixed),
                std::move(repr), std::move(round_hash)};
    }
    round_hash.append("$").append(digits_c);
    return {std::move(digits_c), std::move(digits_b), std::move(digits_a), std::move(mixed),
            std::move(repr), std::move(round_hash)};
}

}  // namespace talvik_test
