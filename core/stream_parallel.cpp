// Positional parallel stream engine: between regular files, the workers of each chunk move their
// runs of blocks themselves with positional reads and writes.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "stream_engines.h"

namespace talvik {

namespace {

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
        std::vector<PieceBuffer> pieces;
        pieces.push_back(new_piece(plan_.piece_size));
        progress_.assign(1, WorkerProgress{});
        probe(pieces[0].get());
        if (!stopped_) run_workers(pieces);
        moved = lowest_written();
        if (failed_ || cancelled_) {
            cut_output_back();
            return failed_ ? failure_ : cancelled_result();
        }
        if (!input_ended_) return ok_result();
        if (may_cut_ && !out_.truncate(out_start_ + moved)) {
            return job_failed(JobStep::kWriteOutput, last_os_error());
        }
        return ok_result();
    }

  private:
    enum class Piece { kMoved, kInputEnded, kFailed };

    // Time spent on one piece's cipher and on its reads and writes.
    struct PieceTimes {
        int64_t cipher_ns = 0;
        int64_t io_ns = 0;
    };

    // Moves the first bytes on the calling thread, one piece after another, and settles from
    // their times how many workers share the rest, which starts there.
    void probe(uint8_t* piece) {
        if (!plan_.measure_workers) {
            workers_ = plan_.workers;
            return;
        }
        const uint64_t end = std::min(length_, kWorkerProbePieces * plan_.piece_size);
        PieceTimes times;
        WorkerProgress& progress = progress_[0];
        for (uint64_t at = 0; at < end; at += plan_.piece_size) {
            progress.written = at;
            if (!control_.keep_going()) return stop(cancelled_);
            const uint64_t len = std::min(plan_.piece_size, end - at);
            const Piece outcome = move_piece(piece, len, at, progress, &times);
            if (outcome != Piece::kMoved) {
                return stop(outcome == Piece::kInputEnded ? input_ended_ : failed_);
            }
            control_.add_bytes_done(len);
        }
        progress.written = end;
        rest_ = end;
        workers_ = workers_to_keep_io_busy(times.cipher_ns, times.io_ns, plan_.workers);
    }

    // The workers of the payload after the probe, the calling thread among them.
    void run_workers(std::vector<PieceBuffer>& pieces) {
        const uint64_t first_chunk_blocks = block_count(std::min(length_ - rest_, plan_.chunk_size));
        std::size_t count = 0;
        while (nth_run(first_chunk_blocks, workers_, count)) ++count;
        progress_.assign(std::max<std::size_t>(count, 1), WorkerProgress{rest_, rest_});
        while (pieces.size() < count) pieces.push_back(new_piece(plan_.piece_size));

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
    }

    void work(std::size_t worker, uint8_t* piece) {
        WorkerProgress& progress = progress_[worker];
        for (uint64_t chunk = rest_; chunk < length_; chunk += plan_.chunk_size) {
            const uint64_t chunk_len = std::min(plan_.chunk_size, length_ - chunk);
            const std::optional<BlockRun> run = nth_run(block_count(chunk_len), workers_, worker);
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

    // `times`, when given, gains the piece's times.
    Piece move_piece(uint8_t* piece, uint64_t len, uint64_t at, WorkerProgress& progress,
                     PieceTimes* times = nullptr) {
        const int64_t started = times ? monotonic_clock_ns() : 0;
        const int64_t got = in_.read_at(piece, len, in_start_ + at);
        if (got < 0) return failed_at(JobStep::kReadInput);
        if (got < static_cast<int64_t>(len)) return Piece::kInputEnded;
        const int64_t read = times ? monotonic_clock_ns() : 0;
        cipher_.apply(piece, len, at);
        const int64_t ciphered = times ? monotonic_clock_ns() : 0;
        progress.reached = at + len;
        if (!out_.write_at(piece, len, out_start_ + at)) return failed_at(JobStep::kWriteOutput);
        if (times) {
            times->cipher_ns += ciphered - read;
            times->io_ns += (read - started) + (monotonic_clock_ns() - ciphered);
        }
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
    uint64_t rest_ = 0;    // where the workers start: the end of the probe
    int32_t workers_ = 1;  // how many share each chunk after it
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> input_ended_{false};
    std::mutex failure_mutex_;
    JobResult failure_;
};

}  // namespace

JobResult stream_in_parallel(const PayloadEnd& in, const PayloadEnd& out,
                             const PayloadCipher& cipher, uint64_t length, const StreamPlan& plan,
                             JobControl& control, uint64_t& moved) {
    return ParallelStream(in, out, cipher, length, plan, control).run(moved);
}

int32_t workers_to_keep_io_busy(int64_t cipher_ns, int64_t io_ns, int32_t most) {
    if (most <= 1) return 1;
    if (io_ns <= 0) return most;
    const int64_t wanted = 1 + (std::max<int64_t>(cipher_ns, 0) + io_ns - 1) / io_ns;
    return static_cast<int32_t>(std::min<int64_t>(wanted, most));
}

std::optional<uint64_t> payload_to_keep(const std::vector<WorkerProgress>& workers) {
    if (workers.empty()) return std::nullopt;
    uint64_t prefix = UINT64_MAX;
    for (const WorkerProgress& w : workers) prefix = std::min(prefix, w.written);
    for (const WorkerProgress& w : workers) {
        if (w.reached > prefix && w.written != prefix) return prefix;
    }
    return std::nullopt;
}

}  // namespace talvik
