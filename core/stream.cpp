// Stream unit: a container's payload moved from one file to another through the block cipher,
// by the workers of each chunk in parallel between regular files, piece by piece otherwise.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "internal.h"
#include "talvik.h"

namespace talvik {

namespace {

// Pieces start on a page: the kernel copies into a buffer at an odd offset from a cache line
// several times slower (measured: reads from the page cache into malloc's 16-byte-aligned
// buffers ran at a third of the speed).
constexpr std::align_val_t kPieceAlignment{4096};

struct PieceDeleter {
    void operator()(uint8_t* piece) const { ::operator delete[](piece, kPieceAlignment); }
};
using PieceBuffer = std::unique_ptr<uint8_t[], PieceDeleter>;

// Not value-initialised: only bytes read into a piece are ever used.
PieceBuffer new_piece(uint64_t size) {
    return PieceBuffer(static_cast<uint8_t*>(::operator new[](size, kPieceAlignment)));
}

const JobResult kMoved = job_ended(Outcome::kOk);
const JobResult kStopped = job_ended(Outcome::kCancelled);

// The cipher work of one call. Every block is numbered by its payload offset / 1024, wrapping in
// 32 bits as the in-memory operations number theirs.
struct PayloadCipher {
    const BlockCipher& cipher;
    bool decrypt;

    void apply(uint8_t* piece, uint64_t len, uint64_t payload_offset) const {
        const auto index = static_cast<int32_t>(static_cast<uint32_t>(payload_offset / kBlockSize));
        if (decrypt) {
            cipher.decrypt(piece, piece, len, index);
        } else {
            cipher.encrypt(piece, piece, len, index);
        }
    }
};

// The bytes at the start of a piece that can go on now: all of them at the end of the input,
// otherwise its whole blocks. A partial block waits for the rest of its bytes, so that every
// block but the payload's last is whole whatever sizes the input arrives in.
uint64_t ready_bytes(uint64_t filled, bool ended) {
    return ended ? filled : filled / kBlockSize * kBlockSize;
}

// Writes the `len` transformed bytes of `piece` that lie at payload offset `at`.
JobResult pass_on(Cursor& out, const uint8_t* piece, uint64_t len, uint64_t& at,
                  JobControl& control) {
    if (len == 0) return kMoved;
    const WriteStatus status = out.write(piece, len);
    if (status != WriteStatus::kDone) return write_failure(out, status);
    at += len;
    control.add_bytes_done(len);
    return kMoved;
}

// One piece after another on the calling thread, from payload offset `at` until the input ends:
// read whatever has arrived, pass its whole blocks on, keep the partial one for the next read.
JobResult stream_pieces(Cursor& in, Cursor& out, const PayloadCipher& cipher, uint64_t& at,
                        uint64_t piece_size, JobControl& control) {
    const PieceBuffer piece = new_piece(piece_size);
    uint64_t held = 0;
    for (;;) {
        if (!control.keep_going()) return kStopped;
        const int64_t got = in.read_some(piece.get() + held, piece_size - held);
        if (got < 0) return read_failure(in, got);
        const bool ended = got == 0;
        const uint64_t filled = held + static_cast<uint64_t>(got);
        const uint64_t ready = ready_bytes(filled, ended);
        cipher.apply(piece.get(), ready, at);
        const JobResult passed = pass_on(out, piece.get(), ready, at, control);
        if (passed.outcome != Outcome::kOk || ended) return passed;
        held = filled - ready;
        std::memmove(piece.get(), piece.get() + ready, held);
    }
}

// What the reader put into a piece of the ring.
enum class Arrival { kBlocks, kLast, kFailed, kStopped };
struct Filled {
    uint64_t length = 0;
    Arrival what = Arrival::kBlocks;
    int32_t error = 0;  // kFailed: the system's error
};

// Hands pieces read by one thread to another that transforms and writes them, so that reading
// the next piece overlaps the work on this one. A few pieces circulate; none is copied.
class PieceRing {
  public:
    PieceRing(std::size_t pieces, uint64_t piece_size) : filled_(pieces) {
        for (std::size_t i = 0; i < pieces; ++i) buffers_.push_back(new_piece(piece_size));
    }

    // Reader: the next empty piece, or null once the consumer has stopped.
    uint8_t* wait_for_empty() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped() || full_ < buffers_.size(); });
        return stopped() ? nullptr : buffers_[(head_ + full_) % buffers_.size()].get();
    }
    // Reader: the piece from wait_for_empty now holds what `filled` says.
    void fill(const Filled& filled) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            filled_[(head_ + full_) % buffers_.size()] = filled;
            ++full_;
        }
        changed_.notify_all();
    }
    // Consumer: the oldest full piece and what it holds, waiting in slices of a tick; false once
    // `control` is cancelled.
    bool wait_for_full(JobControl& control, uint8_t*& piece, Filled& filled) {
        constexpr auto kSlice = std::chrono::nanoseconds(JobControl::kTickIntervalNs);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (changed_.wait_for(lock, kSlice, [&] { return full_ > 0; })) {
                    piece = buffers_[head_].get();
                    filled = filled_[head_];
                    return true;
                }
            }
            if (!control.keep_going()) return false;
        }
    }
    // Consumer: done with the oldest full piece.
    void empty() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            head_ = (head_ + 1) % buffers_.size();
            --full_;
        }
        changed_.notify_all();
    }
    // Consumer: wants no more pieces. The reader sees it in its waits too.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_.store(true, std::memory_order_relaxed);
        }
        changed_.notify_all();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PieceBuffer> buffers_;
    std::vector<Filled> filled_;
    std::size_t head_ = 0;  // the oldest full piece
    std::size_t full_ = 0;
    std::atomic<bool> stopped_{false};
};

constexpr std::size_t kRingPieces = 3;

// The reading thread: fills pieces with what arrives and transforms them, handing on whole
// blocks and carrying a partial one over to the start of the next piece. The cipher works here,
// so that it overlaps the writes, which may wait for a slow reader of the output.
void read_into_ring(Cursor& in, PieceRing& ring, uint64_t piece_size, const PayloadCipher& cipher,
                    uint64_t at) {
    std::array<uint8_t, kBlockSize> carried;
    uint64_t carried_len = 0;
    for (;;) {
        uint8_t* piece = ring.wait_for_empty();
        if (piece == nullptr) return;
        std::memcpy(piece, carried.data(), carried_len);
        uint64_t filled = carried_len;
        int64_t got = 0;
        do {
            got = in.read_some(piece + filled, piece_size - filled);
            if (got > 0) filled += static_cast<uint64_t>(got);
        } while (got > 0 && filled < kBlockSize);
        if (got < 0) {
            ring.fill({0, got == kIoStopped ? Arrival::kStopped : Arrival::kFailed, in.error()});
            return;
        }
        const bool ended = got == 0;
        const uint64_t ready = ready_bytes(filled, ended);
        carried_len = filled - ready;
        std::memcpy(carried.data(), piece + ready, carried_len);
        cipher.apply(piece, ready, at);
        at += ready;
        ring.fill({ready, ended ? Arrival::kLast : Arrival::kBlocks, 0});
        if (ended) return;
    }
}

// The consuming side of stream_pieces_overlapped.
JobResult consume_ring(PieceRing& ring, Cursor& out, uint64_t& at, JobControl& control) {
    for (;;) {
        uint8_t* piece = nullptr;
        Filled filled;
        if (!ring.wait_for_full(control, piece, filled)) return kStopped;
        if (filled.what == Arrival::kFailed) return job_failed(JobStep::kReadInput, filled.error);
        if (filled.what == Arrival::kStopped) return kStopped;
        const JobResult passed = pass_on(out, piece, filled.length, at, control);
        if (passed.outcome != Outcome::kOk) return passed;
        ring.empty();
        if (filled.what == Arrival::kLast) return kMoved;
        if (!control.keep_going()) return kStopped;
    }
}

// stream_pieces with the reads and the cipher on a second thread. The reader waits on its input
// only while the job is neither cancelled nor given up by the consumer, so a failed write ends
// the job at once whatever the producer of the input does.
JobResult stream_pieces_overlapped(File& in_file, std::optional<uint64_t> in_at, Cursor& out,
                                   const PayloadCipher& cipher, uint64_t& at, uint64_t piece_size,
                                   JobControl& control) {
    PieceRing ring(kRingPieces, piece_size);
    Cursor in(in_file, in_at, [&] { return !control.cancelled() && !ring.stopped(); });
    std::thread reader([&, from = at] { read_into_ring(in, ring, piece_size, cipher, from); });
    const JobResult result = consume_ring(ring, out, at, control);
    ring.stop();
    reader.join();
    return result;
}

// Regular input and output: `length` payload bytes cut into chunks, each chunk's blocks shared
// among the workers in runs. Worker n takes run n of every chunk and moves it itself, piece by
// piece, with positional reads and writes. The workers never wait for one another: the runs are
// fixed in advance, and nothing but the output ties them together. Worker 0 is the calling thread.
class ParallelStream {
  public:
    ParallelStream(const PayloadEnd& in, const PayloadEnd& out, const PayloadCipher& cipher,
                   uint64_t length, const StreamPlan& plan, JobControl& control)
        : in_(in.file), out_(out.file), in_start_(*in.start), out_start_(*out.start),
          may_cut_(out.may_cut), cipher_(cipher), length_(length), plan_(plan),
          control_(control) {}

    // Moves the payload up to `length`. `moved`: how far it got with every byte below in place
    // and none beyond in the output (short of `length` only if the input ended early). After a
    // failure or a cancellation the output is cut back to leave no hole.
    JobResult run(uint64_t& moved) {
        const uint64_t first_chunk_blocks = block_count(std::min(length_, plan_.chunk_size));
        std::size_t count = 0;
        while (nth_run(first_chunk_blocks, plan_.workers, count)) ++count;
        progress_.assign(count, WorkerProgress{});
        std::vector<PieceBuffer> pieces;
        for (std::size_t n = 0; n < count; ++n) pieces.push_back(new_piece(plan_.piece_size));

        std::vector<std::thread> helpers;
        helpers.reserve(count);
        try {
            for (std::size_t n = 1; n < count; ++n) {
                helpers.emplace_back(&ParallelStream::work, this, n, pieces[n].get());
            }
        } catch (...) {
            stop(cancelled_);
            for (auto& h : helpers) h.join();
            cut_output_back();
            throw;
        }
        work(0, pieces[0].get());
        for (auto& h : helpers) h.join();
        moved = lowest_written();
        if (failed_ || cancelled_) {
            cut_output_back();
            return failed_ ? failure_ : kStopped;
        }
        if (!input_ended_) return kMoved;
        if (may_cut_ && !out_.truncate(out_start_ + moved)) {
            return job_failed(JobStep::kWriteOutput, last_os_error());
        }
        return kMoved;
    }

  private:
    enum class Piece { kMoved, kInputEnded, kFailed };

    void work(std::size_t worker, uint8_t* piece) {
        WorkerProgress& progress = progress_[worker];
        for (uint64_t chunk = 0; chunk < length_; chunk += plan_.chunk_size) {
            const uint64_t chunk_len = std::min(plan_.chunk_size, length_ - chunk);
            const std::optional<BlockRun> run =
                nth_run(block_count(chunk_len), plan_.workers, worker);
            if (!run) continue;
            const uint64_t end = chunk + std::min(chunk_len, run->end * kBlockSize);
            for (uint64_t at = chunk + run->first * kBlockSize; at < end; at += plan_.piece_size) {
                progress.written = at;
                if (stopped_.load(std::memory_order_relaxed)) return;
                if (!still_wanted(worker)) {
                    stop(cancelled_);
                    return;
                }
                const uint64_t len = std::min(plan_.piece_size, end - at);
                const Piece outcome = move_piece(piece, len, at, progress);
                if (outcome != Piece::kMoved) {
                    stop(outcome == Piece::kInputEnded ? input_ended_ : failed_);
                    return;
                }
                control_.add_bytes_done(len);
            }
        }
        progress.written = length_;
    }

    // Only the calling thread may tick the control.
    bool still_wanted(std::size_t worker) const {
        return worker == 0 ? control_.keep_going() : !control_.cancelled();
    }

    Piece move_piece(uint8_t* piece, uint64_t len, uint64_t at, WorkerProgress& progress) {
        const int64_t got = in_.read_at(piece, len, in_start_ + at);
        if (got < 0) return failed_at(JobStep::kReadInput);
        if (got < static_cast<int64_t>(len)) return Piece::kInputEnded;
        cipher_.apply(piece, len, at);
        progress.reached = at + len;
        if (!out_.write_at(piece, len, out_start_ + at)) return failed_at(JobStep::kWriteOutput);
        return Piece::kMoved;
    }

    // Keeps the first failure of any worker, with the error its thread saw.
    Piece failed_at(JobStep step) {
        const int32_t error = last_os_error();
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (failure_.outcome == Outcome::kOk) failure_ = job_failed(step, error);
        return Piece::kFailed;
    }

    void stop(std::atomic<bool>& reason) {
        reason = true;
        stopped_ = true;
    }

    uint64_t lowest_written() const {
        uint64_t lowest = length_;
        for (const WorkerProgress& p : progress_) lowest = std::min(lowest, p.written);
        return lowest;
    }

    void cut_output_back() {
        if (!may_cut_) return;
        if (const std::optional<uint64_t> keep = payload_to_keep(progress_)) {
            out_.truncate(out_start_ + *keep);  // already failing: nothing more to report
        }
    }

    File& in_;
    File& out_;
    const uint64_t in_start_;
    const uint64_t out_start_;
    const bool may_cut_;
    const PayloadCipher& cipher_;
    const uint64_t length_;
    const StreamPlan plan_;
    JobControl& control_;
    std::vector<WorkerProgress> progress_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> input_ended_{false};
    std::mutex failure_mutex_;
    JobResult failure_;
};

// Whether a regular input is now smaller than it was: fstat failing counts as smaller.
bool shrank_below(const File& in, uint64_t size) {
    const std::optional<uint64_t> now = in.size();
    return !now || *now < size;
}

std::optional<uint64_t> advanced(std::optional<uint64_t> start, uint64_t by) {
    return start ? std::optional<uint64_t>(*start + by) : std::nullopt;
}

}  // namespace

std::optional<uint64_t> payload_to_keep(const std::vector<WorkerProgress>& workers) {
    if (workers.empty()) return std::nullopt;
    uint64_t prefix = UINT64_MAX;
    for (const WorkerProgress& w : workers) prefix = std::min(prefix, w.written);
    for (const WorkerProgress& w : workers) {
        if (w.reached > prefix && w.written != prefix) return prefix;
    }
    return std::nullopt;
}

StreamResult stream_payload(const PayloadEnd& in, const PayloadEnd& out,
                            const BlockCipher& block_cipher, bool decrypt, const StreamPlan& plan,
                            JobControl& control) {
    const PayloadCipher cipher{block_cipher, decrypt};
    const std::optional<uint64_t> in_size = in.start ? in.file.size() : std::nullopt;
    const uint64_t expected = in_size && *in_size > *in.start ? *in_size - *in.start : 0;
    const bool positional = in_size && out.start;
    // Whole blocks in parallel; the rest follows piece by piece: the last short block, and
    // whatever an input still holds beyond the size it stated (it grew, or it is a /proc file).
    uint64_t at = 0;
    if (positional && expected >= kBlockSize) {
        const JobResult result = ParallelStream(in, out, cipher, expected / kBlockSize * kBlockSize,
                                                plan, control)
                                     .run(at);
        if (result.outcome != Outcome::kOk) return {result, at};
    }
    const KeepWaiting keep_going = [&] { return control.keep_going(); };
    Cursor to(out.file, advanced(out.start, at), keep_going);
    JobResult result;
    if (!positional && plan.workers >= 2) {
        result = stream_pieces_overlapped(in.file, advanced(in.start, at), to, cipher, at,
                                          plan.stream_piece_size, control);
    } else {
        Cursor from(in.file, advanced(in.start, at), keep_going);
        result = stream_pieces(from, to, cipher, at, plan.stream_piece_size, control);
    }
    if (result.outcome != Outcome::kOk) return {result, at};
    // An input that ends before the size it had at the start and is smaller now was cut while it
    // was read: its output would pass for the whole. (Some pseudo-files, in /sys for one, state
    // a size they do not hold; they end early without shrinking.)
    if (at < expected && shrank_below(in.file, *in.start + expected)) {
        return {job_ended(Outcome::kInputShrank), at};
    }
    return {kMoved, at};
}

}  // namespace talvik
