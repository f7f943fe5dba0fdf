// Bit rotations and keyed block passes: fixed examples, edge amounts and lengths, and the fast
// cipher (word rotations, one-pass BlockCipher) against the literal twin in plain_cipher.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cipher.h"
#include "plain_cipher.h"
#include "talvik.h"

namespace {

// One block through the core's cipher, in the form of the plain twin's functions.
void encrypt_one_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                       int32_t block_index) {
    // The block is both input and output, so the cipher is exercised in place, and a new key setup
    // is done on each call.
    talvik::BlockCipher(key, key_len).encrypt(block, block, len, block_index);
}
void decrypt_one_block(uint8_t* block, uint64_t len, const uint8_t* key, uint64_t key_len,
                       int32_t block_index) {
    talvik::BlockCipher(key, key_len).decrypt(block, block, len, block_index);
}

using Bytes = std::vector<uint8_t>;
using RotateFn = void (*)(uint8_t*, uint64_t, int32_t);
using BlockFn = void (*)(uint8_t*, uint64_t, const uint8_t*, uint64_t, int32_t);

struct Rotations {
    const char* name;
    RotateFn left;
    RotateFn right;
};

// The fixed examples must hold for the literal twin as well, or it could not judge the fast code.
const Rotations kRotations[] = {
    {"core", talvik::rotate_buffer_left, talvik::rotate_buffer_right},
    {"plain", talvik_plain::rotate_buffer_left, talvik_plain::rotate_buffer_right},
};

// The buffer is taken by value, so the caller's bytes stay as they were and can be compared or
// rotated again.
Bytes rotated(RotateFn fn, Bytes buf, int32_t n) {
    fn(buf.data(), buf.size(), n);
    return buf;
}

Bytes pattern(std::size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// `last` must stay below 255: the counter is a uint8_t, so with 255 it would wrap to 0 and the
// loop would not end.
Bytes one_to(uint8_t last) {
    Bytes out;
    for (uint8_t b = 1; b <= last; ++b) out.push_back(b);
    return out;
}

// The pointer is valid only as long as the string lives and is not changed. Reading the bytes as
// unsigned matters for keys with values above 0x7F, where char may be negative.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- rotations -------------------------------------------------------------------------------

struct RotationExample {
    Bytes buf;
    int32_t n;
    // Both results start from `buf`; `right` is not the undoing of `left`.
    Bytes left, right;
};

// The examples pin down two forms. Up to 8 bytes the buffer acts as one big-endian number: 12 34
// 56 left by 4 gives 23 45 61. From 9 bytes on it acts as a little-endian one, so a left rotation
// carries bits and bytes towards higher indices: 01..0A left by 12 starts with A0 10, because byte
// 0 takes 0A << 4 from the last byte.
TEST(Rotation, WorkedExamplesBothDirections) {
    const RotationExample examples[] = {
        {{0xA5}, 3, {0x2D}, {0xB4}},
        {{0x80, 0x01}, 1, {0x00, 0x03}, {0xC0, 0x00}},
        {{0x12, 0x34, 0x56}, 4, {0x23, 0x45, 0x61}, {0x61, 0x23, 0x45}},
        {{0x12, 0x34, 0x56}, -4, {0x61, 0x23, 0x45}, {0x23, 0x45, 0x61}},
        {{0x12, 0x34, 0x56}, 28, {0x23, 0x45, 0x61}, {0x61, 0x23, 0x45}},
        {{0x01, 0x02, 0x03}, 8, {0x02, 0x03, 0x01}, {0x03, 0x01, 0x02}},
        {one_to(8), 4, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
         {0x80, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}},
        {one_to(9), 8, {0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x01}},
        {one_to(10), 3, {0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50},
         {0x40, 0x60, 0x80, 0xA0, 0xC0, 0xE0, 0x00, 0x21, 0x41, 0x21}},
        {one_to(10), 12, {0xA0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90},
         {0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0x10, 0x20}},
    };
    // The amounts -4 and 28 on three bytes check the reduction to 24 bits: -4 turns the direction
    // around, and 28 acts like 4.
    for (const auto& impl : kRotations) {
        for (const auto& e : examples) {
            SCOPED_TRACE(::testing::Message() << impl.name << " len " << e.buf.size() << " n " << e.n);
            EXPECT_EQ(rotated(impl.left, e.buf, e.n), e.left);
            EXPECT_EQ(rotated(impl.right, e.buf, e.n), e.right);
        }
    }
}

TEST(Rotation, EmptyBufferAndZeroAmountTouchNothing) {
    for (const auto& impl : kRotations) {
        SCOPED_TRACE(impl.name);
        uint8_t guard[4] = {1, 2, 3, 4};
        // A length of 0 means a width of 0 bits, by which no amount can be reduced, so the
        // functions have to return before such a division. INT32_MIN is included because it has no
        // positive counterpart in an int32.
        for (int32_t n : {1, 7, 8, -1, INT32_MAX, INT32_MIN}) {
            impl.left(guard, 0, n);
            impl.right(guard, 0, n);
            // With length 0 the pointer may be null, as the data() of an empty vector can be.
            impl.left(nullptr, 0, n);
        }
        EXPECT_EQ(Bytes(guard, guard + 4), (Bytes{1, 2, 3, 4}));
        for (std::size_t len : {1u, 3u, 8u, 9u, 1024u}) {
            const Bytes buf = pattern(len, 7);
            EXPECT_EQ(rotated(impl.left, buf, 0), buf);
            EXPECT_EQ(rotated(impl.right, buf, 0), buf);
        }
    }
}

TEST(Rotation, MultiplesOfTheWidthLeaveTheBufferUnchanged) {
    for (const auto& impl : kRotations) {
        for (std::size_t len : {1u, 3u, 7u, 8u, 9u, 17u, 1000u, 1024u}) {
            SCOPED_TRACE(::testing::Message() << impl.name << " len " << len);
            const auto width = static_cast<int32_t>(len * 8);
            const Bytes buf = pattern(len, 11);
            // The last two amounts are the multiples of the width nearest to the ends of the int32
            // range. For 3 bytes, 2147483647 % 24 is 7, which gives 2147483640, and INT32_MIN % 24
            // is -8, which gives -2147483640; neither subtraction can overflow.
            for (int32_t n : {width, 2 * width, -width, -3 * width, INT32_MAX - INT32_MAX % width,
                              INT32_MIN - INT32_MIN % width}) {
                EXPECT_EQ(rotated(impl.left, buf, n), buf) << "n " << n;
                EXPECT_EQ(rotated(impl.right, buf, n), buf) << "n " << n;
            }
        }
    }
}

TEST(Rotation, AmountsReduceModuloTheWidthAndNegativesTurnAround) {
    for (std::size_t len : {1u, 2u, 5u, 8u, 9u, 10u, 64u, 1023u, 1024u}) {
        SCOPED_TRACE(::testing::Message() << "len " << len);
        const auto width = static_cast<int32_t>(len * 8);
        const Bytes buf = pattern(len, static_cast<uint32_t>(len));
        // INT32_MIN is left out of this list because the loop negates n, which would overflow; it
        // is handled separately below.
        for (int32_t n : {1, 3, 8, 13, width - 1, 100000, INT32_MAX}) {
            const Bytes left = rotated(talvik::rotate_buffer_left, buf, n);
            EXPECT_EQ(rotated(talvik::rotate_buffer_right, buf, -n), left) << "n " << n;
            // The two variants stand for the same turn from above and below the width. For one
            // byte and n = 13 the remainder is 5, so 13 and -3 must both act like a left rotation
            // by 5.
            EXPECT_EQ(rotated(talvik::rotate_buffer_left, buf, n % width + width), left);
            EXPECT_EQ(rotated(talvik::rotate_buffer_left, buf, n % width - width), left);
        }
        const Bytes min_left = rotated(talvik::rotate_buffer_left, buf, INT32_MIN);
        // The remainder of a negative number is zero or negative, so the width is added to lift
        // it. For 5 bytes it is -8, which becomes 32; where the width divides evenly the sum is
        // the width itself, and the `% width` below turns that into 0.
        const int32_t min_reduced = INT32_MIN % width + width;
        EXPECT_EQ(min_left, rotated(talvik::rotate_buffer_left, buf, min_reduced % width));
    }
}

TEST(Rotation, WholeBytesOnlyMoveBytesInTheLongForm) {
    const Bytes buf = one_to(20);
    Bytes expected(buf.size());
    // 24 bits are three whole bytes, and in the form for more than 8 bytes a left rotation moves
    // them to higher indices: byte 0 lands at index 3 and byte 17 wraps to index 0. A buffer of 8
    // bytes or fewer would move the other way.
    for (std::size_t i = 0; i < buf.size(); ++i) expected[(i + 3) % buf.size()] = buf[i];
    EXPECT_EQ(rotated(talvik::rotate_buffer_left, buf, 24), expected);
    EXPECT_EQ(rotated(talvik::rotate_buffer_right, expected, 24), buf);
}

// Amounts around the byte and word edges of every length, plus the extremes of an int32.
std::vector<int32_t> amounts_for(std::size_t len) {
    const auto width = static_cast<int32_t>(len * 8);
    // On short buffers many of these amounts exceed the width, so they test the reduction as well:
    // for one byte, 65 acts like 1.
    std::vector<int32_t> out = {1,         2,         3,         7,          8,
                                9,         15,        16,        17,         63,
                                64,        65,        127,       width - 1,  width + 1,
                                width / 2, -1,        -9,        -width + 1, INT32_MAX,
                                INT32_MIN, INT32_MIN + 1};
    std::mt19937 rng(static_cast<uint32_t>(len));
    // The cast lets about half of the random draws become negative, and seeding with the length
    // keeps them repeatable.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<int32_t>(rng()));
    return out;
}

TEST(Rotation, MatchesTheLiteralRotationAndRightUndoesLeft) {
    // The lengths run through both rotation forms and on past a full block, so every remainder of
    // the length modulo a word is met many times.
    for (std::size_t len = 1; len <= 1100; ++len) {
        const Bytes buf = pattern(len, static_cast<uint32_t>(len) * 31);
        for (int32_t n : amounts_for(len)) {
            const Bytes left = rotated(talvik::rotate_buffer_left, buf, n);
            const Bytes right = rotated(talvik::rotate_buffer_right, buf, n);
            // The comparison with the literal twin is needed besides the round trips below: two
            // directions that were wrong in matching ways would still undo each other.
            ASSERT_EQ(left, rotated(talvik_plain::rotate_buffer_left, buf, n))
                << "len " << len << " n " << n;
            ASSERT_EQ(right, rotated(talvik_plain::rotate_buffer_right, buf, n))
                << "len " << len << " n " << n;
            ASSERT_EQ(rotated(talvik::rotate_buffer_right, left, n), buf)
                << "len " << len << " n " << n;
            ASSERT_EQ(rotated(talvik::rotate_buffer_left, right, n), buf)
                << "len " << len << " n " << n;
        }
    }
}

TEST(Rotation, RightUndoesLeftForEveryAmountOfSmallBuffers) {
    for (std::size_t len : {1u, 2u, 3u, 8u, 9u, 16u}) {
        const Bytes buf = pattern(len, 5);
        const auto width = static_cast<int32_t>(len * 8);
        // The range passes the full width by 3 bits at both ends, so it crosses zero, both wrap
        // points and the change of sign. For 16 bytes that is -131 to 131.
        for (int32_t n = -width - 3; n <= width + 3; ++n) {
            ASSERT_EQ(rotated(talvik::rotate_buffer_right,
                              rotated(talvik::rotate_buffer_left, buf, n), n),
                      buf)
                << "len " << len << " n " << n;
        }
    }
}

// ---- keyed passes ----------------------------------------------------------------------------

// Applies literal passes with the given amounts: rotate left, then XOR the key from its start.
Bytes literal_encrypt(Bytes block, const std::string& key, const std::vector<int32_t>& amounts) {
    // Each amount is one pass. The rotation comes first and the key starts again at its first byte
    // in each pass, so swapping the steps or carrying the key position over would give other
    // bytes. The key must not be empty, since its size is the divisor.
    for (int32_t a : amounts) {
        talvik_plain::rotate_buffer_left(block.data(), block.size(), a);
        for (std::size_t j = 0; j < block.size(); ++j) block[j] ^= bytes_of(key)[j % key.size()];
    }
    return block;
}

// This undoes literal_encrypt only if the amounts come in reverse order: the XOR is taken off
// first and the rotation turned back after it, pass by pass, starting from the last one applied.
Bytes literal_decrypt(Bytes block, const std::string& key, const std::vector<int32_t>& amounts) {
    for (int32_t a : amounts) {
        for (std::size_t j = 0; j < block.size(); ++j) block[j] ^= bytes_of(key)[j % key.size()];
        talvik_plain::rotate_buffer_right(block.data(), block.size(), a);
    }
    return block;
}

// Taking the function as a parameter lets the same call run the core's cipher and the plain twin
// on equal copies of a block.
Bytes through(BlockFn fn, Bytes block, const std::string& key, int32_t index) {
    fn(block.data(), block.size(), bytes_of(key), key.size(), index);
    return block;
}

// key[1] + key[2] = 'A' + 'B' = 131, and 131 mod (20 - 5) = 11: the pivot is key[11] = 'd' (100).
const std::string kPivot100Key = "$AB%&'()*+,d-./0123$";

TEST(BlockPasses, ScheduleOfBlockSevenWithPivotValue100) {
    ASSERT_EQ(kPivot100Key.size(), 20u);
    const Bytes block = pattern(1024, 70);
    // The amounts step through 1 to 7 and start again at 1, here beginning with 3. Block 7 gets 10
    // + 7 rem 6 = 11 of them.
    const std::vector<int32_t> forward = {3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6};
    // This is `forward` read from its end, as literal_decrypt applies the amounts in the order
    // given.
    const std::vector<int32_t> backward = {6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3};
    const Bytes expected = literal_encrypt(block, kPivot100Key, forward);
    EXPECT_EQ(through(encrypt_one_block, block, kPivot100Key, 7), expected);
    EXPECT_EQ(through(decrypt_one_block, expected, kPivot100Key, 7), block);
    // This checks the two literal helpers against each other, since the expected values of the
    // other schedule tests rest on literal_encrypt.
    EXPECT_EQ(literal_decrypt(expected, kPivot100Key, backward), block);
}

TEST(BlockPasses, PassCountFollowsTheTruncatedRemainderOfTheBlockIndex) {
    struct Case {
        int32_t index;
        std::vector<int32_t> amounts;  // pivot value 100: the walk starts at 3
    };
    // The number of passes is 10 plus the index's remainder by 6, with the sign of the index kept:
    // 5 gives 15, -1 gives 9, -5 gives the fewest at 5, and -6 is back at 10. A remainder that is
    // never negative would give 15 passes for -1.
    const Case cases[] = {
        {0, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5}},
        {6, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5}},
        {5, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3}},
        {11, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3}},
        {-1, {3, 4, 5, 6, 7, 1, 2, 3, 4}},
        {-5, {3, 4, 5, 6, 7}},
        {-6, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5}},
        {INT32_MAX, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6}},  // 2^31 - 1 rem 6 = 1
        {INT32_MIN, {3, 4, 5, 6, 7, 1, 2, 3}},           // -2^31 rem 6 = -2
    };
    // Lengths 5 and 8 use the big-endian rotation form, 9 and 1024 the little-endian one.
    for (std::size_t len : {5u, 8u, 9u, 1024u}) {
        const Bytes block = pattern(len, 3);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "len " << len << " index " << c.index);
            const Bytes expected = literal_encrypt(block, kPivot100Key, c.amounts);
            EXPECT_EQ(through(encrypt_one_block, block, kPivot100Key, c.index), expected);
            EXPECT_EQ(through(decrypt_one_block, expected, kPivot100Key, c.index), block);
        }
    }
}

TEST(BlockPasses, KeyOfSixBytesTakesItsFirstByteAsPivot) {
    // key[1] + key[2] would point elsewhere in a longer key; with six bytes the modulus is 1.
    const std::string key = "dZZ!!!";
    const Bytes block = pattern(300, 6);
    // The first byte 'd' is 100, the same pivot value as in the key above, so the walk starts at 3
    // again; index 0 gives ten passes.
    const Bytes expected = literal_encrypt(block, key, {3, 4, 5, 6, 7, 1, 2, 3, 4, 5});
    EXPECT_EQ(through(encrypt_one_block, block, key, 0), expected);
    EXPECT_EQ(through(decrypt_one_block, expected, key, 0), block);
}

TEST(BlockPasses, KeyLongerThanTheBlockLaysOnlyItsStart) {
    // The added characters leave key[1] and key[2] as 'A' and 'B', so their sum stays 131. That is
    // below the new modulus 1495, which moves the pivot from key[11] to key[131].
    std::string key = kPivot100Key;
    while (key.size() < 1500) key.push_back(static_cast<char>(37 + key.size() % 89));
    key[131] = 'd';  // 131 mod (1500 - 5): the pivot is 100 again
    const Bytes block = pattern(100, 8);
    // A block of 100 bytes reaches only the first 100 key bytes, so the cut key lays the same XOR.
    // The amounts still come from the full key, whose pivot lies beyond that cut.
    const Bytes expected = literal_encrypt(block, key.substr(0, 100), {3, 4, 5, 6, 7, 1, 2, 3, 4, 5});
    EXPECT_EQ(through(encrypt_one_block, block, key, 0), expected);
}

TEST(BlockPasses, KeysShorterThanSixBytesLeaveBlocksUnchanged) {
    const std::string key = "$ABCDEF";
    // With five bytes the pivot's modulus, the key size minus 5, would be 0, and below that it
    // would be negative, so such keys cannot have a schedule and the cipher must pass data
    // through.
    for (std::size_t key_len = 0; key_len < 6; ++key_len) {
        const talvik::BlockCipher cipher(bytes_of(key), key_len);
        for (std::size_t len : {0u, 1u, 8u, 9u, 1024u, 3000u}) {
            SCOPED_TRACE(::testing::Message() << "key_len " << key_len << " len " << len);
            const Bytes block = pattern(len, 9);
            Bytes b = block;
            encrypt_one_block(b.data(), len, bytes_of(key), key_len, 0);
            decrypt_one_block(b.data(), len, bytes_of(key), key_len, 3);
            cipher.encrypt(b.data(), b.data(), len, 0);
            cipher.decrypt(b.data(), b.data(), len, 0);
            EXPECT_EQ(b, block);
            // The filler shows that a cipher without passes still has to copy its input when the
            // output is another buffer; simply returning early would leave 0xEE there.
            Bytes copy(len, 0xEE);
            cipher.encrypt(block.data(), copy.data(), len, 0);
            EXPECT_EQ(copy, block);
        }
    }
}

TEST(BlockPasses, BlockIndicesSixApartEncryptAlike) {
    const Bytes block = pattern(1024, 12);
    const talvik::BlockCipher cipher(kPivot100Key);
    // For each k, k and k + 6 have the same truncated remainder: -11 and -5 both give -5, -6 and 0
    // both give 0. INT32_MAX - 6 is the largest value for which k + 6 does not overflow, and -5 to
    // -1 are left out because adding 6 changes their remainder.
    for (int32_t k : {0, 1, 2, 3, 4, 5, 100, INT32_MAX - 6, -12, -11, -7, -6}) {
        SCOPED_TRACE(::testing::Message() << "k " << k);
        EXPECT_EQ(through(encrypt_one_block, block, kPivot100Key, k),
                  through(encrypt_one_block, block, kPivot100Key, k + 6));
        Bytes a = block, b = block;
        cipher.encrypt(a.data(), a.data(), a.size(), k);
        cipher.encrypt(b.data(), b.data(), b.size(), k + 6);
        EXPECT_EQ(a, b);
    }
    // Across zero the truncating remainder changes sign: -1 takes 9 passes, 5 takes 15.
    EXPECT_NE(through(encrypt_one_block, block, kPivot100Key, -1),
              through(encrypt_one_block, block, kPivot100Key, 5));
}

// ---- fast against literal --------------------------------------------------------------------

// Key strings from 6 bytes to longer than a block, shaped like real ones ("$" + salt + ...) and not.
std::vector<std::string> differential_keys() {
    // The order matters, because other tests pick keys by position: 2 is the 20-byte key, 7 the
    // one of 600 bytes and 11 the one of 1500. The length 6 is given explicitly since the second
    // key contains a zero byte, at which a plain C string would end.
    std::vector<std::string> keys = {"abcdef", std::string("\xff\xfe\x80\x01\x00\x7f", 6),
                                     kPivot100Key};
    std::mt19937 rng(2024);
    for (std::size_t len : {7u, 8u, 13u, 64u, 600u, 1023u, 1024u, 1025u, 1500u}) {
        std::string key = "$";
        while (key.size() < len) key.push_back(static_cast<char>(37 + rng() % 89));
        keys.push_back(key);
    }
    return keys;
}

// These indices meet every truncated remainder from -5 to 5, and so every pass count from 5 to 15,
// together with the ends of the int32 range.
const int32_t kDifferentialIndices[] = {0,  1,  2,  3,  4,         5,             6,
                                        7,  -1, -2, -3, -4,        -5,            -6,
                                        -7, 12, 17, INT32_MAX, INT32_MAX - 1, INT32_MIN};

// A block of at most kBlockSize bytes (the core ciphers no longer one).
void expect_block_matches_literal(const Bytes& block, const std::string& key, int32_t index) {
    // The asserts here leave this helper, not the calling test, which goes on with its next case;
    // the caller's SCOPED_TRACE tells which length, key and index failed.
    const Bytes expected = through(talvik_plain::encrypt_block, block, key, index);
    // The raw block is decrypted as if it were ciphertext, so decryption is judged against the
    // literal twin directly and not just as the inverse of encryption.
    ASSERT_EQ(through(talvik_plain::decrypt_block, block, key, index),
              through(decrypt_one_block, block, key, index));
    const talvik::BlockCipher cipher(key);
    Bytes fast = block;
    cipher.encrypt(fast.data(), fast.data(), fast.size(), index);
    ASSERT_EQ(fast, expected);
    cipher.decrypt(fast.data(), fast.data(), fast.size(), index);
    ASSERT_EQ(fast, block);
}

TEST(FastCipher, EveryBlockLengthMatchesTheLiteralPasses) {
    const std::vector<std::string> keys = differential_keys();
    for (std::size_t len = 0; len <= talvik::kBlockSize; ++len) {
        const Bytes block = pattern(len, static_cast<uint32_t>(len));
        // The three keys have 20, 600 and 1500 bytes, so the key repeats many times in a full
        // block, repeats once, or is longer than the block.
        for (const std::string& key : {keys[2], keys[7], keys[11]}) {
            // These indices give 10, 15 and 7 passes.
            for (int32_t index : {0, 5, -3}) {
                SCOPED_TRACE(::testing::Message()
                             << "len " << len << " key_len " << key.size() << " index " << index);
                expect_block_matches_literal(block, key, index);
            }
        }
    }
}

TEST(FastCipher, EveryKeyAndBlockIndexMatchesTheLiteralPasses) {
    for (const std::string& key : differential_keys()) {
        for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 511u, 1000u,
                                1023u, 1024u}) {
            const Bytes block = pattern(len, static_cast<uint32_t>(len + key.size()));
            for (int32_t index : kDifferentialIndices) {
                SCOPED_TRACE(::testing::Message()
                             << "len " << len << " key_len " << key.size() << " index " << index);
                expect_block_matches_literal(block, key, index);
            }
        }
    }
}

// A payload cut by the segmentation rule, each block through the literal passes.
Bytes literal_payload(Bytes payload, const std::string& key, int32_t first_index, bool decrypt) {
    // The index is counted unsigned because stepping an int32 past INT32_MAX would be undefined.
    // Starting at INT32_MAX - 2, the fourth block is numbered INT32_MIN after the cast back.
    auto index = static_cast<uint32_t>(first_index);
    for (std::size_t o = 0; o < payload.size(); o += talvik::kBlockSize, ++index) {
        // The last block takes what is left and is rotated within its own shorter width, not
        // padded to a full block.
        const std::size_t n = std::min(payload.size() - o, talvik::kBlockSize);
        (decrypt ? talvik_plain::decrypt_block : talvik_plain::encrypt_block)(
            payload.data() + o, n, bytes_of(key), key.size(), static_cast<int32_t>(index));
    }
    return payload;
}

TEST(FastCipher, PayloadsAreCutAndNumberedLikeSingleBlocks) {
    const std::string key = differential_keys()[7];  // 600 bytes, like a real key string
    const talvik::BlockCipher cipher(key);
    // 6 * 1024 + 9 ends in a 9-byte block, the shortest that uses the long rotation form, while 13
    // blocks run through the cycle of six pass counts more than twice.
    for (std::size_t len : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 6 * 1024u + 9, 13 * 1024u}) {
        const Bytes payload = pattern(len, static_cast<uint32_t>(len));
        // From -3 the numbering crosses zero, where the pass counts go 7, 8, 9 and then 10; from
        // INT32_MAX - 2 it wraps to the negative end within the longer payloads.
        for (int32_t first : {0, 1, -3, INT32_MAX - 2, INT32_MIN}) {
            SCOPED_TRACE(::testing::Message() << "len " << len << " first " << first);
            const Bytes expected = literal_payload(payload, key, first, false);
            Bytes in_place = payload;
            cipher.encrypt(in_place.data(), in_place.data(), len, first);
            EXPECT_EQ(in_place, expected);
            // The separate output buffer must give the same bytes as the in-place run, so the
            // cipher may not depend on input and output being one buffer.
            Bytes copied(len, 0);
            cipher.encrypt(payload.data(), copied.data(), len, first);
            EXPECT_EQ(copied, expected);

            EXPECT_EQ(literal_payload(payload, key, first, true),
                      [&] {
                          // The plain payload is decrypted here without having been encrypted, to
                          // compare multi-block decryption with the literal passes on arbitrary
                          // bytes.
                          Bytes out(len, 0);
                          cipher.decrypt(payload.data(), out.data(), len, first);
                          return out;
                      }());
            // `in_place` still holds the ciphertext from above, so this closes the round trip with
            // the same first index; another start would give the blocks other pass counts.
            cipher.decrypt(in_place.data(), in_place.data(), len, first);
            EXPECT_EQ(in_place, payload);
        }
    }
}

}  // namespace
