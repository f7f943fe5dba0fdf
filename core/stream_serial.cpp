// Serial stream engine: a payload moved one piece after another on the calling thread.
#include <cstring>

#include "stream_engines.h"

namespace talvik {

// Read whatever has arrived, pass its whole blocks on, keep the partial one for the next read.
JobResult stream_pieces(Cursor& in, Cursor& out, const PayloadCipher& cipher, const CutCheck& cut,
                        uint64_t& at, uint64_t piece_size, JobControl& control) {
    const PieceBuffer piece = new_piece(piece_size);
    uint64_t held = 0;
    for (;;) {
        if (!control.keep_going()) return cancelled_result();
        const int64_t got = in.read_some(piece.get() + held, piece_size - held);
        if (got < 0) return read_failure(in, got);
        const bool ended = got == 0;
        const uint64_t filled = held + static_cast<uint64_t>(got);
        const uint64_t ready = ready_bytes(filled, ended && !cut.cut_at(at + filled));
        cipher.apply(piece.get(), ready, at);
        const JobResult passed = pass_on(out, piece.get(), ready, at, control);
        if (passed.outcome != Outcome::kOk || ended) return passed;
        held = filled - ready;
        std::memmove(piece.get(), piece.get() + ready, held);
    }
}

}  // namespace talvik
