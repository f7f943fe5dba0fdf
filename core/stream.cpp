// Stream unit: a container's payload moved from one file to another through the block cipher,
// by the workers of each chunk in parallel between regular files, piece by piece otherwise.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal.h"
#include "talvik.h"

namespace talvik {

namespace {

using PieceBuffer = std::unique_ptr<uint8_t[]>;

// Not value-initialised: only bytes read into a piece are ever used.
PieceBuffer new_piece(uint64_t size) { return PieceBuffer(new uint8_t[size]); }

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

// Reads or writes a file either at a running offset or, for pipes and devices, at the file's own
// position. A file read at its position for its header may be read at offsets afterwards: the
// position is never used again.
class Cursor {
  public:
    Cursor(File& file, std::optional<uint64_t> offset) : file_(file), offset_(offset) {}

    int64_t read(uint8_t* buf, uint64_t n) {
        const int64_t got = offset_ ? file_.read_at(buf, n, *offset_) : file_.read(buf, n);
        if (got > 0 && offset_) *offset_ += static_cast<uint64_t>(got);
        return got;
    }
    bool write(const uint8_t* buf, uint64_t n) {
        if (!offset_) return file_.write(buf, n);
        if (!file_.write_at(buf, n, *offset_)) return false;
        *offset_ += n;
        return true;
    }

  private:
    File& file_;
    std::optional<uint64_t> offset_;
};

// One piece after another on the calling thread, from payload offset `at` until the input ends:
// read, transform in place, write. Every piece but the last is full, so blocks stay whole. The
// payload offset where the input ended, or empty on a read or write failure.
std::optional<uint64_t> stream_pieces(Cursor& in, Cursor& out, const PayloadCipher& cipher,
                                      uint64_t at, uint64_t piece_size) {
    const PieceBuffer piece = new_piece(piece_size);
    for (;;) {
        const int64_t got = in.read(piece.get(), piece_size);
        if (got < 0) return std::nullopt;
        const auto len = static_cast<uint64_t>(got);
        cipher.apply(piece.get(), len, at);
        if (!out.write(piece.get(), len)) return std::nullopt;
        at += len;
        if (len < piece_size) return at;
    }
}

// Hands pieces read by one thread to another that transforms and writes them, so that reading
// the next piece overlaps the work on this one. A few pieces circulate; none is copied.
class PieceRing {
  public:
    PieceRing(std::size_t pieces, uint64_t piece_size) : lengths_(pieces) {
        for (std::size_t i = 0; i < pieces; ++i) buffers_.push_back(new_piece(piece_size));
    }

    // Reader: the next empty piece, or null once the consumer has stopped.
    uint8_t* wait_for_empty() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || full_ < buffers_.size(); });
        return stopped_ ? nullptr : buffers_[(head_ + full_) % buffers_.size()].get();
    }
    // Reader: the piece from wait_for_empty now holds `length` bytes (-1: the read failed).
    void fill(int64_t length) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lengths_[(head_ + full_) % buffers_.size()] = length;
            ++full_;
        }
        changed_.notify_all();
    }
    // Consumer: the oldest full piece and its length.
    std::pair<uint8_t*, int64_t> wait_for_full() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return full_ > 0; });
        return {buffers_[head_].get(), lengths_[head_]};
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
    // Consumer: wants no more pieces.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PieceBuffer> buffers_;
    std::vector<int64_t> lengths_;
    std::size_t head_ = 0;  // the oldest full piece
    std::size_t full_ = 0;
    bool stopped_ = false;
};

constexpr std::size_t kRingPieces = 3;

// stream_pieces with the reads on a second thread.
std::optional<uint64_t> stream_pieces_overlapped(Cursor& in, Cursor& out,
                                                 const PayloadCipher& cipher, uint64_t at,
                                                 uint64_t piece_size) {
    PieceRing ring(kRingPieces, piece_size);
    std::thread reader([&] {
        int64_t got = 0;
        do {
            uint8_t* piece = ring.wait_for_empty();
            if (piece == nullptr) return;
            got = in.read(piece, piece_size);
            ring.fill(got);
        } while (got == static_cast<int64_t>(piece_size));
    });
    std::optional<uint64_t> end;
    for (;;) {
        const auto [piece, got] = ring.wait_for_full();
        if (got < 0) break;
        const auto len = static_cast<uint64_t>(got);
        cipher.apply(piece, len, at);
        if (!out.write(piece, len)) break;
        at += len;
        ring.empty();
        if (len < piece_size) {
            end = at;
            break;
        }
    }
    ring.stop();
    reader.join();
    return end;
}

// Regular input and output: `length` payload bytes cut into chunks, each chunk's blocks shared
// among the workers in runs. Worker n takes run n of every chunk and moves it itself, piece by
// piece, with positional reads and writes. The workers never wait for one another: the runs are
// fixed in advance, and nothing but the output ties them together.
class ParallelStream {
  public:
    ParallelStream(File& in, uint64_t in_start, File& out, uint64_t out_start,
                   const PayloadCipher& cipher, uint64_t length, const StreamPlan& plan)
        : in_(in), out_(out), in_start_(in_start), out_start_(out_start), cipher_(cipher),
          length_(length), plan_(plan) {}

    // Moves the payload up to `length`: how far it got with every byte below in place and none
    // beyond in the output (short of `length` only if the input ended early), or empty if a read
    // or a write failed. On failure the output is cut back to leave no hole.
    std::optional<uint64_t> run() {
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
            stop(failed_);
            for (auto& h : helpers) h.join();
            cut_output_after_failure();
            throw;
        }
        work(0, pieces[0].get());
        for (auto& h : helpers) h.join();
        if (failed_) {
            cut_output_after_failure();
            return std::nullopt;
        }
        if (!input_ended_) return length_;
        const uint64_t moved = std::min_element(progress_.begin(), progress_.end(),
                                                [](const auto& a, const auto& b) {
                                                    return a.written < b.written;
                                                })->written;
        if (!out_.truncate(out_start_ + moved)) return std::nullopt;
        return moved;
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
                const uint64_t len = std::min(plan_.piece_size, end - at);
                const Piece outcome = move_piece(piece, len, at, progress);
                if (outcome != Piece::kMoved) {
                    stop(outcome == Piece::kInputEnded ? input_ended_ : failed_);
                    return;
                }
            }
        }
        progress.written = length_;
    }

    Piece move_piece(uint8_t* piece, uint64_t len, uint64_t at, WorkerProgress& progress) const {
        const int64_t got = in_.read_at(piece, len, in_start_ + at);
        if (got < 0) return Piece::kFailed;
        if (got < static_cast<int64_t>(len)) return Piece::kInputEnded;
        cipher_.apply(piece, len, at);
        progress.reached = at + len;
        return out_.write_at(piece, len, out_start_ + at) ? Piece::kMoved : Piece::kFailed;
    }

    void stop(std::atomic<bool>& reason) {
        reason = true;
        stopped_ = true;
    }

    void cut_output_after_failure() {
        if (const std::optional<uint64_t> keep = payload_to_keep(progress_)) {
            out_.truncate(out_start_ + *keep);  // already failing: nothing more to report
        }
    }

    File& in_;
    File& out_;
    const uint64_t in_start_;
    const uint64_t out_start_;
    const PayloadCipher& cipher_;
    const uint64_t length_;
    const StreamPlan plan_;
    std::vector<WorkerProgress> progress_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> input_ended_{false};
};

// Whether a regular input is now smaller than it was: fstat failing counts as smaller.
bool shrank_below(const File& in, uint64_t size) {
    const std::optional<uint64_t> now = in.size();
    return !now || *now < size;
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

int32_t stream_payload(File& in, uint64_t in_start, File& out, uint64_t out_start,
                       const BlockCipher& block_cipher, bool decrypt, const StreamPlan& plan) {
    const PayloadCipher cipher{block_cipher, decrypt};
    const std::optional<uint64_t> in_size = in.size();
    const bool out_regular = out.is_regular();
    const uint64_t expected = in_size && *in_size > in_start ? *in_size - in_start : 0;
    // Whole blocks in parallel; the rest follows piece by piece: the last short block, and
    // whatever an input still holds beyond the size it stated (it grew, or it is a /proc file).
    uint64_t done = 0;
    if (in_size && out_regular && expected >= kBlockSize) {
        const std::optional<uint64_t> moved =
            ParallelStream(in, in_start, out, out_start, cipher,
                           expected / kBlockSize * kBlockSize, plan)
                .run();
        if (!moved) return kFailure;
        done = *moved;
    }
    Cursor from(in, in_size ? std::optional<uint64_t>(in_start + done) : std::nullopt);
    Cursor to(out, out_regular ? std::optional<uint64_t>(out_start + done) : std::nullopt);
    const bool overlap = !(in_size && out_regular) && plan.workers >= 2;
    const std::optional<uint64_t> end =
        overlap ? stream_pieces_overlapped(from, to, cipher, done, plan.piece_size)
                : stream_pieces(from, to, cipher, done, plan.piece_size);
    if (!end) return kFailure;
    // An input that ends before the size it had at the start and is smaller now was cut while it
    // was read: its output would pass for the whole. (Some pseudo-files, in /sys for one, state
    // a size they do not hold; they end early without shrinking.)
    if (*end < expected && shrank_below(in, in_start + expected)) return kFailure;
    return kOk;
}

}  // namespace talvik
