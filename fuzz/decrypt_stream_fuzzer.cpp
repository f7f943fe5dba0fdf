// libFuzzer harness: the streaming decryptor, begin_decrypt_stream on arbitrary bytes, then the
// payload fed in pieces of sizes the fuzzer chooses, then cipher_stream_finish.
//
// The input is a control prefix and a container. The first byte picks 1 to 4 worker threads
// (pieces over a block then go through the parallel runner) and the block a second pass seeks
// to; the next four seed the piece sizes. The container's cost and salt are kept cheap as in the
// other decryption harnesses (fuzz_common.h).
//
// Beyond "no crash, no leak, no undefined behaviour" it checks: the outcome agrees with
// decrypt_bytes, and nothing is handed out on failure; the header is complete at exactly the size
// reported; every update writes exactly cipher_stream_output_size bytes into a buffer of that size
// and holds back less than a block; the pieces and the finish give decrypt_bytes' plaintext byte
// for byte, also after seeking to a block; an offset off a block's start is refused and changes
// nothing; and the reversed stream encrypts the plaintext back into the payload.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "talvik.h"

using namespace talvik_fuzz;

namespace {

constexpr std::size_t kControlLength = 5;

struct StreamFreer {
    void operator()(talvik::CipherStream* s) const { talvik::free_cipher_stream(s); }
};
using OwnedStream = std::unique_ptr<talvik::CipherStream, StreamFreer>;

// Piece sizes from a small generator: empty, tiny, about a block, and several blocks.
class PieceSizes {
  public:
    explicit PieceSizes(uint32_t seed) : state_(seed | 1u) {}

    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const uint32_t r = state_ >> 3;
        switch (state_ & 7u) {
            case 0: return 0;
            case 1: return 1;
            case 2: return r % 17;
            case 3: return talvik::kBlockSize - 1;
            case 4: return talvik::kBlockSize;
            case 5: return r % (talvik::kBlockSize + 100);
            default: return r % (3 * talvik::kBlockSize + 7);
        }
    }

  private:
    uint32_t state_;
};

// Feeds `input` through `stream` in pieces from `sizes`, checking each update's contract, then
// finishes; returns everything given out.
std::string run_pieces(talvik::CipherStream* stream, const std::string& input, PieceSizes& sizes) {
    std::string out;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t len = std::min(sizes.next(), input.size() - at);
        const uint64_t position = talvik::cipher_stream_position(stream);
        const uint64_t expected = talvik::cipher_stream_output_size(stream, len);
        const std::vector<uint8_t> src(input.begin() + static_cast<std::ptrdiff_t>(at),
                                       input.begin() + static_cast<std::ptrdiff_t>(at + len));
        std::vector<uint8_t> dst(expected);
        const uint64_t written = talvik::cipher_stream_update(stream, src.data(), len, dst.data());
        check(written == expected, "an update wrote other than cipher_stream_output_size said");
        check(talvik::cipher_stream_held(stream) < talvik::kBlockSize, "a whole block held back");
        check(talvik::cipher_stream_position(stream) == position + len,
              "the position did not move by the bytes fed");
        out.append(dst.begin(), dst.end());
        at += len;
    }
    std::vector<uint8_t> last(talvik::cipher_stream_held(stream));
    const uint64_t n = talvik::cipher_stream_finish(stream, last.data());
    check(n == last.size(), "finish gave out other than the bytes held");
    check(talvik::cipher_stream_held(stream) == 0, "bytes still held after finish");
    out.append(last.begin(), last.end());
    return out;
}

void check_seeking(talvik::CipherStream* stream, const std::string& payload,
                   const std::string& plain, unsigned choice, PieceSizes& sizes) {
    const uint64_t blocks = payload.size() / talvik::kBlockSize;
    const uint64_t offset = (choice % (blocks + 1)) * talvik::kBlockSize;
    const uint64_t before = talvik::cipher_stream_position(stream);
    check(talvik::cipher_stream_seek(stream, offset + 1 + choice % 1000) == talvik::kFailure,
          "a seek off a block's start was accepted");
    check(talvik::cipher_stream_position(stream) == before, "a refused seek moved the stream");
    check(talvik::cipher_stream_seek(stream, offset) == talvik::kOk, "a seek to a block refused");
    const std::string rest = run_pieces(stream, payload.substr(offset), sizes);
    check(rest == plain.substr(offset), "after a seek, the pieces differ from decrypt_bytes");
}

void check_reverse(const talvik::CipherStream* stream, const std::string& payload,
                   const std::string& plain, PieceSizes& sizes) {
    OwnedStream reverse(talvik::reverse_cipher_stream(stream));
    check(talvik::cipher_stream_position(reverse.get()) == 0, "a reversed stream not at offset 0");
    check(run_pieces(reverse.get(), plain, sizes) == payload,
          "the reversed stream does not encrypt the plaintext back into the payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < kControlLength) return -1;
    const unsigned control = data[0];
    const uint32_t seed = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                          static_cast<uint32_t>(data[3]) << 16 |
                          static_cast<uint32_t>(data[4]) << 24;
    std::string container(reinterpret_cast<const char*>(data + kControlLength),
                          size - kControlLength);
    if (salt_too_long_to_hash(container)) return -1;  // -1: not worth keeping in the corpus
    clamp_stored_cost(container);
    const int32_t threads = 1 + static_cast<int32_t>(control & 3u);

    std::string plain;
    const int32_t expected_code = decrypt_reference(container, plain);
    const std::vector<uint8_t> exact = exact_copy(container);
    talvik::CipherStream* raw = nullptr;
    uint64_t header_size = 0;
    const talvik::Outcome outcome = talvik::begin_decrypt_stream(
        exact.data(), exact.size(), kPassword, threads, nullptr, &raw, &header_size);
    OwnedStream stream(raw);
    check(talvik::code_of(outcome) == expected_code,
          "begin_decrypt_stream and decrypt_bytes disagree");
    if (outcome != talvik::Outcome::kOk) {
        check(outcome == talvik::Outcome::kMalformed ||
                  outcome == talvik::Outcome::kWrongPassword,
              "an outcome no container gives");
        check(raw == nullptr, "a failed begin handed out a stream");
        return 0;
    }
    check(raw != nullptr, "a successful begin handed out no stream");
    check(header_size > 0 && header_size <= container.size(), "a header size out of the input");
    talvik::CipherStream* cut = nullptr;
    const std::vector<uint8_t> short_header(exact.begin(),
                                            exact.begin() + static_cast<std::ptrdiff_t>(
                                                                header_size - 1));
    check(talvik::begin_decrypt_stream(short_header.data(), short_header.size(), kPassword, 1,
                                       nullptr, &cut, nullptr) == talvik::Outcome::kMalformed &&
              cut == nullptr,
          "a header one byte short was taken as complete");

    const std::string payload = container.substr(header_size);
    PieceSizes sizes(seed);
    check(run_pieces(stream.get(), payload, sizes) == plain,
          "the pieces differ from decrypt_bytes");
    check(talvik::cipher_stream_position(stream.get()) == payload.size(),
          "the stream did not end at the payload's end");
    check_seeking(stream.get(), payload, plain, control >> 2, sizes);
    check_reverse(stream.get(), payload, plain, sizes);
    return 0;
}
