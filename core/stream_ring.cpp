// Read-ahead stream engine: a second thread reads and ciphers pieces into a ring while the
// calling thread writes them, so that reading the next piece overlaps the writing of this one.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "stream_engines.h"

namespace talvik {

namespace {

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
                    const CutCheck& cut, uint64_t at) {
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
        const uint64_t ready = ready_bytes(filled, ended && !cut.cut_at(at + filled));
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
        if (!ring.wait_for_full(control, piece, filled)) return cancelled_result();
        if (filled.what == Arrival::kFailed) return job_failed(JobStep::kReadInput, filled.error);
        if (filled.what == Arrival::kStopped) return cancelled_result();
        const JobResult passed = pass_on(out, piece, filled.length, at, control);
        if (passed.outcome != Outcome::kOk) return passed;
        ring.empty();
        if (filled.what == Arrival::kLast) return ok_result();
        if (!control.keep_going()) return cancelled_result();
    }
}

}  // namespace

// The reader waits on its input only while the job is neither cancelled nor given up by the
// consumer, so a failed write ends the job at once whatever the producer of the input does.
JobResult stream_pieces_overlapped(File& in_file, std::optional<uint64_t> in_at, Cursor& out,
                                   const PayloadCipher& cipher, const CutCheck& cut, uint64_t& at,
                                   uint64_t piece_size, JobControl& control) {
    PieceRing ring(kRingPieces, piece_size);
    Cursor in(in_file, in_at, [&] { return !control.cancelled() && !ring.stopped(); });
    std::thread reader([&, from = at] { read_into_ring(in, ring, piece_size, cipher, cut, from); });
    const JobResult result = consume_ring(ring, out, at, control);
    ring.stop();
    reader.join();
    return result;
}

}  // namespace talvik
