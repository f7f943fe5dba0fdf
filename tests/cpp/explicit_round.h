// The core's round over an explicit history (test-only): the same round as hash_password's, with
// every slot of the history held, to test the history that keeps only what can be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hashing.h"

namespace talvik_test {

talvik::RoundOutput hash_round_over_history(std::string_view text, std::string_view salt,
                                            const std::vector<std::string>& history);

}  // namespace talvik_test
