// The hash round: the mixing pass, the representation and widening of text, and one round over an
// explicit history. Its digit streams are in hash_round_digits.cpp, its reordering in
// hash_round_reorder.cpp; hash_driver.cpp runs the same round over a history that keeps only what
// later rounds can read.
#include "hash_round.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Mixing is v = s * 113 + b, m = v mod 90, d = (v div 90) mod 90 + 37 and the byte d & m, with
// floor division. Biased by kMixBias, a multiple of 90, every v of a state from -64 to 125 and a
// byte up to 0xFF turns into an unsigned 16-bit u = v + kMixBias with u mod 90 = m and
// u div 90 = v div 90 + 81: plain 16-bit arithmetic that the compiler vectorises.
constexpr int32_t kLowestState = -64;
constexpr int32_t kHighestState = 125;
constexpr uint32_t kMixBias = 81 * kDigitBase;
constexpr uint16_t kDivisor = kDigitBase;
constexpr uint16_t kBiasDigit = kFirstDigit + kDigitBase - 81 % kDigitBase;  // 46
static_assert(kLowestState * kMixFactor + int32_t{kMixBias} >= 0 &&
              kHighestState * kMixFactor + kMixBias + 0xFF <= 0xFFFF);

constexpr uint16_t scaled_state(int32_t s) {
    return static_cast<uint16_t>(s * kMixFactor + int32_t{kMixBias});
}

// (div + 9) mod 90 + 37 for div = u div 90 (0..241), written so that it vectorises.
constexpr uint16_t biased_digit(uint16_t div) {
    uint16_t d = static_cast<uint16_t>(div + kBiasDigit);  // the digit, plus 90 or 180 too many
    d = static_cast<uint16_t>(d >= kFirstDigit + kDivisor ? d - kDivisor : d);
    return static_cast<uint16_t>(d >= kFirstDigit + kDivisor ? d - kDivisor : d);
}

constexpr uint8_t mix_scaled(uint16_t scaled, uint8_t b) {
    const auto u = static_cast<uint16_t>(scaled + b);
    const auto div = static_cast<uint16_t>(u / kDivisor);
    return static_cast<uint8_t>(biased_digit(div) & static_cast<uint16_t>(u - div * kDivisor));
}


// Inside the cycle v = s * 113 + b is positive and v div 90 lies in 32..63, so the digit needs
// no modulo: the byte is (v div 90 + 37) & (v mod 90). With s * 113 = 90 Q + R (R < 90) that is
// (Q + 37 + k) & (R + b - 90 k) for k = (R + b) div 90, and for bytes up to 165, which covers the
// digits that make up most of every input, R + b and the rest fit 8-bit lanes. The cycle's
// values are laid out flat, long enough for a run of kMixRun positions from any phase.
constexpr std::size_t kMixRun = 1024;
constexpr unsigned kLargestSmallByte = 0xFF - (kDigitBase - 1);  // R + b stays below 256

struct CycleRun {
    uint16_t scaled[kCycleLength + kMixRun];     // s * 113
    uint8_t remainder[kCycleLength + kMixRun];   // R
    uint8_t digit_base[kCycleLength + kMixRun];  // Q + 37
};

constexpr CycleRun make_cycle_run() {
    CycleRun r{};
    for (std::size_t k = 0; k < kCycleLength + kMixRun; ++k) {
        const int32_t scaled = kCycle.state[k % kCycleLength] * kMixFactor;
        r.scaled[k] = static_cast<uint16_t>(scaled);
        r.remainder[k] = static_cast<uint8_t>(scaled % kDigitBase);
        r.digit_base[k] = static_cast<uint8_t>(scaled / kDigitBase + kFirstDigit);
    }
    return r;
}

constexpr CycleRun kCycleRun = make_cycle_run();

constexpr uint8_t mix_in_cycle(uint16_t scaled, uint8_t b) {
    const auto v = static_cast<uint16_t>(scaled + b);
    const auto q = static_cast<uint16_t>(v / kDivisor);
    return static_cast<uint8_t>((q + kFirstDigit) & static_cast<uint16_t>(v - q * kDivisor));
}

// x mod 90 for x below 256 as two conditional subtractions, each the smaller of x and x - 90 in
// wrapping bytes; what was taken off, 0, 90 or 180, shifted right by 6 is x div 90.
constexpr uint8_t minus_90_if_above(uint8_t x) {
    const auto less = static_cast<uint8_t>(x - kDivisor);
    return x < less ? x : less;
}

constexpr uint8_t mix_small_in_cycle(uint8_t remainder, uint8_t digit_base, uint8_t b) {
    const auto x = static_cast<uint8_t>(remainder + b);
    const uint8_t m = minus_90_if_above(minus_90_if_above(x));
    const auto k = static_cast<uint8_t>(static_cast<uint8_t>(x - m) >> 6);
    return static_cast<uint8_t>(static_cast<uint8_t>(digit_base + k) & m);
}


// The vector loops run in whole blocks; on x86-64 Linux each is built twice, the wider copy picked
// when the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define TALVIK_WIDE_VECTOR_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define TALVIK_WIDE_VECTOR_CLONE
#endif
constexpr std::size_t kBlock = 32;
static_assert(kPadding >= kBlock && kMixRun % kBlock == 0);

constexpr std::size_t whole_blocks(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// One or two blocks: a transient is rarely longer than one.
TALVIK_WIDE_VECTOR_CLONE
void mix_transient(const uint8_t* src, const uint16_t* scaled, std::size_t count, uint8_t* out) {
    for (std::size_t t = 0; t < kBlock; ++t) out[t] = mix_scaled(scaled[t], src[t]);
    if (count <= kBlock) return;
    for (std::size_t t = kBlock; t < 2 * kBlock; ++t) out[t] = mix_scaled(scaled[t], src[t]);
}
static_assert(kMaxTransient == 2 * kBlock);

TALVIK_WIDE_VECTOR_CLONE
void mix_cycle_run(const uint8_t* src, unsigned phase, std::size_t count, uint8_t* out) {
    const uint16_t* scaled = kCycleRun.scaled + phase;
    for (std::size_t t = 0; t < whole_blocks(count); ++t) out[t] = mix_in_cycle(scaled[t], src[t]);
}

TALVIK_WIDE_VECTOR_CLONE
void mix_small_cycle_run(const uint8_t* src, unsigned phase, std::size_t count, uint8_t* out) {
    const uint8_t* remainder = kCycleRun.remainder + phase;
    const uint8_t* digit_base = kCycleRun.digit_base + phase;
    for (std::size_t t = 0; t < whole_blocks(count); ++t) {
        out[t] = mix_small_in_cycle(remainder[t], digit_base[t], src[t]);
    }
}

}  // namespace

std::string padded(std::string_view bytes) {
    std::string out(bytes.size() + kPadding, '\0');
    std::memcpy(&out[0], bytes.data(), bytes.size());
    return out;
}

WideInput wide_input_of(const std::string& padded_bytes) {
    WideInput wide;
    wide.bytes = reinterpret_cast<const uint8_t*>(padded_bytes.data());
    wide.n = padded_bytes.size() - kPadding;
    wide.small_bytes = std::all_of(wide.bytes, wide.bytes + wide.n,
                                   [](uint8_t b) { return b <= kLargestSmallByte; });
    return wide;
}

namespace {

// Every transient walk laid out: from a start below the cycle the state climbs by 2, so its
// walk is a stretch of the even or the odd states from -64 up; from above it falls by 21.
struct TransientWalks {
    static constexpr int kClimbLength = (kCycleLow - kLowestState) / 2 + kMaxTransient;
    uint16_t climb[2][kClimbLength];  // [parity of s - kLowestState][(s - kLowestState) / 2 + j]
    static constexpr int kFallStarts = kHighestState - kCycleHigh;
    uint16_t fall[kFallStarts][kMaxTransient];  // [s - kCycleHigh - 1][j]
};

constexpr TransientWalks make_transient_walks() {
    TransientWalks w{};
    for (int parity = 0; parity < 2; ++parity) {
        for (int k = 0; k < TransientWalks::kClimbLength; ++k) {
            w.climb[parity][k] = scaled_state(kLowestState + parity + 2 * k);
        }
    }
    for (int start = 0; start < TransientWalks::kFallStarts; ++start) {
        int32_t s = kCycleHigh + 1 + start;
        for (std::size_t j = 0; j < kMaxTransient; ++j, s = next_state(s)) {
            w.fall[start][j] = scaled_state(s);
        }
    }
    return w;
}

constexpr TransientWalks kTransientWalks = make_transient_walks();

}  // namespace

MixPlan plan_mixing(uint64_t n, int32_t s) {
    MixPlan plan;
    uint64_t t = 0;
    if (s < kCycleLow) {  // climbs by 2 up to 26 or 27
        const int32_t from_lowest = s - kLowestState;
        plan.transient_scaled = kTransientWalks.climb[from_lowest % 2] + from_lowest / 2;
        t = std::min<uint64_t>(n, static_cast<uint64_t>(kCycleLow - s + 1) / 2);
        s += 2 * static_cast<int32_t>(t);
    } else if (s > kCycleHigh) {  // falls by 21 into the cycle
        plan.transient_scaled = kTransientWalks.fall[s - kCycleHigh - 1];
        for (; t < n && s > kCycleHigh; ++t) s = next_state(s);
    }
    plan.transient = static_cast<std::size_t>(t);
    if (s < kCycleLow || s > kCycleHigh) {  // the input ended before the cycle
        plan.end_state = s;
        return plan;
    }
    const unsigned phase_at_t = static_cast<unsigned>(kCycle.phase[s - kCycleLow]);
    plan.cycle_offset = (phase_at_t + kCycleLength - t % kCycleLength) % kCycleLength;
    plan.end_state = kCycle.state[(plan.cycle_offset + n % kCycleLength) % kCycleLength];
    return plan;
}

uint32_t MixPlan::step() const { return static_cast<uint32_t>(floor_mod(end_state, kStepModulus)); }

uint8_t mixed_byte(const MixPlan& plan, const WideInput& wide, uint64_t j) {
    if (j < plan.transient) return mix_scaled(plan.transient_scaled[j], wide.bytes[j]);
    return mix_in_cycle(kCycleRun.scaled[(plan.cycle_offset + j) % kCycleLength], wide.bytes[j]);
}

void mix_all(const MixPlan& plan, const WideInput& wide, uint8_t* out) {
    // The cycle's formula for every position, in runs of kMixRun...
    unsigned phase = plan.cycle_offset;
    for (uint64_t j = 0; j < wide.n; j += kMixRun) {
        const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(kMixRun, wide.n - j));
        if (wide.small_bytes) {
            mix_small_cycle_run(wide.bytes + j, phase, len, out + j);
        } else {
            mix_cycle_run(wide.bytes + j, phase, len, out + j);
        }
        phase = static_cast<unsigned>((phase + len) % kCycleLength);
    }
    // ...then the transient's own states over its first positions.
    if (plan.transient > 0) {
        uint8_t transient[kMaxTransient];
        mix_transient(wide.bytes, plan.transient_scaled, plan.transient, transient);
        std::memcpy(out, transient, plan.transient);
    }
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

// Writes the representation of byte_at(0 .. count - 1), a whole 4-byte entry at a time (so up to 3
// bytes past the last entry are overwritten); returns its length.
template <class ByteAt>
uint64_t write_repr_of(ByteAt byte_at, uint64_t count, char* out) {
    std::memcpy(out, kReprOpen.data(), kReprOpen.size());
    char* p = out + kReprOpen.size();
    for (uint64_t i = 0; i < count; ++i) {
        const ReprEntry& entry = kRepr[byte_at(i)];
        std::memcpy(p, entry.text, sizeof entry.text);
        p += entry.length;
    }
    std::memcpy(p, kReprClose.data(), kReprClose.size());
    return static_cast<uint64_t>(p + kReprClose.size() - out);
}

// Branch-free, so that summing it vectorises: four for "\xhh", two for the escapes, one else.
constexpr uint32_t entry_length(uint8_t b) {
    const uint32_t hex = b < 0x20 || b >= 0x7F;
    const uint32_t quoted = b == '\\' || b == '\'';
    const uint32_t control = b == '\n' || b == '\r' || b == '\t';
    return 1 + 3 * hex + quoted - 2 * control;
}

constexpr bool entry_lengths_hold() {
    for (unsigned b = 0; b < 256; ++b) {
        if (entry_length(static_cast<uint8_t>(b)) != kRepr[b].length) return false;
    }
    return true;
}
static_assert(entry_lengths_hold());

}  // namespace

uint64_t repr_length(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    uint64_t length = kReprOpen.size() + kReprClose.size();
    // 32-bit sums vectorise better; a run of 2^20 entries cannot overflow one.
    constexpr std::size_t kRun = std::size_t{1} << 20;
    for (std::size_t start = 0; start < bytes.size(); start += kRun) {
        const std::size_t end = std::min(bytes.size(), start + kRun);
        uint32_t run = 0;
        for (std::size_t i = start; i < end; ++i) run += entry_length(p[i]);
        length += run;
    }
    return length;
}

std::string repr_up_to(std::string_view bytes, uint64_t limit) {
    // Every byte, or enough for the first `limit` output bytes: no entry is shorter than one.
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), limit));
    std::string out(repr_room(count), '\0');
    out.resize(write_repr(std::string_view(bytes.data(), count), &out[0]));
    return out;
}

uint64_t write_repr(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    return write_repr_of([in](uint64_t i) { return in[i]; }, bytes.size(), out);
}

uint64_t write_repr_shuffled(const ShuffledView& view, char* out) {
    const uint8_t* const bytes = view.mixed;
    const uint64_t n = view.n;
    switch (view.step) {
        case 1: return write_repr_of([bytes](uint64_t i) { return bytes[i]; }, n, out);
        case 0: return write_repr_of([bytes, n](uint64_t i) { return bytes[n - 1 - i]; }, n, out);
        default: {
            const uint16_t* const order = view.order;
            return write_repr_of([bytes, order](uint64_t i) { return bytes[order[i]]; }, n, out);
        }
    }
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

}  // namespace talvik
