// The hash round's fast pieces, shared by the round (hash_round.cpp), the driver that keeps the
// history (hash_history.h) and the C++ tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cipher.h"
#include "hashing.h"

namespace talvik {

// ---- constants of the round ------------------------------------------------------------------

constexpr uint64_t kSlotsPerRound = 16;
constexpr uint64_t kSlotPickFactor = 97;     // slot i1 = wide[n - 2] * 97 mod h
constexpr uint64_t kOffsetPickFactor = 113;  // offset i2 = wide[n - 7] * 113 mod |slot|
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

inline char closing_digit(int64_t acc) {
    return static_cast<char>(acc % kDigitBase + kFirstDigit);
}

int32_t state_from_char(unsigned char c);

// ---- the widened input -----------------------------------------------------------------------

// The passes over a round's bytes run in whole vector blocks: every buffer they read or write has
// this many bytes to spare past its end.
constexpr std::size_t kPadding = 64;

// A round's widened input, contiguous, with kPadding readable bytes past its end.
struct WideInput {
    const uint8_t* bytes = nullptr;
    uint64_t n = 0;
    // Every byte is 165 or below (true of digits and most salts), so mixing may use 8-bit lanes.
    bool small_bytes = false;

    uint64_t size() const { return n; }
    unsigned char at(uint64_t j) const { return bytes[j]; }
};

// `bytes` copied with kPadding zero bytes after them, and a WideInput over the copy.
std::string padded(std::string_view bytes);
WideInput wide_input_of(const std::string& padded_bytes);

// ---- the mixing pass -------------------------------------------------------------------------

// A starting state enters the state cycle within 45 bytes (from -64 in steps of 2).
constexpr std::size_t kMaxTransient = 64;
static_assert(kMaxTransient <= kPadding);

// The mixing pass, laid out before any byte is mixed: the state walks the same way whatever the
// bytes are, so the state of every position is known first. Past the first few positions (the
// transient) the state runs round a cycle of 23, and position j is mixed with the state at
// cycle_offset + j of it; the final state, hence the reordering step, is known at once.
struct MixPlan {
    std::size_t transient = 0;
    // s * 113 + a bias, by position, for kMaxTransient positions (those past the transient unused).
    const uint16_t* transient_scaled = nullptr;
    unsigned cycle_offset = 0;
    int32_t end_state = 0;

    uint32_t step() const;
};

MixPlan plan_mixing(uint64_t n, int32_t starting_state);
// The mixed byte at position j alone.
uint8_t mixed_byte(const MixPlan& plan, const WideInput& wide, uint64_t j);
// The mixed bytes of every position, in input order, into out[0, wide.size()); out has kPadding
// bytes to spare.
void mix_all(const MixPlan& plan, const WideInput& wide, uint8_t* out);

// ---- reordering ------------------------------------------------------------------------------

// Reorderings of n positions for the steps that need a table (2, 3 and 4), as 16-bit positions.
// Made on first use and then published for every thread: a published table never changes and is
// never freed, so readers need no lock. Once `budget` positions are published, further tables are
// refused (null) and callers make their own.
class PermutationCache {
  public:
    static constexpr uint32_t kLongest = 4096;  // n above this is never cached

    explicit PermutationCache(uint64_t budget) : budget_(budget) {}
    PermutationCache(const PermutationCache&) = delete;
    PermutationCache& operator=(const PermutationCache&) = delete;
    ~PermutationCache();

    // The table for (n, step), or null when step is not 2..4, n is 0 or above kLongest, or the
    // budget is spent.
    const uint16_t* get(uint32_t n, uint32_t step);

  private:
    static constexpr uint32_t kSteps = 3;  // steps 2..4
    const uint64_t budget_;
    std::atomic<uint64_t> reserved_{0};
    std::unique_ptr<std::atomic<const uint16_t*>[]> tables_ =
        std::make_unique<std::atomic<const uint16_t*>[]>((kLongest + 1) * kSteps);
};

// The process-wide cache the driver uses.
PermutationCache& shared_permutations();

// The positions 0..n-1 in the order josephus_order takes them, as 16-bit values (n <= 65536).
std::vector<uint16_t> josephus_permutation16(uint32_t n, int64_t step);

// shuffled = josephus_order(mixed, step) for step 0..4; `permutation` is the table for (n, step),
// or null to reorder without one. Steps 0 and 1 need no table.
void reorder(const uint8_t* mixed, uint64_t n, uint32_t step, const uint16_t* permutation,
             uint8_t* out);
// The same without a permutation and without a copy: `mixed` is used up (long inputs).
void reorder_using_up(uint8_t* mixed, uint64_t n, uint32_t step, uint8_t* out);

// ---- digit streams ---------------------------------------------------------------------------

// emit_digits for one multiplier over bytes of one 90-value range (0..89 for shuffled bytes,
// 37..126 for digit strings), as one table entry per accumulator and byte.
struct DigitTable;
extern const DigitTable kDigitsA;              // 71 over shuffled bytes
extern const DigitTable kDigitsB;              // 997 over shuffled bytes
extern const DigitTable kDigitsCEarlyShuffled;  // 23 over shuffled bytes
extern const DigitTable kDigitsCEarlyDigits;    // 23 over digit strings
extern const DigitTable kDigitsCLateDigits;     // 1997 over digit strings

// The table for a multiplier over `bytes`, or null when none fits (then emit_digits computes).
const DigitTable* digit_table_for(int64_t multiplier, const uint8_t* bytes, uint64_t n);

// Runs the table over n bytes that all lie in its range, from acc (0..128), writing the digits at
// out[0..]; returns how many it wrote, and acc is the accumulator after the last byte. `out` needs
// room for n + 1 bytes with at most one digit per byte (kDigitsA), 2n + 1 otherwise.
uint64_t run_digit_table(const DigitTable& table, int64_t& acc, const uint8_t* bytes, uint64_t n,
                         char* out);
// A round's shuffled bytes without making them: its mixed bytes read in order (step 1), backwards
// (step 0) or through the permutation of steps 2 to 4, which a view of those steps must have.
struct ShuffledView {
    const uint8_t* mixed = nullptr;
    uint64_t n = 0;
    uint32_t step = 1;
    const uint16_t* order = nullptr;
};
// run_digit_table over the bytes of a view. The reordering's loads stay off the accumulator chain,
// so this costs little more than the chain alone, where a reordering pass of its own before the
// chain would cost a tenth of a round or more.
uint64_t run_digit_table_shuffled(const DigitTable& table, int64_t& acc, const ShuffledView& view,
                                  char* out);
// The room run_digit_table needs for n bytes.
uint64_t digit_room(const DigitTable& table, uint64_t n);

// Appends the digits of `bytes` to `out` by table when one fits, else by arithmetic.
int64_t append_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out);
// Like append_digits, but stops feeding bytes once `out` holds `limit` bytes or more. Returns
// whether every byte was fed; acc is the accumulator after the last byte fed.
bool append_digits_up_to(int64_t multiplier, int64_t& acc, std::string_view bytes, uint64_t limit,
                         std::string& out);

// ---- representation --------------------------------------------------------------------------

uint64_t repr_length(std::string_view bytes);
// The representation, or at least its first `limit` bytes.
std::string repr_up_to(std::string_view bytes, uint64_t limit);
// The whole representation into `out`, which has room for repr_room(bytes.size()) bytes; returns
// its length.
constexpr uint64_t repr_room(uint64_t n) { return 12 + 4 * n + 2 + 3; }  // 3 spare
uint64_t write_repr(std::string_view bytes, char* out);
uint64_t write_repr_shuffled(const ShuffledView& view, char* out);

// ---- the round's starting state --------------------------------------------------------------

// slot_length(i) and slot_byte(i, offset) read the history.
template <class SlotLength, class SlotByte>
int32_t starting_state(const WideInput& wide, uint64_t h, SlotLength slot_length,
                       SlotByte slot_byte) {
    const auto n = static_cast<int64_t>(wide.size());
    // Inputs shorter than 7 bytes wrap around from their end.
    const auto at = [&](int64_t i) { return uint64_t{wide.at(i >= 0 ? i : floor_mod(i, n))}; };
    // Both products are below 2^15: a 32-bit division does whenever the divisor fits.
    const auto mod = [](uint64_t a, uint64_t m) {
        return m >> 32 == 0 ? uint64_t{static_cast<uint32_t>(a) % static_cast<uint32_t>(m)} : a % m;
    };
    if (h > 0) {
        const uint64_t slot = mod(at(n - 2) * kSlotPickFactor, h);
        const uint64_t length = slot_length(slot);
        // An empty selected string counts as no history.
        if (length > 0) {
            return state_from_char(slot_byte(slot, mod(at(n - 7) * kOffsetPickFactor, length)));
        }
    }
    return state_from_char(static_cast<unsigned char>(at(0) % kDigitBase + kFirstDigit));
}

inline int64_t multiplier_c_for(uint64_t h) {
    return h >= kLongMultiplierHistory ? kMultiplierCLate : kMultiplierCEarly;
}

// digits_c: a copy of the previous round's R0 continued over its own bytes, or, when that is empty
// or missing, the digits of `shuffled`. No closing digit.
std::string make_digits_c(int64_t acc, std::string_view previous_r0, std::string_view shuffled,
                          uint64_t h);

// ---- per-thread memory -------------------------------------------------------------------------

// Memory for one hash at a time on one thread, handed out by bumping a pointer through blocks that
// are kept from one hash to the next, so a hash does not pay for fresh pages. What a hash used is
// wiped when it ends; blocks past kRetained bytes are then given back.
class Arena {
  public:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
    static constexpr std::size_t kRetained = std::size_t{3} << 19;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // n bytes (n > 0), aligned to 16.
    char* allocate(std::size_t n);
    // Gives back the end of the latest allocation, keeping its first `used` bytes.
    void shrink_last(char* block, std::size_t used);
    // Wipes what was handed out and starts over, keeping up to kRetained bytes of blocks.
    void reset();

    std::size_t block_count() const { return blocks_.size(); }
    std::size_t bytes_in_use() const;

  private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::size_t current_ = 0;
    char* last_ = nullptr;
};

// This thread's arena for the hash it is running, reset when the scope ends.
class ArenaScope {
  public:
    ArenaScope();
    ~ArenaScope();
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;
    Arena& arena() { return *arena_; }

  private:
    Arena* arena_;
    std::unique_ptr<Arena> own_;  // when this thread's arena is already in use
};

}  // namespace talvik
