// The plain twin of the hashing core: every step written the obvious way, with the whole history of
// every round kept in memory and a reordering that erases from a contiguous buffer. Slow and
// memory-hungry on purpose; the fast core in core/hashing.cpp must give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik_plain {

std::string widen_to_utf8(std::string_view bytes);
std::string bytearray_repr(std::string_view bytes);
std::string josephus_order(std::string_view bytes, int64_t step);
int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out);

// The mixing pass of a round over its widened input from the starting state `state`; `state`
// comes back as the pass leaves it.
std::string mix(std::string_view wide, int32_t& state);

// R0..R5 of one round.
using RoundOutput = std::array<std::string, 6>;
RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history);

// Appends the 16 history slots that one round fills.
void file_round(const RoundOutput& r, std::vector<std::string>& history);

// 2^(cost mod 32) rounds over the full history; nullopt when cost mod 32 is 31.
std::optional<std::string> hash_password(std::string_view password, int32_t cost,
                                         std::string_view salt);

}  // namespace talvik_plain
