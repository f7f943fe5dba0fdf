// Format unit: the one description of the TALVIK01 header, its only writer and its only parser.
//
//   magic "TALVIK01" | salt length (u16 LE) | salt | cost (u16 LE) | verifier length (u16 LE) |
//   verifier | payload
#pragma once

#include <cstdint>
#include <string>

#include "talvik.h"

namespace talvik {

// The container header up to and including the verifier. The cost is recorded in 16 bits.
std::string make_container_header(const std::string& salt, int32_t cost,
                                  const std::string& verifier);

}  // namespace talvik
