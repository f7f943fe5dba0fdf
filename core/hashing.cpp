// Hashing unit: the "$<salt>$/$<hash>" string, its salts, the text primitives, the round and the
// iterated driver.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

#include "internal.h"
#include "talvik.h"

namespace talvik {

void fill_random(uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("random source unavailable");
        }
        done += static_cast<std::size_t>(got);
    }
}

std::string make_hash_salt() {
    uint8_t r[kSaltLength];
    fill_random(r, sizeof r);
    std::string salt(kSaltLength, '\0');
    salt[0] = kSaltAlphabet[r[0] % kSaltAlphabetSize];
    for (std::size_t k = 1; k < kSaltLength; ++k) salt[k] = static_cast<char>(r[k] % 89 + 37);
    return salt;
}

int32_t extract_salt(const char* hash, char* out_buf, uint64_t out_cap) {
    if (hash == nullptr || hash[0] != '$') return kFailure;
    const char* end = std::strchr(hash + 1, '$');
    if (end == nullptr) return kFailure;
    const uint64_t length = static_cast<uint64_t>(end - (hash + 1));
    if (length >= out_cap) return kFailure;
    std::memcpy(out_buf, hash + 1, length);
    out_buf[length] = '\0';
    return kOk;
}

// ---- text primitives -------------------------------------------------------------------------

std::string widen_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b < 0xC0) {
            out.push_back('\xC2');
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('\xC3');
            out.push_back(static_cast<char>(b - 0x40));
        }
    }
    return out;
}

std::string bytearray_repr(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "bytearray(b'";
    for (unsigned char b : bytes) {
        switch (b) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b >= 0x20 && b <= 0x7E) {
                    out.push_back(static_cast<char>(b));
                } else {
                    out += "\\x";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 15]);
                }
        }
    }
    out += "')";
    return out;
}

std::string josephus_order(std::string_view bytes, int64_t step) {
    std::string work(bytes), out;
    out.reserve(bytes.size());
    int64_t pos = 0;
    while (!work.empty()) {
        pos = floor_mod(pos + step - 1, static_cast<int64_t>(work.size()));
        out.push_back(work[static_cast<std::size_t>(pos)]);
        work.erase(static_cast<std::size_t>(pos), 1);
    }
    return out;
}

int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out) {
    for (unsigned char b : bytes) {
        acc = acc * multiplier + b;
        while (acc > 128) {
            out.push_back(static_cast<char>(acc % 90 + 37));
            acc /= 90;
        }
    }
    return acc;
}

// ---- the round -------------------------------------------------------------------------------

namespace {

int32_t state_from_char(unsigned char c) {
    if (c >= 0xC0) return 125;
    if (c >= 0x80) return 124;
    return c >= 97 ? c - 70 : c - 64;
}

char closing_digit(int64_t acc) { return static_cast<char>(acc % 90 + 37); }

}  // namespace

RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history) {
    std::string input;
    input.reserve(salt.size() + 1 + text.size());
    input.append(salt).push_back('$');
    input.append(text);
    const std::string wide = widen_to_utf8(input);
    const int64_t n = static_cast<int64_t>(wide.size());
    const auto at = [&](int64_t i) { return static_cast<unsigned char>(wide[floor_mod(i, n)]); };
    const uint64_t h = history.size();

    // Starting state: from the first byte, or from one byte of an earlier round's string.
    int32_t s = state_from_char(static_cast<unsigned char>(at(0) % 90 + 37));
    if (h > 0) {
        const std::string& e = history[(uint64_t{at(n - 2)} * 97) % h];
        if (!e.empty()) s = state_from_char(static_cast<unsigned char>(e[(at(n - 7) * 113) % e.size()]));
    }

    std::string mixed;
    mixed.reserve(wide.size());
    for (unsigned char b : wide) {
        const int64_t v = int64_t{s} * 113 + b;
        s = s + 2 <= 48 ? s + 2 : s - 21;
        const int64_t m = floor_mod(v, 90);
        const int64_t d = floor_mod((v - m) / 90, 90) + 37;
        mixed.push_back(static_cast<char>(d & m));
    }
    const int64_t step = floor_mod(s, 5);
    const std::string shuffled = josephus_order(widen_to_utf8(mixed), step);

    int64_t acc = 0;
    std::string digits_a, digits_b, digits_c;
    acc = emit_digits(acc, shuffled, 71, digits_a);
    digits_a.push_back(closing_digit(acc));
    acc = emit_digits(acc, shuffled, 997, digits_b);
    digits_b.push_back(closing_digit(acc));
    const bool continue_last = h > 0 && !history.back().empty();
    if (continue_last) digits_c = history.back();
    const std::string_view c_source = continue_last ? std::string_view(history.back()) : shuffled;
    emit_digits(acc, c_source, h >= 74 ? 1997 : 23, digits_c);

    std::string round_hash = "$";
    round_hash.append(salt).append("$/$").append(digits_a);
    if (h >= 48) {
        return {std::move(digits_b), std::move(digits_c), std::move(digits_a), std::move(mixed),
                bytearray_repr(shuffled), std::move(round_hash)};
    }
    round_hash.append("$").append(digits_c);
    return {std::move(digits_c), std::move(digits_b), std::move(digits_a), std::move(mixed),
            bytearray_repr(shuffled), std::move(round_hash)};
}

// ---- the driver ------------------------------------------------------------------------------

namespace {

void file_round(const RoundOutput& r, std::vector<std::string>& history) {
    history.push_back(r[5]);
    history.push_back(r[4]);
    history.push_back(r[3]);
    history.push_back(r[2]);
    history.push_back(r[1]);
    history.push_back(r[5] + r[2]);
    history.push_back(r[0] + r[3]);
    history.push_back(r[0] + r[2]);
    history.push_back(r[0] + r[1]);
    history.push_back(r[0] + r[4]);
    history.push_back(r[0] + r[5]);
    history.push_back(r[0] + r[3]);
    history.push_back(r[3] + r[2]);
    history.push_back(r[3] + r[1]);
    history.push_back(r[5] + r[4]);
    history.push_back(r[0]);
}

}  // namespace

char* hash_password(const char* password, int32_t cost, const char* salt_arg) {
    std::string text = password ? password : "";
    const std::string salt = salt_arg ? std::string(salt_arg) : make_hash_salt();
    const uint32_t k = static_cast<uint32_t>(cost) & 31u;
    if (k == 31) return nullptr;
    std::vector<std::string> history;
    for (uint64_t r = 0; r < (uint64_t{1} << k); ++r) {
        RoundOutput out = hash_round(text, salt, history);
        file_round(out, history);
        text = std::move(out[5]);
    }
    char* result = static_cast<char*>(std::malloc(text.size() + 1));
    if (result) std::memcpy(result, text.c_str(), text.size() + 1);
    return result;
}

}  // namespace talvik
