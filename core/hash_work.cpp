// Hash work unit: how much work deriving a container's key takes, told from its header alone, so
// that a caller can refuse a container before any hashing.
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "talvik.h"

namespace talvik {

namespace {

// The work of a round grows with the salt: every round's text is the salt, "$" and the previous
// hash string, which carries the salt too. Once settled, a round's text is n = 34 * W + 111 bytes
// for a salt of widened length W (bytes of 0x80 and above count twice, as the round widens them).
constexpr uint64_t kTextPerSaltByte = 34;
constexpr uint64_t kTextBesideSalt = 111;

// The time of a settled round against n, as a ratio to that of a kSaltLength-byte salt's round
// (the first row); in between, time goes as a power of n. Measured by bench/bench_work.py, which
// times settled rounds against a 16-byte salt's in the same run (under load the ratios vary by
// about a third from run to run). The last row is the widest salt a container can record.
constexpr std::array<std::pair<double, double>, 8> kRoundTimeByTextLength{{
    {655, 1.0},
    {2287, 3.3},
    {8815, 21.0},
    {34927, 81.0},
    {139375, 320.0},
    {557167, 1700.0},
    {2228267, 7300.0},
    {4456423, 15000.0},
}};

uint64_t widened_length(const uint8_t* salt, uint64_t length) {
    uint64_t widened = length;
    for (uint64_t i = 0; i < length; ++i) widened += salt[i] >= 0x80 ? 1 : 0;
    return widened;
}

// A round's time for a text of `n` bytes, interpolated in the table (and extended beyond its
// last row along its last step).
double relative_round_time(double n) {
    const auto& rows = kRoundTimeByTextLength;
    if (n <= rows[0].first) return rows[0].second;
    std::size_t upper = 1;
    while (upper + 1 < rows.size() && n > rows[upper].first) ++upper;
    const auto& [n0, t0] = rows[upper - 1];
    const auto& [n1, t1] = rows[upper];
    const double exponent = std::log(t1 / t0) / std::log(n1 / n0);
    return t0 * std::pow(n / n0, exponent);
}

}  // namespace

double key_derivation_work_log2(uint16_t cost, const uint8_t* salt, uint64_t salt_length) {
    // Shorter salts than the reference save too little to count.
    uint64_t widened = widened_length(salt, salt_length);
    if (widened < kSaltLength) widened = kSaltLength;
    const double text_length = static_cast<double>(kTextPerSaltByte * widened + kTextBesideSalt);
    // The rounds a cost stands for are 2^(cost mod 32); a cost naming none asks for no work.
    const double rounds_log2 = static_cast<double>(cost & 31u);
    return rounds_log2 + std::log2(relative_round_time(text_length));
}

Outcome check_work_limit(uint16_t cost, const uint8_t* salt, uint64_t salt_length,
                         int32_t max_cost) {
    // log2 is exact for the powers of two that a kSaltLength-byte salt's work is.
    const bool over = key_derivation_work_log2(cost, salt, salt_length) > max_cost;
    return over ? Outcome::kWorkLimit : Outcome::kOk;
}

}  // namespace talvik
