// Per-thread memory for hashing: the arena every hash keeps its history in.
#include <algorithm>

#include "hash_round.h"
#include "platform.h"

namespace talvik {

namespace {

constexpr std::size_t kArenaAlignment = 16;

constexpr std::size_t aligned(std::size_t n) {
    // Rounds up to a multiple of 16, which the mask can do only because 16 is a power of two: 0
    // stays 0, 1 gives 16, 17 gives 32.
    return (n + kArenaAlignment - 1) & ~(kArenaAlignment - 1);
}

thread_local bool t_arena_in_use = false;

}  // namespace

// First fit from `current_` onwards: a block passed over is not tried again before reset().
// Growing `blocks_` moves the owners, not their bytes, so earlier pointers stay valid.
char* Arena::allocate(std::size_t n) {
    n = aligned(n);
    for (; current_ < blocks_.size(); ++current_) {
        Block& block = blocks_[current_];
        if (block.size - block.used >= n) {
            last_ = block.data.get() + block.used;
            block.used += n;
            return last_;
        }
    }
    const std::size_t size = std::max(kBlockBytes, n);
    blocks_.push_back(Block{std::unique_ptr<char[]>(new char[size]), size, n});
    current_ = blocks_.size() - 1;
    last_ = blocks_.back().data.get();
    return last_;
}

void Arena::shrink_last(char* block, std::size_t used) {
    // Only the latest allocation can shrink, as nothing lies behind it; for an older one this does
    // nothing.
    if (block != last_ || current_ >= blocks_.size()) return;
    Block& b = blocks_[current_];
    b.used = static_cast<std::size_t>(block - b.data.get()) + aligned(used);
}

// Ends the life of every pointer handed out: its memory is wiped, then reused or freed.
void Arena::reset() {
    for (Block& block : blocks_) {
        secure_wipe(block.data.get(), block.used);
        block.used = 0;
    }
    // The first blocks serve every hash; keep as many of them as fit kRetained, and one at least.
    std::size_t keep_count = 0;
    for (std::size_t kept = 0; keep_count < blocks_.size(); ++keep_count) {
        kept += blocks_[keep_count].size;
        if (kept > kRetained) break;
    }
    // The outer min keeps an arena without blocks empty, so resize() never adds a block.
    blocks_.resize(std::min(blocks_.size(), std::max<std::size_t>(keep_count, 1)));
    current_ = 0;
    last_ = nullptr;
}

std::size_t Arena::bytes_in_use() const {
    std::size_t used = 0;
    for (const Block& block : blocks_) used += block.used;
    return used;
}

ArenaScope::ArenaScope() {
    // A scope nested in another on the same thread gets its own arena, so its reset cannot wipe
    // the outer one's data.
    if (t_arena_in_use) {
        own_ = std::make_unique<Arena>();
        arena_ = own_.get();
    } else {
        t_arena_in_use = true;
        arena_ = &this_thread_instance<Arena>();
    }
}

ArenaScope::~ArenaScope() {
    arena_->reset();
    if (!own_) t_arena_in_use = false;
}

}  // namespace talvik
