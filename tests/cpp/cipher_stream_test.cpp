// The streaming cipher against the one-shot path: the same salt, password and cost give exactly
// encrypt_bytes' container and decrypt_bytes' plaintext, whatever the pieces and thread counts;
// seeking to a block reads it as the whole payload would; headers that are cut or wrong fail
// before any key is handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container.h"
#include "talvik.h"

namespace {

using Bytes = std::vector<uint8_t>;

// With a fixed salt the one-shot and the streaming container can be compared byte for byte; where
// a null salt is passed instead, two headers made from the same password and cost differ.
const char kSalt[] = "d&%D<(xdZS?6-sjV";
const char kPassword[] = "bluebird";
constexpr int32_t kCost = 2;

// The containers and headers arrive as raw pointers that are released with std::free, so the
// default deleter of unique_ptr, which uses delete, must not own them.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};
// A stream goes back through the library's own release function; unique_ptr skips the call when it
// holds null, so a Stream left empty by a refused password or header needs no special case.
struct StreamFreer {
    void operator()(talvik::CipherStream* s) const { talvik::free_cipher_stream(s); }
};
using Stream = std::unique_ptr<talvik::CipherStream, StreamFreer>;

// The output of mt19937 is fixed by the C++ standard, so a length and a seed name the same bytes
// on every platform and a failing case can be repeated.
Bytes pattern(std::size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

Bytes one_shot_container(const Bytes& plain) {
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(talvik::encrypt_bytes_with_salt(plain.data(), plain.size(), kPassword, kCost, kSalt,
                                              &out, &out_len),
              talvik::kOk);
    // The buffer is owned before the copy is made, so it is released even if the vector's
    // allocation throws.
    std::unique_ptr<uint8_t, Freer> owned(out);
    return Bytes(out, out + out_len);
}

// Feeds `in` in pieces whose sizes come from `rng` (up to `largest`), then finishes.
Bytes feed(talvik::CipherStream* stream, const Bytes& in, std::mt19937& rng, uint64_t largest) {
    // The caller must pass a `largest` of at least 1: with 0 each draw would be 0 and the loop
    // would not end on a non-empty input.
    Bytes out;
    uint64_t at = 0;
    while (at < in.size()) {
        // The remainder lies between 0 and `largest`, so empty pieces turn up in the middle of a
        // stream too; the clamp makes the last piece end exactly at the input's end.
        const uint64_t n = std::min<uint64_t>(rng() % (largest + 1), in.size() - at);
        // The size has to be asked before the update, because it depends on the bytes already
        // held. With 1024-byte blocks, 1000 bytes held and a piece of 100 give 1024 bytes out and
        // leave 76 held.
        Bytes piece(talvik::cipher_stream_output_size(stream, n));
        EXPECT_EQ(talvik::cipher_stream_update(stream, in.data() + at, n, piece.data()),
                  piece.size());
        out.insert(out.end(), piece.begin(), piece.end());
        at += n;
        // The position counts bytes taken in, including those still held, not bytes written out.
        EXPECT_EQ(talvik::cipher_stream_position(stream), at);
        // A block goes out as soon as it is full, so what stays behind is less than one block.
        EXPECT_LT(talvik::cipher_stream_held(stream), talvik::kBlockSize);
    }
    // The tail is sized before finish runs, and finish must write exactly that many bytes; this is
    // where a short last block comes out.
    Bytes last(talvik::cipher_stream_held(stream));
    EXPECT_EQ(talvik::cipher_stream_finish(stream, last.data()), last.size());
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// The header is returned apart from the stream, which yields payload bytes alone; a caller that
// wants a container must put the header in front itself.
Stream encrypting(int32_t threads, Bytes& header) {
    talvik::CipherStream* raw = nullptr;
    uint8_t* header_bytes = nullptr;
    uint64_t header_len = 0;
    EXPECT_EQ(talvik::begin_encrypt_stream(kPassword, kCost, kSalt, threads, nullptr, &raw,
                                           &header_bytes, &header_len),
              talvik::Outcome::kOk);
    std::unique_ptr<uint8_t, Freer> owned(header_bytes);
    header.assign(header_bytes, header_bytes + header_len);
    return Stream(raw);
}

talvik::Outcome decrypting(const Bytes& container, const char* password, int32_t threads,
                              Stream& out, uint64_t* header_size = nullptr) {
    talvik::CipherStream* raw = nullptr;
    const talvik::Outcome outcome = talvik::begin_decrypt_stream(
        container.data(), container.size(), password, threads, nullptr, &raw, header_size);
    // The reset also runs on failure, so a stream from an earlier successful call is dropped and
    // `out` becomes null; the refusal tests rely on this when they reuse one Stream.
    out.reset(raw);
    return outcome;
}

struct Case {
    uint64_t length;
    uint64_t largest_piece;
    int32_t threads;
};

class CipherStreamMatchesOneShot : public ::testing::TestWithParam<Case> {};

TEST_P(CipherStreamMatchesOneShot, InBothDirections) {
    const Case c = GetParam();
    const Bytes plain = pattern(c.length, static_cast<uint32_t>(c.length));
    const Bytes container = one_shot_container(plain);
    // The seed mixes length and piece size, for example 1024 * 31 + 1 = 31745, so cases of equal
    // length are cut differently. The same generator then runs on into decryption, which therefore
    // sees other cuts than encryption did.
    std::mt19937 rng(static_cast<uint32_t>(c.length * 31 + c.largest_piece));

    Bytes header;
    Stream enc = encrypting(c.threads, header);
    Bytes produced = header;
    const Bytes payload = feed(enc.get(), plain, rng, c.largest_piece);
    produced.insert(produced.end(), payload.begin(), payload.end());
    EXPECT_EQ(produced, container);

    Stream dec;
    uint64_t header_size = 0;
    ASSERT_EQ(decrypting(container, kPassword, c.threads, dec, &header_size),
              talvik::Outcome::kOk);
    // The size read back from the container must equal the header that was written, since it
    // decides where the payload is cut off below.
    EXPECT_EQ(header_size, header.size());
    const Bytes sealed(container.begin() + static_cast<std::ptrdiff_t>(header_size),
                       container.end());
    EXPECT_EQ(feed(dec.get(), sealed, rng, c.largest_piece), plain);
}

// Lengths 1023, 1024 and 1025 lie around a block's edge, 8 and 9 around the change of rotation
// form, and 0 leaves a container that is nothing but its header.
INSTANTIATE_TEST_SUITE_P(
    EdgeLengthsAndPieces, CipherStreamMatchesOneShot,
    ::testing::Values(Case{0, 7, 1}, Case{1, 1, 1}, Case{8, 3, 1}, Case{9, 4, 1},
                      Case{1023, 100, 1}, Case{1024, 1, 1}, Case{1025, 1024, 1},
                      Case{2048, 1023, 1}, Case{5000, 1025, 1}, Case{70000, 9000, 1},
                      Case{70000, 70000, 4}, Case{300000, 65536, 3}, Case{300001, 4097, 8}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Test names must be unique and may hold only letters, digits and underscores, hence a
        // form such as len1025_piece1024_threads1.
        return "len" + std::to_string(info.param.length) + "_piece" +
               std::to_string(info.param.largest_piece) + "_threads" +
               std::to_string(info.param.threads);
    });

TEST(CipherStream, SeekingToABlockReadsItAsThePayloadDoes) {
    const Bytes plain = pattern(20000, 5);
    const Bytes container = one_shot_container(plain);
    Stream dec;
    uint64_t header_size = 0;
    ASSERT_EQ(decrypting(container, kPassword, 1, dec, &header_size), talvik::Outcome::kOk);
    // With 1024-byte blocks, 20000 bytes make 19 full blocks and a short block 19 of 544 bytes.
    // The order jumps from the end to the start and back, and each later seek reuses a stream that
    // has already been finished.
    for (uint64_t block : {uint64_t{19}, uint64_t{0}, uint64_t{7}, uint64_t{18}}) {
        const uint64_t at = block * talvik::kBlockSize;
        ASSERT_EQ(talvik::cipher_stream_seek(dec.get(), at), talvik::kOk);
        // Blocks 0 and 7 read 2053 bytes and stop inside a block; block 18 reads the remaining
        // 1568 and block 19 the remaining 544, so both reach the payload's end.
        const uint64_t n = std::min<uint64_t>(2 * talvik::kBlockSize + 5, plain.size() - at);
        Bytes out(talvik::cipher_stream_output_size(dec.get(), n));
        talvik::cipher_stream_update(dec.get(), container.data() + header_size + at, n,
                                     out.data());
        Bytes last(talvik::cipher_stream_held(dec.get()));
        talvik::cipher_stream_finish(dec.get(), last.data());
        out.insert(out.end(), last.begin(), last.end());
        // Only a piece that reaches the payload's end may end in a short block.
        const uint64_t whole = at + n == plain.size() ? n : n / talvik::kBlockSize * talvik::kBlockSize;
        // This must stop the test before std::equal runs, which would otherwise read past a short
        // `out`. For blocks 0 and 7 `whole` is 2048: the 5 extra bytes were deciphered as a block
        // of their own and do not match the plaintext.
        ASSERT_GE(out.size(), whole);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(whole),
                               plain.begin() + static_cast<std::ptrdiff_t>(at)))
            << "block " << block;
    }
    // Position 100 lies within the payload but not on a block boundary, so the seek is refused.
    EXPECT_EQ(talvik::cipher_stream_seek(dec.get(), 100), talvik::kFailure);
}

// An empty piece may come as null pointers (an empty buffer's data()), with or without bytes held.
TEST(CipherStream, AnEmptyPieceAsNullPointersChangesNothing) {
    Bytes header;
    Stream enc = encrypting(1, header);
    EXPECT_EQ(talvik::cipher_stream_update(enc.get(), nullptr, 0, nullptr), 0u);
    const Bytes three = pattern(3, 9);
    // The three bytes do not fill a block, so nothing is written and an empty vector is enough as
    // output.
    Bytes none;
    EXPECT_EQ(talvik::cipher_stream_update(enc.get(), three.data(), 3, none.data()), 0u);
    EXPECT_EQ(talvik::cipher_stream_update(enc.get(), nullptr, 0, nullptr), 0u);
    EXPECT_EQ(talvik::cipher_stream_held(enc.get()), 3u);
    EXPECT_EQ(talvik::cipher_stream_position(enc.get()), 3u);
}

TEST(CipherStream, AReversedDecryptingStreamAppendsToTheContainer) {
    const Bytes plain = pattern(3000, 9);
    const Bytes container = one_shot_container(plain);
    Stream dec;
    uint64_t header_size = 0;
    ASSERT_EQ(decrypting(container, kPassword, 1, dec, &header_size), talvik::Outcome::kOk);
    // The reversed stream is a separate object with its own owner, so `dec` and `enc` are both
    // released. It keeps the key and starts at position 0, which is why the old plaintext is fed
    // again in front of the new bytes.
    Stream enc(talvik::reverse_cipher_stream(dec.get()));
    const Bytes more = pattern(5000, 10);
    Bytes longer = plain;
    longer.insert(longer.end(), more.begin(), more.end());
    std::mt19937 rng(3);
    const Bytes payload = feed(enc.get(), longer, rng, 999);
    const Bytes whole = one_shot_container(longer);
    // The salt, password and cost are unchanged, so the longer container has a header of the same
    // size and its payload starts at the same offset.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                           whole.begin() + static_cast<std::ptrdiff_t>(header_size)));
    EXPECT_EQ(payload.size() + header_size, whole.size());
}

TEST(CipherStream, RefusesWrongPasswordsAndEveryCutHeader) {
    const Bytes container = one_shot_container(pattern(100, 1));
    Stream dec;
    uint64_t header_size = 0;
    ASSERT_EQ(decrypting(container, kPassword, 1, dec, &header_size), talvik::Outcome::kOk);
    EXPECT_EQ(decrypting(container, "wrong", 1, dec), talvik::Outcome::kWrongPassword);
    EXPECT_EQ(dec, nullptr);
    // The cuts run from an empty prefix to one byte short of the header, and each must count as
    // malformed, not as a wrong password.
    for (uint64_t cut = 0; cut < header_size; ++cut) {
        const Bytes prefix(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(decrypting(prefix, kPassword, 1, dec), talvik::Outcome::kMalformed)
            << "cut at " << cut;
        EXPECT_EQ(dec, nullptr);
    }
    Bytes other_magic = container;
    other_magic[0] ^= 1;
    EXPECT_EQ(decrypting(other_magic, kPassword, 1, dec), talvik::Outcome::kMalformed);
}

TEST(CipherStream, CostsThatCannotBeHashedAndCancelsHandOutNothing) {
    talvik::CipherStream* raw = nullptr;
    uint8_t* header = nullptr;
    uint64_t header_len = 0;
    EXPECT_EQ(talvik::begin_encrypt_stream(kPassword, 31, nullptr, 1, nullptr, &raw, &header,
                                           &header_len),
              talvik::Outcome::kUnusableCost);
    talvik::JobControl control;
    // The cancel is set before the call starts, so the outcome does not depend on timing.
    control.cancel();
    EXPECT_EQ(talvik::begin_encrypt_stream(kPassword, kCost, nullptr, 1, &control, &raw, &header,
                                           &header_len),
              talvik::Outcome::kCancelled);
    // Both calls shared these pointers, so null here shows that neither the refused cost nor the
    // cancel handed anything out.
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(header, nullptr);
}

TEST(CipherStream, FreshSaltsDiffer) {
    Bytes first, second;
    // Password and cost are the same in both rounds and the salt is left to the library, so it has
    // to account for the difference between the headers.
    for (Bytes* header : {&first, &second}) {
        talvik::CipherStream* raw = nullptr;
        uint8_t* bytes = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(talvik::begin_encrypt_stream(kPassword, kCost, nullptr, 1, nullptr, &raw, &bytes,
                                               &len),
                  talvik::Outcome::kOk);
        Stream owned(raw);
        std::unique_ptr<uint8_t, Freer> owned_header(bytes);
        header->assign(bytes, bytes + len);
    }
    EXPECT_NE(first, second);
}

}  // namespace
