// The hash round: its text primitives (widening, representation, reordering, digit streams), the
// mixing pass, and one round over an explicit history. hash_history.cpp runs the same round over a
// history that keeps only what later rounds can read.
#include "hash_round.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace talvik {

int32_t state_from_char(unsigned char c) {
    if (c >= 0xC0) return 125;
    if (c >= 0x80) return 124;
    return c >= 97 ? c - 70 : c - 64;
}

// ---- mixing ----------------------------------------------------------------------------------

namespace {

constexpr int32_t kMixFactor = 113;

// The state walks up by 2 and falls by 21; from anywhere it enters the 23 values 26..48 within a
// few dozen bytes and then cycles through them in a fixed order.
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

struct StateCycle {
    int32_t state[kCycleLength];  // in walking order, starting at kCycleLow
    int phase[kCycleLength];      // index into `state`, by state - kCycleLow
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

// Inside the cycle v = s * 113 + b lies in 2938..5679, so v / 90 is 32..63 and needs no floor
// modulo: the mixed byte is (v / 90 + 37) & (v mod 90), plain 16-bit arithmetic that vectorises.
// The pass reads s * 113 for position after position from a run of the cycle laid out flat.
constexpr std::size_t kMixRun = 1024;

struct CycleRun {
    uint16_t scaled_state[kCycleLength + kMixRun];
};

constexpr CycleRun make_cycle_run() {
    CycleRun r{};
    for (std::size_t k = 0; k < kCycleLength + kMixRun; ++k) {
        r.scaled_state[k] = static_cast<uint16_t>(kCycle.state[k % kCycleLength] * kMixFactor);
    }
    return r;
}

constexpr CycleRun kCycleRun = make_cycle_run();
constexpr uint16_t kBase16 = kDigitBase;
constexpr uint16_t kFirst16 = kFirstDigit;

constexpr bool cycle_arithmetic_holds() {
    for (int32_t s = kCycleLow; s <= kCycleHigh; ++s) {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned v = static_cast<unsigned>(s * kMixFactor) + b;
            const unsigned q = v / kDigitBase;
            if (static_cast<uint8_t>((q + kFirstDigit) & (v - q * kDigitBase)) != mix_byte(s, b)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(cycle_arithmetic_holds());

// Mixes `count` bytes whose first has cycle phase `phase`; returns the phase after them.
unsigned mix_cycle(const unsigned char* src, std::size_t count, unsigned phase, uint8_t* out) {
    while (count > 0) {
        const std::size_t len = std::min(count, kMixRun);
        const uint16_t* scaled = kCycleRun.scaled_state + phase;
        for (std::size_t t = 0; t < len; ++t) {
            const auto v = static_cast<uint16_t>(scaled[t] + src[t]);
            const auto q = static_cast<uint16_t>(v / kBase16);
            out[t] = static_cast<uint8_t>((q + kFirst16) & (v - q * kBase16));
        }
        src += len;
        out += len;
        count -= len;
        phase = static_cast<unsigned>((phase + len) % kCycleLength);
    }
    return phase;
}

}  // namespace

MixPlan plan_mixing(const WideInput& wide, int32_t s) {
    MixPlan plan;
    const uint64_t n = wide.size();
    std::size_t t = 0;
    for (; t < n && (s < kCycleLow || s > kCycleHigh); ++t) {
        plan.transient_mixed[t] = mix_byte(s, wide.at(t));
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

uint32_t MixPlan::step() const { return static_cast<uint32_t>(floor_mod(end_state, kStepModulus)); }

uint8_t MixPlan::mixed_at(const WideInput& wide, uint64_t j) const {
    if (j < transient) return transient_mixed[j];
    return mix_byte(kCycle.state[(cycle_offset + j) % kCycleLength], wide.at(j));
}

void mix_all(const MixPlan& plan, const WideInput& wide, uint8_t* out) {
    std::memcpy(out, plan.transient_mixed, plan.transient);
    unsigned phase = static_cast<unsigned>((plan.cycle_offset + plan.transient) % kCycleLength);
    uint64_t j = plan.transient;
    const uint64_t head = wide.head.size();
    const auto* head_bytes = reinterpret_cast<const unsigned char*>(wide.head.data());
    const auto* tail_bytes = reinterpret_cast<const unsigned char*>(wide.tail.data());
    if (j < head) {
        phase = mix_cycle(head_bytes + j, head - j, phase, out + j);
        j = head;
    }
    mix_cycle(tail_bytes + (j - head), wide.size() - j, phase, out + j);
}

// ---- reordering ------------------------------------------------------------------------------

namespace {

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

template <class T>
std::vector<T> permutation_of(uint32_t n, int64_t step) {
    std::vector<T> work(n), out(n);
    for (uint32_t i = 0; i < n; ++i) work[i] = static_cast<T>(i);
    take_josephus_order(work.data(), n, step, out.data());
    return out;
}

}  // namespace

std::vector<uint32_t> josephus_permutation(uint32_t n, int64_t step) {
    return permutation_of<uint32_t>(n, step);
}

std::vector<uint16_t> josephus_permutation16(uint32_t n, int64_t step) {
    return permutation_of<uint16_t>(n, step);
}

std::string josephus_order(std::string_view bytes, int64_t step) {
    std::string work(bytes), out(bytes.size(), '\0');
    take_josephus_order(work.data(), work.size(), step, out.data());
    return out;
}

void reorder(const uint8_t* mixed, uint64_t n, uint32_t step, const uint16_t* permutation,
             uint8_t* out) {
    if (step == 1) {
        std::memcpy(out, mixed, n);
    } else if (step == 0) {
        for (uint64_t i = 0; i < n; ++i) out[i] = mixed[n - 1 - i];
    } else if (permutation != nullptr) {
        for (uint64_t i = 0; i < n; ++i) out[i] = mixed[permutation[i]];
    } else {
        std::vector<uint8_t> work(mixed, mixed + n);
        take_josephus_order(work.data(), n, step, out);
    }
}

PermutationCache::~PermutationCache() {
    for (uint32_t i = 0; i < (kLongest + 1) * kSteps; ++i) delete[] tables_[i].load();
}

const uint16_t* PermutationCache::get(uint32_t n, uint32_t step) {
    if (step < 2 || step > 4 || n == 0 || n > kLongest) return nullptr;
    std::atomic<const uint16_t*>& slot = tables_[n * kSteps + (step - 2)];
    if (const uint16_t* published = slot.load(std::memory_order_acquire)) return published;
    if (reserved_.fetch_add(n, std::memory_order_relaxed) + n > budget_) {
        reserved_.fetch_sub(n, std::memory_order_relaxed);
        return nullptr;
    }
    const std::vector<uint16_t> order = josephus_permutation16(n, step);
    auto* table = new uint16_t[n];
    std::copy(order.begin(), order.end(), table);
    const uint16_t* expected = nullptr;
    if (slot.compare_exchange_strong(expected, table, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return table;
    }
    // Another thread published the same table first.
    delete[] table;
    reserved_.fetch_sub(n, std::memory_order_relaxed);
    return expected;
}

PermutationCache& shared_permutations() {
    // Some 140 tables of about 600 positions serve a 16-character salt; 4 MiB is room for
    // thousands. Never destroyed: threads may still hash while the process exits.
    constexpr uint64_t kSharedBudget = uint64_t{1} << 21;
    static PermutationCache* const cache = new PermutationCache(kSharedBudget);
    return *cache;
}

// ---- digit streams ---------------------------------------------------------------------------

// Between bytes the accumulator lies in 0..128, and a stream reads either shuffled bytes (0..89)
// or digit strings (37..126): 90 possible bytes. One table entry per accumulator and byte holds
// the next accumulator and the digits emitted. The accumulator chain is the critical path, so it
// is kept as a byte offset into the table: the next offset is a single 16-bit load away.
namespace {

constexpr uint32_t kTableRows = kAccumulatorLimit + 1;
constexpr uint32_t kTableColumns = static_cast<uint32_t>(kDigitBase);
constexpr uint32_t kEntryBytes = 4;
constexpr uint32_t kRowBytes = kTableColumns * kEntryBytes;
static_assert(kTableRows * kRowBytes <= 0xFFFF, "row offsets must fit 16 bits");

// The digits half of an entry, stored as is: digit bytes 37..126 leave bit 7 of each byte free,
// and those two bits hold the count of digits. One digit sets bit 15 only; two digits set both
// and leave bit 7 on both digits, which the stream clears afterwards.
constexpr uint32_t kCountBitHigh = 0x8000;
constexpr uint32_t kCountBitLow = 0x0080;
constexpr uint8_t kDigitMask = 0x7F;

}  // namespace

struct DigitTable {
    uint32_t entry[kTableRows * kTableColumns];  // next row offset | digits << 16
    uint32_t first_byte;
    int64_t multiplier;
    bool two_digits;
};

namespace {

constexpr DigitTable make_digit_table(int64_t multiplier, uint32_t first_byte) {
    DigitTable t{};
    t.first_byte = first_byte;
    t.multiplier = multiplier;
    for (int64_t acc = 0; acc <= kAccumulatorLimit; ++acc) {
        for (uint32_t column = 0; column < kTableColumns; ++column) {
            int64_t v = acc * multiplier + first_byte + column;
            uint32_t digits[2] = {0, 0};
            uint32_t count = 0;
            while (v > kAccumulatorLimit) {
                if (count == 2) throw "more than two digits per byte";
                digits[count++] = static_cast<uint32_t>(v % kDigitBase + kFirstDigit);
                v /= kDigitBase;
            }
            uint32_t packed = digits[0] | digits[1] << 8;
            if (count >= 1) packed |= kCountBitHigh;
            if (count == 2) packed |= kCountBitLow;
            if (count == 2) t.two_digits = true;
            t.entry[acc * kTableColumns + column] = static_cast<uint32_t>(v) * kRowBytes | packed << 16;
        }
    }
    return t;
}

// The chain: the byte is folded into the column address off the critical path (the empty asm
// keeps the compiler from undoing that), so each byte costs one dependent 16-bit load.
template <bool kTwoDigits>
uint64_t run_chain(const DigitTable& table, uint32_t& row_offset, const uint8_t* bytes, uint64_t n,
                   char* out) {
    const char* const entries = reinterpret_cast<const char*>(table.entry);
    const uint32_t first = table.first_byte;
    uint64_t row = row_offset;
    uint64_t pos = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const char* column = entries + (bytes[i] - first) * kEntryBytes;
#if defined(__GNUC__)
        asm("" : "+r"(column));
#endif
        uint16_t digits, next;
        std::memcpy(&digits, column + row + 2, sizeof digits);
        std::memcpy(&next, column + row, sizeof next);
        std::memcpy(out + pos, &digits, sizeof digits);
        pos += kTwoDigits ? (digits >> 15) + ((digits >> 7) & 1u) : digits >> 15;
        row = next;
    }
    row_offset = static_cast<uint32_t>(row);
    if (kTwoDigits) {
        for (uint64_t i = 0; i < pos; ++i) out[i] = static_cast<char>(out[i] & kDigitMask);
    }
    return pos;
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
        if (t->multiplier == multiplier && fits) return t;
    }
    return nullptr;
}

uint64_t digit_room(const DigitTable& table, uint64_t n) {
    return (table.two_digits ? 2 * n : n) + 1;
}

uint64_t run_digit_table(const DigitTable& table, int64_t& acc, const uint8_t* bytes, uint64_t n,
                         char* out) {
    uint32_t row = static_cast<uint32_t>(acc) * kRowBytes;
    const uint64_t written = table.two_digits ? run_chain<true>(table, row, bytes, n, out)
                                              : run_chain<false>(table, row, bytes, n, out);
    acc = row / kRowBytes;
    return written;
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

// ---- representation and widening ---------------------------------------------------------------

namespace {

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

// Writes the representation's first `limit` bytes or more (up to 3 past it), without the closing
// quote; returns the end.
char* write_repr_body(std::string_view bytes, uint64_t limit, char* out) {
    char* p = out;
    std::memcpy(p, kReprOpen.data(), kReprOpen.size());
    p += kReprOpen.size();
    for (unsigned char b : bytes) {
        if (static_cast<uint64_t>(p - out) >= limit) break;
        std::memcpy(p, kRepr[b].text, kRepr[b].length);
        p += kRepr[b].length;
    }
    return p;
}

}  // namespace

uint64_t repr_length(std::string_view bytes) {
    uint64_t length = kReprOpen.size() + kReprClose.size();
    for (unsigned char b : bytes) length += kRepr[b].length;
    return length;
}

std::string repr_up_to(std::string_view bytes, uint64_t limit) {
    // Room for every byte, or for the first `limit` output bytes and one more entry.
    const uint64_t every_byte = 4 * uint64_t{bytes.size()};
    const uint64_t room = limit < every_byte ? limit + 4 : every_byte;
    std::string out(kReprOpen.size() + room + kReprClose.size(), '\0');
    char* p = write_repr_body(bytes, limit, &out[0]);
    std::memcpy(p, kReprClose.data(), kReprClose.size());
    out.resize(static_cast<std::size_t>(p + kReprClose.size() - out.data()));
    return out;
}

void write_repr(std::string_view bytes, char* out) {
    char* p = write_repr_body(bytes, UINT64_MAX, out);
    std::memcpy(p, kReprClose.data(), kReprClose.size());
}

std::string bytearray_repr(std::string_view bytes) { return repr_up_to(bytes, UINT64_MAX); }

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

uint64_t selected_history_slot(std::string_view wide, uint64_t h) {
    const auto n = static_cast<int64_t>(wide.size());
    const auto index = static_cast<std::size_t>(floor_mod(n - 2, n));
    const auto second_to_last = static_cast<unsigned char>(wide[index]);
    return uint64_t{second_to_last} * kSlotPickFactor % h;
}

// ---- the round over an explicit history -----------------------------------------------------

RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history) {
    std::string input;
    input.reserve(salt.size() + 1 + text.size());
    input.append(salt).push_back('$');
    input.append(text);
    const std::string wide_bytes = widen_to_utf8(input);
    const WideInput wide{wide_bytes, {}};
    const uint64_t h = history.size();
    const int32_t s = starting_state(
        wide, h, [&](uint64_t slot) { return uint64_t{history[slot].size()}; },
        [&](uint64_t slot, uint64_t i) { return static_cast<unsigned char>(history[slot][i]); });

    const MixPlan plan = plan_mixing(wide, s);
    std::string mixed(wide.size(), '\0');
    mix_all(plan, wide, reinterpret_cast<uint8_t*>(&mixed[0]));
    // Mixed bytes are below 0x80, so widening them again changes nothing.
    const std::string shuffled = josephus_order(mixed, plan.step());

    std::string digits_a, digits_b;
    int64_t acc = append_digits(0, shuffled, kMultiplierA, digits_a);
    digits_a.push_back(closing_digit(acc));
    acc = append_digits(acc, shuffled, kMultiplierB, digits_b);
    digits_b.push_back(closing_digit(acc));
    // History strings given here may hold any byte: append_digits picks table or arithmetic.
    const std::string_view last = h > 0 ? std::string_view(history.back()) : std::string_view();
    std::string digits_c = make_digits_c(acc, last, shuffled, h);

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

}  // namespace talvik
