// The history of the hash as its driver keeps it (hash_history.cpp) and the driver that runs the
// rounds over it (hash_driver.cpp).
//
// The driver never builds the history the format talks about (16 strings per round, ten of them
// concatenations). A round reads only two things from it: one byte of the slot
// (wide[n - 2] * 97) mod h, and the whole of the last slot, the previous round's R0. That lets
// hash_rounds keep, per round, only the little it needs to rebuild an output on demand (its input,
// its mixing plan and an accumulator), drop rounds that no later round can reach, and skip the
// outputs nobody reads. Everything a hash keeps lives in its thread's arena.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hash_round.h"
#include "hashing.h"

namespace talvik {
namespace history {

// A string a kept round left behind, in the arena: whole, or cut to the prefix that can be read.
// A slot is read at offset (wide[n - 7] * 113) mod its length, and that product is below
// kReadablePrefix: for a slot at least that long the modulo changes nothing, and a part at least
// that long hides what follows it. So the exact length of a cut piece never matters, only that it
// is longer than kReadablePrefix, and a cut piece may carry a lower bound instead.
struct Piece {
    const char* data = nullptr;
    uint64_t size = 0;    // bytes held
    uint64_t length = 0;  // length of the whole string

    bool is_whole() const { return size == length; }
    unsigned char at(uint64_t i) const { return static_cast<unsigned char>(data[i]); }
    std::string_view bytes() const { return {data, size}; }
    const uint8_t* u8() const { return reinterpret_cast<const uint8_t*>(data); }
};

// Positions R0..R5 of a RoundOutput.
enum Position : int { kR0, kR1, kR2, kR3, kR4, kR5, kNoPart };

// What each of the 16 history slots of a round holds: one position, or two concatenated.
constexpr Position kSlotParts[kSlotsPerRound][2] = {
    {kR5, kNoPart}, {kR4, kNoPart}, {kR3, kNoPart}, {kR2, kNoPart},
    {kR1, kNoPart}, {kR5, kR2},     {kR0, kR3},     {kR0, kR2},
    {kR0, kR1},     {kR0, kR4},     {kR0, kR5},     {kR0, kR3},
    {kR3, kR2},     {kR3, kR1},     {kR5, kR4},     {kR0, kNoPart}};

// Permutation positions are 16-bit.
constexpr uint64_t kLongestPermutation = uint64_t{1} << 16;

// Starting states lie in -64..57 or are 124 or 125.
constexpr int8_t kUnknownState = -128;

// One round as the driver keeps it: its input (the previous round's digits_a after the fixed
// prefix, kept anyway as that round's R2), its mixing plan and the accumulator after digits_a.
// They rebuild mixed, byte by byte where one is read, and with it digits_b, digits_c (with the
// previous round's R0) and shuffled_repr, which are made only when a later round reads them.
// Rounds with a long input make them at once instead, and every piece of theirs, mixed too, is
// only its readable prefix. round_hash is never stored: it is "$", the salt, "$/$", digits_a and,
// in the long form, "$" and digits_c.
struct RoundRecord {
    bool kept = false;
    bool short_form = false;
    bool rebuilds = false;  // from its input; else `mixed` holds the readable prefix
    uint32_t step = 0;
    MixPlan plan;  // the mixing pass laid out from the round's starting state
    uint64_t h = 0;
    int64_t acc_after_a = 0;
    int64_t acc_after_b = 0;  // valid once digits_b is made
    WideInput input;
    Piece mixed;
    Piece digits_a;
    std::optional<Piece> digits_b;
    std::optional<Piece> digits_c;
    std::optional<Piece> repr;
};

class HashRun {
  public:
    HashRun(std::string_view salt, const HashTuning& tuning, Arena& arena)
        : tuning_(tuning), salt_(salt), wide_salt_(widen_to_utf8(salt_)), arena_(arena) {}

    // The hash string; empty once `control` (when given) is cancelled.
    std::string run(std::string_view password, uint64_t rounds, JobControl* control);

  private:
    Piece whole(std::string_view s);
    Piece readable_part(std::string_view s);
    Piece longer_than_readable(std::string_view prefix);
    Piece continue_digits(int64_t acc, std::string_view start, std::string_view bytes,
                          int64_t multiplier);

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
    ShuffledView shuffled_view_of(const RoundRecord& rec);
    std::string_view shuffled_of(const RoundRecord& rec);

    int32_t read_starting_state(const WideInput& wide, uint64_t h);
    const uint16_t* permutation(uint64_t n, uint32_t step);
    void keep_only_readable_slots();

    const HashTuning tuning_;
    const std::string salt_;
    const std::string wide_salt_;
    Arena& arena_;
    std::vector<RoundRecord> records_;  // by round - 1, rounds 1..764 at most
    std::string rebuilt_mixed_;
    std::string rebuilt_shuffled_;
    // Starting states of the rounds past the readable ones, by wide[n - 2] << 8 | wide[n - 7].
    std::vector<int8_t> late_states_;
    // Permutations made for this run alone, once the shared cache refuses them.
    std::unordered_map<uint64_t, const uint16_t*> own_permutations_;
    uint64_t own_permutation_positions_ = 0;
};

}  // namespace history
}  // namespace talvik
