// talvik core: the plain operations that the _talvik extension calls.
//
// The surface is deliberately C-like: NUL-terminated byte strings, pointer + length, 32-bit
// integers, result codes. Whatever an operation hands out was allocated with malloc and belongs to
// the caller, who releases it with free. Expected failures come back as result codes or null;
// exhausted resources (memory, threads) leave as standard exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvik {

// Result codes of the core operations.
constexpr int32_t kOk = 0;
constexpr int32_t kFailure = -1;
constexpr int32_t kWrongPassword = -2;

// Limits and fixed texts of the formats.
constexpr std::size_t kBlockSize = 1024;           // cipher block; the last block may be shorter
constexpr std::size_t kSaltLength = 16;            // salts this library generates
constexpr std::size_t kMaxVerifierLength = 65535;  // the container's verifier length is 16 bits
constexpr std::size_t kExtractSaltBufferSize = 256;
constexpr int32_t kDefaultChunkMiB = 4;
constexpr char kSaltAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kSaltAlphabetSize = sizeof(kSaltAlphabet) - 1;
constexpr char kMagic[] = "TALVIK01";
constexpr std::size_t kMagicLength = sizeof(kMagic) - 1;

// Hashing: "$<salt>$/$<hash>" strings.
// Writes the salt of `hash` (the bytes between its first two "$") into out_buf, NUL-terminated.
// Returns kOk, or kFailure for a malformed hash or a salt of out_cap bytes or more.
int32_t extract_salt(const char* hash, char* out_buf, uint64_t out_cap);
// 2^(cost mod 32) rounds of the hash; salt null draws a fresh one. Null on failure (cost mod 32
// equal to 31, or no memory for the result). The result is malloc'ed.
char* hash_password(const char* password, int32_t cost, const char* salt);

// In-memory containers. On success *out is malloc'ed and *out_len set; on failure nothing is
// handed out.
int32_t encrypt_bytes(const uint8_t* data, uint64_t len, const char* password, int32_t cost,
                      uint8_t** out, uint64_t* out_len);
int32_t decrypt_bytes(const uint8_t* data, uint64_t len, const char* password, uint8_t** out,
                      uint64_t* out_len);

// Streaming file containers, in chunks of io_buf_mb MiB (below 1: the default), the cipher work of
// each chunk spread over `threads` workers (below 1: one per hardware thread).
int32_t encrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t cost, int32_t threads, int32_t io_buf_mb);
int32_t decrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t threads, int32_t io_buf_mb);

}  // namespace talvik
