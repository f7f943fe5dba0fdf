// File unit: the parallel block runner and streaming file encryption in the container format.
#include <cstring>
#include <functional>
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

std::optional<BlockRun> nth_run(uint64_t blocks, int32_t threads, uint64_t n) {
    if (threads <= 1 || static_cast<uint64_t>(threads) >= blocks) {
        return n == 0 ? std::optional<BlockRun>({0, blocks}) : std::nullopt;
    }
    const auto wanted = static_cast<uint64_t>(threads);
    const uint64_t run = (blocks + wanted - 1) / wanted;
    if (n >= wanted || n * run >= blocks) return std::nullopt;
    return BlockRun{n * run, std::min(n * run + run, blocks)};
}

std::vector<BlockRun> split_into_runs(uint64_t blocks, int32_t threads) {
    std::vector<BlockRun> runs;
    while (const std::optional<BlockRun> run = nth_run(blocks, threads, runs.size())) {
        runs.push_back(*run);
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

// ---- file operations -------------------------------------------------------------------------

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// An output path that names the input file (also through a link) would destroy the input.
bool names_input(const char* input_path, const char* output_path) {
    const std::optional<FileIdentity> in = identity_of_path(input_path);
    return in && in == identity_of_path(output_path);
}

// Opens the output for writing, created or truncated; refuses (not open) the input's own file.
// Truncation waits until the open file is known to be another one, so no race can cut the input.
// An empty file is not truncated: ext4 would then write it out to disk as it is closed.
File open_output(const File& in, const char* path) {
    File out = File::open_for_writing(path);
    if (!out.is_open()) return out;
    const std::optional<FileIdentity> in_id = in.identity();
    const std::optional<FileIdentity> out_id = out.identity();
    if (!in_id || !out_id || in_id == out_id) return File();
    const bool empty = out.size() == std::optional<uint64_t>(0);
    if (out.is_regular() && !empty && !out.truncate(0)) return File();
    return out;
}

// A regular output is written at offsets only (the payload follows at offsets too).
bool write_header(File& out, const std::string& header) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(header.data());
    return out.is_regular() ? out.write_at(bytes, header.size(), 0)
                            : out.write(bytes, header.size());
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

bool read_string(File& in, std::string& s, uint16_t len) {
    s.assign(len, '\0');
    return read_exact(in, reinterpret_cast<uint8_t*>(s.data()), len);
}

StreamPlan plan_for(int32_t threads, int32_t io_buf_mb) {
    const int32_t effective = threads >= 1 ? threads : hardware_threads();
    const auto chunk_mib = static_cast<uint64_t>(io_buf_mb < 1 ? kDefaultChunkMiB : io_buf_mb);
    // More workers than hardware threads only cost; the bytes are the same for any count.
    return {std::min(effective, hardware_threads()), chunk_mib * kMiB, kPieceSize};
}

}  // namespace

int32_t encrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t cost, int32_t threads, int32_t io_buf_mb) {
    const StreamPlan plan = plan_for(threads, io_buf_mb);
    File in = File::open_for_reading(input_path);
    if (!in.is_open() || names_input(input_path, output_path)) return kFailure;
    const std::string salt = make_container_salt();
    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km)) return kFailure;
    if (km.verifier.size() > kMaxVerifierLength) return kFailure;  // cannot be recorded
    File out = open_output(in, output_path);
    if (!out.is_open()) return kFailure;
    const std::string header = make_container_header(salt, cost, km.verifier);
    if (!write_header(out, header)) return kFailure;
    const BlockCipher cipher(km.key);
    if (stream_payload(in, 0, out, header.size(), cipher, false, plan) != kOk) return kFailure;
    return out.close() ? kOk : kFailure;
}

int32_t decrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t threads, int32_t io_buf_mb) {
    const StreamPlan plan = plan_for(threads, io_buf_mb);
    File in = File::open_for_reading(input_path);
    if (!in.is_open() || names_input(input_path, output_path)) return kFailure;

    uint8_t magic[kMagicLength];
    if (!read_exact(in, magic, kMagicLength) ||
        std::memcmp(magic, kMagic, kMagicLength) != 0) {
        return kFailure;
    }
    uint16_t salt_len = 0, cost = 0, verifier_len = 0;
    std::string salt, stored;
    if (!read_u16le(in, salt_len) || !read_string(in, salt, salt_len) || !read_u16le(in, cost) ||
        !read_u16le(in, verifier_len) || !read_string(in, stored, verifier_len)) {
        return kFailure;
    }
    const uint64_t header_length = kMagicLength + 3 * sizeof(uint16_t) + salt_len + verifier_len;

    KeyMaterial km;
    if (!derive_key_material(password, cost, salt, km)) return kFailure;
    if (!constant_time_equal(km.verifier, stored)) return kWrongPassword;
    File out = open_output(in, output_path);
    if (!out.is_open()) return kFailure;
    const BlockCipher cipher(km.key);
    if (stream_payload(in, header_length, out, 0, cipher, true, plan) != kOk) return kFailure;
    return out.close() ? kOk : kFailure;
}

}  // namespace talvik
