// The round's digit streams: emit_digits and the tables that run it one dependent load per byte.
#include <algorithm>
#include <cstring>

#include "hash_round.h"

namespace talvik {

// Between bytes the accumulator lies in 0..128, and a stream reads either shuffled bytes (0..89)
// or digit strings (37..126): 90 possible bytes. Per accumulator and byte a table holds the next
// accumulator, as the index of its row (accumulator << 7). The accumulator chain is the critical
// path of every stream, so the next row is a single 16-bit load away. A stream that emits at most
// one digit per byte needs nothing else: with v = acc * multiplier + byte, the digit is emitted
// when v exceeds 128 and is v - 90 * (next accumulator) + 37, arithmetic off the chain, so its
// table (about 23 KB in use) stays in the first-level cache beside the round's other data. Streams
// that emit up to two digits read them from a second table.
namespace {

constexpr uint32_t kTableRows = kAccumulatorLimit + 1;
constexpr uint32_t kTableColumns = static_cast<uint32_t>(kDigitBase);
constexpr uint32_t kRowShift = 7;  // rows of 128 entries, 90 of them used
constexpr uint32_t kTableEntries = kTableRows << kRowShift;
static_assert((kTableRows - 1) << kRowShift <= 0xFFFF, "row indices must fit 16 bits");

// Two-digit entries are stored as written. Digit bytes are 37..126, so bit 7 of each is free to
// count them: the second digit's bit 7 is set for one digit or more, the first's for two; the
// stream clears them once it has run.
constexpr uint8_t kCounted = 0x80;
constexpr uint8_t kDigitMask = 0x7F;

}  // namespace

struct DigitTable {
    uint16_t next[kTableEntries];        // row index (accumulator << 7) of the next accumulator
    uint16_t digit_pair[kTableEntries];  // tables that emit up to two digits per byte
    uint32_t first_byte;
    uint32_t multiplier;
    bool two_digits;
};

namespace {

constexpr DigitTable make_digit_table(uint32_t multiplier, uint32_t first_byte) {
    DigitTable t{};
    t.first_byte = first_byte;
    t.multiplier = multiplier;
    for (uint32_t acc = 0; acc < kTableRows; ++acc) {
        for (uint32_t column = 0; column < kTableColumns; ++column) {
            int64_t v = int64_t{acc} * multiplier + first_byte + column;
            uint32_t digits[2] = {0, 0};
            uint32_t count = 0;
            while (v > kAccumulatorLimit) {
                if (count == 2) throw "more than two digits per byte";
                digits[count++] = static_cast<uint32_t>(v % kDigitBase + kFirstDigit);
                v /= kDigitBase;
            }
            const uint32_t index = acc << kRowShift | column;
            t.next[index] = static_cast<uint16_t>(v << kRowShift);
            t.digit_pair[index] = static_cast<uint16_t>(
                (digits[0] | (count == 2 ? kCounted : 0)) | (digits[1] | (count >= 1 ? kCounted : 0)) << 8);
            if (count == 2) t.two_digits = true;
        }
    }
    return t;
}

// The chain: the byte is folded into the column addresses off the critical path (the empty asm
// keeps the compiler from undoing that), so each byte costs one dependent 16-bit load. A digit is
// written whether or not it counts, and the position moves on only when it does; two-digit tables
// write two bytes at a time. byte_at(i) gives the i-th byte: read in place, or through a
// reordering, whose loads also stay off the chain.
template <bool kTwoDigits, bool kFromZero, class ByteAt>
uint64_t run_chain(const DigitTable& table, uint32_t& row_index, ByteAt byte_at, uint64_t n,
                   char* out) {
    const uint32_t first = kFromZero ? 0 : table.first_byte;
    const uint32_t multiplier = table.multiplier;
    uint64_t row = row_index;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t b = byte_at(i);
        const uint16_t* next = table.next + (b - first);
        if (kTwoDigits) {
            const uint16_t* pair = table.digit_pair + (b - first);
#if defined(__GNUC__)
            asm("" : "+r"(next), "+r"(pair));
#endif
            const uint16_t digits = pair[row];
            std::memcpy(out + pos, &digits, sizeof digits);
            pos += (digits >> 15) + ((digits >> 7) & 1u);
            row = next[row];
        } else {
#if defined(__GNUC__)
            asm("" : "+r"(next));
#endif
            const uint32_t v = static_cast<uint32_t>(row >> kRowShift) * multiplier + b;
            const uint32_t next_row = next[row];
            out[pos] = static_cast<char>(v + kFirstDigit - (next_row >> kRowShift) * kDigitBase);
            pos += v > kAccumulatorLimit;
            row = next_row;
        }
    }
    row_index = static_cast<uint32_t>(row);
    if (kTwoDigits) {
        for (uint64_t i = 0; i < pos; ++i) out[i] = static_cast<char>(out[i] & kDigitMask);
    }
    return pos;
}

template <class ByteAt>
uint64_t run_table(const DigitTable& table, int64_t& acc, ByteAt byte_at, uint64_t n, char* out) {
    uint32_t row = static_cast<uint32_t>(acc) << kRowShift;
    uint64_t written;
    if (table.two_digits) {
        written = run_chain<true, false>(table, row, byte_at, n, out);
    } else if (table.first_byte == 0) {  // digits_a and the first rounds' digits_c
        written = run_chain<false, true>(table, row, byte_at, n, out);
    } else {
        written = run_chain<false, false>(table, row, byte_at, n, out);
    }
    acc = row >> kRowShift;
    return written;
}

int64_t emit_digits_arithmetic(int64_t acc, std::string_view bytes, int64_t multiplier,
                               std::string& out) {
    for (unsigned char b : bytes) {
        acc = acc * multiplier + b;
        while (acc > kAccumulatorLimit) {
            out.push_back(closing_digit(acc));
            acc /= kDigitBase;
        }
    }
    return acc;
}

const uint8_t* as_bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

constexpr DigitTable kDigitsA = make_digit_table(kMultiplierA, 0);
constexpr DigitTable kDigitsB = make_digit_table(kMultiplierB, 0);
constexpr DigitTable kDigitsCEarlyShuffled = make_digit_table(kMultiplierCEarly, 0);
constexpr DigitTable kDigitsCEarlyDigits = make_digit_table(kMultiplierCEarly, kFirstDigit);
constexpr DigitTable kDigitsCLateDigits = make_digit_table(kMultiplierCLate, kFirstDigit);
// The next text is sized for this: digits_a is never longer than its input plus its closing digit.
static_assert(!kDigitsA.two_digits);

const DigitTable* digit_table_for(int64_t multiplier, const uint8_t* bytes, uint64_t n) {
    uint8_t lowest = 0xFF, highest = 0;
    for (uint64_t i = 0; i < n; ++i) {
        lowest = std::min(lowest, bytes[i]);
        highest = std::max(highest, bytes[i]);
    }
    const DigitTable* const candidates[] = {&kDigitsA, &kDigitsB, &kDigitsCEarlyShuffled,
                                            &kDigitsCEarlyDigits, &kDigitsCLateDigits};
    for (const DigitTable* t : candidates) {
        const bool fits = n == 0 || (lowest >= t->first_byte && highest < t->first_byte + kTableColumns);
        if (t->multiplier == uint64_t(multiplier) && fits) return t;
    }
    return nullptr;
}

uint64_t digit_room(const DigitTable& table, uint64_t n) {
    return (table.two_digits ? 2 * n : n) + 1;
}

uint64_t run_digit_table(const DigitTable& table, int64_t& acc, const uint8_t* bytes, uint64_t n,
                         char* out) {
    return run_table(table, acc, [bytes](uint64_t i) { return bytes[i]; }, n, out);
}

uint64_t run_digit_table_shuffled(const DigitTable& table, int64_t& acc, const ShuffledView& view,
                                  char* out) {
    const uint8_t* const bytes = view.mixed;
    const uint64_t n = view.n;
    switch (view.step) {
        case 1: return run_table(table, acc, [bytes](uint64_t i) { return bytes[i]; }, n, out);
        case 0: return run_table(table, acc, [bytes, n](uint64_t i) { return bytes[n - 1 - i]; }, n,
                                 out);
        default: {
            const uint16_t* const order = view.order;
            return run_table(table, acc, [bytes, order](uint64_t i) { return bytes[order[i]]; }, n,
                             out);
        }
    }
}

int64_t append_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out) {
    const DigitTable* table = digit_table_for(multiplier, as_bytes(bytes), bytes.size());
    if (table == nullptr || acc < 0 || acc > kAccumulatorLimit) {
        return emit_digits_arithmetic(acc, bytes, multiplier, out);
    }
    const std::size_t start = out.size();
    out.resize(start + digit_room(*table, bytes.size()));
    const uint64_t written = run_digit_table(*table, acc, as_bytes(bytes), bytes.size(), &out[start]);
    out.resize(start + written);
    return acc;
}

bool append_digits_up_to(int64_t multiplier, int64_t& acc, std::string_view bytes, uint64_t limit,
                         std::string& out) {
    // At most two digits per byte: feed no more bytes than could reach the limit, and again.
    std::size_t fed = 0;
    while (fed < bytes.size() && out.size() < limit) {
        const std::size_t want = std::max<std::size_t>(1, (limit - out.size()) / 2);
        const std::size_t take = std::min(want, bytes.size() - fed);
        acc = append_digits(acc, bytes.substr(fed, take), multiplier, out);
        fed += take;
    }
    return fed == bytes.size();
}

int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out) {
    return append_digits(acc, bytes, multiplier, out);
}

std::string make_digits_c(int64_t acc, std::string_view previous_r0, std::string_view shuffled,
                          uint64_t h) {
    std::string out;
    if (!previous_r0.empty()) {
        out.reserve(previous_r0.size() * 3 + 1);
        out.assign(previous_r0);
        append_digits(acc, previous_r0, multiplier_c_for(h), out);
    } else {
        append_digits(acc, shuffled, multiplier_c_for(h), out);
    }
    return out;
}

}  // namespace talvik
