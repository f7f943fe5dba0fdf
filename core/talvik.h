// talvik core: the plain operations that the _talvik extension calls.
//
// The surface is deliberately C-like: NUL-terminated byte strings, pointer + length, 32-bit
// integers, result codes. Whatever an operation hands out was allocated with malloc and belongs to
// the caller, who releases it with free. Expected failures come back as an Outcome (or, from the
// plain C-like forms, its code or null); exhausted resources (memory, threads) leave as standard
// exceptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace talvik {

// What a core operation came to. Every operation that can fail for a reason a caller acts on
// says which one here; exhausted resources (memory for the work, threads) still leave as
// standard exceptions.
enum class Outcome : int32_t {
    kOk = 0,
    kWrongPassword,         // the password's verifier differs from the container's
    kMalformed,             // not a complete, usable TALVIK01 header (or hash string)
    kUnrecordableVerifier,  // the password's verifier is too long for the header at this cost
    kWorkLimit,             // the container asks for more work than the caller allows
    kSameFile,              // a job's input is its output (or the file the output replaces)
    kCancelled,             // only operations given a JobControl end so
    kOsFailure,             // a job's `step` failed with `os_error`
    kInputShrank,           // a regular input ended before the size it had at the start
    kUnusableCost,          // the cost names no round count (cost mod 32 == 31)
    kNoMemory,              // the result could not be allocated
};

// The codes of the C-like operations (extract_salt aside): kOk, kWrongPassword, or kFailure for
// any other outcome.
constexpr int32_t kOk = 0;
constexpr int32_t kFailure = -1;
constexpr int32_t kWrongPassword = -2;
constexpr int32_t code_of(Outcome outcome) {
    return outcome == Outcome::kOk              ? kOk
           : outcome == Outcome::kWrongPassword ? kWrongPassword
                                                : kFailure;
}

// Limits, defaults and fixed texts of the formats, which the package names from here.
constexpr std::size_t kBlockSize = 1024;           // cipher block; the last block may be shorter
constexpr std::size_t kSaltLength = 16;            // salts this library generates
constexpr std::size_t kMaxVerifierLength = 65535;  // the container's verifier length is 16 bits
constexpr std::size_t kMaxSaltLength = 255;        // the longest salt extract_salt hands back
constexpr std::size_t kExtractSaltBufferSize = kMaxSaltLength + 1;
constexpr int32_t kDefaultCost = 10;
constexpr int32_t kDefaultChunkMiB = 4;
constexpr char kSaltAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kSaltAlphabetSize = sizeof(kSaltAlphabet) - 1;
constexpr char kMagic[] = "TALVIK01";
constexpr std::size_t kMagicLength = sizeof(kMagic) - 1;

// The hash runs 2^(cost mod 32) rounds; a cost whose low five bits are all ones names none.
constexpr bool cost_is_usable(int32_t cost) { return (static_cast<uint32_t>(cost) & 31u) != 31u; }

// Hashing: "$<salt>$/$<hash>" strings.
// Writes the salt of `hash` (the bytes between its first two "$") into out_buf, NUL-terminated.
// Returns kOk, or kMalformed for a malformed hash or a salt of out_cap bytes or more.
Outcome extract_salt(const char* hash, char* out_buf, uint64_t out_cap);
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

// ---- the TALVIK01 header ----------------------------------------------------------------------

// The header's bytes beside the salt and the verifier: the magic and three 16-bit fields.
constexpr uint64_t kHeaderFixedLength = kMagicLength + 3 * sizeof(uint16_t);
// The longest header: both variable fields at the most their 16-bit lengths allow.
constexpr uint64_t kMaxHeaderLength = kHeaderFixedLength + 2 * uint64_t{UINT16_MAX};

// Where the fields of a container header lie in the bytes that hold it.
struct HeaderLayout {
    uint64_t size = 0;  // the header's bytes, as far as the bytes at hand tell
    uint64_t salt_at = 0;
    uint64_t salt_length = 0;
    uint16_t cost = 0;  // as recorded; the hash uses its low five bits
    uint64_t verifier_at = 0;
    uint64_t verifier_length = 0;
};

// How far the first `len` bytes at `data` (any payload may follow) go into a TALVIK01 header.
// kOk: a complete header whose cost is usable, located by *layout. kMalformed otherwise, and
// layout->size is then 0 where the bytes do not start as a header does (another magic), larger
// than `len` where they are only cut short (reading that many bytes may complete it), and at most
// `len` for a complete header that records a cost naming no rounds.
Outcome parse_container_header(const uint8_t* data, uint64_t len, HeaderLayout* layout);

// The work of deriving the key of a container recorded with `cost` and the salt at `salt`, as the
// base-2 logarithm of the rounds of a hash with a kSaltLength-byte salt that take as long. The
// salt counts as its rounds carry it: every round's text repeats it.
double key_derivation_work_log2(uint16_t cost, const uint8_t* salt, uint64_t salt_length);
// kOk, or kWorkLimit when that work is more than a container of cost `max_cost` with a
// kSaltLength-byte salt asks for.
Outcome check_work_limit(uint16_t cost, const uint8_t* salt, uint64_t salt_length,
                         int32_t max_cost);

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

// ---- the same operations with their outcome, watched by an optional control ----------------
// Each returns kCancelled, handing out nothing, once `control` is cancelled.

// hash_password with its outcome: kOk with the malloc'ed hash string in *out, kUnusableCost,
// kNoMemory or kCancelled. With a control: rounds_total is the hash's rounds.
Outcome hash_password(const char* password, int32_t cost, const char* salt, JobControl* control,
                      char** out);

// Hands out the buffer an operation writes its whole result into, `size` bytes (possibly 0);
// null when it cannot, which makes the operation end with kNoMemory. Called at most once, and
// only once every check has passed. The buffer stays the allocator's.
using ResultAllocator = std::function<uint8_t*(uint64_t size)>;

// encrypt_bytes and decrypt_bytes writing straight into a buffer from `allocate`, so a caller with
// its own kind of buffer needs no copy of the result. With a control they report the hash's
// rounds (rounds_total is both hashes') and the payload bytes done (bytes_total is the payload's
// length).
// Encryption draws a fresh container salt: kOk, kUnusableCost, kUnrecordableVerifier, kNoMemory.
Outcome encrypt_bytes_into(const uint8_t* data, uint64_t len, const char* password, int32_t cost,
                           const ResultAllocator& allocate, uint64_t* out_len,
                           JobControl* control = nullptr);
// kOk, kMalformed (no complete, usable header), kWrongPassword, kNoMemory.
Outcome decrypt_bytes_into(const uint8_t* data, uint64_t len, const char* password,
                           const ResultAllocator& allocate, uint64_t* out_len,
                           JobControl* control = nullptr);

// Runs `call`. Where the C library ends a thread by unwinding its stack (pthread_exit under glibc),
// an end that comes from inside `call` runs `park` instead, which must never return: the unwinding
// would otherwise pass through frames that may not throw, which aborts the process.
void run_or_park_on_thread_exit(const std::function<void()>& call,
                                const std::function<void()>& park) noexcept;

// One end of a file job: a path the job opens itself (and closes), or a descriptor the caller
// holds, which the job reads or writes at its position and never closes. Exactly one is set.
struct JobEnd {
    const char* path = nullptr;
    int32_t descriptor = -1;  // a C runtime descriptor on Windows too
};

// The step of a file job that failed (kOsFailure), with the system's error number.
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

// What a file job came to: its outcome, and for kOsFailure the step and the system's error.
struct JobResult {
    Outcome outcome = Outcome::kOk;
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
    int32_t cost = kDefaultCost;  // encryption only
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

// Encryption: kOk, kOsFailure, kSameFile, kUnusableCost, kUnrecordableVerifier, kInputShrank,
// kCancelled. Decryption: kMalformed and kWrongPassword instead of the two of the cost.
// encrypt_file and decrypt_file are this with paths, no control, and the outcome as a code.
JobResult run_file_job(const FileJob& job);

// One read of whatever has arrived at a descriptor the caller holds, up to `n` bytes, at its
// position: a stream is waited for while `control` (when given) goes on. The count (0 at the end
// of the input); kOsFailure at kReadInput with the system's error; kCancelled.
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

// Pieces of more than one block are ciphered by `threads` workers (below 1: one per hardware
// thread); the bytes are the same for any count.
// A stream for a new container: derives the key from password, cost and salt (null: a fresh
// container salt, as encrypt_bytes makes) and hands out the header (malloc'ed) to go before the
// payload. kOk; kUnusableCost, kUnrecordableVerifier, or kCancelled once `control` (optional)
// is cancelled, with nothing handed out.
Outcome begin_encrypt_stream(const char* password, int32_t cost, const char* salt,
                             int32_t threads, JobControl* control, CipherStream** out,
                             uint8_t** header, uint64_t* header_len);
// A stream that decrypts the payload of the container whose complete header is the first
// header_len bytes at `header` (any bytes after it are not looked at; *header_size, when not
// null, receives the header's size). kOk; kMalformed (no complete, usable header),
// kWrongPassword or kCancelled, with nothing handed out.
Outcome begin_decrypt_stream(const uint8_t* header, uint64_t header_len, const char* password,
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
