// The chunk loop that streamed payloads before each worker moved its own run of blocks: read a
// whole chunk, pass every block through the literal cipher with the running block index, write
// the chunk. The streaming unit of the core is tested against it.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace talvik_plain {

void stream_payload(std::istream& in, std::ostream& out, const std::string& key, bool decrypt,
                    uint64_t chunk_size);

}  // namespace talvik_plain
