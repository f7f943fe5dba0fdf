// Pieces shared by the libFuzzer harnesses and the seed corpus generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "talvik.h"

namespace talvik_fuzz {

// The password every decryption harness tries. Seed containers made with it reach the payload;
// those made with kOtherPassword stop at the verifier.
constexpr char kPassword[] = "fuzz-password";
constexpr char kOtherPassword[] = "not-the-password";

// Offsets of the container header fields that the harnesses read before the core does.
constexpr std::size_t kSaltLengthAt = talvik::kMagicLength;
constexpr std::size_t kSaltAt = kSaltLengthAt + 2;

struct Freer {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

inline uint16_t get_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Where the cost field of `container` starts, or 0 when the header does not reach it.
inline std::size_t cost_field_offset(const std::string& container) {
    if (container.size() < kSaltAt) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(container.data());
    const std::size_t at = kSaltAt + get_u16le(p + kSaltLengthAt);
    return at + 2 <= container.size() ? at : 0;
}

// Fuzzed containers may record any cost up to 65535, and a container costs two hashes of
// 2^(cost mod 32) rounds, which would stall the fuzzer for hours on one input. The decryption
// harnesses therefore keep only the low two bits of the stored cost (1 to 8 rounds) and hand
// the rest of the input to the core unchanged. Returns the bits that were dropped, which a harness
// may use as a free choice of its own (the thread count of the file harness).
inline unsigned clamp_stored_cost(std::string& container) {
    const std::size_t at = cost_field_offset(container);
    if (at == 0) return 0;
    auto* p = reinterpret_cast<uint8_t*>(&container[at]);
    const unsigned dropped = get_u16le(p) >> 2;
    p[0] &= 3;
    p[1] = 0;
    return dropped;
}

// A salt of S bytes makes every hash round quadratic in S: with the costs above, a 256-byte salt
// still takes about a second under the sanitizers, a 2000-byte one most of a minute. Inputs whose
// whole salt is longer than this are rejected unhashed (the header parser has already seen them in
// every shorter form, where the salt does not fit the input).
constexpr std::size_t kMaxHashedSaltLength = 256;

inline bool salt_too_long_to_hash(const std::string& container) {
    if (container.size() < kSaltAt) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(container.data());
    const std::size_t salt_len = get_u16le(p + kSaltLengthAt);
    return salt_len > kMaxHashedSaltLength && kSaltAt + salt_len <= container.size();
}

// A copy in a heap block of exactly its size: a std::string keeps a NUL and often spare capacity
// after its bytes, where an over-read by a byte or two would go unnoticed by AddressSanitizer.
inline std::vector<uint8_t> exact_copy(const std::string& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A NUL-terminated copy of `text` in a heap block of exactly strlen + 1 bytes, for the same reason.
inline std::vector<char> exact_c_string(const std::string& text) {
    return std::vector<char>(text.c_str(), text.c_str() + std::strlen(text.c_str()) + 1);
}

// The reference for the other decryption paths: decrypt_bytes with kPassword on an exact copy of
// `container`. Its code; on success the plaintext goes into `plain`.
inline int32_t decrypt_reference(const std::string& container, std::string& plain) {
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const std::vector<uint8_t> exact = exact_copy(container);
    const int32_t code =
        talvik::decrypt_bytes(exact.data(), exact.size(), kPassword, &out, &out_len);
    Owned<uint8_t> owned(out);
    if (code == talvik::kOk) plain.assign(reinterpret_cast<char*>(out), out_len);
    return code;
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "talvik fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

}  // namespace talvik_fuzz
