// The stream engines' shared pieces: page-aligned piece buffers, the payload's cipher, and the
// three ways a payload is moved (serial, read-ahead ring, positional parallel), one unit each.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "cipher.h"
#include "job_result.h"
#include "platform.h"
#include "stream.h"
#include "talvik.h"

namespace talvik {

// Pieces start on a page: the kernel copies into a buffer at an odd offset from a cache line
// several times slower (measured: reads from the page cache into malloc's 16-byte-aligned
// buffers ran at a third of the speed).
constexpr std::align_val_t kPieceAlignment{4096};

struct PieceDeleter {
    void operator()(uint8_t* piece) const { ::operator delete[](piece, kPieceAlignment); }
};
using PieceBuffer = std::unique_ptr<uint8_t[], PieceDeleter>;

// Not value-initialised: only bytes read into a piece are ever used.
inline PieceBuffer new_piece(uint64_t size) {
    return PieceBuffer(static_cast<uint8_t*>(::operator new[](size, kPieceAlignment)));
}

// What a piece or an engine ends with when it went well, and when it was cancelled.
inline JobResult ok_result() { return job_ended(Outcome::kOk); }
inline JobResult cancelled_result() { return job_ended(Outcome::kCancelled); }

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

// Whether a regular input is now smaller than it was: fstat failing counts as smaller.
inline bool shrank_below(const File& in, uint64_t size) {
    const std::optional<uint64_t> now = in.size();
    return !now || *now < size;
}

// Tells an input that was cut while it was read: it ends before the size it had when streaming
// began, and is smaller now. (Some pseudo-files, in /sys for one, state a size they do not hold;
// they end early without shrinking.) Its last partial block is then what was left of a cut block,
// not the payload's short last block, and would decrypt to wrong bytes.
class CutCheck {
  public:
    CutCheck(const File& in, std::optional<uint64_t> start, uint64_t expected)
        : in_(in), start_(start), expected_(expected) {}

    // Whether an input that ended at payload offset `end` was cut.
    bool cut_at(uint64_t end) const {
        return start_ && end < expected_ && shrank_below(in_, *start_ + expected_);
    }

  private:
    const File& in_;
    const std::optional<uint64_t> start_;
    const uint64_t expected_;
};

// The bytes at the start of a piece that can go on now: all of them at the payload's real end,
// otherwise its whole blocks. A partial block waits for the rest of its bytes, so that every
// block but the payload's last is whole whatever sizes the input arrives in; at the end of an
// input that was cut it never goes on.
inline uint64_t ready_bytes(uint64_t filled, bool real_end) {
    return real_end ? filled : filled / kBlockSize * kBlockSize;
}

// Writes the `len` transformed bytes of `piece` that lie at payload offset `at`.
inline JobResult pass_on(Cursor& out, const uint8_t* piece, uint64_t len, uint64_t& at,
                         JobControl& control) {
    if (len == 0) return ok_result();
    const WriteStatus status = out.write(piece, len);
    if (status != WriteStatus::kDone) return write_failure(out, status);
    at += len;
    control.add_bytes_done(len);
    return ok_result();
}

// One piece after another on the calling thread, from payload offset `at` until the input ends
// (stream_serial.cpp).
JobResult stream_pieces(Cursor& in, Cursor& out, const PayloadCipher& cipher, const CutCheck& cut,
                        uint64_t& at, uint64_t piece_size, JobControl& control);

// stream_pieces with the reads and the cipher on a second thread (stream_ring.cpp).
JobResult stream_pieces_overlapped(File& in_file, std::optional<uint64_t> in_at, Cursor& out,
                                   const PayloadCipher& cipher, const CutCheck& cut, uint64_t& at,
                                   uint64_t piece_size, JobControl& control);

// Regular input and output: `length` payload bytes (whole blocks) moved by the workers of each
// chunk with positional reads and writes (stream_parallel.cpp). `moved`: how far it got with
// every byte below in place and none beyond in the output.
JobResult stream_in_parallel(const PayloadEnd& in, const PayloadEnd& out,
                             const PayloadCipher& cipher, uint64_t length, const StreamPlan& plan,
                             JobControl& control, uint64_t& moved);

}  // namespace talvik
