/*
 * Computes a password hash as a chain of rounds. hash_password hands each round's last string to
 * the next round as its text, while file_round appends the round's strings to one growing history
 * that later rounds draw on. Within a round, hash_round widens the salted text, mixes it with a
 * running state, reorders the bytes and rewrites them as base-90 digits. A round must be filed
 * before the next starts, because hash_round branches on the history's size and last entry.
 */
#include "plain_hash.h"

namespace talvik_plain {

namespace {

// For positive m the result lies in 0..m-1 even when a is negative: -4 and 3 give 2, where % alone
// gives -1.
int64_t floor_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

int32_t state_from_char(unsigned char c) {
    if (c >= 0xC0) return 125;
    if (c >= 0x80) return 124;
    return c >= 97 ? c - 70 : c - 64;
}

char closing_digit(int64_t acc) { return static_cast<char>(acc % 90 + 37); }

}  // namespace

// Each byte is the code point of the same value (Latin-1), written out in UTF-8 by the encoding's
// general rule: seven bits in one byte, eleven in a lead byte 110xxxxx and a continuation
// 10xxxxxx.
std::string widen_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const unsigned code_point = static_cast<unsigned char>(c);
        if (code_point <= 0x7F) {
            out += static_cast<char>(code_point);
        } else {
            out += static_cast<char>(0xC0 | (code_point >> 6));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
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
        // After an erase, pos already stands on the next byte, hence step - 1. With step 2,
        // "abcde" comes out as "bdaec"; step 0 takes the last byte each time and so reverses the
        // input.
        pos = floor_mod(pos + step - 1, static_cast<int64_t>(work.size()));
        out.push_back(work[static_cast<std::size_t>(pos)]);
        work.erase(static_cast<std::size_t>(pos), 1);
    }
    return out;
}

int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out) {
    for (unsigned char b : bytes) {
        acc = acc * multiplier + b;
        // Digits leave lowest first. With multiplier 71, "AB" gives 65, then 65 * 71 + 66 = 4681,
        // which emits '&' (1 + 37) and keeps 52. At most 128 is carried into the next byte, so the
        // products stay small.
        while (acc > 128) {
            out.push_back(static_cast<char>(acc % 90 + 37));
            acc /= 90;
        }
    }
    return acc;
}

std::string mix(std::string_view wide, int32_t& s) {
    std::string mixed;
    for (unsigned char b : wide) {
        const int64_t v = int64_t{s} * 113 + b;
        s = s + 2 <= 48 ? s + 2 : s - 21;
        // s, and with it v, can be negative. Taking m off first makes the division by 90 exact,
        // and as m is at most 89, the masked byte stays below 90.
        const int64_t m = floor_mod(v, 90);
        const int64_t d = floor_mod((v - m) / 90, 90) + 37;
        mixed.push_back(static_cast<char>(d & m));
    }
    return mixed;
}

RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history) {
    // The '$' is there even when salt and text are empty, so n is at least 1.
    std::string input;
    input.append(salt).push_back('$');
    input.append(text);
    const std::string wide = widen_to_utf8(input);
    const int64_t n = static_cast<int64_t>(wide.size());
    // Short inputs wrap around from the end.
    const auto at = [&](int64_t i) { return static_cast<unsigned char>(wide[floor_mod(i, n)]); };
    const uint64_t h = history.size();

    // An empty selected string counts as no history.
    int32_t s = state_from_char(static_cast<unsigned char>(at(0) % 90 + 37));
    if (h > 0) {
        const std::string& e = history[(uint64_t{at(n - 2)} * 97) % h];
        if (!e.empty()) {
            s = state_from_char(static_cast<unsigned char>(e[(at(n - 7) * 113) % e.size()]));
        }
    }

    const std::string mixed = mix(wide, s);
    const int64_t step = floor_mod(s, 5);
    const std::string shuffled = josephus_order(widen_to_utf8(mixed), step);

    // acc runs on from one digit string into the next, so the order of the three passes shapes the
    // result.
    int64_t acc = 0;
    std::string digits_a, digits_b, digits_c;
    acc = emit_digits(acc, shuffled, 71, digits_a);
    digits_a.push_back(closing_digit(acc));
    acc = emit_digits(acc, shuffled, 997, digits_b);
    digits_b.push_back(closing_digit(acc));
    // The last entry is the previous round's R0; digits_c starts as a copy of it and grows by the
    // digits made from it.
    const bool continue_last = h > 0 && !history.back().empty();
    if (continue_last) digits_c = history.back();
    const std::string c_source = continue_last ? history.back() : shuffled;
    emit_digits(acc, c_source, h >= 74 ? 1997 : 23, digits_c);

    std::string round_hash = "$";
    round_hash.append(salt).append("$/$").append(digits_a);
    // The history grows by 16 a round, so hash_password gets here from its fourth round on: cost 1
    // ends with digits_c in the hash, cost 2 without.
    if (h >= 48) {
        return {digits_b, digits_c, digits_a, mixed, bytearray_repr(shuffled), round_hash};
    }
    round_hash.append("$").append(digits_c);
    return {digits_c, digits_b, digits_a, mixed, bytearray_repr(shuffled), round_hash};
}

void file_round(const RoundOutput& r, std::vector<std::string>& history) {
    // hash_round picks entries by index and reads the last one, so the order counts, and so does
    // the repeated r[0] + r[3].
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

std::optional<std::string> hash_password(std::string_view password, int32_t cost,
                                         std::string_view salt) {
    // The mask folds negative costs too: -1 becomes 31 and is refused, while 33 becomes 1 and runs
    // two rounds.
    const uint32_t k = static_cast<uint32_t>(cost) & 31u;
    if (k == 31) return std::nullopt;
    std::string text(password);
    std::vector<std::string> history;
    for (uint64_t r = 0; r < (uint64_t{1} << k); ++r) {
        RoundOutput out = hash_round(text, salt, history);
        file_round(out, history);
        text = out[5];
    }
    return text;
}

}  // namespace talvik_plain
