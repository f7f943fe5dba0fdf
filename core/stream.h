// Stream units: a container's payload moved from one file to another through the block cipher.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cipher.h"
#include "job_result.h"
#include "platform.h"
#include "talvik.h"

namespace talvik {

// How a payload is streamed. Any plan gives the same bytes.
struct StreamPlan {
    int32_t workers;      // share each chunk's blocks among this many workers (at least 1)
    uint64_t chunk_size;  // bytes per chunk, a multiple of kBlockSize
    uint64_t piece_size;  // bytes a worker reads, transforms and writes at once; a multiple of
                          // kBlockSize
    uint64_t stream_piece_size;  // the most bytes read, transformed and written at once where
                                 // the payload streams (an end without positions); a multiple
                                 // of kBlockSize
    // Between regular files: start no more of the workers than keep the output busy, as the
    // first kWorkerProbePieces pieces, moved by the calling thread alone, show. Otherwise all.
    bool measure_workers = true;
};
// Small enough that a piece stays in the L2 cache between its read, the cipher and its write.
// Measured against 64 KiB to 1 MiB: 64 and 128 KiB were a little slower, 512 KiB and more much
// slower (the page cache takes large writes in larger folios, which cost more to come by).
constexpr uint64_t kPieceSize = 256 * 1024;
// A stream moves what a pipe holds at once (the platform grows pipes to this where it can): on
// two cores shared with the process at the other end, 1 MiB pieces ran at 1.2x the speed of
// 256 KiB ones from a pipe into a file.
constexpr uint64_t kStreamPieceSize = 1024 * 1024;

// The parallel engine first moves this many pieces on the calling thread alone, timing its
// cipher work against its reads and writes, and then starts no more workers than keep the
// output busy (2 MiB with the default piece: about a millisecond).
constexpr uint64_t kWorkerProbePieces = 8;
// The cipher of different pieces runs in parallel, while the reads and writes of one file largely
// queue in the kernel (its writes take the file's lock): beyond 1 + cipher time / I/O time, more
// workers only wait for one another. At least 1, at most `most`.
int32_t workers_to_keep_io_busy(int64_t cipher_ns, int64_t io_ns, int32_t most);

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
