// Format unit: writing and parsing the TALVIK01 header.
#include "format.h"

#include <cstring>

namespace talvik {

namespace {

void put_u16le(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

uint16_t load_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whether the first `len` bytes could start a header: they agree with the magic as far as both go.
bool starts_as_header(const uint8_t* data, uint64_t len) {
    const uint64_t n = len < kMagicLength ? len : kMagicLength;
    return n == 0 || std::memcmp(data, kMagic, n) == 0;
}

}  // namespace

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

Outcome parse_container_header(const uint8_t* data, uint64_t len, HeaderLayout* layout) {
    HeaderLayout found;
    if (data == nullptr) len = 0;
    if (!starts_as_header(data, len)) {
        *layout = found;  // size 0: not a header's start
        return Outcome::kMalformed;
    }
    // Each field tells how far the next ones go: the size grows as the bytes allow reading on.
    found.size = kMagicLength + sizeof(uint16_t);
    if (len >= found.size) {
        found.salt_at = found.size;
        found.salt_length = load_u16le(data + kMagicLength);
        found.size = found.salt_at + found.salt_length + 2 * sizeof(uint16_t);
    }
    if (found.salt_at != 0 && len >= found.size) {
        const uint64_t cost_at = found.salt_at + found.salt_length;
        found.cost = load_u16le(data + cost_at);
        found.verifier_at = found.size;
        found.verifier_length = load_u16le(data + cost_at + sizeof(uint16_t));
        found.size = found.verifier_at + found.verifier_length;
    }
    *layout = found;
    const bool whole = found.verifier_at != 0 && len >= found.size;
    return whole && cost_is_usable(found.cost) ? Outcome::kOk : Outcome::kMalformed;
}

}  // namespace talvik
