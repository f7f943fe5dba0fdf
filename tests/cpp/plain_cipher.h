// The literal cipher: bit rotations done as a byte move plus a bit carry, and every keyed pass run
// one after another. Slow and obviously right; the fast cipher of the core is tested against it.
#pragma once

#include <cstdint>

namespace talvik_plain {

void rotate_buffer_left(uint8_t* buf, uint64_t len, int32_t n);
void rotate_buffer_right(uint8_t* buf, uint64_t len, int32_t n);
void encrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index);
void decrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index);

}  // namespace talvik_plain
