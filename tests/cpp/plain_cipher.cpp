// The literal cipher, step by step as the format defines it (see plain_cipher.h).
#include "plain_cipher.h"

#include <vector>

namespace talvik_plain {

namespace {

constexpr uint64_t kShortFormMax = 8;  // up to 8 bytes rotate as one big-endian integer
constexpr uint64_t kMinKeyLength = 6;

// Rotation amount reduced into [0, width): the truncating remainder, then made non-negative.
uint32_t reduce_amount(int32_t n, uint64_t len) {
    const int32_t width = static_cast<int32_t>(len * 8);
    int32_t r = n % width;
    if (r < 0) r += width;
    return static_cast<uint32_t>(r);
}

// Up to 8 bytes: one big-endian integer of 8 * len bits, rotated within its width.
void rotate_short(uint8_t* buf, uint64_t len, uint32_t r, bool left) {
    const uint32_t width = static_cast<uint32_t>(len * 8);
    uint64_t v = 0;
    for (uint64_t i = 0; i < len; ++i) v = (v << 8) | buf[i];
    const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    if (left) {
        v = ((v << r) | (v >> (width - r))) & mask;
    } else {
        v = ((v >> r) | (v << (width - r))) & mask;
    }
    for (uint64_t i = len; i-- > 0;) {
        buf[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Little-endian left rotation by r bits: a byte move toward the end, then a carry of each byte's
// top bits into the next byte.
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

// The mirror: a byte move toward the front, then a carry of each byte's low bits into the one
// before it.
void rotate_long_right(uint8_t* buf, uint64_t len, uint32_t r) {
    const uint64_t s = r / 8, b = r % 8;
    std::vector<uint8_t> t(len);
    for (uint64_t i = 0; i < len; ++i) t[i] = buf[(i + s) % len];
    for (uint64_t i = len; i-- > 0;) {
        if (b == 0) {
            buf[i] = t[i];
        } else {
            const uint8_t next = t[(i + 1) % len];
            buf[i] = static_cast<uint8_t>((t[i] >> b) | (next << (8 - b)));
        }
    }
}

void rotate_reduced(uint8_t* buf, uint64_t len, uint32_t r, bool left) {
    if (r == 0) return;
    if (len <= kShortFormMax) {
        rotate_short(buf, len, r, left);
    } else if (left) {
        rotate_long_left(buf, len, r);
    } else {
        rotate_long_right(buf, len, r);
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

}  // namespace

void rotate_buffer_left(uint8_t* buf, uint64_t len, int32_t n) {
    if (len == 0 || n == 0) return;
    rotate_reduced(buf, len, reduce_amount(n, len), true);
}

void rotate_buffer_right(uint8_t* buf, uint64_t len, int32_t n) {
    if (len == 0 || n == 0) return;
    rotate_reduced(buf, len, reduce_amount(n, len), false);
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

}  // namespace talvik_plain
