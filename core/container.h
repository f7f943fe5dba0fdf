// Container unit: container salts, key material and in-memory encryption with a given salt.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"
#include "talvik.h"

namespace talvik {

// The salt generator's pure mixing step; make_container_salt feeds it the random bytes, the
// process-wide counter value and the monotonic clock.
std::string mix_container_salt(const std::array<uint8_t, 16>& random, uint64_t counter,
                               int64_t clock_ns);
// Advances the process-wide container salt counter by one atomic step and returns the new value;
// every call in the process gets its own. make_container_salt takes its counter from here.
uint64_t next_container_salt_counter();
// A fresh container salt; throws std::runtime_error when the random source fails, as a salt made
// of the counter and the clock alone would be predictable.
std::string make_container_salt();

// encrypt_bytes with a given container salt (make_container_salt's output in production).
int32_t encrypt_bytes_with_salt(const uint8_t* data, uint64_t len, const char* password,
                                int32_t cost, const std::string& salt, uint8_t** out,
                                uint64_t* out_len);

// encrypt_bytes_into with a given container salt (make_container_salt's output in production).
Outcome encrypt_bytes_with_salt_into(const uint8_t* data, uint64_t len, const char* password,
                                     int32_t cost, const std::string& salt,
                                     const ResultAllocator& allocate, uint64_t* out_len,
                                     JobControl* control = nullptr);

// Key string and verifier of a container; false when hashing fails. The key string is wiped when
// the material is dropped.
struct KeyMaterial {
    KeyMaterial() = default;
    KeyMaterial(KeyMaterial&&) = default;  // key strings outgrow the inline buffer: a move leaves none
    KeyMaterial& operator=(KeyMaterial&&) = default;
    ~KeyMaterial() { secure_wipe(key.data(), key.size()); }

    std::string key;
    std::string verifier;
};
// With a control: rounds_total is both hashes' rounds, and false once it is cancelled.
bool derive_key_material(const char* password, int32_t cost, const std::string& salt,
                         KeyMaterial& out, JobControl* control = nullptr);

// Equal length and equal bytes, without an early exit on the first differing byte.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace talvik
