// Hashing unit's pieces that the hash units share with one another and with the C++ tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvik.h"

namespace talvik {

// Floor modulo, as scripting languages compute it: the result lies in [0, m) for every a.
constexpr int64_t floor_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

std::string make_hash_salt();

// Text primitives of the hash round; byte strings are held in std::string.
std::string widen_to_utf8(std::string_view bytes);
std::string bytearray_repr(std::string_view bytes);
// The positions 0..n-1 in the order josephus_order takes them. Time O(n * |step|) for |step| < n.
std::vector<uint32_t> josephus_permutation(uint32_t n, int64_t step);
std::string josephus_order(std::string_view bytes, int64_t step);
// Table-driven for the round's multipliers (23, 71, 997, 1997) when acc lies in 0..128 and every
// byte is below 0x80, which holds for every stream of the round; plain arithmetic otherwise.
int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out);

// The history slot a round reads its starting state from: (wide[n - 2] * 97) mod h, indices taken
// modulo n so that inputs shorter than 7 bytes wrap around. h is the true history length, which
// passes 2^32 at costs 29 and 30. Requires h > 0 and a non-empty wide.
uint64_t selected_history_slot(std::string_view wide, uint64_t h);

// The six strings one round leaves behind, R0..R5.
using RoundOutput = std::array<std::string, 6>;

// How hash_password keeps its history. Any setting gives the same hash string; tests shrink the
// limits to drive every path with short inputs.
struct HashTuning {
    // Rounds whose widened input is longer make every output at once and keep only what can be
    // read of it; shorter ones keep their mixed bytes and rebuild other outputs when read.
    uint64_t lazy_input_limit = 16384;
    // Reordering permutations are used for inputs up to this length (at most 65536)...
    uint64_t cached_permutation_limit = 4096;
    // ...taken from the process-wide cache when it has room, else made for this hash alone, up
    // to this many positions in all; past that a round reorders without a permutation.
    uint64_t permutation_cache_budget = uint64_t{1} << 20;
    bool shared_permutations = true;
};

// The hash string after `rounds` (at least 1) rounds: hash_password's work without its cost and
// result conventions. With a control, adds to its rounds_done and gives the empty string (never a
// hash string) once it is cancelled.
std::string hash_rounds(std::string_view password, std::string_view salt, uint64_t rounds,
                        const HashTuning& tuning = HashTuning{}, JobControl* control = nullptr);
// The rounds a cost stands for: 2^(cost mod 32); none for cost mod 32 equal to 31.
std::optional<uint64_t> rounds_of_cost(int32_t cost);

}  // namespace talvik
