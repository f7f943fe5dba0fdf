// Block runner: the blocks of a chunk held in memory, shared among worker threads.
#pragma once

#include <cstdint>
#include <optional>

#include "cipher.h"
#include "talvik.h"

namespace talvik {

// A contiguous run of blocks [first, end) given to one worker.
struct BlockRun {
    uint64_t first;
    uint64_t end;
};
// Run n (from 0) of how a chunk of `blocks` blocks is shared among `threads` workers; empty past
// the last run. A single run means the calling thread does it all (threads <= 1, or at least as
// many threads as blocks).
std::optional<BlockRun> nth_run(uint64_t blocks, int32_t threads, uint64_t n);

// Applies the block passes to every block of a chunk held in memory, in place, spread over up
// to `threads` workers; the same cipher serves every chunk of a file.
void run_blocks_parallel(uint8_t* data, uint64_t length, const BlockCipher& cipher,
                         int32_t first_block_index, bool decrypt, int32_t threads);

}  // namespace talvik
