// Hashing unit: the "$<salt>$/$<hash>" string, its salts, the text primitives, the round and the
// iterated driver.
//
// The driver never builds the history the format talks about (16 strings per round, ten of them
// concatenations). A round reads only two things from it: one byte of the slot
// (wide[n - 2] * 97) mod h, and the whole of the last slot, the previous round's R0. That lets
// hash_password keep, per round, only the little it needs to rebuild an output on demand, drop
// rounds that no later round can reach, and skip the outputs nobody reads.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "internal.h"
#include "talvik.h"

namespace talvik {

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

namespace {

// ---- constants of the round ------------------------------------------------------------------

constexpr uint64_t kSlotsPerRound = 16;
constexpr uint64_t kSlotPickFactor = 97;     // slot i1 = wide[n - 2] * 97 mod h
constexpr uint64_t kOffsetPickFactor = 113;  // offset i2 = wide[n - 7] * 113 mod |slot|
constexpr int32_t kMixFactor = 113;
constexpr uint64_t kShortFormHistory = 48;      // from this h on: short form, R0 and R1 swapped
constexpr uint64_t kLongMultiplierHistory = 74;  // from this h on: digits_c multiplier 1997
constexpr int64_t kMultiplierA = 71;
constexpr int64_t kMultiplierB = 997;
constexpr int64_t kMultiplierCEarly = 23;
constexpr int64_t kMultiplierCLate = 1997;
constexpr int64_t kDigitBase = 90;
constexpr int64_t kFirstDigit = 37;
constexpr int64_t kAccumulatorLimit = 128;  // digits are emitted while the accumulator exceeds it
constexpr int64_t kStepModulus = 5;

// What a round can read. From round 2 on the text is a hash string, whose last two bytes are
// digits, "/" or "$" (at most 126): i1 never exceeds 126 * 97, so only the first 12,223 slots,
// those of rounds 1 to 764, are ever read. Every widened byte is at most 0xC3, so i2 never exceeds
// 0xC3 * 113: only the first 22,036 bytes of a slot are ever read.
constexpr uint64_t kLargestHashByte = 126;
constexpr uint64_t kLargestWideByte = 0xC3;
constexpr uint64_t kReadableSlots = kLargestHashByte * kSlotPickFactor + 1;
constexpr uint64_t kReadableRounds = (kReadableSlots + kSlotsPerRound - 1) / kSlotsPerRound;
constexpr uint64_t kReadablePrefix = kLargestWideByte * kOffsetPickFactor + 1;
static_assert(kReadableRounds == 764 && kReadablePrefix == 22036);

char closing_digit(int64_t acc) { return static_cast<char>(acc % kDigitBase + kFirstDigit); }

int32_t state_from_char(unsigned char c) {
    if (c >= 0xC0) return 125;
    if (c >= 0x80) return 124;
    return c >= 97 ? c - 70 : c - 64;
}

// ---- mixing ----------------------------------------------------------------------------------

// The state walks up by 2 and falls by 21; from anywhere it enters the 23 values 26..48 within a
// few dozen bytes and then cycles through them in a fixed order.
constexpr int32_t kLowestState = -64;  // a starting state is -64..57, 124 or 125
constexpr int32_t kHighestState = 125;
constexpr int kStateCount = kHighestState - kLowestState + 1;
constexpr int32_t kCycleLow = 26;
constexpr int32_t kCycleHigh = 48;
constexpr int kCycleLength = kCycleHigh - kCycleLow + 1;

constexpr int32_t next_state(int32_t s) { return s + 2 <= kCycleHigh ? s + 2 : s - 21; }

constexpr uint8_t mix_byte(int32_t s, unsigned b) {
    const int64_t v = int64_t{s} * kMixFactor + b;
    const int64_t m = floor_mod(v, kDigitBase);
    const int64_t d = floor_mod((v - m) / kDigitBase, kDigitBase) + kFirstDigit;
    return static_cast<uint8_t>(d & m);
}

struct MixTable {
    uint8_t row[kStateCount][256];
};

constexpr MixTable make_mix_table() {
    MixTable t{};
    for (int s = kLowestState; s <= kHighestState; ++s) {
        for (unsigned b = 0; b < 256; ++b) t.row[s - kLowestState][b] = mix_byte(s, b);
    }
    return t;
}

constexpr MixTable kMix = make_mix_table();

struct StateCycle {
    int32_t state[kCycleLength];          // in walking order, starting at kCycleLow
    int phase[kCycleLength];              // index into `state`, by state - kCycleLow
};

constexpr StateCycle make_state_cycle() {
    StateCycle c{};
    int32_t s = kCycleLow;
    for (int k = 0; k < kCycleLength; ++k) {
        c.state[k] = s;
        c.phase[s - kCycleLow] = k;
        s = next_state(s);
    }
    if (s != kCycleLow) throw "the state walk is not a cycle of 23";
    return c;
}

constexpr StateCycle kCycle = make_state_cycle();

// The mixing rows of the cycle in walking order, twice over, so that row (offset + j % 23) needs
// no wrap for offset < 23.
struct CycleMix {
    uint8_t row[2 * kCycleLength][256];
};

constexpr CycleMix make_cycle_mix() {
    CycleMix t{};
    for (int k = 0; k < 2 * kCycleLength; ++k) {
        const int32_t state = kCycle.state[k % kCycleLength];
        for (unsigned b = 0; b < 256; ++b) t.row[k][b] = mix_byte(state, b);
    }
    return t;
}

constexpr CycleMix kCycleMix = make_cycle_mix();

// A starting state enters the cycle within 45 bytes (from -64 in steps of 2).
constexpr std::size_t kMaxTransient = 64;

// The mixing pass, laid out before any byte is mixed: the state walks the same way whatever the
// bytes are, so position j >= transient is mixed by kCycleMix.row[cycle_offset + j % 23], and the
// final state (hence the reordering step) is known at once.
struct MixPlan {
    std::size_t transient = 0;
    uint8_t transient_mixed[kMaxTransient] = {};
    int cycle_offset = 0;
    int32_t end_state = 0;

    uint8_t mixed_at(const unsigned char* wide, std::size_t j, unsigned j_mod_cycle) const {
        const uint8_t cycled = kCycleMix.row[cycle_offset + j_mod_cycle][wide[j]];
        const uint8_t early = transient_mixed[j % kMaxTransient];
        return j < transient ? early : cycled;
    }
};

MixPlan plan_mixing(const unsigned char* wide, std::size_t n, int32_t s) {
    MixPlan plan;
    std::size_t t = 0;
    for (; t < n && (s < kCycleLow || s > kCycleHigh); ++t) {
        plan.transient_mixed[t] = kMix.row[s - kLowestState][wide[t]];
        s = next_state(s);
    }
    plan.transient = t;
    if (s < kCycleLow || s > kCycleHigh) {  // the input ended before the cycle
        plan.end_state = s;
        return plan;
    }
    const int64_t phase_at_t = kCycle.phase[s - kCycleLow];
    plan.cycle_offset = static_cast<int>(
        floor_mod(phase_at_t - static_cast<int64_t>(t % kCycleLength), kCycleLength));
    plan.end_state = kCycle.state[(plan.cycle_offset + n % kCycleLength) % kCycleLength];
    return plan;
}

uint32_t step_of(const MixPlan& plan) {
    return static_cast<uint32_t>(floor_mod(plan.end_state, kStepModulus));
}

// The n mixed bytes, in input order.
void mix_all(const MixPlan& plan, const unsigned char* wide, std::size_t n, unsigned char* out) {
    std::memcpy(out, plan.transient_mixed, plan.transient);
    const auto offset = static_cast<std::size_t>(plan.cycle_offset);
    std::size_t row = offset + plan.transient % kCycleLength;
    for (std::size_t j = plan.transient; j < n; ++j) {
        out[j] = kCycleMix.row[row][wide[j]];
        if (++row == offset + kCycleLength) row -= kCycleLength;
    }
}

// ---- digit streams ---------------------------------------------------------------------------

// Between bytes the accumulator lies in 0..128, and every stream of the round reads bytes below
// 0x80 (shuffled bytes are 0..89, history strings read whole are digit strings), so one table
// lookup per byte gives the next accumulator and the zero, one or two digits emitted.
constexpr int kAccumulatorStates = kAccumulatorLimit + 1;
constexpr int kTableBytes = 128;

struct DigitTable {
    // next accumulator * kTableBytes, indexed by accumulator * kTableBytes + byte
    uint16_t next[kAccumulatorStates * kTableBytes];
    // first digit | second digit << 8 | digit count << 16, same index
    uint32_t emitted[kAccumulatorStates * kTableBytes];
};

constexpr DigitTable make_digit_table(int64_t multiplier) {
    DigitTable t{};
    for (int64_t acc = 0; acc <= kAccumulatorLimit; ++acc) {
        for (int64_t b = 0; b < kTableBytes; ++b) {
            int64_t v = acc * multiplier + b;
            uint32_t digits[2] = {0, 0};
            uint32_t count = 0;
            while (v > kAccumulatorLimit) {
                if (count == 2) throw "more than two digits per byte";
                digits[count++] = static_cast<uint32_t>(v % kDigitBase + kFirstDigit);
                v /= kDigitBase;
            }
            const std::size_t index = static_cast<std::size_t>(acc * kTableBytes + b);
            t.next[index] = static_cast<uint16_t>(v * kTableBytes);
            t.emitted[index] = digits[0] | digits[1] << 8 | count << 16;
        }
    }
    return t;
}

constexpr uint32_t most_digits_per_byte(const DigitTable& table) {
    uint32_t most = 0;
    for (uint32_t e : table.emitted) most = std::max(most, e >> 16);
    return most;
}

constexpr DigitTable kDigitsA = make_digit_table(kMultiplierA);
// The next text is sized for this: digits_a is never longer than its input plus its closing digit.
static_assert(most_digits_per_byte(kDigitsA) == 1);
constexpr DigitTable kDigitsB = make_digit_table(kMultiplierB);
constexpr DigitTable kDigitsCEarly = make_digit_table(kMultiplierCEarly);
constexpr DigitTable kDigitsCLate = make_digit_table(kMultiplierCLate);

const DigitTable* digit_table_for(int64_t multiplier) {
    switch (multiplier) {
        case kMultiplierA: return &kDigitsA;
        case kMultiplierB: return &kDigitsB;
        case kMultiplierCEarly: return &kDigitsCEarly;
        case kMultiplierCLate: return &kDigitsCLate;
        default: return nullptr;
    }
}

// The accumulator chain is the critical path of every digit stream: the byte is known early, so
// fold it into the table address off the chain and leave a single dependent load per byte. The
// empty asm stops the compiler from turning it back into (row + b).
inline uint32_t next_row(const uint16_t* next, unsigned b, uint32_t row) {
    const uint16_t* column = next + b;
#if defined(__GNUC__)
    asm("" : "+r"(column));
#endif
    return column[row];
}

// One digit stream, fed a byte (below 0x80) at a time. It writes two bytes per byte fed and
// advances by the number of digits, so `out` needs room for 2 bytes per byte after `pos`.
struct DigitStream {
    const DigitTable* table;
    uint32_t row;  // accumulator * kTableBytes
    char* out;
    std::size_t pos;

    DigitStream(const DigitTable& t, int64_t acc, char* o, std::size_t p)
        : table(&t), row(static_cast<uint32_t>(acc) * kTableBytes), out(o), pos(p) {}

    void feed(unsigned b) {
        const uint32_t e = table->emitted[row + b];
        out[pos] = static_cast<char>(e);
        out[pos + 1] = static_cast<char>(e >> 8);
        pos += e >> 16;
        row = next_row(table->next, b, row);
    }
    int64_t acc() const { return row / kTableBytes; }
};

template <class ByteAt>
int64_t run_digit_table(const DigitTable& table, int64_t acc, std::size_t count, ByteAt byte_at,
                        char* out, std::size_t& pos) {
    DigitStream stream(table, acc, out, pos);
    for (std::size_t i = 0; i < count; ++i) stream.feed(byte_at(i));
    pos = stream.pos;
    return stream.acc();
}

// Appends the digits of `bytes` (all below 0x80) to `out`.
int64_t append_digits(const DigitTable& table, int64_t acc, std::string_view bytes,
                      std::string& out) {
    std::size_t pos = out.size();
    out.resize(pos + 2 * bytes.size());
    acc = run_digit_table(table, acc, bytes.size(),
                          [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); },
                          &out[0], pos);
    out.resize(pos);
    return acc;
}

// Like append_digits, but stops feeding bytes once `out` holds `limit` bytes or more. Returns
// whether every byte was fed; acc is the accumulator after the last byte fed.
bool append_digits_up_to(const DigitTable& table, int64_t& acc, std::string_view bytes,
                         uint64_t limit, std::string& out) {
    const std::size_t start = out.size();
    // Two bytes per byte fed at most, and feeding stops within two bytes past the limit.
    const uint64_t room = 2 * uint64_t{bytes.size()};
    out.resize(start + (limit < room ? limit + 2 : room));
    DigitStream stream(table, acc, &out[0], start);
    std::size_t i = 0;
    for (; i < bytes.size() && stream.pos < limit; ++i) {
        stream.feed(static_cast<unsigned char>(bytes[i]));
    }
    out.resize(stream.pos);
    acc = stream.acc();
    return i == bytes.size();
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

// ---- reordering ------------------------------------------------------------------------------

// Takes the n items of `work` in Josephus order into `out`, destroying `work`. Instead of erasing
// one item at a time it sweeps the sequence: within one sweep the items taken are every |step|-th
// (forwards, or backwards for step <= 0) from the first, and the survivors are packed once per
// sweep. Each sweep removes about 1/|step| of what is left, so the work is about n * |step|.
template <class T>
void take_josephus_order(T* work, uint64_t len, int64_t step, T* out) {
    uint64_t pos = 0;
    while (len > 0) {
        const auto offset = static_cast<uint64_t>(floor_mod(step, static_cast<int64_t>(len)));
        const uint64_t first = (pos + offset + len - 1) % len;
        uint64_t kept = 0;
        if (step >= 1) {
            const auto stride = static_cast<uint64_t>(step);
            // Items before the first taken one stay where they are.
            kept = first;
            uint64_t last = first;
            uint64_t taken = 0;
            for (uint64_t t = first; t < len; t += stride) {
                *out++ = work[t];
                last = t;
                ++taken;
                const uint64_t gap_end = std::min(len, t + stride);
                for (uint64_t i = t + 1; i < gap_end; ++i) work[kept++] = work[i];
            }
            // The position now designates what followed the last item taken.
            pos = last - (taken - 1);
        } else {
            const uint64_t stride = 1 - static_cast<uint64_t>(step);
            uint64_t j = first;
            for (;;) {
                *out++ = work[j];
                if (j < stride) break;
                j -= stride;
            }
            uint64_t skip = j;
            for (uint64_t i = 0; i < len; ++i) {
                if (i == skip && i <= first) {
                    skip += stride;
                } else {
                    work[kept++] = work[i];
                }
            }
            pos = j;
        }
        len = kept;
    }
}

// ---- the round's building blocks ---------------------------------------------------------------

// Starting mixing state. slot_length(i) and slot_byte(i, offset) read the history.
template <class SlotLength, class SlotByte>
int32_t starting_state(std::string_view wide, uint64_t h, SlotLength slot_length,
                       SlotByte slot_byte) {
    const auto n = static_cast<int64_t>(wide.size());
    // Inputs shorter than 7 bytes wrap around from their end.
    const auto at = [&](int64_t i) {
        const auto index = static_cast<std::size_t>(floor_mod(i, n));
        return uint64_t{static_cast<unsigned char>(wide[index])};
    };
    if (h > 0) {
        const uint64_t slot = selected_history_slot(wide, h);
        const uint64_t length = slot_length(slot);
        // An empty selected string counts as no history.
        if (length > 0) {
            return state_from_char(slot_byte(slot, at(n - 7) * kOffsetPickFactor % length));
        }
    }
    return state_from_char(static_cast<unsigned char>(at(0) % kDigitBase + kFirstDigit));
}

int64_t multiplier_c_for(uint64_t h) {
    return h >= kLongMultiplierHistory ? kMultiplierCLate : kMultiplierCEarly;
}

const DigitTable& table_c_for(uint64_t h) {
    return h >= kLongMultiplierHistory ? kDigitsCLate : kDigitsCEarly;
}

// digits_b, with its closing digit, from the accumulator digits_a left; returns the accumulator.
int64_t make_digits_b(int64_t acc, std::string_view shuffled, std::string& out) {
    acc = append_digits(kDigitsB, acc, shuffled, out);
    out.push_back(closing_digit(acc));
    return acc;
}

// digits_c: a copy of the previous round's R0 continued over its own bytes, or, when that is empty
// or missing, the digits of `shuffled`. No closing digit.
std::string make_digits_c(int64_t acc, std::string_view previous_r0, std::string_view shuffled,
                          const DigitTable& table) {
    std::string out;
    if (!previous_r0.empty()) {
        out.reserve(previous_r0.size() * 3);
        out.assign(previous_r0);
        append_digits(table, acc, previous_r0, out);
    } else {
        append_digits(table, acc, shuffled, out);
    }
    return out;
}

// ---- bytearray representation ------------------------------------------------------------------

struct ReprEntry {
    uint8_t length;
    char text[4];
};

constexpr std::array<ReprEntry, 256> make_repr_table() {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<ReprEntry, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        ReprEntry& e = t[b];
        const char escaped = b == '\\' ? '\\' : b == '\'' ? '\'' : b == '\n' ? 'n'
                           : b == '\r' ? 'r' : b == '\t' ? 't' : 0;
        if (escaped) {
            e = {2, {'\\', escaped, 0, 0}};
        } else if (b >= 0x20 && b <= 0x7E) {
            e = {1, {static_cast<char>(b), 0, 0, 0}};
        } else {
            e = {4, {'\\', 'x', kHex[b >> 4], kHex[b & 15]}};
        }
    }
    return t;
}

constexpr std::array<ReprEntry, 256> kRepr = make_repr_table();
constexpr std::string_view kReprOpen = "bytearray(b'";
constexpr std::string_view kReprClose = "')";

uint64_t repr_length(std::string_view bytes) {
    uint64_t length = kReprOpen.size() + kReprClose.size();
    for (unsigned char b : bytes) length += kRepr[b].length;
    return length;
}

// The representation, or at least its first `limit` bytes.
std::string repr_up_to(std::string_view bytes, uint64_t limit) {
    // Room for every byte, or for the first `limit` output bytes and one more entry.
    const uint64_t room = std::min<uint64_t>(4 * uint64_t{bytes.size()}, limit + 4);
    std::string out(kReprOpen.size() + room + kReprClose.size(), '\0');
    char* p = &out[0];
    std::memcpy(p, kReprOpen.data(), kReprOpen.size());
    p += kReprOpen.size();
    for (unsigned char b : bytes) {
        if (static_cast<uint64_t>(p - out.data()) >= limit) break;
        std::memcpy(p, kRepr[b].text, 4);
        p += kRepr[b].length;
    }
    std::memcpy(p, kReprClose.data(), kReprClose.size());
    p += kReprClose.size();
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

}  // namespace

// ---- text primitives -------------------------------------------------------------------------

uint64_t selected_history_slot(std::string_view wide, uint64_t h) {
    const auto n = static_cast<int64_t>(wide.size());
    const auto index = static_cast<std::size_t>(floor_mod(n - 2, n));
    const auto second_to_last = static_cast<unsigned char>(wide[index]);
    return uint64_t{second_to_last} * kSlotPickFactor % h;
}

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
    return repr_up_to(bytes, kReprOpen.size() + 4 * uint64_t{bytes.size()});
}

std::vector<uint32_t> josephus_permutation(uint32_t n, int64_t step) {
    std::vector<uint32_t> work(n), out(n);
    for (uint32_t i = 0; i < n; ++i) work[i] = i;
    take_josephus_order(work.data(), n, step, out.data());
    return out;
}

std::string josephus_order(std::string_view bytes, int64_t step) {
    std::string work(bytes), out(bytes.size(), '\0');
    take_josephus_order(work.data(), work.size(), step, out.data());
    return out;
}

int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out) {
    const DigitTable* table = digit_table_for(multiplier);
    const bool table_fits = table != nullptr && acc >= 0 && acc <= kAccumulatorLimit &&
                            std::all_of(bytes.begin(), bytes.end(), [](char c) {
                                return static_cast<unsigned char>(c) < kTableBytes;
                            });
    if (!table_fits) return emit_digits_arithmetic(acc, bytes, multiplier, out);
    return append_digits(*table, acc, bytes, out);
}

// ---- the round over an explicit history -----------------------------------------------------

RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history) {
    std::string input;
    input.reserve(salt.size() + 1 + text.size());
    input.append(salt).push_back('$');
    input.append(text);
    const std::string wide = widen_to_utf8(input);
    const uint64_t h = history.size();
    const int32_t s = starting_state(
        wide, h, [&](uint64_t slot) { return uint64_t{history[slot].size()}; },
        [&](uint64_t slot, uint64_t i) { return static_cast<unsigned char>(history[slot][i]); });

    const auto* w = reinterpret_cast<const unsigned char*>(wide.data());
    const MixPlan plan = plan_mixing(w, wide.size(), s);
    std::string mixed(wide.size(), '\0');
    mix_all(plan, w, wide.size(), reinterpret_cast<unsigned char*>(&mixed[0]));
    // Mixed bytes are below 0x80, so widening them again changes nothing.
    const std::string shuffled = josephus_order(mixed, step_of(plan));

    std::string digits_a, digits_b;
    int64_t acc = append_digits(kDigitsA, 0, shuffled, digits_a);
    digits_a.push_back(closing_digit(acc));
    acc = make_digits_b(acc, shuffled, digits_b);
    // History strings given here may hold any byte: emit_digits picks table or arithmetic.
    const std::string_view last = h > 0 ? std::string_view(history.back()) : std::string_view();
    std::string digits_c(last);
    emit_digits(acc, last.empty() ? std::string_view(shuffled) : last, multiplier_c_for(h),
                digits_c);

    std::string round_hash = "$";
    round_hash.append(salt).append("$/$").append(digits_a);
    std::string repr = bytearray_repr(shuffled);
    if (h >= kShortFormHistory) {
        return {std::move(digits_b), std::move(digits_c), std::move(digits_a), std::move(mixed),
                std::move(repr), std::move(round_hash)};
    }
    round_hash.append("$").append(digits_c);
    return {std::move(digits_c), std::move(digits_b), std::move(digits_a), std::move(mixed),
            std::move(repr), std::move(round_hash)};
}

// ---- the driver ------------------------------------------------------------------------------

namespace {

// A string a kept round left behind: whole, or cut to the prefix that can be read. A slot is read
// at offset (wide[n - 7] * 113) mod its length, and that product is below kReadablePrefix: for a
// slot at least that long the modulo changes nothing, and a part at least that long hides what
// follows it. So the exact length of a cut piece never matters, only that it is longer than
// kReadablePrefix, and a cut piece may carry a lower bound instead.
struct Piece {
    std::string bytes;
    uint64_t length = 0;

    static Piece whole(std::string s) {
        Piece p;
        p.length = s.size();
        p.bytes = std::move(s);
        return p;
    }
    static Piece readable_part(std::string_view s) {
        Piece p;
        p.length = s.size();
        p.bytes = std::string(s.substr(0, kReadablePrefix));
        return p;
    }
    // A string known only by a prefix of kReadablePrefix bytes or more.
    static Piece longer_than_readable(std::string_view prefix) {
        Piece p = readable_part(prefix);
        p.length = kReadablePrefix + 1;
        return p;
    }
    bool is_whole() const { return bytes.size() == length; }
    unsigned char at(uint64_t i) const { return static_cast<unsigned char>(bytes[i]); }
};

// Positions R0..R5 of a RoundOutput.
enum Position : int { kR0, kR1, kR2, kR3, kR4, kR5, kNoPart };

// What each of the 16 history slots of a round holds: one position, or two concatenated.
constexpr Position kSlotParts[kSlotsPerRound][2] = {
    {kR5, kNoPart}, {kR4, kNoPart}, {kR3, kNoPart}, {kR2, kNoPart},
    {kR1, kNoPart}, {kR5, kR2},     {kR0, kR3},     {kR0, kR2},
    {kR0, kR1},     {kR0, kR4},     {kR0, kR5},     {kR0, kR3},
    {kR3, kR2},     {kR3, kR1},     {kR5, kR4},     {kR0, kNoPart}};

// A reordering of n positions, with each position modulo the mixing cycle for the fused kernel.
struct Permutation {
    std::vector<uint32_t> order;
    std::vector<uint8_t> order_mod_cycle;

    Permutation(uint32_t n, uint32_t step)
        : order(josephus_permutation(n, step)), order_mod_cycle(n) {
        for (uint32_t i = 0; i < n; ++i) {
            order_mod_cycle[i] = static_cast<uint8_t>(order[i] % kCycleLength);
        }
    }
};

// One pass of a round: mixes each input byte where the reordering takes it and feeds it to the
// digits_a stream, scattering the mixed bytes into `mixed`.
void mix_shuffle_emit(const MixPlan& plan, const unsigned char* wide, const Permutation& perm,
                      unsigned char* mixed, DigitStream& digits_a) {
    const std::size_t n = perm.order.size();
    const uint32_t* const order = perm.order.data();
    const uint8_t* const order_mod = perm.order_mod_cycle.data();
    const uint8_t(*const rows)[256] = kCycleMix.row + plan.cycle_offset;
    const uint8_t* const early = plan.transient_mixed;
    const std::size_t transient = plan.transient;
    const DigitTable& table = *digits_a.table;
    char* const out = digits_a.out;
    uint32_t row = digits_a.row;
    std::size_t pos = digits_a.pos;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t j = order[i];
        const uint8_t cycled = rows[order_mod[i]][wide[j]];
        const uint8_t before_cycle = early[j % kMaxTransient];
        const unsigned b = j < transient ? before_cycle : cycled;
        mixed[j] = static_cast<unsigned char>(b);
        const uint32_t e = table.emitted[row + b];
        out[pos] = static_cast<char>(e);
        out[pos + 1] = static_cast<char>(e >> 8);
        pos += e >> 16;
        row = next_row(table.next, b, row);
    }
    digits_a.row = row;
    digits_a.pos = pos;
}

// One round as the driver keeps it. `mixed`, `digits_a` and the accumulator after digits_a are
// enough to rebuild digits_b, digits_c (with the previous round's R0) and shuffled_repr, which are
// made only when a later round reads them. Rounds with a long input make them at once instead, and
// every piece of theirs is only its readable prefix. round_hash is never stored: it is "$", the
// salt, "$/$", digits_a and, in the long form, "$" and digits_c.
struct RoundRecord {
    bool kept = false;
    bool short_form = false;
    uint32_t step = 0;
    uint64_t h = 0;
    int64_t acc_after_a = 0;
    int64_t acc_after_b = 0;  // valid once digits_b is made
    Piece mixed;
    Piece digits_a;
    std::optional<Piece> digits_b;
    std::optional<Piece> digits_c;
    std::optional<Piece> repr;
};

class HashRun {
public:
    HashRun(std::string_view salt, const HashTuning& tuning)
        : tuning_(tuning), salt_(salt), wide_salt_(widen_to_utf8(salt_)) {}

    std::string run(std::string_view password, uint64_t rounds);

private:
    int32_t read_starting_state(std::string_view wide, uint64_t h);
    uint64_t slot_length(uint64_t slot);
    unsigned char slot_byte(uint64_t slot, uint64_t offset);
    uint64_t part_length(uint64_t round_index, Position position);
    unsigned char part_byte(uint64_t round_index, Position position, uint64_t offset);
    uint64_t round_hash_length(const RoundRecord& rec);
    unsigned char round_hash_byte(const RoundRecord& rec, uint64_t offset);

    RoundRecord& record(uint64_t round_index);
    const Piece& piece(uint64_t round_index, Position position);
    const Piece& r0(uint64_t round_index);
    const Piece& digits_b(uint64_t round_index);
    const Piece& digits_c(uint64_t round_index);
    const Piece& repr(uint64_t round_index);
    std::string shuffled_of(const RoundRecord& rec);

    const Permutation* cached_permutation(uint64_t n, uint32_t step);
    void trim_permutation_cache();
    std::string shuffle(std::string_view mixed, uint32_t step);
    void keep_only_readable_slots();

    const HashTuning tuning_;
    const std::string salt_;
    const std::string wide_salt_;
    std::vector<RoundRecord> records_;  // by round - 1, rounds 1..764 at most
    // Entries stay in place until trim_permutation_cache, which runs only between rounds.
    std::unordered_map<uint64_t, Permutation> permutations_;
    uint64_t cached_entries_ = 0;
};

RoundRecord& HashRun::record(uint64_t round_index) {
    RoundRecord& rec = records_.at(round_index);
    // Rounds that no later round can reach are dropped; reaching one would be a bug here.
    if (!rec.kept) throw std::logic_error("hash history slot was not kept");
    return rec;
}

const Permutation* HashRun::cached_permutation(uint64_t n, uint32_t step) {
    if (n > tuning_.cached_permutation_limit) return nullptr;
    const uint64_t key = n * kStepModulus + step;
    auto found = permutations_.find(key);
    if (found != permutations_.end()) return &found->second;
    cached_entries_ += n;
    return &permutations_.emplace(key, Permutation(static_cast<uint32_t>(n), step)).first->second;
}

void HashRun::trim_permutation_cache() {
    if (cached_entries_ <= tuning_.permutation_cache_budget) return;
    permutations_.clear();
    cached_entries_ = 0;
}

std::string HashRun::shuffle(std::string_view mixed, uint32_t step) {
    const Permutation* perm = cached_permutation(mixed.size(), step);
    if (perm == nullptr) return josephus_order(mixed, step);
    std::string out(mixed.size(), '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = mixed[perm->order[i]];
    return out;
}

std::string HashRun::shuffled_of(const RoundRecord& rec) {
    if (!rec.mixed.is_whole()) throw std::logic_error("rebuilding a round with a long input");
    return shuffle(rec.mixed.bytes, rec.step);
}

const Piece& HashRun::digits_b(uint64_t round_index) {
    RoundRecord& rec = record(round_index);
    if (!rec.digits_b) {
        std::string out;
        rec.acc_after_b = make_digits_b(rec.acc_after_a, shuffled_of(rec), out);
        rec.digits_b = Piece::whole(std::move(out));
    }
    return *rec.digits_b;
}

const Piece& HashRun::r0(uint64_t round_index) {
    return record(round_index).short_form ? digits_b(round_index) : digits_c(round_index);
}

const Piece& HashRun::digits_c(uint64_t round_index) {
    RoundRecord& rec = record(round_index);
    if (!rec.digits_c) {
        digits_b(round_index);
        std::string_view previous;
        if (round_index > 0) {
            const Piece& p = r0(round_index - 1);
            if (!p.is_whole()) throw std::logic_error("continuing a cut digit string");
            previous = p.bytes;
        }
        const std::string shuffled = previous.empty() ? shuffled_of(rec) : std::string();
        rec.digits_c =
            Piece::whole(make_digits_c(rec.acc_after_b, previous, shuffled, table_c_for(rec.h)));
    }
    return *rec.digits_c;
}

const Piece& HashRun::repr(uint64_t round_index) {
    RoundRecord& rec = record(round_index);
    if (!rec.repr) rec.repr = Piece::whole(bytearray_repr(shuffled_of(rec)));
    return *rec.repr;
}

const Piece& HashRun::piece(uint64_t round_index, Position position) {
    RoundRecord& rec = record(round_index);
    switch (position) {
        case kR0: return rec.short_form ? digits_b(round_index) : digits_c(round_index);
        case kR1: return rec.short_form ? digits_c(round_index) : digits_b(round_index);
        case kR2: return rec.digits_a;
        case kR3: return rec.mixed;
        case kR4: return repr(round_index);
        default: throw std::logic_error("round_hash is not a stored piece");
    }
}

uint64_t HashRun::round_hash_length(const RoundRecord& rec) {
    uint64_t length = 4 + salt_.size() + rec.digits_a.length;
    if (!rec.short_form) length += 1 + rec.digits_c->length;
    return length;
}

unsigned char HashRun::round_hash_byte(const RoundRecord& rec, uint64_t offset) {
    if (offset == 0) return '$';
    offset -= 1;
    if (offset < salt_.size()) return static_cast<unsigned char>(salt_[offset]);
    offset -= salt_.size();
    if (offset < 3) return static_cast<unsigned char>("$/$"[offset]);
    offset -= 3;
    if (offset < rec.digits_a.length) return rec.digits_a.at(offset);
    offset -= rec.digits_a.length;
    return offset == 0 ? '$' : rec.digits_c->at(offset - 1);
}

uint64_t HashRun::part_length(uint64_t round_index, Position position) {
    if (position == kNoPart) return 0;
    if (position == kR5) return round_hash_length(record(round_index));
    return piece(round_index, position).length;
}

unsigned char HashRun::part_byte(uint64_t round_index, Position position, uint64_t offset) {
    if (position == kR5) return round_hash_byte(record(round_index), offset);
    return piece(round_index, position).at(offset);
}

uint64_t HashRun::slot_length(uint64_t slot) {
    const Position* parts = kSlotParts[slot % kSlotsPerRound];
    const uint64_t round_index = slot / kSlotsPerRound;
    return part_length(round_index, parts[0]) + part_length(round_index, parts[1]);
}

unsigned char HashRun::slot_byte(uint64_t slot, uint64_t offset) {
    const Position* parts = kSlotParts[slot % kSlotsPerRound];
    const uint64_t round_index = slot / kSlotsPerRound;
    const uint64_t first = part_length(round_index, parts[0]);
    return offset < first ? part_byte(round_index, parts[0], offset)
                          : part_byte(round_index, parts[1], offset - first);
}

int32_t HashRun::read_starting_state(std::string_view wide, uint64_t h) {
    return starting_state(
        wide, h, [&](uint64_t slot) { return slot_length(slot); },
        [&](uint64_t slot, uint64_t offset) { return slot_byte(slot, offset); });
}

// From round 765 on h exceeds every i1, so the slot read is exactly wide[n - 2] * 97: keep the
// rounds behind those slots (and the round before, whose R0 digits_c continues) and drop the rest.
void HashRun::keep_only_readable_slots() {
    std::vector<bool> needed(records_.size(), false);
    for (uint64_t c = 0; c <= kLargestHashByte; ++c) {
        const uint64_t slot = c * kSlotPickFactor;
        const uint64_t round_index = slot / kSlotsPerRound;
        if (round_index >= records_.size()) continue;
        needed[round_index] = true;
        const Position* parts = kSlotParts[slot % kSlotsPerRound];
        const auto is_digits_string = [](Position p) { return p == kR0 || p == kR1; };
        const bool reads_c = is_digits_string(parts[0]) || is_digits_string(parts[1]);
        if (reads_c && round_index > 0) needed[round_index - 1] = true;
    }
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (!needed[i]) records_[i] = RoundRecord{};
    }
}

std::string HashRun::run(std::string_view password, uint64_t rounds) {
    // Only rounds that some later round can read leave a record.
    const uint64_t recorded_rounds = std::min(rounds - 1, kReadableRounds);
    records_.assign(recorded_rounds, RoundRecord{});

    std::string wide = wide_salt_ + "$" + widen_to_utf8(password);
    // Every later wide input is the widened salt, "$", and the widened round_hash before it.
    const std::string next_prefix = wide_salt_ + "$$" + wide_salt_ + "$/$";
    std::string next;
    std::string mixed;
    std::string previous_r0;  // whole R0 of the previous round, when that round had a long input
    bool previous_long = false;

    for (uint64_t r = 1; r <= rounds; ++r) {
        const uint64_t h = (r - 1) * kSlotsPerRound;
        const bool short_form = h >= kShortFormHistory;
        const bool recorded = r <= recorded_rounds;
        const uint64_t n = wide.size();
        const bool long_input = n > tuning_.lazy_input_limit;

        const int32_t s = read_starting_state(wide, h);
        trim_permutation_cache();
        const auto* w = reinterpret_cast<const unsigned char*>(wide.data());
        const MixPlan plan = plan_mixing(w, n, s);
        const uint32_t step = step_of(plan);
        mixed.resize(n);
        auto* mixed_bytes = reinterpret_cast<unsigned char*>(&mixed[0]);

        next.assign(next_prefix);
        std::size_t pos = next.size();
        next.resize(pos + n + 2);
        DigitStream stream_a(kDigitsA, 0, &next[0], pos);
        std::string shuffled;
        // digits_c must be made now when the round hash shows it, or when this round is recorded
        // but cannot rebuild it later (its own input, or the R0 it continues, is cut).
        const bool make_all_now = !short_form || (recorded && (long_input || previous_long));
        if (const Permutation* perm = cached_permutation(n, step)) {
            mix_shuffle_emit(plan, w, *perm, mixed_bytes, stream_a);
            if (make_all_now) shuffled = shuffle(mixed, step);
        } else {
            mix_all(plan, w, n, mixed_bytes);
            shuffled = josephus_order(mixed, step);
            for (unsigned char b : shuffled) stream_a.feed(b);
        }
        pos = stream_a.pos;
        const int64_t acc_a = stream_a.acc();
        next.resize(pos);
        next.push_back(closing_digit(acc_a));
        const std::size_t digits_a_begin = next_prefix.size();

        RoundRecord rec;
        rec.short_form = short_form;
        rec.step = step;
        rec.h = h;
        rec.acc_after_a = acc_a;
        // Rounds with a long input keep only the readable prefix of each piece.
        const auto store = [long_input](std::string text) {
            return long_input ? Piece::readable_part(text) : Piece::whole(std::move(text));
        };
        if (make_all_now) {
            std::string_view previous;  // the R0 digits_c continues: whole, or cut if long
            if (r > 1) previous = previous_long ? std::string_view(previous_r0) : r0(r - 2).bytes;
            // In the short form a digits_c that continues a long R0 is known by R0's prefix alone.
            // digits_b is then needed only up to its own readable prefix, unless the next round,
            // having a short input, will continue it whole.
            const bool c_from_prefix = short_form && previous.size() >= kReadablePrefix;
            const bool b_from_prefix = c_from_prefix && long_input;
            std::string digits_b;
            int64_t acc_b = acc_a;
            const bool whole_b = append_digits_up_to(
                kDigitsB, acc_b, shuffled, b_from_prefix ? kReadablePrefix : UINT64_MAX, digits_b);
            if (whole_b) digits_b.push_back(closing_digit(acc_b));
            std::string digits_c;
            if (c_from_prefix) {
                digits_c = previous.substr(0, kReadablePrefix);
            } else {
                digits_c = make_digits_c(acc_b, previous, shuffled, table_c_for(h));
                if (!short_form) next.append("$").append(digits_c);
            }
            if (recorded) {
                rec.acc_after_b = acc_b;
                rec.digits_b = !whole_b ? Piece::longer_than_readable(digits_b)
                                        : long_input ? Piece::readable_part(digits_b)
                                                     : Piece::whole(digits_b);
                rec.digits_c = c_from_prefix ? Piece::longer_than_readable(digits_c)
                                             : long_input ? Piece::readable_part(digits_c)
                                                          : Piece::whole(digits_c);
                if (long_input) {
                    rec.repr = Piece::readable_part(repr_up_to(shuffled, kReadablePrefix));
                    rec.repr->length = repr_length(shuffled);
                }
            }
            // The next round continues this R0 and cannot rebuild it from a cut piece. Past the
            // readable prefix it needs none of it in the short form.
            previous_r0 = long_input ? std::move(short_form ? digits_b : digits_c) : std::string();
            if (short_form && previous_r0.size() > kReadablePrefix) {
                previous_r0.resize(kReadablePrefix);
            }
        } else {
            previous_r0 = std::string();
        }
        if (recorded) {
            rec.digits_a = store(next.substr(digits_a_begin, pos + 1 - digits_a_begin));
            rec.mixed = store(std::move(mixed));
            rec.kept = true;
            records_[r - 1] = std::move(rec);
            mixed = std::string();
        }
        previous_long = long_input;
        wide.swap(next);
        if (r == kReadableRounds && r < rounds) keep_only_readable_slots();
    }

    // wide now holds the widened last round_hash after its widened salt and "$".
    std::string result = "$";
    result.append(salt_).append("$/$").append(wide, next_prefix.size(), std::string::npos);
    return result;
}

}  // namespace

std::string hash_rounds(std::string_view password, std::string_view salt, uint64_t rounds,
                        const HashTuning& tuning) {
    return HashRun(salt, tuning).run(password, rounds);
}

char* hash_password(const char* password, int32_t cost, const char* salt) {
    const uint32_t k = static_cast<uint32_t>(cost) & 31u;
    if (k == 31) return nullptr;
    const std::string hash = hash_rounds(password != nullptr ? password : "",
                                         salt != nullptr ? std::string(salt) : make_hash_salt(),
                                         uint64_t{1} << k);
    char* result = static_cast<char*>(std::malloc(hash.size() + 1));
    if (result != nullptr) std::memcpy(result, hash.c_str(), hash.size() + 1);
    return result;
}

}  // namespace talvik
