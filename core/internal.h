// Internal pieces of the talvik core, shared between its units and with the C++ tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"
#include "talvik.h"

namespace talvik {

// ---- hashing unit ----------------------------------------------------------------------------

// Floor modulo, as scripting languages compute it: the result lies in [0, m) for every a.
constexpr int64_t floor_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

std::string make_hash_salt();

// Text primitives of the hash round; byte strings are held in std::string.
std::string widen_to_utf8(std::string_view bytes);
std::string bytearray_repr(std::string_view bytes);
// The positions 0..n-1 in the order josephus_order takes them. Time O(n * |step|) for |step| < n.
std::vector<uint32_t> josephus_permutation(uint32_t n, int64_t step);
std::string josephus_order(std::string_view bytes, int64_t step);
// Table-driven for the round's multipliers (23, 71, 997, 1997) when acc lies in 0..128 and every
// byte is below 0x80, which holds for every stream of the round; plain arithmetic otherwise.
int64_t emit_digits(int64_t acc, std::string_view bytes, int64_t multiplier, std::string& out);

// The history slot a round reads its starting state from: (wide[n - 2] * 97) mod h, indices taken
// modulo n so that inputs shorter than 7 bytes wrap around. h is the true history length, which
// passes 2^32 at costs 29 and 30. Requires h > 0 and a non-empty wide.
uint64_t selected_history_slot(std::string_view wide, uint64_t h);

// The six strings one round leaves behind, R0..R5.
using RoundOutput = std::array<std::string, 6>;
// One round over an explicit history (every slot materialised). hash_password does not use it: it
// runs the same round over a history that keeps only what later rounds can read.
RoundOutput hash_round(std::string_view text, std::string_view salt,
                       const std::vector<std::string>& history);

// How hash_password keeps its history. Any setting gives the same hash string; tests shrink the
// limits to drive every path with short inputs.
struct HashTuning {
    // Rounds whose widened input is longer make every output at once and keep only what can be
    // read of it; shorter ones keep their mixed bytes and rebuild other outputs when read.
    uint64_t lazy_input_limit = 16384;
    // Reordering permutations are used for inputs up to this length (at most 65536)...
    uint64_t cached_permutation_limit = 4096;
    // ...taken from the process-wide cache when it has room, else made for this hash alone, up
    // to this many positions in all; past that a round reorders without a permutation.
    uint64_t permutation_cache_budget = uint64_t{1} << 20;
    bool shared_permutations = true;
};

// The hash string after `rounds` (at least 1) rounds: hash_password's work without its cost and
// result conventions. With a control, adds to its rounds_done and gives the empty string (never a
// hash string) once it is cancelled.
std::string hash_rounds(std::string_view password, std::string_view salt, uint64_t rounds,
                        const HashTuning& tuning = HashTuning{}, JobControl* control = nullptr);
// The rounds a cost stands for: 2^(cost mod 32); none for cost mod 32 equal to 31.
std::optional<uint64_t> rounds_of_cost(int32_t cost);

// ---- cipher unit -----------------------------------------------------------------------------

// Rotate the bits of the whole buffer; up to 8 bytes as a big-endian integer, longer buffers as a
// little-endian one. Right undoes left for every len and n.
void rotate_buffer_left(uint8_t* buf, uint64_t len, int32_t n);
void rotate_buffer_right(uint8_t* buf, uint64_t len, int32_t n);

// The keyed passes over one block, run one after another.
void encrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index);
void decrypt_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                   int32_t block_index);

// The same passes for every block of a payload keyed by one key string, a full block in a single
// rotation and XOR. Built once per key string; immutable afterwards, so any number of threads may
// share one. Gives exactly the bytes of encrypt_block / decrypt_block.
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

// ---- container unit --------------------------------------------------------------------------

// The salt generator's pure mixing step; make_container_salt feeds it the random bytes, the
// process-wide counter value and the monotonic clock.
std::string mix_container_salt(const std::array<uint8_t, 16>& random, uint64_t counter,
                               int64_t clock_ns);
// Advances the process-wide container salt counter by one atomic step and returns the new value;
// every call in the process gets its own. make_container_salt takes its counter from here.
uint64_t next_container_salt_counter();
// A fresh container salt; throws std::runtime_error when the random source fails, as a salt made
// of the counter and the clock alone would be predictable.
std::string make_container_salt();

// encrypt_bytes with a given container salt (make_container_salt's output in production).
int32_t encrypt_bytes_with_salt(const uint8_t* data, uint64_t len, const char* password,
                                int32_t cost, const std::string& salt, uint8_t** out,
                                uint64_t* out_len);

// encrypt_bytes_into with a given container salt (make_container_salt's output in production).
Outcome encrypt_bytes_with_salt_into(const uint8_t* data, uint64_t len, const char* password,
                                     int32_t cost, const std::string& salt,
                                     const ResultAllocator& allocate, uint64_t* out_len,
                                     JobControl* control = nullptr);

// Key string and verifier of a container; false when hashing fails. The key string is wiped when
// the material is dropped.
struct KeyMaterial {
    KeyMaterial() = default;
    KeyMaterial(KeyMaterial&&) = default;  // key strings outgrow the inline buffer: a move leaves none
    KeyMaterial& operator=(KeyMaterial&&) = default;
    ~KeyMaterial() { secure_wipe(key.data(), key.size()); }

    std::string key;
    std::string verifier;
};
// With a control: rounds_total is both hashes' rounds, and false once it is cancelled.
bool derive_key_material(const char* password, int32_t cost, const std::string& salt,
                         KeyMaterial& out, JobControl* control = nullptr);

// A 16-bit little-endian field of the container header.
inline uint16_t load_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The number of blocks, the last possibly short, that `len` payload bytes are cut into.
constexpr uint64_t block_count(uint64_t len) { return (len + kBlockSize - 1) / kBlockSize; }

// The container header up to and including the verifier.
std::string make_container_header(const std::string& salt, int32_t cost,
                                  const std::string& verifier);

// Equal length and equal bytes, without an early exit on the first differing byte.
bool constant_time_equal(std::string_view a, std::string_view b);

// ---- job unit --------------------------------------------------------------------------------

// When the tick after one that ran from `tick_started_ns` to `tick_ended_ns` is due: the tick
// interval after its end, or kTickCostFactor times its cost after its end when that is longer.
int64_t next_tick_due(int64_t tick_started_ns, int64_t tick_ended_ns);

// ---- file unit -------------------------------------------------------------------------------

// A contiguous run of blocks [first, end) given to one worker.
struct BlockRun {
    uint64_t first;
    uint64_t end;
};
// How a chunk of `blocks` blocks is shared among `threads` workers: one run means the calling
// thread does it all (threads <= 1, or at least as many threads as blocks).
std::vector<BlockRun> split_into_runs(uint64_t blocks, int32_t threads);
// Run n (from 0) of that split; empty past the last run.
std::optional<BlockRun> nth_run(uint64_t blocks, int32_t threads, uint64_t n);

// Applies the block passes to every block of a chunk held in memory, in place, spread over up
// to `threads` workers; the same cipher serves every chunk of a file.
void run_blocks_parallel(uint8_t* data, uint64_t length, const BlockCipher& cipher,
                         int32_t first_block_index, bool decrypt, int32_t threads);
void run_blocks_parallel(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t key_length,
                         int32_t first_block_index, bool decrypt, int32_t threads);

// How a payload is streamed. Any plan gives the same bytes.
struct StreamPlan {
    int32_t workers;      // share each chunk's blocks among this many workers (at least 1)
    uint64_t chunk_size;  // bytes per chunk, a multiple of kBlockSize
    uint64_t piece_size;  // bytes a worker reads, transforms and writes at once; a multiple of
                          // kBlockSize
    uint64_t stream_piece_size;  // the most bytes read, transformed and written at once where
                                 // the payload streams (an end without positions); a multiple
                                 // of kBlockSize
};
// Small enough that a piece stays in the L2 cache between its read, the cipher and its write.
// Measured against 64 KiB to 1 MiB: 64 and 128 KiB were a little slower, 512 KiB and more much
// slower (the page cache takes large writes in larger folios, which cost more to come by).
constexpr uint64_t kPieceSize = 256 * 1024;
// A stream moves what a pipe holds at once (the platform grows pipes to this where it can): on
// two cores shared with the process at the other end, 1 MiB pieces ran at 1.2x the speed of
// 256 KiB ones from a pipe into a file.
constexpr uint64_t kStreamPieceSize = 1024 * 1024;

// The result of a job that stopped at `outcome`, or failed at `step` with the system's error.
inline JobResult job_ended(Outcome outcome) { return {outcome, JobStep::kNone, 0}; }
inline JobResult job_failed(JobStep step, int32_t os_error) {
    return {Outcome::kOsFailure, step, os_error};
}

// Reads or writes one end of a job: at a running offset (regular files), or at the file's own
// position, waiting for a stream while keep_waiting() holds. Keeps the system's error of its last
// failure, taken on the thread that saw it.
class Cursor {
  public:
    Cursor(File& file, std::optional<uint64_t> offset, KeepWaiting keep_waiting)
        : file_(file), offset_(offset), keep_waiting_(std::move(keep_waiting)) {}

    // Whatever has arrived, up to `n` bytes (all of them from a regular file, short of its end):
    // the count, 0 at the end of the input, kIoFailed or kIoStopped.
    int64_t read_some(uint8_t* buf, uint64_t n) {
        const int64_t got =
            offset_ ? file_.read_at(buf, n, *offset_) : file_.read_some(buf, n, keep_waiting_);
        if (got == kIoFailed) error_ = last_os_error();
        if (got > 0 && offset_) *offset_ += static_cast<uint64_t>(got);
        return got;
    }
    // Reads until `n` bytes have arrived or the input ends: as read_some.
    int64_t read_exact(uint8_t* buf, uint64_t n) {
        uint64_t got = 0;
        while (got < n) {
            const int64_t r = read_some(buf + got, n - got);
            if (r < 0) return r;
            if (r == 0) break;
            got += static_cast<uint64_t>(r);
        }
        return static_cast<int64_t>(got);
    }
    WriteStatus write(const uint8_t* buf, uint64_t n) {
        WriteStatus status = WriteStatus::kDone;
        if (offset_) {
            if (file_.write_at(buf, n, *offset_)) {
                *offset_ += n;
            } else {
                status = WriteStatus::kFailed;
            }
        } else {
            status = file_.write_waiting(buf, n, keep_waiting_);
        }
        if (status == WriteStatus::kFailed) error_ = last_os_error();
        return status;
    }

    std::optional<uint64_t> offset() const { return offset_; }
    int32_t error() const { return error_; }

  private:
    File& file_;
    std::optional<uint64_t> offset_;
    KeepWaiting keep_waiting_;
    int32_t error_ = 0;
};

// What a read that came back with `got` < 0, or a write that did not finish, means for a job.
inline JobResult read_failure(const Cursor& in, int64_t got) {
    return got == kIoStopped ? job_ended(Outcome::kCancelled)
                             : job_failed(JobStep::kReadInput, in.error());
}
inline JobResult write_failure(const Cursor& out, WriteStatus status) {
    return status == WriteStatus::kStopped ? job_ended(Outcome::kCancelled)
                                           : job_failed(JobStep::kWriteOutput, out.error());
}

// One end of a payload's way: read or written at offsets from `start` (a regular file), or, with
// no start, at the file's own position (streams, devices, files that append). `may_cut`: the
// output is the job's own, which may be cut back after a failure.
struct PayloadEnd {
    File& file;
    std::optional<uint64_t> start;
    bool may_cut = false;
};

struct StreamResult {
    JobResult result;
    uint64_t moved;  // payload bytes that reached the output
};

// Streams the payload from `in` through the cipher into `out`, numbering its blocks from 0.
// Regular input and output: the workers of each chunk move their runs of blocks themselves with
// positional I/O. Otherwise one piece after another, each passing on whatever has arrived, whole
// blocks only until the input ends; with two or more workers a second thread reads ahead.
// The calling thread ticks `control`; the others only look whether it is cancelled. A regular
// input that ends before the size it had when streaming began gives kInputShrank.
StreamResult stream_payload(const PayloadEnd& in, const PayloadEnd& out, const BlockCipher& cipher,
                            bool decrypt, const StreamPlan& plan, JobControl& control);

// Where one worker of the parallel path stands. Each worker moves its bytes in ascending order,
// piece by piece: every byte of its own below `written` has reached the output, and `reached` is
// the end of the last piece it began to write (which starts at `written` while it is written).
struct WorkerProgress {
    uint64_t written = 0;
    uint64_t reached = 0;
};
// After a failure, the payload length to cut the output back to so that it holds no hole: the
// bytes below every worker's `written`. Empty when nothing lies beyond them but one worker's
// piece that starts right there (a write cut short), which then needs no cutting.
std::optional<uint64_t> payload_to_keep(const std::vector<WorkerProgress>& workers);

}  // namespace talvik
