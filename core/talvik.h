// talvik core: the plain operations that the _talvik extension calls.
//
// The surface is deliberately C-like: NUL-terminated byte strings, pointer + length, 32-bit
// integers, result codes. Whatever an operation hands out was allocated with malloc and belongs to
// the caller, who releases it with free. Expected failures come back as result codes or null;
// exhausted resources (memory, threads) leave as standard exceptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace talvik {

// Result codes of the core operations.
constexpr int32_t kOk = 0;
constexpr int32_t kFailure = -1;
constexpr int32_t kWrongPassword = -2;
constexpr int32_t kCancelled = -3;  // only operations given a JobControl return it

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

// ---- jobs: operations that can be watched and stopped ----------------------------------------

// What a caller shares with one running operation. Any thread may cancel it and read its progress.
// `tick`, when set, is called only by the thread that runs the operation (the one that called it)
// while it works or waits; returning false cancels the operation. The next tick is due
// kTickIntervalNs after the last one returned, or kTickCostFactor times what that tick took when
// longer, so that ticks take at most about a tenth of the operation's time whatever they cost
// (waiting for a lock, say). Worker threads of an operation only look at cancelled().
class JobControl {
  public:
    static constexpr int64_t kTickIntervalNs = 5'000'000;
    static constexpr int64_t kTickCostFactor = 9;
    static constexpr uint64_t kUnknown = UINT64_MAX;

    std::function<bool()> tick;
    // Nanoseconds from a clock that never goes back; empty: the monotonic clock. Tests give their
    // own, to see the ticks scheduled without timing anything.
    std::function<int64_t()> clock;

    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

    // Payload bytes that have reached the output, and the payload's size (kUnknown until known).
    uint64_t bytes_done() const noexcept { return bytes_done_.load(std::memory_order_relaxed); }
    uint64_t bytes_total() const noexcept { return bytes_total_.load(std::memory_order_relaxed); }
    // Hash rounds run, and the rounds of all the hashes the operation runs (kUnknown until known).
    uint64_t rounds_done() const noexcept { return rounds_done_.load(std::memory_order_relaxed); }
    uint64_t rounds_total() const noexcept { return rounds_total_.load(std::memory_order_relaxed); }

    // For the operation.
    void add_bytes_done(uint64_t n) noexcept { bytes_done_.fetch_add(n, std::memory_order_relaxed); }
    void set_bytes_total(uint64_t n) noexcept { bytes_total_.store(n, std::memory_order_relaxed); }
    void add_rounds_done(uint64_t n) noexcept { rounds_done_.fetch_add(n, std::memory_order_relaxed); }
    void set_rounds_total(uint64_t n) noexcept { rounds_total_.store(n, std::memory_order_relaxed); }
    // Called by the running thread in its loops: runs `tick` when it is due. False once the
    // operation is cancelled, by anyone.
    bool keep_going();

  private:
    std::atomic<bool> cancelled_{false};
    std::atomic<uint64_t> bytes_done_{0};
    std::atomic<uint64_t> bytes_total_{kUnknown};
    std::atomic<uint64_t> rounds_done_{0};
    std::atomic<uint64_t> rounds_total_{kUnknown};
    int64_t next_tick_ns_ = 0;  // only the running thread touches it
};

// hash_password, encrypt_bytes_into and decrypt_bytes_into (internal.h) take a control too:
// kCancelled (null for the hash) once it is cancelled.
char* hash_password(const char* password, int32_t cost, const char* salt, JobControl* control);

// One end of a file job: a path the job opens itself (and closes), or a descriptor the caller
// holds, which the job reads or writes at its position and never closes. Exactly one is set.
struct JobEnd {
    const char* path = nullptr;
    int32_t descriptor = -1;  // a C runtime descriptor on Windows too
};

// The step of a file job that failed, with the system's error number.
enum class JobStep : int32_t {
    kNone = 0,
    kOpenInput,
    kReadInput,
    kSyncInput,
    kOpenOutput,
    kWriteOutput,
    kSyncOutput,
    kCloseOutput,
};

enum class JobOutcome : int32_t {
    kOk = 0,
    kFailed,                 // `step` failed with `os_error`
    kWrongPassword,
    kMalformedInput,         // the input holds no complete TALVIK01 header
    kSameFile,               // the input is the output (or the file the output replaces)
    kUnrecordableVerifier,   // the password's verifier is too long for the header at this cost
    kInputShrank,            // a regular input ended before the size it had at the start
    kHashFailed,             // the recorded cost cannot be hashed (cost mod 32 == 31)
    kCancelled,
};

struct JobResult {
    JobOutcome outcome = JobOutcome::kOk;
    JobStep step = JobStep::kNone;
    int32_t os_error = 0;  // errno; Windows errors are mapped to the nearest errno
};

// Where the output stands in for another file: the identity of the file it will replace.
struct ReplacedFile {
    uint64_t device;
    uint64_t index_high;  // 0 on POSIX; the upper half of the 128-bit file id on Windows
    uint64_t index_low;
};

struct FileJob {
    bool decrypt = false;
    JobEnd input;
    JobEnd output;
    const char* password = nullptr;
    int32_t cost = 10;  // encryption only
    int32_t threads = 1;
    int32_t io_buf_mb = kDefaultChunkMiB;
    // Decryption: the container header, already read from the input, which then continues at the
    // payload. Null: the job reads the header from the input.
    const uint8_t* header = nullptr;
    uint64_t header_length = 0;
    // Also refused as the input: the file that the output will replace.
    const ReplacedFile* replaces = nullptr;
    bool sync_output = false;  // flush the output to its device before reporting success
    JobControl* control = nullptr;
};

// encrypt_file and decrypt_file are this with paths, no control, and the result as a code.
JobResult run_file_job(const FileJob& job);

// One read of whatever has arrived at a descriptor the caller holds, up to `n` bytes, at its
// position: a stream is waited for while `control` (when given) goes on. The count (0 at the end
// of the input); kFailed at kReadInput with the system's error; kCancelled.
struct DescriptorRead {
    JobResult result;
    uint64_t count = 0;
};
DescriptorRead read_descriptor(int32_t descriptor, uint8_t* buf, uint64_t n, JobControl* control);

// ---- streaming cipher: one container's payload fed in pieces of any size ---------------------

// The key of one container and where its payload stands: the running payload offset, and the
// bytes of a block not yet whole, which leave only once the block is complete or the payload ends
// (a short last block is ciphered as a whole, so no byte of it can leave earlier). One thread at a
// time uses a stream.
class CipherStream;

// A stream for a new container: derives the key from password, cost and salt (null: a fresh
// container salt, as encrypt_bytes makes) and hands out the header (malloc'ed) to go before the
// payload. kOk; kHashFailed (cost mod 32 == 31), kUnrecordableVerifier, or kCancelled once
// `control` (optional) is cancelled, with nothing handed out.
JobOutcome begin_encrypt_stream(const char* password, int32_t cost, const char* salt,
                                int32_t threads, JobControl* control, CipherStream** out,
                                uint8_t** header, uint64_t* header_len);
// A stream that decrypts the payload of the container whose complete header is the first
// header_len bytes at `header` (any bytes after it are not looked at; *header_size, when not
// null, receives the header's size). kOk; kMalformedInput (no complete header), kWrongPassword,
// kHashFailed or kCancelled, with nothing handed out.
JobOutcome begin_decrypt_stream(const uint8_t* header, uint64_t header_len, const char* password,
                                int32_t threads, JobControl* control, CipherStream** out,
                                uint64_t* header_size);
void free_cipher_stream(CipherStream* stream);
// A new stream with the same key that ciphers the other way, at payload offset 0: a decrypting
// stream's reverse encrypts more payload for the same container (appending to it).
CipherStream* reverse_cipher_stream(const CipherStream* stream);

// The bytes that feeding `len` more bytes gives out: the blocks they complete.
uint64_t cipher_stream_output_size(const CipherStream* stream, uint64_t len);
// Feeds `len` bytes at src and writes what they complete into dst (cipher_stream_output_size
// bytes, which must not overlap src: held bytes shift the output against the input). Returns the
// count written.
uint64_t cipher_stream_update(CipherStream* stream, const uint8_t* src, uint64_t len,
                              uint8_t* dst);
// The bytes held back (0 to kBlockSize - 1), which cipher_stream_finish gives out.
uint64_t cipher_stream_held(const CipherStream* stream);
// Ends the payload here: writes the held bytes into dst as its last block and returns their count.
// The stream is then at the payload offset after them.
uint64_t cipher_stream_finish(CipherStream* stream, uint8_t* dst);
// The payload offset of the next byte fed.
uint64_t cipher_stream_position(const CipherStream* stream);
// Moves to payload offset `offset`, a multiple of kBlockSize, dropping any held bytes. kOk, or
// kFailure for an offset that is not a block's start (the stream is then unchanged).
int32_t cipher_stream_seek(CipherStream* stream, uint64_t offset);

}  // namespace talvik
