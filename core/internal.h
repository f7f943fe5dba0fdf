// Internal pieces of the talvik core, shared between its units and with the C++ tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// ---- hashing unit ----------------------------------------------------------------------------

// Floor modulo, as scripting languages compute it: the result lies in [0, m) for every a.
constexpr int64_t floor_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// Fills `out` with `n` bytes from the kernel's CSPRNG; throws std::runtime_error if it cannot.
void fill_random(uint8_t* out, std::size_t n);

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
// One round over an explicit history (every slot materialised). hash_password does not use it: it
// runs the same round over a history that keeps only what later rounds can read.
RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history);

// How hash_password keeps its history. Any setting gives the same hash string; tests shrink the
// limits to drive every path with short inputs.
struct HashTuning {
    // Rounds whose widened input is longer make every output at once and keep only what can be
    // read of it; shorter ones keep their mixed bytes and rebuild other outputs when read.
    uint64_t lazy_input_limit = 16384;
    // Reordering permutations are cached for inputs up to this length...
    uint64_t cached_permutation_limit = 4096;
    // ...and the cache is emptied between rounds once it holds more positions than this.
    uint64_t permutation_cache_budget = uint64_t{1} << 20;
};

// The hash string after `rounds` (at least 1) rounds: hash_password's work without its cost and
// result conventions.
std::string hash_rounds(std::string_view password, std::string_view salt, uint64_t rounds,
                        const HashTuning& tuning = HashTuning{});

// ---- cipher unit -----------------------------------------------------------------------------

void rotate_buffer_left(uint8_t* buf, uint64_t len, int32_t n);
void rotate_buffer_right(uint8_t* buf, uint64_t len, int32_t n);
void encrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index);
void decrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index);

// ---- container unit --------------------------------------------------------------------------

// The salt generator's pure mixing step; make_container_salt feeds it the random bytes, the
// process-wide counter value and the monotonic clock.
std::string mix_container_salt(const std::array<uint8_t, 16>& random, uint64_t counter,
                               int64_t clock_ns);
std::string make_container_salt();

// encrypt_bytes with a given container salt (make_container_salt's output in production).
int32_t encrypt_bytes_with_salt(const uint8_t* data, uint64_t len, const char* password,
                                int32_t cost, const std::string& salt, uint8_t** out,
                                uint64_t* out_len);

// Key string and verifier of a container; false when hashing fails.
struct KeyMaterial {
    std::string key;
    std::string verifier;
};
bool derive_key_material(const char* password, int32_t cost, const std::string& salt,
                         KeyMaterial& out);

// The container header up to and including the verifier.
std::string make_container_header(const std::string& salt, int32_t cost,
                                  const std::string& verifier);

// Equal length and equal bytes, without an early exit on the first differing byte.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- file unit -------------------------------------------------------------------------------

void run_blocks_parallel(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t key_length,
                         int32_t first_block_index, bool decrypt, int32_t threads);

}  // namespace talvik
