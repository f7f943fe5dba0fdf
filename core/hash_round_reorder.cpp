// The round's reordering: the Josephus order, its permutations and their process-wide cache.
#include <algorithm>
#include <cstring>

#include "hash_round.h"

namespace talvik {

namespace {

// Takes the n items of `work` in Josephus order into `out`, destroying `work`. Instead of erasing
// one item at a time it sweeps the sequence: within one sweep the items taken are every |step|-th
// (forwards, or backwards for step <= 0) from the first, and the survivors are packed once per
// sweep. Each sweep removes about 1/|step| of what is left, so the work is about n * |step|.
template <class T>
void take_josephus_order(T* work, uint64_t len, int64_t step, T* out) {
    uint64_t pos = 0;
    while (len > 0) {
        const auto offset = static_cast<uint64_t>(floor_mod(step, static_cast<int64_t>(len)));
        const uint64_t first = (pos + offset + len - 1) % len;
        uint64_t kept = 0;
        if (step >= 1) {
            const auto stride = static_cast<uint64_t>(step);
            // Items before the first taken one stay where they are.
            kept = first;
            uint64_t last = first;
            uint64_t taken = 0;
            for (uint64_t t = first; t < len; t += stride) {
                *out++ = work[t];
                last = t;
                ++taken;
                const uint64_t gap_end = std::min(len, t + stride);
                for (uint64_t i = t + 1; i < gap_end; ++i) work[kept++] = work[i];
            }
            // The position now designates what followed the last item taken.
            pos = last - (taken - 1);
        } else {
            const uint64_t stride = 1 - static_cast<uint64_t>(step);
            uint64_t j = first;
            for (;;) {
                *out++ = work[j];
                if (j < stride) break;
                j -= stride;
            }
            uint64_t skip = j;
            for (uint64_t i = 0; i < len; ++i) {
                if (i == skip && i <= first) {
                    skip += stride;
                } else {
                    work[kept++] = work[i];
                }
            }
            pos = j;
        }
        len = kept;
    }
}

template <class T>
std::vector<T> permutation_of(uint32_t n, int64_t step) {
    std::vector<T> work(n), out(n);
    for (uint32_t i = 0; i < n; ++i) work[i] = static_cast<T>(i);
    take_josephus_order(work.data(), n, step, out.data());
    return out;
}

void reverse(const uint8_t* in, uint64_t n, uint8_t* out) {
    uint64_t i = 0;
#if defined(__GNUC__)
    for (; i + 8 <= n; i += 8) {  // eight bytes at a time, byte-swapped
        uint64_t word;
        std::memcpy(&word, in + n - i - 8, sizeof word);
        word = __builtin_bswap64(word);
        std::memcpy(out + i, &word, sizeof word);
    }
#endif
    for (; i < n; ++i) out[i] = in[n - 1 - i];
}

void gather(const uint8_t* in, uint64_t n, const uint16_t* positions, uint8_t* out) {
    uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        out[i] = in[positions[i]];
        out[i + 1] = in[positions[i + 1]];
        out[i + 2] = in[positions[i + 2]];
        out[i + 3] = in[positions[i + 3]];
    }
    for (; i < n; ++i) out[i] = in[positions[i]];
}

}  // namespace

std::vector<uint32_t> josephus_permutation(uint32_t n, int64_t step) {
    return permutation_of<uint32_t>(n, step);
}

std::vector<uint16_t> josephus_permutation16(uint32_t n, int64_t step) {
    return permutation_of<uint16_t>(n, step);
}

std::string josephus_order(std::string_view bytes, int64_t step) {
    std::string work(bytes), out(bytes.size(), '\0');
    take_josephus_order(work.data(), work.size(), step, out.data());
    return out;
}

void reorder(const uint8_t* mixed, uint64_t n, uint32_t step, const uint16_t* permutation,
             uint8_t* out) {
    if (step == 1) {
        std::memcpy(out, mixed, n);
    } else if (step == 0) {
        reverse(mixed, n, out);
    } else if (permutation != nullptr) {
        gather(mixed, n, permutation, out);
    } else {
        std::vector<uint8_t> work(mixed, mixed + n);
        take_josephus_order(work.data(), n, step, out);
    }
}

void reorder_using_up(uint8_t* mixed, uint64_t n, uint32_t step, uint8_t* out) {
    take_josephus_order(mixed, n, step, out);
}

PermutationCache::~PermutationCache() {
    for (uint32_t i = 0; i < (kLongest + 1) * kSteps; ++i) delete[] tables_[i].load();
}

const uint16_t* PermutationCache::get(uint32_t n, uint32_t step) {
    if (step < 2 || step > 4 || n == 0 || n > kLongest) return nullptr;
    std::atomic<const uint16_t*>& slot = tables_[n * kSteps + (step - 2)];
    if (const uint16_t* published = slot.load(std::memory_order_acquire)) return published;
    if (reserved_.fetch_add(n, std::memory_order_relaxed) + n > budget_) {
        reserved_.fetch_sub(n, std::memory_order_relaxed);
        return nullptr;
    }
    const std::vector<uint16_t> order = josephus_permutation16(n, step);
    auto* table = new uint16_t[n];
    std::copy(order.begin(), order.end(), table);
    const uint16_t* expected = nullptr;
    if (slot.compare_exchange_strong(expected, table, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return table;
    }
    // Another thread published the same table first.
    delete[] table;
    reserved_.fetch_sub(n, std::memory_order_relaxed);
    return expected;
}

PermutationCache& shared_permutations() {
    // Some 140 tables of about 600 positions serve a 16-character salt; 4 MiB is room for
    // thousands. Never destroyed: threads may still hash while the process exits.
    constexpr uint64_t kSharedBudget = uint64_t{1} << 21;
    static PermutationCache* const cache = new PermutationCache(kSharedBudget);
    return *cache;
}

}  // namespace talvik
