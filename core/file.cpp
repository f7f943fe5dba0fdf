// File unit: the parallel block runner and streaming file encryption in the container format.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "internal.h"
#include "talvik.h"

namespace talvik {

// ---- parallel block runner -------------------------------------------------------------------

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

std::vector<BlockRun> split_into_runs(uint64_t blocks, int32_t threads) {
    if (threads <= 1 || static_cast<uint64_t>(threads) >= blocks) return {{0, blocks}};
    const auto wanted = static_cast<uint64_t>(threads);
    const uint64_t run = (blocks + wanted - 1) / wanted;
    std::vector<BlockRun> runs;
    for (uint64_t first = 0; runs.size() < wanted && first < blocks; first += run) {
        runs.push_back({first, std::min(first + run, blocks)});
    }
    return runs;
}

void run_blocks_parallel(uint8_t* data, uint64_t length, const BlockCipher& cipher,
                         int32_t first_block_index, bool decrypt, int32_t threads) {
    const uint64_t blocks = block_count(length);
    const std::vector<BlockRun> runs = split_into_runs(blocks, threads);
    if (runs.size() == 1) {  // no worker threads: the calling thread does the chunk
        run_block_range(data, length, cipher, first_block_index, decrypt, 0, blocks);
        return;
    }
    std::vector<std::thread> workers;
    workers.reserve(runs.size());
    try {
        for (const BlockRun& r : runs) {
            workers.emplace_back(run_block_range, data, length, std::cref(cipher),
                                 first_block_index, decrypt, r.first, r.end);
        }
    } catch (...) {
        // The running workers still use the chunk and the cipher: wait for them before leaving.
        for (auto& w : workers) w.join();
        throw;
    }
    for (auto& w : workers) w.join();
}

void run_blocks_parallel(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t key_length,
                         int32_t first_block_index, bool decrypt, int32_t threads) {
    run_blocks_parallel(data, length, BlockCipher(key, key_length), first_block_index, decrypt,
                        threads);
}

// ---- streaming files -------------------------------------------------------------------------

uint64_t chunk_buffer_size(int32_t io_buf_mb, std::optional<uint64_t> input_size) {
    constexpr uint64_t kMiB = 1024 * 1024;
    const int32_t mib = io_buf_mb < 1 ? kDefaultChunkMiB : io_buf_mb;
    const uint64_t chunk = static_cast<uint64_t>(mib) * kMiB;
    if (!input_size) return chunk;
    const uint64_t whole_blocks = std::max<uint64_t>(block_count(*input_size), 1) * kBlockSize;
    return std::min(chunk, whole_blocks);
}

namespace {

// An output path that names the input file (also through a link) would destroy the input.
bool names_input(const char* input_path, const char* output_path) {
    const std::optional<FileIdentity> in = identity_of_path(input_path);
    return in && in == identity_of_path(output_path);
}

// Opens the output for writing, created or truncated; refuses (not open) the input's own file.
// Truncation waits until the open file is known to be another one, so no race can cut the input.
File open_output(const File& in, const char* path) {
    File out = File::open_for_writing(path);
    if (!out.is_open()) return out;
    const std::optional<FileIdentity> in_id = in.identity();
    const std::optional<FileIdentity> out_id = out.identity();
    if (!in_id || !out_id || in_id == out_id) return File();
    if (out.is_regular() && !out.truncate(0)) return File();
    return out;
}

bool write_full(File& out, const std::string& s) {
    return out.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool read_exact(File& in, uint8_t* buf, uint64_t len) {
    return in.read(buf, len) == static_cast<int64_t>(len);
}

bool read_u16le(File& in, uint16_t& v) {
    uint8_t b[2];
    if (!read_exact(in, b, 2)) return false;
    v = load_u16le(b);
    return true;
}

int32_t effective_threads(int32_t threads) { return threads >= 1 ? threads : hardware_threads(); }

// Streams the rest of `in` through the cipher into `out`, one chunk at a time: read, transform,
// write. Block indices start at 0 with the first byte streamed. The buffer is not
// value-initialised: only bytes read into it are used.
int32_t stream_payload(File& in, File& out, const std::string& key, bool decrypt,
                       int32_t threads, int32_t io_buf_mb) {
    const uint64_t size = chunk_buffer_size(io_buf_mb, in.size());
    const BlockCipher cipher(key);
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[size]);
    uint32_t block_index = 0;
    for (;;) {
        const int64_t n = in.read(chunk.get(), size);
        if (n <= 0) return n < 0 ? kFailure : kOk;
        const auto len = static_cast<uint64_t>(n);
        run_blocks_parallel(chunk.get(), len, cipher, static_cast<int32_t>(block_index), decrypt,
                            threads);
        if (!out.write(chunk.get(), len)) return kFailure;
        block_index += static_cast<uint32_t>(block_count(len));
        if (len < size) return kOk;  // the input has ended
    }
}

}  // namespace

int32_t encrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t cost, int32_t threads, int32_t io_buf_mb) {
    threads = effective_threads(threads);
    File in = File::open_for_reading(input_path);
    if (!in.is_open() || names_input(input_path, output_path)) return kFailure;
    const std::string salt = make_container_salt();
    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km)) return kFailure;
    if (km.verifier.size() > kMaxVerifierLength) return kFailure;  // cannot be recorded
    File out = open_output(in, output_path);
    if (!out.is_open()) return kFailure;
    if (!write_full(out, make_container_header(salt, cost, km.verifier))) return kFailure;
    if (stream_payload(in, out, km.key, false, threads, io_buf_mb) != kOk) return kFailure;
    return out.close() ? kOk : kFailure;
}

int32_t decrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t threads, int32_t io_buf_mb) {
    threads = effective_threads(threads);
    File in = File::open_for_reading(input_path);
    if (!in.is_open() || names_input(input_path, output_path)) return kFailure;

    uint8_t magic[kMagicLength];
    if (!read_exact(in, magic, kMagicLength) ||
        std::memcmp(magic, kMagic, kMagicLength) != 0) {
        return kFailure;
    }
    uint16_t salt_len = 0, cost = 0, verifier_len = 0;
    if (!read_u16le(in, salt_len)) return kFailure;
    std::string salt(salt_len, '\0');
    if (!read_exact(in, reinterpret_cast<uint8_t*>(salt.data()), salt_len)) return kFailure;
    if (!read_u16le(in, cost) || !read_u16le(in, verifier_len)) return kFailure;
    std::string stored(verifier_len, '\0');
    if (!read_exact(in, reinterpret_cast<uint8_t*>(stored.data()), verifier_len)) {
        return kFailure;
    }

    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km)) return kFailure;
    if (!constant_time_equal(km.verifier, stored)) return kWrongPassword;
    File out = open_output(in, output_path);
    if (!out.is_open()) return kFailure;
    if (stream_payload(in, out, km.key, true, threads, io_buf_mb) != kOk) return kFailure;
    return out.close() ? kOk : kFailure;
}

}  // namespace talvik
