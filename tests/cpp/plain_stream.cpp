// The old chunk loop, one chunk at a time on one thread (see plain_stream.h).
#include "plain_stream.h"

#include <algorithm>
#include <vector>

#include "plain_cipher.h"

namespace talvik_plain {

namespace {
constexpr uint64_t kBlock = 1024;
}

// chunk_size must be a nonzero multiple of kBlock for the result not to depend on it: with 1500,
// the first chunk would end in a block of 476 bytes and the next would start a new block number
// there.
void stream_payload(std::istream& in, std::ostream& out, const std::string& key, bool decrypt,
                    uint64_t chunk_size) {
    std::vector<char> chunk(chunk_size);
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    uint32_t block_index = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk_size));
        const auto n = static_cast<uint64_t>(in.gcount());
        for (uint64_t o = 0; o < n; o += kBlock, ++block_index) {
            auto* block = reinterpret_cast<uint8_t*>(chunk.data() + o);
            const uint64_t len = std::min(n - o, kBlock);
            const auto index = static_cast<int32_t>(block_index);
            if (decrypt) {
                decrypt_block(block, len, k, key.size(), index);
            } else {
                encrypt_block(block, len, k, key.size(), index);
            }
        }
        // The last read usually comes up short and ends the loop, yet gcount still holds its
        // bytes, so the tail is written first.
        out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
}

}  // namespace talvik_plain
