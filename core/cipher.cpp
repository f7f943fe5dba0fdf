// Cipher unit: whole-buffer bit rotations and the keyed passes over blocks.
//
// A pass rotates the block and XORs the key string laid on it. Both steps are linear over XOR, so
// the c passes of a block equal one rotation by the sum of their amounts followed by one XOR with
// the block that the same c passes make out of zeros. BlockCipher keeps that constant for every
// pass count of a full block, which turns ten to fifteen passes into one.
#include <algorithm>
#include <cstring>

#include "platform.h"
#include "cipher.h"
#include "talvik.h"

namespace talvik {

namespace {

constexpr uint64_t kShortFormMax = 8;  // up to 8 bytes rotate as one big-endian integer
constexpr uint64_t kMinKeyLength = 6;  // shorter key strings leave blocks unchanged
constexpr int32_t kBasePassCount = 10;
constexpr int32_t kPassCountCycle = 6;  // the pass count follows the block index mod 6
constexpr int32_t kAmountCycle = 7;     // the amounts walk through 1..7
constexpr int32_t kFewestPasses = kBasePassCount - (kPassCountCycle - 1);  // negative indices
constexpr int32_t kMostPasses = kBasePassCount + (kPassCountCycle - 1);
constexpr uint32_t kBlockBits = kBlockSize * 8;
constexpr uint64_t kWord = 8;

// Words in the byte order of the long form, whatever the host's order.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void store_le64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, sizeof v);
}

// Rotation amount reduced into [0, width): the truncating remainder, then made non-negative.
uint32_t reduce_amount(int32_t n, uint64_t len) {
    const int32_t width = static_cast<int32_t>(len * 8);
    int32_t r = n % width;
    if (r < 0) r += width;
    return static_cast<uint32_t>(r);
}

// Up to 8 bytes: one big-endian integer of 8 * len bits.
void rotate_short_left(uint8_t* buf, uint64_t len, uint32_t r) {
    const uint32_t width = static_cast<uint32_t>(len * 8);
    uint64_t v = 0;
    for (uint64_t i = 0; i < len; ++i) v = (v << 8) | buf[i];
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    v = ((v << r) | (v >> (width - r))) & mask;
    for (uint64_t i = len; i-- > 0;) {
        buf[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

constexpr uint64_t rotation_stream_size(uint64_t len) { return 2 * len + kWord; }

// A long-form buffer repeated: stream[k] = buf[k mod len] for k < 2 * len + 8. Any len bytes of a
// left rotation are then 8 * len consecutive bits of the stream, read a word at a time without
// wrapping.
class RotationStream {
  public:
    explicit RotationStream(uint64_t len) {
        if (rotation_stream_size(len) > inline_.size()) heap_.resize(rotation_stream_size(len));
    }
    uint8_t* data() { return heap_.empty() ? inline_.data() : heap_.data(); }

    // Needs len > 8, which every long-form buffer has.
    static void repeat(uint8_t* stream, uint64_t len) {
        std::memcpy(stream + len, stream, len);
        std::memcpy(stream + 2 * len, stream, kWord);
    }

  private:
    alignas(64) std::array<uint8_t, rotation_stream_size(kBlockSize)> inline_;
    std::vector<uint8_t> heap_;
};

// The 64 bits of the stream starting at bit 8 * byte + shift (shift 0..7). The second word brings
// the top `shift` bits; where both words hold a bit they hold the same bit, so OR is exact.
inline uint64_t stream_bits(const uint8_t* stream, uint64_t byte, unsigned shift) {
    return (load_le64(stream + byte) >> shift) | (load_le64(stream + byte + 1) << (8 - shift));
}

// The first bit of the stream that lands in bit 0 of a buffer rotated left by r (0 <= r < width).
inline uint64_t left_rotation_start(uint64_t width, uint64_t r) { return (width - r) % width; }

// dst = len bytes of the stream from bit `start`: the repeated buffer rotated left.
void read_stream(const uint8_t* stream, uint64_t len, uint64_t start, uint8_t* dst) {
    const uint64_t first = start / 8;
    const auto shift = static_cast<unsigned>(start % 8);
    uint64_t o = 0;
    for (; o + kWord <= len; o += kWord) store_le64(dst + o, stream_bits(stream, first + o, shift));
    if (o < len) {
        uint8_t tail[kWord];
        store_le64(tail, stream_bits(stream, first + o, shift));
        std::memcpy(dst + o, tail, len - o);
    }
}

void rotate_long_left(uint8_t* buf, uint64_t len, uint32_t r) {
    RotationStream stream(len);
    std::memcpy(stream.data(), buf, len);
    RotationStream::repeat(stream.data(), len);
    read_stream(stream.data(), len, left_rotation_start(len * 8, r), buf);
}

void rotate_left_reduced(uint8_t* buf, uint64_t len, uint32_t r) {
    if (r == 0) return;
    if (len <= kShortFormMax) {
        rotate_short_left(buf, len, r);
    } else {
        rotate_long_left(buf, len, r);
    }
}

// The key string laid on the block from its first byte: block[j] ^= key[j mod key_len].
void xor_key(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len) {
    for (uint64_t start = 0; start < len; start += key_len) {
        const uint64_t n = std::min(key_len, len - start);
        for (uint64_t j = 0; j < n; ++j) block[start + j] ^= key[j];
    }
}

uint32_t pivot_offset(const uint8_t* key, uint64_t key_len) {
    const uint64_t pivot_at = (uint64_t{key[1]} + key[2]) % (key_len - 5);
    return key[pivot_at] % kAmountCycle;
}

// Truncating remainder: 10..15 for indices from 0 upward, 5..10 for negative ones.
int32_t pass_count(int32_t block_index) { return block_index % kPassCountCycle + kBasePassCount; }

int32_t pass_amount(uint32_t pivot_offset, int32_t pass) {
    return static_cast<int32_t>((pivot_offset + static_cast<uint32_t>(pass)) % kAmountCycle) + 1;
}

void encrypt_passes(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                    uint32_t pivot, int32_t passes) {
    for (int32_t i = 0; i < passes; ++i) {
        rotate_buffer_left(block, len, pass_amount(pivot, i));
        xor_key(block, len, key, key_len);
    }
}

void decrypt_passes(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                    uint32_t pivot, int32_t passes) {
    for (int32_t i = passes - 1; i >= 0; --i) {
        xor_key(block, len, key, key_len);
        rotate_buffer_right(block, len, pass_amount(pivot, i));
    }
}

// dst = (src rotated left by r) XOR mask, for one full block; src may be dst.
void rotate_then_mask_full_block(const uint8_t* src, uint8_t* dst, uint32_t r,
                                 const uint8_t* mask) {
    alignas(64) uint8_t stream[rotation_stream_size(kBlockSize)];
    std::memcpy(stream, src, kBlockSize);
    RotationStream::repeat(stream, kBlockSize);
    const uint64_t start = left_rotation_start(kBlockBits, r);
    const uint64_t first = start / 8;
    const auto shift = static_cast<unsigned>(start % 8);
    for (uint64_t o = 0; o < kBlockSize; o += kWord) {
        store_le64(dst + o, stream_bits(stream, first + o, shift) ^ load_le64(mask + o));
    }
}

// dst = (src XOR mask) rotated left by r, for one full block; src may be dst.
void mask_then_rotate_full_block(const uint8_t* src, uint8_t* dst, uint32_t r,
                                 const uint8_t* mask) {
    alignas(64) uint8_t stream[rotation_stream_size(kBlockSize)];
    for (uint64_t o = 0; o < kBlockSize; o += kWord) {
        store_le64(stream + o, load_le64(src + o) ^ load_le64(mask + o));
    }
    RotationStream::repeat(stream, kBlockSize);
    const uint64_t start = left_rotation_start(kBlockBits, r);
    const uint64_t first = start / 8;
    const auto shift = static_cast<unsigned>(start % 8);
    for (uint64_t o = 0; o < kBlockSize; o += kWord) {
        store_le64(dst + o, stream_bits(stream, first + o, shift));
    }
}

}  // namespace

void rotate_buffer_left(uint8_t* buf, uint64_t len, int32_t n) {
    if (len == 0 || n == 0) return;
    rotate_left_reduced(buf, len, reduce_amount(n, len));
}

void rotate_buffer_right(uint8_t* buf, uint64_t len, int32_t n) {
    if (len == 0 || n == 0) return;
    const uint32_t r = reduce_amount(n, len);
    if (r == 0) return;
    rotate_left_reduced(buf, len, static_cast<uint32_t>(len * 8) - r);
}

BlockCipher::BlockCipher(const uint8_t* key, uint64_t key_len)
    : key_(key, key + key_len), keyed_(key_len >= kMinKeyLength) {
    if (!keyed_) return;
    pivot_ = pivot_offset(key, key_len);
    masks_.assign(kPassCountVariants * kBlockSize, 0);
    // The passes are a prefix of one another: the mask of c passes is the running block after
    // the c-th pass over zeros.
    std::vector<uint8_t> running(kBlockSize, 0);
    uint32_t amount_sum = 0;
    for (int32_t pass = 0; pass < kMostPasses; ++pass) {
        const int32_t amount = pass_amount(pivot_, pass);
        rotate_buffer_left(running.data(), kBlockSize, amount);
        xor_key(running.data(), kBlockSize, key, key_len);
        amount_sum += static_cast<uint32_t>(amount);
        const int32_t passes = pass + 1;
        if (passes >= kFewestPasses) {
            const auto v = static_cast<std::size_t>(passes - kFewestPasses);
            std::copy(running.begin(), running.end(), masks_.begin() + v * kBlockSize);
            amount_sums_[v] = amount_sum % kBlockBits;
        }
    }
}

BlockCipher::~BlockCipher() {
    // The masks are the key string run through the passes: as secret as the key itself.
    secure_wipe(key_.data(), key_.size());
    secure_wipe(masks_.data(), masks_.size());
}

void BlockCipher::encrypt(const uint8_t* src, uint8_t* dst, uint64_t len,
                          int32_t first_block_index) const {
    transform(src, dst, len, first_block_index, false);
}

void BlockCipher::decrypt(const uint8_t* src, uint8_t* dst, uint64_t len,
                          int32_t first_block_index) const {
    transform(src, dst, len, first_block_index, true);
}

void BlockCipher::transform(const uint8_t* src, uint8_t* dst, uint64_t len,
                            int32_t first_block_index, bool decrypt) const {
    if (!keyed_) {
        if (src != dst && len > 0) std::memmove(dst, src, len);
        return;
    }
    // Block indices wrap in 32 bits, as offset / 1024 carried in an int32 does.
    auto index = static_cast<uint32_t>(first_block_index);
    for (uint64_t o = 0; o < len; o += kBlockSize, ++index) {
        const auto block_index = static_cast<int32_t>(index);
        if (len - o >= kBlockSize) {
            transform_full_block(src + o, dst + o, block_index, decrypt);
        } else {
            transform_last_block(src + o, dst + o, len - o, block_index, decrypt);
        }
    }
}

void BlockCipher::transform_full_block(const uint8_t* src, uint8_t* dst, int32_t block_index,
                                       bool decrypt) const {
    const auto v = static_cast<std::size_t>(pass_count(block_index) - kFewestPasses);
    const uint8_t* mask = masks_.data() + v * kBlockSize;
    const uint32_t sum = amount_sums_[v];
    if (decrypt) {
        mask_then_rotate_full_block(src, dst, (kBlockBits - sum) % kBlockBits, mask);
    } else {
        rotate_then_mask_full_block(src, dst, sum, mask);
    }
}

// A last block shorter than 1024 bytes occurs once per payload: its passes run one by one.
void BlockCipher::transform_last_block(const uint8_t* src, uint8_t* dst, uint64_t len,
                                       int32_t block_index, bool decrypt) const {
    if (src != dst) std::memmove(dst, src, len);
    const int32_t passes = pass_count(block_index);
    if (decrypt) {
        decrypt_passes(dst, len, key_.data(), key_.size(), pivot_, passes);
    } else {
        encrypt_passes(dst, len, key_.data(), key_.size(), pivot_, passes);
    }
}

}  // namespace talvik
