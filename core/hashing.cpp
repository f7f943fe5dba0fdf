// Hashing unit: the "$<salt>$/$<hash>" string and its salts, and hash_password, which runs the
// rounds of hash_driver.cpp (the round itself is in hash_round.cpp).
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform.h"
#include "hashing.h"
#include "talvik.h"

namespace talvik {

// Throws std::runtime_error, through fill_random, when the system has no random bytes to give.
std::string make_hash_salt() {
    uint8_t r[kSaltLength];
    fill_random(r, sizeof r);
    std::string salt(kSaltLength, '\0');
    salt[0] = kSaltAlphabet[r[0] % kSaltAlphabetSize];
    // Maps each byte to 37..125, '%' to '}': above '$' (36), so extract_salt cannot take one of
    // these characters for the closing '$'.
    for (std::size_t k = 1; k < kSaltLength; ++k) salt[k] = static_cast<char>(r[k] % 89 + 37);
    return salt;
}

// Copies what lies between the first two '$'; out_buf is written only on kOk.
Outcome extract_salt(const char* hash, char* out_buf, uint64_t out_cap) {
    if (hash == nullptr || hash[0] != '$') return Outcome::kMalformed;
    const char* end = std::strchr(hash + 1, '$');
    if (end == nullptr) return Outcome::kMalformed;
    const uint64_t length = static_cast<uint64_t>(end - (hash + 1));
    // Equality fails too, as the terminating NUL needs a byte: "$ab$/$x" has length 2 and needs
    // out_cap 3.
    if (length >= out_cap) return Outcome::kMalformed;
    std::memcpy(out_buf, hash + 1, length);
    out_buf[length] = '\0';
    return Outcome::kOk;
}

std::optional<uint64_t> rounds_of_cost(int32_t cost) {
    if (!cost_is_usable(cost)) return std::nullopt;
    // The unsigned cast makes negative costs wrap modulo 32: 42 and -22 both leave 10, so 1024
    // rounds.
    return uint64_t{1} << (static_cast<uint32_t>(cost) & 31u);
}

// Every failure outcome becomes nullptr; the caller owns the malloc'd string.
char* hash_password(const char* password, int32_t cost, const char* salt) {
    char* hash = nullptr;
    return hash_password(password, cost, salt, nullptr, &hash) == Outcome::kOk ? hash : nullptr;
}

// Sets *out only on kOk.
Outcome hash_password(const char* password, int32_t cost, const char* salt, JobControl* control,
                      char** out) {
    const std::optional<uint64_t> rounds = rounds_of_cost(cost);
    if (!rounds) return Outcome::kUnusableCost;
    if (control != nullptr) control->set_rounds_total(*rounds);
    // A null password hashes as the empty one; a null salt draws a fresh one.
    const std::string hash =
        hash_rounds(password != nullptr ? password : "",
                    salt != nullptr ? std::string(salt) : make_hash_salt(), *rounds, {}, control);
    if (hash.empty()) return Outcome::kCancelled;
    char* result = static_cast<char*>(std::malloc(hash.size() + 1));
    if (result == nullptr) return Outcome::kNoMemory;
    std::memcpy(result, hash.c_str(), hash.size() + 1);
    *out = result;
    return Outcome::kOk;
}

}  // namespace talvik
