// Cipher unit: whole-buffer bit rotations and the keyed passes over one block.
#include <cstring>
#include <vector>

#include "internal.h"
#include "talvik.h"

namespace talvik {

namespace {

constexpr uint64_t kShortFormMax = 8;  // up to 8 bytes rotate as one big-endian integer

// Rotation amount reduced into [0, width): the truncating remainder, then made non-negative.
uint32_t reduce_amount(int32_t n, uint64_t len) {
    const int32_t width = static_cast<int32_t>(len * 8);
    int32_t r = n % width;
    if (r < 0) r += width;
    return static_cast<uint32_t>(r);
}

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

// Little-endian left rotation by r bits: a byte move, then a carry of bits into the next byte.
void rotate_long_left(uint8_t* buf, uint64_t len, uint32_t r) {
    const uint64_t s = r / 8, b = r % 8;
    std::vector<uint8_t> t(len);
    for (uint64_t i = 0; i < len; ++i) t[i] = buf[(i + len - s) % len];
    for (uint64_t i = 0; i < len; ++i) {
        if (b == 0) {
            buf[i] = t[i];
        } else {
            const uint8_t prev = t[(i + len - 1) % len];
            buf[i] = static_cast<uint8_t>((t[i] << b) | (prev >> (8 - b)));
        }
    }
}

void rotate_left_reduced(uint8_t* buf, uint64_t len, uint32_t r) {
    if (r == 0) return;
    if (len <= kShortFormMax) {
        rotate_short_left(buf, len, r);
    } else {
        rotate_long_left(buf, len, r);
    }
}

struct PassSchedule {
    int32_t count;
    int32_t first_amount_offset;  // pivot mod 7
};

PassSchedule pass_schedule(const uint8_t* key, uint64_t key_len, int32_t block_index) {
    const uint64_t pivot_at = (uint64_t{key[1]} + key[2]) % (key_len - 5);
    return {block_index % 6 + 10, key[pivot_at] % 7};
}

int32_t pass_amount(const PassSchedule& s, int32_t i) { return (s.first_amount_offset + i) % 7 + 1; }

void xor_key(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len) {
    for (uint64_t j = 0; j < len; ++j) block[j] ^= key[j % key_len];
}

constexpr uint64_t kMinKeyLength = 6;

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

void encrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index) {
    if (key_len < kMinKeyLength) return;
    const PassSchedule s = pass_schedule(key, key_len, block_index);
    for (int32_t i = 0; i < s.count; ++i) {
        rotate_buffer_left(block, len, pass_amount(s, i));
        xor_key(block, len, key, key_len);
    }
}

void decrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index) {
    if (key_len < kMinKeyLength) return;
    const PassSchedule s = pass_schedule(key, key_len, block_index);
    for (int32_t i = s.count - 1; i >= 0; --i) {
        xor_key(block, len, key, key_len);
        rotate_buffer_right(block, len, pass_amount(s, i));
    }
}

}  // namespace talvik
