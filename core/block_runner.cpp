// Block runner: the blocks of a chunk held in memory, ciphered in place by worker threads that
// each take one run of them.
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "block_runner.h"

namespace talvik {

namespace {

// Blocks [first, end) of the chunk, numbered on from first_block_index.
void run_block_range(uint8_t* data, uint64_t length, const BlockCipher& cipher,
                     int32_t first_block_index, bool decrypt, uint64_t first, uint64_t end) {
    const uint64_t offset = first * kBlockSize;
    const uint64_t range_len = std::min<uint64_t>(length, end * kBlockSize) - offset;
    // Block indices wrap in 32 bits, exactly as in-memory offsets / 1024 do.
    const auto index = static_cast<int32_t>(static_cast<uint32_t>(first_block_index) +
                                            static_cast<uint32_t>(first));
    if (decrypt) {
        cipher.decrypt(data + offset, data + offset, range_len, index);
    } else {
        cipher.encrypt(data + offset, data + offset, range_len, index);
    }
}

}  // namespace

std::optional<BlockRun> nth_run(uint64_t blocks, int32_t threads, uint64_t n) {
    if (threads <= 1 || static_cast<uint64_t>(threads) >= blocks) {
        return n == 0 ? std::optional<BlockRun>({0, blocks}) : std::nullopt;
    }
    const auto wanted = static_cast<uint64_t>(threads);
    const uint64_t run = (blocks + wanted - 1) / wanted;
    if (n >= wanted || n * run >= blocks) return std::nullopt;
    return BlockRun{n * run, std::min(n * run + run, blocks)};
}

void run_blocks_parallel(uint8_t* data, uint64_t length, const BlockCipher& cipher,
                         int32_t first_block_index, bool decrypt, int32_t threads) {
    const uint64_t blocks = block_count(length);
    if (!nth_run(blocks, threads, 1)) {  // one run: the calling thread does the chunk
        run_block_range(data, length, cipher, first_block_index, decrypt, 0, blocks);
        return;
    }
    std::vector<std::thread> workers;
    try {
        for (uint64_t n = 0; const std::optional<BlockRun> r = nth_run(blocks, threads, n); ++n) {
            workers.emplace_back(run_block_range, data, length, std::cref(cipher),
                                 first_block_index, decrypt, r->first, r->end);
        }
    } catch (...) {
        // The running workers still use the chunk and the cipher: wait for them before leaving.
        for (auto& w : workers) w.join();
        throw;
    }
    for (auto& w : workers) w.join();
}

}  // namespace talvik
