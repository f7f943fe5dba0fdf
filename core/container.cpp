// Container unit: container salts, key material, the TALVIK01 layout and in-memory encryption.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "cipher.h"
#include "container.h"
#include "format.h"
#include "hashing.h"
#include "talvik.h"

namespace talvik {

namespace {

// The one piece of process-wide state: every container salt takes a distinct value.
std::atomic<uint64_t> g_container_salt_counter{0};

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio (Fibonacci hashing)

// Frees malloc'ed results that are not handed out when they leave scope.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A result this large sits in fresh memory whose first write faults in every 4 KiB page; that
// costs as much as the cipher itself. Asking for huge pages over the part of the buffer they can
// cover makes the faults 512 times fewer. Only advice: whatever the answer, the bytes are the same.
constexpr uint64_t kHugePageAdviceMin = 32 * 1024 * 1024;

void advise_huge_pages_if_large(uint8_t* buffer, uint64_t size) {
    if (size >= kHugePageAdviceMin) advise_huge_pages(buffer, size);
}

// A watched payload goes through the cipher in slices this long (whole blocks), the control
// looked at before each: about a millisecond of work.
constexpr uint64_t kWatchedSlice = 1024 * kBlockSize;

// The cipher over a whole payload, its blocks numbered from 0. False once `control` (when given)
// is cancelled.
bool run_cipher(const BlockCipher& cipher, const uint8_t* src, uint8_t* dst, uint64_t len,
                bool decrypt, JobControl* control) {
    const auto transform = [&](uint64_t at, uint64_t n) {
        // Block numbers wrap in 32 bits.
        const auto first = static_cast<int32_t>(static_cast<uint32_t>(at / kBlockSize));
        if (decrypt) {
            cipher.decrypt(src + at, dst + at, n, first);
        } else {
            cipher.encrypt(src + at, dst + at, n, first);
        }
    };
    if (control == nullptr) {
        transform(0, len);
        return true;
    }
    for (uint64_t at = 0; at < len; at += kWatchedSlice) {
        if (!control->keep_going()) return false;
        const uint64_t n = std::min(kWatchedSlice, len - at);
        transform(at, n);
        control->add_bytes_done(n);
    }
    return true;
}

// What a key derivation that failed means: the control was cancelled, or the cost names no rounds.
Outcome derivation_failure(const JobControl* control, Outcome unusable_cost) {
    return control != nullptr && control->cancelled() ? Outcome::kCancelled : unusable_cost;
}

// Frees a malloc'ed result unless it is handed out.
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Allocates through malloc into `owner`; at least one byte, so an empty result is non-null.
ResultAllocator malloc_into(MallocBuffer& owner) {
    return [&owner](uint64_t size) {
        owner.reset(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
        return owner.get();
    };
}

}  // namespace

std::string mix_container_salt(const std::array<uint8_t, 16>& random, uint64_t counter,
                               int64_t clock_ns) {
    std::array<uint8_t, 16> r = random;
    for (unsigned k = 0; k < 16; ++k) {
        if (k == 1 || k == 2) continue;  // characters 1 and 2 come from the counter itself
        const auto counter_byte = static_cast<uint8_t>(counter >> (8 * (k % 8)));
        const auto product_top = static_cast<uint8_t>((counter * ((k + 1) * kGolden)) >> 56);
        r[k] ^= counter_byte ^ product_top;
    }
    const auto clock = static_cast<uint64_t>(clock_ns);
    for (unsigned k = 0; k < 8; ++k) r[8 + k] ^= static_cast<uint8_t>(clock >> (8 * k));

    std::string salt(kSaltLength, '\0');
    salt[0] = kSaltAlphabet[r[0] % kSaltAlphabetSize];
    salt[1] = static_cast<char>(counter % 89 + 37);
    salt[2] = static_cast<char>((counter / 256) % 89 + 37);
    for (unsigned k = 3; k < 16; ++k) salt[k] = static_cast<char>(r[k] % 89 + 37);
    return salt;
}

uint64_t next_container_salt_counter() {
    return g_container_salt_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string make_container_salt() {
    std::array<uint8_t, 16> random{};
    fill_random(random.data(), random.size());
    return mix_container_salt(random, next_container_salt_counter(), monotonic_clock_ns());
}

bool derive_key_material(const char* password, int32_t cost, const std::string& salt,
                         KeyMaterial& out, JobControl* control) {
    const std::optional<uint64_t> rounds = rounds_of_cost(cost);
    if (!rounds) return false;
    if (control != nullptr) control->set_rounds_total(2 * *rounds);
    // Texts end at their first NUL byte, as they do for hash_password.
    const std::string_view salt_text(salt.c_str());
    KeyMaterial km;  // wipes the key however this ends
    km.key = hash_rounds(password != nullptr ? password : "", salt_text, *rounds, {}, control);
    if (km.key.empty()) return false;
    km.verifier = hash_rounds(km.key, salt_text, *rounds, {}, control);
    if (km.verifier.empty()) return false;
    out = std::move(km);
    return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Outcome encrypt_bytes_with_salt_into(const uint8_t* data, uint64_t len, const char* password,
                                     int32_t cost, const std::string& salt,
                                     const ResultAllocator& allocate, uint64_t* out_len,
                                     JobControl* control) {
    if (data == nullptr) len = 0;
    if (control != nullptr) control->set_bytes_total(len);
    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km, control)) {
        return derivation_failure(control, Outcome::kUnusableCost);
    }
    if (km.verifier.size() > kMaxVerifierLength) return Outcome::kUnrecordableVerifier;
    const std::string header = make_container_header(salt, cost, km.verifier);
    const BlockCipher cipher(km.key);
    uint8_t* container = allocate(header.size() + len);
    if (container == nullptr) return Outcome::kNoMemory;
    advise_huge_pages_if_large(container, header.size() + len);
    std::memcpy(container, header.data(), header.size());
    if (!run_cipher(cipher, data, container + header.size(), len, false, control)) {
        return Outcome::kCancelled;
    }
    *out_len = header.size() + len;
    return Outcome::kOk;
}

Outcome encrypt_bytes_into(const uint8_t* data, uint64_t len, const char* password, int32_t cost,
                           const ResultAllocator& allocate, uint64_t* out_len,
                           JobControl* control) {
    return encrypt_bytes_with_salt_into(data, len, password, cost, make_container_salt(), allocate,
                                        out_len, control);
}

int32_t encrypt_bytes_with_salt(const uint8_t* data, uint64_t len, const char* password,
                                int32_t cost, const std::string& salt, uint8_t** out,
                                uint64_t* out_len) {
    MallocBuffer container;
    uint64_t container_len = 0;
    const Outcome outcome = encrypt_bytes_with_salt_into(data, len, password, cost, salt,
                                                         malloc_into(container), &container_len);
    if (outcome != Outcome::kOk) return code_of(outcome);
    *out = container.release();
    *out_len = container_len;
    return kOk;
}

int32_t encrypt_bytes(const uint8_t* data, uint64_t len, const char* password, int32_t cost,
                      uint8_t** out, uint64_t* out_len) {
    return encrypt_bytes_with_salt(data, len, password, cost, make_container_salt(), out, out_len);
}

Outcome decrypt_bytes_into(const uint8_t* data, uint64_t len, const char* password,
                           const ResultAllocator& allocate, uint64_t* out_len,
                           JobControl* control) {
    if (data == nullptr) len = 0;
    HeaderLayout header;
    if (parse_container_header(data, len, &header) != Outcome::kOk) return Outcome::kMalformed;
    const uint64_t payload_at = header.size;
    const uint64_t payload_len = len - payload_at;
    if (control != nullptr) control->set_bytes_total(payload_len);

    const std::string salt(reinterpret_cast<const char*>(data + header.salt_at), header.salt_length);
    KeyMaterial km;
    if (!derive_key_material(password, header.cost, salt, km, control)) {
        return derivation_failure(control, Outcome::kMalformed);
    }
    const std::string_view stored(reinterpret_cast<const char*>(data + header.verifier_at),
                                  header.verifier_length);
    if (!constant_time_equal(km.verifier, stored)) return Outcome::kWrongPassword;

    const BlockCipher cipher(km.key);
    uint8_t* plaintext = allocate(payload_len);
    if (plaintext == nullptr) return Outcome::kNoMemory;
    advise_huge_pages_if_large(plaintext, payload_len);
    if (!run_cipher(cipher, data + payload_at, plaintext, payload_len, true, control)) {
        return Outcome::kCancelled;
    }
    *out_len = payload_len;
    return Outcome::kOk;
}

int32_t decrypt_bytes(const uint8_t* data, uint64_t len, const char* password, uint8_t** out,
                      uint64_t* out_len) {
    MallocBuffer plaintext;
    uint64_t plaintext_len = 0;
    const Outcome outcome =
        decrypt_bytes_into(data, len, password, malloc_into(plaintext), &plaintext_len);
    if (outcome != Outcome::kOk) return code_of(outcome);
    *out = plaintext.release();
    *out_len = plaintext_len;
    return kOk;
}

}  // namespace talvik
