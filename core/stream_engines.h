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

// The bytes at the start of a piece that can go on now: all of them at the end of the input,
// otherwise its whole blocks. A partial block waits for the rest of its bytes, so that every
// block but the payload's last is whole whatever sizes the input arrives in.
inline uint64_t ready_bytes(uint64_t filled, bool ended) {
    return ended ? filled : filled / kBlockSize * kBlockSize;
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
JobResult stream_pieces(Cursor& in, Cursor& out, const PayloadCipher& cipher, uint64_t& at,
                        uint64_t piece_size, JobControl& control);

// stream_pieces with the reads and the cipher on a second thread (stream_ring.cpp).
JobResult stream_pieces_overlapped(File& in_file, std::optional<uint64_t> in_at, Cursor& out,
                                   const PayloadCipher& cipher, uint64_t& at, uint64_t piece_size,
                                   JobControl& control);

// Regular input and output: `length` payload bytes (whole blocks) moved by the workers of each
// chunk with positional reads and writes (stream_parallel.cpp). `moved`: how far it got with
// every byte below in place and none beyond in the output.
JobResult stream_in_parallel(const PayloadEnd& in, const PayloadEnd& out,
                             const PayloadCipher& cipher, uint64_t length, const StreamPlan& plan,
                             JobControl& control, uint64_t& moved);

}  // namespace talvik
