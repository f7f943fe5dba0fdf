// Cipher unit: the keyed block passes, and the block cipher that the payload of every container
// goes through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "talvik.h"

namespace talvik {

// Rotate the bits of the whole buffer; up to 8 bytes as a big-endian integer, longer buffers as a
// little-endian one. Right undoes left for every len and n.
void rotate_buffer_left(uint8_t* buf, uint64_t len, int32_t n);
void rotate_buffer_right(uint8_t* buf, uint64_t len, int32_t n);

// The keyed passes over every block of a payload keyed by one key string, a full block in a
// single rotation and XOR. Built once per key string; immutable afterwards, so any number of
// threads may share one. Gives exactly the bytes of the passes run one after another (the plain
// twin's encrypt_block / decrypt_block).
class BlockCipher {
  public:
    BlockCipher(const BlockCipher&) = delete;
    BlockCipher& operator=(const BlockCipher&) = delete;
    ~BlockCipher();
    BlockCipher(const uint8_t* key, uint64_t key_len);
    explicit BlockCipher(std::string_view key)
        : BlockCipher(reinterpret_cast<const uint8_t*>(key.data()), key.size()) {}

    // Transforms `len` payload bytes from src into dst (src may equal dst, or else must not
    // overlap it): blocks of 1024 bytes from src[0], the last possibly shorter, numbered from
    // first_block_index upward (wrapping in 32 bits).
    void encrypt(const uint8_t* src, uint8_t* dst, uint64_t len, int32_t first_block_index) const;
    void decrypt(const uint8_t* src, uint8_t* dst, uint64_t len, int32_t first_block_index) const;

  private:
    static constexpr std::size_t kPassCountVariants = 11;  // 5..15 passes

    void transform(const uint8_t* src, uint8_t* dst, uint64_t len, int32_t first_block_index,
                   bool decrypt) const;
    void transform_full_block(const uint8_t* src, uint8_t* dst, int32_t block_index,
                              bool decrypt) const;
    void transform_last_block(const uint8_t* src, uint8_t* dst, uint64_t len, int32_t block_index,
                              bool decrypt) const;

    std::vector<uint8_t> key_;
    bool keyed_;
    uint32_t pivot_ = 0;  // pivot character mod 7
    // For c = 5..15 passes over a full block: the XOR mask and the total rotation they amount to.
    std::vector<uint8_t> masks_;
    std::array<uint32_t, kPassCountVariants> amount_sums_{};
};

// The number of blocks, the last possibly short, that `len` payload bytes are cut into.
constexpr uint64_t block_count(uint64_t len) { return (len + kBlockSize - 1) / kBlockSize; }

}  // namespace talvik
