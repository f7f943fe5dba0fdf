// Stream unit: a container's payload moved from one file to another through the block cipher, by
// the engine that suits its ends: in parallel between regular files, piece by piece otherwise,
// with reads ahead on a second thread when there are workers to spare.
#include <algorithm>
#include <optional>

#include "stream_engines.h"

namespace talvik {

namespace {

std::optional<uint64_t> advanced(std::optional<uint64_t> start, uint64_t by) {
    return start ? std::optional<uint64_t>(*start + by) : std::nullopt;
}

// The payload bytes of `at` moved that are right after the input was cut: the whole blocks below
// the input's size now. A read that met the truncation may have copied bytes it was clearing.
uint64_t right_after_cut(const PayloadEnd& in, uint64_t at) {
    const std::optional<uint64_t> now = in.file.size();
    const uint64_t left = now && in.start && *now > *in.start ? *now - *in.start : 0;
    return std::min(at, left / kBlockSize * kBlockSize);
}

}  // namespace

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
        const JobResult result = stream_in_parallel(
            in, out, cipher, expected / kBlockSize * kBlockSize, plan, control, at);
        if (result.outcome != Outcome::kOk) return {result, at};
    }
    const KeepWaiting keep_going = [&] { return control.keep_going(); };
    const CutCheck cut(in.file, in.start, expected);
    Cursor to(out.file, advanced(out.start, at), keep_going);
    JobResult result;
    if (!positional && plan.workers >= 2) {
        result = stream_pieces_overlapped(in.file, advanced(in.start, at), to, cipher, cut, at,
                                          plan.stream_piece_size, control);
    } else {
        Cursor from(in.file, advanced(in.start, at), keep_going);
        result = stream_pieces(from, to, cipher, cut, at, plan.stream_piece_size, control);
    }
    if (result.outcome != Outcome::kOk) return {result, at};
    // An input cut while it was read fails: its output would pass for the whole. What the job's
    // own output holds is cut back to the whole blocks that are right: a worker may have written
    // beyond, and a read that met the truncation may have copied bytes it was clearing.
    if (cut.cut_at(at)) {
        if (out.may_cut && out.start) {
            at = right_after_cut(in, at);
            out.file.truncate(*out.start + at);  // already failing
        }
        return {job_ended(Outcome::kInputShrank), at};
    }
    return {ok_result(), at};
}

}  // namespace talvik
