// Container unit: container salts, key material, the TALVIK01 layout and in-memory encryption.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "internal.h"
#include "talvik.h"

namespace talvik {

namespace {

// The one piece of process-wide state: every container salt takes a distinct value.
std::atomic<uint64_t> g_container_salt_counter{0};

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio (Fibonacci hashing)

int64_t monotonic_clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void put_u16le(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

uint16_t get_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Frees a malloc'ed hash string when it leaves scope.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, FreeDeleter>;

void encrypt_payload(uint8_t* payload, uint64_t len, const std::string& key) {
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    for (uint64_t o = 0; o < len; o += kBlockSize) {
        encrypt_block(payload + o, std::min<uint64_t>(len - o, kBlockSize), k, key.size(),
                      static_cast<int32_t>(o / kBlockSize));
    }
}

void decrypt_payload(uint8_t* payload, uint64_t len, const std::string& key) {
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    for (uint64_t o = 0; o < len; o += kBlockSize) {
        decrypt_block(payload + o, std::min<uint64_t>(len - o, kBlockSize), k, key.size(),
                      static_cast<int32_t>(o / kBlockSize));
    }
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

std::string make_container_salt() {
    std::array<uint8_t, 16> random{};
    try {
        fill_random(random.data(), random.size());
    } catch (const std::runtime_error&) {
        random.fill(0);  // the counter and the clock still make the salt unique in this process
    }
    const uint64_t counter = g_container_salt_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return mix_container_salt(random, counter, monotonic_clock_ns());
}

bool derive_key_material(const char* password, int32_t cost, const std::string& salt,
                         KeyMaterial& out) {
    MallocString key(hash_password(password, cost, salt.c_str()));
    if (!key) return false;
    MallocString verifier(hash_password(key.get(), cost, salt.c_str()));
    if (!verifier) return false;
    out.key.assign(key.get());
    out.verifier.assign(verifier.get());
    return true;
}

std::string make_container_header(const std::string& salt, int32_t cost,
                                  const std::string& verifier) {
    std::string header(kMagic, kMagicLength);
    put_u16le(header, static_cast<uint16_t>(salt.size()));
    header += salt;
    put_u16le(header, static_cast<uint16_t>(static_cast<uint32_t>(cost) & 0xFFFF));
    put_u16le(header, static_cast<uint16_t>(verifier.size()));
    header += verifier;
    return header;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

int32_t encrypt_bytes_with_salt(const uint8_t* data, uint64_t len, const char* password,
                                int32_t cost, const std::string& salt, uint8_t** out,
                                uint64_t* out_len) {
    if (data == nullptr) len = 0;
    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km)) return kFailure;
    if (km.verifier.size() > kMaxVerifierLength) return kFailure;  // cannot be recorded
    const std::string header = make_container_header(salt, cost, km.verifier);
    auto* buffer = static_cast<uint8_t*>(std::malloc(header.size() + len + (len == 0)));
    if (buffer == nullptr) return kFailure;
    std::memcpy(buffer, header.data(), header.size());
    if (len > 0) std::memcpy(buffer + header.size(), data, len);
    encrypt_payload(buffer + header.size(), len, km.key);
    *out = buffer;
    *out_len = header.size() + len;
    return kOk;
}

int32_t encrypt_bytes(const uint8_t* data, uint64_t len, const char* password, int32_t cost,
                      uint8_t** out, uint64_t* out_len) {
    return encrypt_bytes_with_salt(data, len, password, cost, make_container_salt(), out, out_len);
}

int32_t decrypt_bytes(const uint8_t* data, uint64_t len, const char* password, uint8_t** out,
                      uint64_t* out_len) {
    if (data == nullptr) len = 0;
    if (len < kMagicLength || std::memcmp(data, kMagic, kMagicLength) != 0) return kFailure;
    if (len < kMagicLength + 2) return kFailure;
    const uint64_t salt_len = get_u16le(data + kMagicLength);
    const uint64_t salt_at = kMagicLength + 2;
    if (salt_at + salt_len + 4 > len) return kFailure;
    const uint16_t cost = get_u16le(data + salt_at + salt_len);
    const uint64_t verifier_len = get_u16le(data + salt_at + salt_len + 2);
    const uint64_t verifier_at = salt_at + salt_len + 4;
    if (verifier_at + verifier_len > len) return kFailure;

    const std::string salt(reinterpret_cast<const char*>(data + salt_at), salt_len);
    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km)) return kFailure;
    const std::string_view stored(reinterpret_cast<const char*>(data + verifier_at), verifier_len);
    if (!constant_time_equal(km.verifier, stored)) return kWrongPassword;

    const uint64_t payload_at = verifier_at + verifier_len;
    const uint64_t payload_len = len - payload_at;
    auto* buffer = static_cast<uint8_t*>(std::malloc(payload_len == 0 ? 1 : payload_len));
    if (buffer == nullptr) return kFailure;
    if (payload_len > 0) std::memcpy(buffer, data + payload_at, payload_len);
    decrypt_payload(buffer, payload_len, km.key);
    *out = buffer;
    *out_len = payload_len;
    return kOk;
}

}  // namespace talvik
