// Container salts, the TALVIK01 layout, and encrypt_bytes / decrypt_bytes: layout offsets, every
// malformed header, wrong passwords, the verifier length limit and the result-buffer contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cipher.h"
#include "container.h"
#include "plain_cipher.h"
#include "talvik.h"

namespace {

using talvik::Outcome;

using Bytes = std::vector<uint8_t>;
using Random16 = std::array<uint8_t, 16>;

// This is the salt WorkedExample expects for zero random bytes, counter 1 and clock 0. Being
// fixed, it makes containers repeatable byte for byte, and the lengths in the verifier limit tests
// hold only for it.
const std::string kSalt = "d&%D<(xdZS?6-sjV";
const std::string kAlphabet = talvik::kSaltAlphabet;

// The core's result buffers are released with std::free, so a plain unique_ptr with delete would
// be wrong for them. Taking void* lets one deleter serve both uint8_t and char results.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};

// The standard fixes the output of mt19937, so a given length and seed yield the same bytes on
// every platform; each byte is the low eight bits of one draw.
Bytes pattern(std::size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(len);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Reads the low byte first: 0x10 0x00 gives 16. There is no bounds check, so at + 1 must lie
// inside the vector.
uint16_t u16_at(const Bytes& b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The inverse of u16_at: 32 is stored as 0x20 0x00. It overwrites in place, so a header field can
// be changed while all later offsets stay put.
void put_u16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Result of one core call, with what it handed out.
struct Sealed {
    int32_t code;
    Bytes bytes;
    // Needed besides bytes, which is empty both after a failure and after a successful empty
    // result.
    bool handed_out;  // a non-null buffer came back
};

// With the salt given, equal arguments yield equal containers, which lets tests compare whole
// results from separate calls.
Sealed encrypt_with_salt(const Bytes& plain, const std::string& password, int32_t cost,
                          const std::string& salt = kSalt) {
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const int32_t code = talvik::encrypt_bytes_with_salt(plain.data(), plain.size(),
                                                         password.c_str(), cost, salt, &out,
                                                         &out_len);
    // Ownership is taken before the copy below, so the buffer is freed even if building the vector
    // throws. The return value is complete before owned is destroyed.
    std::unique_ptr<uint8_t, Freer> owned(out);
    return {code, out ? Bytes(out, out + out_len) : Bytes(), out != nullptr};
}

Sealed decrypt(const Bytes& container, const std::string& password) {
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const int32_t code =
        talvik::decrypt_bytes(container.data(), container.size(), password.c_str(), &out, &out_len);
    std::unique_ptr<uint8_t, Freer> owned(out);
    // out_len starts at 0, so this catches a failing call that writes a length. It is an EXPECT
    // because ASSERT macros need a function returning void.
    if (code != talvik::kOk) {
        EXPECT_EQ(out_len, 0u) << "length set on failure";
    }
    return {code, out ? Bytes(out, out + out_len) : Bytes(), out != nullptr};
}

// Repeats the derivation outside the container code, so that tests can predict the verifier, its
// length and the key for a given password, cost and salt.
talvik::KeyMaterial key_material(const std::string& password, int32_t cost,
                                 const std::string& salt = kSalt) {
    talvik::KeyMaterial km;
    EXPECT_TRUE(talvik::derive_key_material(password.c_str(), cost, salt, km));
    return km;
}

// ---- container salts -------------------------------------------------------------------------

TEST(ContainerSalt, WorkedExample) {
    // Two characters can be checked by hand: counter 1 gives 1 % 89 + 37 = 38, '&', for character
    // 1, and 1 / 256 % 89 + 37 = 37, '%', for character 2.
    EXPECT_EQ(talvik::mix_container_salt(Random16{}, 1, 0), "d&%D<(xdZS?6-sjV");
}

// Character 0 must come from the salt alphabet, while the others span 37 to 125, that is 37 plus a
// remainder of 0 to 88. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_salt_shape(const std::string& salt) {
    ASSERT_EQ(salt.size(), talvik::kSaltLength);
    EXPECT_NE(kAlphabet.find(salt[0]), std::string::npos) << salt;
    for (std::size_t k = 1; k < salt.size(); ++k) {
        const auto c = static_cast<unsigned char>(salt[k]);
        EXPECT_GE(c, 37) << salt;
        EXPECT_LE(c, 125) << salt;
    }
}

TEST(ContainerSalt, ShapeAndCounterCharactersOverManyInputs) {
    std::mt19937_64 rng(99);
    std::vector<uint64_t> counters;
    // This range wraps character 1 many times, but 19999 / 256 is only 78, so character 2 does not
    // wrap here. The large counters that follow wrap it and need all 64 bits.
    for (uint64_t c = 0; c < 20000; ++c) counters.push_back(c);
    for (uint64_t c : {uint64_t{1} << 32, uint64_t{1} << 63, ~uint64_t{0}, ~uint64_t{0} - 255}) {
        counters.push_back(c);
    }
    for (uint64_t counter : counters) {
        Random16 random;
        for (auto& b : random) b = static_cast<uint8_t>(rng());
        // The draw covers all 64 bits, so about half the clocks are negative.
        const auto clock = static_cast<int64_t>(rng());
        const std::string salt = talvik::mix_container_salt(random, counter, clock);
        expect_salt_shape(salt);
        // For counter 300 the remainder is 33, so character 1 is 70; 300 / 256 is 1, so character
        // 2 is 38.
        EXPECT_EQ(static_cast<unsigned char>(salt[1]), counter % 89 + 37);
        EXPECT_EQ(static_cast<unsigned char>(salt[2]), counter / 256 % 89 + 37);
        // Stops at the first bad counter, as one wrong formula would otherwise report thousands of
        // failures.
        if (HasFailure()) FAIL() << "counter " << counter;
    }
}

TEST(ContainerSalt, ConsecutiveCountersDifferForEqualRandomBytes) {
    const std::string first = talvik::mix_container_salt(Random16{}, 1, 12345);
    const std::string second = talvik::mix_container_salt(Random16{}, 2, 12345);
    EXPECT_EQ(first[1], 38);
    EXPECT_EQ(second[1], 39);
    // Character 2 moves only every 256 counter values.
    EXPECT_EQ(talvik::mix_container_salt(Random16{}, 255, 0)[2], 37);
    // The division drops the remainder: 255 / 256 is 0 and gives 37, while 256 and 511 both give 1
    // and so 38.
    EXPECT_EQ(talvik::mix_container_salt(Random16{}, 256, 0)[2], 38);
    EXPECT_EQ(talvik::mix_container_salt(Random16{}, 511, 0)[2], 38);
}

TEST(ContainerSalt, EachInputReachesOnlyItsCharacters) {
    Random16 random;
    // The sixteen values are all different: they run from 3 to 241, and the last, 258, is cut to
    // 2. Bytes taken from the wrong position would therefore show.
    for (std::size_t k = 0; k < random.size(); ++k) random[k] = static_cast<uint8_t>(17 * k + 3);
    const std::string base = talvik::mix_container_salt(random, 777, 5);
    EXPECT_EQ(base, talvik::mix_container_salt(random, 777, 5));

    Random16 other = random;
    other[1] ^= 0xFF;
    other[2] ^= 0x55;  // bytes 1 and 2 of the mixing buffer do not enter the salt
    EXPECT_EQ(talvik::mix_container_salt(other, 777, 5), base);

    // The clock is mixed into bytes 8 to 15 only, as a two's complement value.
    for (int64_t clock : {int64_t{6}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
        const std::string s = talvik::mix_container_salt(random, 777, clock);
        EXPECT_EQ(s.substr(0, 8), base.substr(0, 8)) << clock;
    }
    // The clocks -1 and 0 differ in all 64 bits. The loop above checks only that the first half
    // stays put, which a mix ignoring the clock would also pass.
    EXPECT_NE(talvik::mix_container_salt(random, 777, -1).substr(8),
              talvik::mix_container_salt(random, 777, 0).substr(8));
}

// Each thread writes only its own inner vector, and the outer one is not resized while they run,
// so the test needs no lock that could hide a race in the counter itself.
TEST(ContainerSalt, ConcurrentCallersEachTakeTheirOwnCounterValue) {
    constexpr int kThreads = 8, kPerThread = 10000;
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes t while earlier threads may
        // still be starting.
        threads.emplace_back([&seen, t] {
            seen[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                seen[t].push_back(talvik::next_container_salt_counter());
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{kThreads} * kPerThread);
    // After sorting, a value taken twice or skipped breaks the run of consecutive numbers. The
    // start is relative to all[0] because earlier tests in the process may have advanced the
    // counter.
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[0] + i);
}

TEST(ContainerSalt, ConcurrentSaltsEachAdvanceTheCounterOnce) {
    constexpr int kThreads = 8, kPerThread = 10000;
    std::vector<std::vector<std::string>> made(kThreads);
    const uint64_t before = talvik::next_container_salt_counter();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(talvik::make_container_salt());
        });
    }
    for (auto& th : threads) th.join();
    // If before is n, the 80,000 salts take n + 1 to n + 80,000 and this closing call gets n +
    // 80,001, hence the extra 1. No other thread may draw a counter value meanwhile.
    EXPECT_EQ(talvik::next_container_salt_counter() - before, uint64_t{kThreads} * kPerThread + 1);
    std::set<std::string> distinct;
    for (const auto& salts : made) {
        for (const auto& salt : salts) {
            expect_salt_shape(salt);
            distinct.insert(salt);
        }
    }
    EXPECT_EQ(distinct.size(), std::size_t{kThreads} * kPerThread);
}

// A salt made of the counter and the clock alone would be predictable: when the random source
// fails, every operation that needs a fresh salt fails loudly instead.
TEST(ContainerSalt, AFailingRandomSourceIsAnErrorForEveryFreshSalt) {
    const Bytes plain = pattern(100, 1);
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    {
        // The random source fails for as long as this object lives. The inner block ends its life
        // before the last hash_password call, which checks that the source works again.
        talvik::RandomSourceFailureForTesting failing;
        EXPECT_THROW(talvik::make_container_salt(), std::runtime_error);
        EXPECT_THROW(talvik::encrypt_bytes(plain.data(), plain.size(), "pw", 0, &out, &out_len),
                     std::runtime_error);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(out_len, 0u);
        EXPECT_THROW(talvik::hash_password("pw", 0, nullptr), std::runtime_error);
        // Given salts and decryption need no randomness.
        const Sealed sealed = encrypt_with_salt(plain, "pw", 0);
        ASSERT_EQ(sealed.code, talvik::kOk);
        EXPECT_EQ(decrypt(sealed.bytes, "pw").bytes, plain);
    }
    const std::unique_ptr<char, Freer> hash(talvik::hash_password("pw", 0, nullptr));
    EXPECT_NE(hash, nullptr) << "the failure outlived its scope";
}

TEST(ContainerSalt, MadeSaltsHaveTheShapeAndFollowTheCounter) {
    std::vector<std::string> salts;
    for (int i = 0; i < 500; ++i) salts.push_back(talvik::make_container_salt());
    for (std::size_t i = 0; i < salts.size(); ++i) {
        expect_salt_shape(salts[i]);
        if (i > 0) {
            const int prev = salts[i - 1][1] - 37, now = salts[i][1] - 37;
            // The character wraps from 125 back to 37: offset 88 is followed by 0. This holds only
            // while a single thread makes salts, since each one takes the next counter value.
            EXPECT_EQ(now, (prev + 1) % 89) << "salts " << i - 1 << " and " << i;
        }
    }
    // Character 1 repeats every 89 salts, so among 500 it is the other characters that keep salts
    // such as number 0 and number 89 apart.
    EXPECT_EQ(std::set<std::string>(salts.begin(), salts.end()).size(), salts.size());
}

// ---- layout ----------------------------------------------------------------------------------

TEST(Container, LayoutFieldByField) {
    // With blocks of 1024 bytes this gives two full blocks and a short one of 452, so the payload
    // check covers indices 0 to 2 and a partial block.
    const Bytes plain = pattern(2500, 1);
    const Sealed c = encrypt_with_salt(plain, "layout", 0);
    ASSERT_EQ(c.code, talvik::kOk);
    const talvik::KeyMaterial km = key_material("layout", 0);
    const std::size_t v = km.verifier.size();
    // The fixed 30 bytes are 8 of magic, 2 of salt length, 16 of salt, 2 of cost and 2 of verifier
    // length. The payload adds no padding.
    ASSERT_EQ(c.bytes.size(), 30 + v + plain.size());
    EXPECT_EQ(std::string(c.bytes.begin(), c.bytes.begin() + 8), "TALVIK01");
    EXPECT_EQ(c.bytes[8], 0x10);
    EXPECT_EQ(c.bytes[9], 0x00);
    EXPECT_EQ(std::string(c.bytes.begin() + 10, c.bytes.begin() + 26), kSalt);
    EXPECT_EQ(u16_at(c.bytes, 26), 0);
    EXPECT_EQ(u16_at(c.bytes, 28), v);
    EXPECT_EQ(std::string(c.bytes.begin() + 30, c.bytes.begin() + 30 + std::ptrdiff_t(v)),
              km.verifier);
    // The payload is the plaintext through the literal passes, block indices from 0.
    Bytes expected = plain;
    for (std::size_t o = 0; o < expected.size(); o += talvik::kBlockSize) {
        talvik_plain::encrypt_block(expected.data() + o,
                                    std::min(expected.size() - o, talvik::kBlockSize),
                                    reinterpret_cast<const uint8_t*>(km.key.data()), km.key.size(),
                                    static_cast<int32_t>(o / talvik::kBlockSize));
    }
    EXPECT_EQ(Bytes(c.bytes.begin() + 30 + std::ptrdiff_t(v), c.bytes.end()), expected);
}

TEST(Container, CostFieldHoldsTheLowSixteenBits) {
    struct Case {
        int32_t cost;
        uint16_t stored;
    };
    // Each stored value is the cost modulo 65,536: -22 becomes 65,536 - 22 = 65,514. Decryption
    // still works because the hash uses only the low five bits, which the cut keeps: -22 and
    // 65,514 both give 10, and 65,569 and 33 both give 1.
    for (const Case& k : {Case{65546, 10}, Case{-22, 65514}, Case{2, 2}, Case{65536 + 33, 33}}) {
        SCOPED_TRACE(::testing::Message() << "cost " << k.cost);
        const Bytes plain = pattern(1500, 2);
        const Sealed c = encrypt_with_salt(plain, "cost", k.cost);
        ASSERT_EQ(c.code, talvik::kOk);
        EXPECT_EQ(u16_at(c.bytes, 26), k.stored);
        const Sealed p = decrypt(c.bytes, "cost");
        ASSERT_EQ(p.code, talvik::kOk);
        EXPECT_EQ(p.bytes, plain);
    }
}

TEST(Container, CostsWhoseHashFailsGiveFailureAndNoBuffer) {
    // All three have 31 in their low five bits, so they are the same unusable cost to the hash.
    for (int32_t cost : {31, 63, -1}) {
        const Sealed c = encrypt_with_salt(pattern(10, 3), "pw", cost);
        EXPECT_EQ(c.code, talvik::kFailure) << cost;
        EXPECT_FALSE(c.handed_out);
    }
}

TEST(Container, EmptyPlaintext) {
    const Sealed c = encrypt_with_salt({}, "empty", 0);
    ASSERT_EQ(c.code, talvik::kOk);
    EXPECT_EQ(c.bytes.size(), 30 + key_material("empty", 0).verifier.size());
    const Sealed p = decrypt(c.bytes, "empty");
    EXPECT_EQ(p.code, talvik::kOk);
    // An empty payload is a success and still yields a non-null buffer that the caller must free;
    // a null pointer is left to mean failure.
    EXPECT_TRUE(p.handed_out);
    EXPECT_TRUE(p.bytes.empty());

    uint8_t* out = nullptr;
    // A start value other than 0 shows that the call sets the length itself.
    uint64_t out_len = 99;
    ASSERT_EQ(talvik::encrypt_bytes_with_salt(nullptr, 5, "empty", 0, kSalt, &out, &out_len),
              talvik::kOk);  // a null pointer is empty data whatever the length
    std::unique_ptr<uint8_t, Freer> owned(out);
    EXPECT_EQ(Bytes(out, out + out_len), c.bytes);
}

TEST(Container, PlaintextsAtBlockEdgesComeBack) {
    // The lengths fall just below, on and just above a block edge, plus several blocks with a
    // short end: 5000 is four full blocks and 904 bytes.
    for (std::size_t len : {1u, 8u, 9u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
        const Bytes plain = pattern(len, static_cast<uint32_t>(len));
        const Sealed c = encrypt_with_salt(plain, "edges", 0);
        ASSERT_EQ(c.code, talvik::kOk);
        const Sealed p = decrypt(c.bytes, "edges");
        ASSERT_EQ(p.code, talvik::kOk) << len;
        EXPECT_EQ(p.bytes, plain) << len;
    }
}

TEST(Container, ProductionSaltsAreFreshAndDecrypt) {
    const Bytes plain = pattern(3000, 4);
    Sealed made[2];
    for (auto& m : made) {
        uint8_t* out = nullptr;
        uint64_t out_len = 0;
        m.code = talvik::encrypt_bytes(plain.data(), plain.size(), "fresh", 0, &out, &out_len);
        // Owned before the ASSERT, so leaving the test early still frees the buffer.
        std::unique_ptr<uint8_t, Freer> owned(out);
        ASSERT_EQ(m.code, talvik::kOk);
        m.bytes.assign(out, out + out_len);
        expect_salt_shape(std::string(m.bytes.begin() + 10, m.bytes.begin() + 26));
        EXPECT_EQ(decrypt(m.bytes, "fresh").bytes, plain);
    }
    // Plaintext, password and cost are equal, so only the salt can make the containers differ.
    // Consecutive counter values already differ in character 1.
    EXPECT_NE(made[0].bytes, made[1].bytes);
}

TEST(Container, CutAfterTheFirstPayloadBlockStillDecryptsThatBlock) {
    const Bytes plain = pattern(4000, 5);
    const Sealed c = encrypt_with_salt(plain, "cut", 0);
    const std::size_t header = 30 + key_material("cut", 0).verifier.size();
    // The layout holds no payload length, so whatever follows the verifier is the payload. Each
    // block depends only on the key and its own index, so the first one decrypts without the rest.
    const Bytes cut(c.bytes.begin(), c.bytes.begin() + std::ptrdiff_t(header + 1024));
    const Sealed p = decrypt(cut, "cut");
    ASSERT_EQ(p.code, talvik::kOk);
    EXPECT_EQ(p.bytes, Bytes(plain.begin(), plain.begin() + 1024));
}

// ---- malformed containers --------------------------------------------------------------------

class MalformedContainer : public ::testing::Test {
  protected:
    void SetUp() override {
        const Sealed c = encrypt_with_salt(pattern(100, 6), "right", 0);
        ASSERT_EQ(c.code, talvik::kOk);
        container_ = c.bytes;
        // The verifier's length varies with password, salt and cost, so the header's length is
        // read from the container rather than fixed.
        header_len_ = 30 + u16_at(container_, 28);
    }
    // Checks the code and also that no buffer came back; decrypt itself checks the length on
    // failure.
    void expect_code(const Bytes& data, int32_t code, const std::string& password = "right") {
        const Sealed p = decrypt(data, password);
        EXPECT_EQ(p.code, code);
        EXPECT_FALSE(p.handed_out);
    }
    Bytes container_;
    std::size_t header_len_ = 0;
};

TEST_F(MalformedContainer, EveryCutInsideTheHeaderFails) {
    // Starting at 0 includes empty input, and the last cut lacks only the verifier's final byte.
    for (std::size_t n = 0; n < header_len_; ++n) {
        SCOPED_TRACE(::testing::Message() << "cut at " << n);
        expect_code(Bytes(container_.begin(), container_.begin() + std::ptrdiff_t(n)),
                    talvik::kFailure);
    }
    // The header alone is a container with an empty payload.
    const Sealed p = decrypt(Bytes(container_.begin(), container_.begin() + std::ptrdiff_t(header_len_)),
                              "right");
    EXPECT_EQ(p.code, talvik::kOk);
    EXPECT_TRUE(p.bytes.empty());
}

TEST_F(MalformedContainer, WrongMagicFails) {
    for (std::size_t i = 0; i < talvik::kMagicLength; ++i) {
        Bytes bad = container_;
        // Flipping this bit changes a letter's case, 'T' to 't', so the magic must be compared
        // exactly.
        bad[i] ^= 0x20;
        expect_code(bad, talvik::kFailure);
    }
    expect_code(Bytes{'T', 'A', 'L', 'V', 'I', 'K', '0'}, talvik::kFailure);
    expect_code(Bytes{'T', 'A', 'L', 'V', 'I', 'K', '0', '1'}, talvik::kFailure);
    // The magic is right here, but only one of the two salt length bytes is present.
    expect_code(Bytes{'T', 'A', 'L', 'V', 'I', 'K', '0', '1', 0x10}, talvik::kFailure);
    expect_code(Bytes{'T', 'A', 'L', 'V', 'I', 'K', '0', '2', 0, 0, 0, 0, 0, 0}, talvik::kFailure);
}

TEST_F(MalformedContainer, LengthFieldsBeyondTheDataFail) {
    Bytes huge_salt = container_;
    put_u16(huge_salt, 8, 0xFFFF);
    expect_code(huge_salt, talvik::kFailure);

    Bytes huge_verifier = container_;
    put_u16(huge_verifier, 28, 0xFFFF);
    expect_code(huge_verifier, talvik::kFailure);

    // The salt reaches exactly to the end: no room for the cost and verifier length.
    Bytes salt_to_end = container_;
    // Ten bytes of magic and salt length come before the salt, so this length uses up all the
    // rest. The next one, size - 13, leaves three bytes where the cost and verifier length need
    // four.
    put_u16(salt_to_end, 8, static_cast<uint16_t>(container_.size() - 10));
    expect_code(salt_to_end, talvik::kFailure);
    put_u16(salt_to_end, 8, static_cast<uint16_t>(container_.size() - 13));
    expect_code(salt_to_end, talvik::kFailure);

    // A verifier length reaching one byte past the end.
    Bytes verifier_past_end = container_;
    // size - 30 would make the verifier fill everything after the fixed fields with an empty
    // payload, so one more is the smallest length that cannot fit.
    put_u16(verifier_past_end, 28, static_cast<uint16_t>(container_.size() - 30 + 1));
    expect_code(verifier_past_end, talvik::kFailure);
}

TEST_F(MalformedContainer, AlteredSaltCostOrVerifierIsAWrongPassword) {
    // These are the first, a middle and the last salt byte, the cost's low byte, and the
    // verifier's first two and last bytes. The header still parses, so the difference shows only
    // when the derived verifier is compared, which reads as a wrong password.
    const std::size_t altered_at[] = {10, 17, 25, 26, 30, 31, header_len_ - 1};
    for (std::size_t at : altered_at) {
        SCOPED_TRACE(::testing::Message() << "byte " << at);
        Bytes bad = container_;
        bad[at] ^= 0x01;
        expect_code(bad, talvik::kWrongPassword);
    }
    Bytes shorter_verifier = container_;
    // One byte less still fits the data, so parsing succeeds and the comparison must reject a
    // verifier that is merely a prefix of the right one.
    put_u16(shorter_verifier, 28, static_cast<uint16_t>(u16_at(container_, 28) - 1));
    expect_code(shorter_verifier, talvik::kWrongPassword);
}

TEST_F(MalformedContainer, CostDifferingBy32IsTheSameCost) {
    Bytes same = container_;
    put_u16(same, 26, 32);  // made with cost 0: the hash sees only the low five bits
    EXPECT_EQ(decrypt(same, "right").bytes, decrypt(container_, "right").bytes);
    EXPECT_EQ(decrypt(same, "right").code, talvik::kOk);
}

TEST_F(MalformedContainer, WrongPasswordHandsOutNothing) {
    for (const char* wrong : {"wrong", "", "right ", "Right", "right\xff"}) {
        SCOPED_TRACE(wrong);
        // A precondition: a password can be told from the right one only if its verifier differs,
        // so a collision must stop the test rather than look like a decryption fault.
        ASSERT_NE(key_material(wrong, 0).verifier, key_material("right", 0).verifier);
        expect_code(container_, talvik::kWrongPassword, wrong);
    }
}

// ---- the verifier length limit ---------------------------------------------------------------

// With kSalt at cost 0 these passwords give verifiers of exactly 65,535 and 65,536 bytes.
const std::string kVerifier65535Password(23828, 'x');
// The first length that its 16-bit field cannot hold; cut to 16 bits it would read back as 0.
const std::string kVerifier65536Password(23882, 'a');

TEST(ContainerVerifierLimit, LongestRecordableVerifierIsWritten) {
    // Checks the premise first: if the hash changed its output length, the test would otherwise go
    // on without touching the limit.
    ASSERT_EQ(key_material(kVerifier65535Password, 0).verifier.size(), 65535u);
    const Bytes plain = pattern(50, 7);
    const Sealed c = encrypt_with_salt(plain, kVerifier65535Password, 0);
    ASSERT_EQ(c.code, talvik::kOk);
    EXPECT_EQ(u16_at(c.bytes, 28), 0xFFFF);
    EXPECT_EQ(c.bytes.size(), 30 + 65535 + plain.size());
    EXPECT_EQ(decrypt(c.bytes, kVerifier65535Password).bytes, plain);
}

TEST(ContainerVerifierLimit, LongerVerifierCannotBeRecorded) {
    ASSERT_EQ(key_material(kVerifier65536Password, 0).verifier.size(), 65536u);
    // Called directly because encrypt_with_salt does not pass the length on, and it must stay 0
    // here.
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const Bytes plain = pattern(50, 8);
    EXPECT_EQ(talvik::encrypt_bytes_with_salt(plain.data(), plain.size(),
                                              kVerifier65536Password.c_str(), 0, kSalt, &out,
                                              &out_len),
              talvik::kFailure);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
}

// ---- writing into a caller's buffer ----------------------------------------------------------

// Records every request and hands out vector storage (or nothing, when told to refuse).
struct RecordingAllocator {
    std::vector<uint64_t> requests;
    Bytes storage;
    bool refuse = false;
    talvik::ResultAllocator get() {
        // The lambda holds this, so the recorder must outlive the call and stay where it is. A
        // second request would reassign storage and invalidate the pointer given first.
        return [this](uint64_t size) -> uint8_t* {
            requests.push_back(size);
            if (refuse) return nullptr;
            storage.assign(size + 1, 0xCC);  // one spare byte shows any write past the end
            return storage.data();
        };
    }
};

TEST(ContainerInto, AsksOnceForTheExactSizeAndFillsIt) {
    const Bytes plain = pattern(3000, 9);
    const Sealed reference = encrypt_with_salt(plain, "into", 0);
    RecordingAllocator enc;
    uint64_t len = 0;
    ASSERT_EQ(talvik::encrypt_bytes_with_salt_into(plain.data(), plain.size(), "into", 0, kSalt, enc.get(),
                                         &len),
              Outcome::kOk);
    // One element means one request, and its value means the exact size: the callee must know the
    // full length before asking and cannot grow the buffer later.
    ASSERT_EQ(enc.requests, std::vector<uint64_t>{reference.bytes.size()});
    EXPECT_EQ(len, reference.bytes.size());
    // The end is moved back by one to leave out the spare byte, which is checked separately for
    // its 0xCC.
    EXPECT_EQ(Bytes(enc.storage.begin(), enc.storage.end() - 1), reference.bytes);
    EXPECT_EQ(enc.storage.back(), 0xCC);

    RecordingAllocator dec;
    ASSERT_EQ(talvik::decrypt_bytes_into(reference.bytes.data(), reference.bytes.size(), "into",
                                         dec.get(), &len),
              Outcome::kOk);
    ASSERT_EQ(dec.requests, std::vector<uint64_t>{plain.size()});
    EXPECT_EQ(len, plain.size());
    EXPECT_EQ(Bytes(dec.storage.begin(), dec.storage.end() - 1), plain);
    EXPECT_EQ(dec.storage.back(), 0xCC);
}

TEST(ContainerInto, EmptyPayloadAsksForZeroBytes) {
    const Sealed c = encrypt_with_salt({}, "into", 0);
    RecordingAllocator dec;
    // Starting at 7 makes the final 0 proof that the call wrote the length.
    uint64_t len = 7;
    ASSERT_EQ(talvik::decrypt_bytes_into(c.bytes.data(), c.bytes.size(), "into", dec.get(), &len),
              Outcome::kOk);
    // The braces make a list holding the single value 0, so one request for zero bytes is
    // expected, not the absence of a request.
    EXPECT_EQ(dec.requests, std::vector<uint64_t>{0});
    EXPECT_EQ(len, 0u);
}

TEST(ContainerInto, FailuresAskForNothing) {
    const Sealed c = encrypt_with_salt(pattern(10, 10), "into", 0);
    uint64_t len = 0;
    // One recorder per failure, so that a stray request can be traced to its case. The Outcome
    // values keep apart causes that the integer interface reports alike as kFailure.
    RecordingAllocator wrong, cut, bad_cost, too_long;
    EXPECT_EQ(talvik::decrypt_bytes_into(c.bytes.data(), c.bytes.size(), "other", wrong.get(), &len),
              Outcome::kWrongPassword);
    // Twenty bytes end inside the salt, which spans offsets 10 to 25.
    EXPECT_EQ(talvik::decrypt_bytes_into(c.bytes.data(), 20, "into", cut.get(), &len),
              Outcome::kMalformed);
    const Bytes plain = pattern(10, 11);
    EXPECT_EQ(talvik::encrypt_bytes_with_salt_into(plain.data(), plain.size(), "into", 31, kSalt,
                                         bad_cost.get(), &len),
              Outcome::kUnusableCost);
    EXPECT_EQ(talvik::encrypt_bytes_with_salt_into(plain.data(), plain.size(),
                                         kVerifier65536Password.c_str(), 0, kSalt, too_long.get(),
                                         &len),
              Outcome::kUnrecordableVerifier);
    // Each of these failures must be found before the allocator is called, so that a caller does
    // not create a result object for a call that fails.
    for (const auto* a : {&wrong, &cut, &bad_cost, &too_long}) EXPECT_TRUE(a->requests.empty());
}

TEST(ContainerInto, RefusedBufferIsNoMemory) {
    const Bytes plain = pattern(10, 12);
    const Sealed c = encrypt_with_salt(plain, "into", 0);
    RecordingAllocator enc, dec;
    // The flag is read when the allocator runs, so setting it before the calls is enough. The
    // requests are otherwise valid, leaving the null buffer as the only cause of failure.
    enc.refuse = dec.refuse = true;
    uint64_t len = 0;
    EXPECT_EQ(talvik::encrypt_bytes_with_salt_into(plain.data(), plain.size(), "into", 0, kSalt, enc.get(),
                                         &len),
              Outcome::kNoMemory);
    EXPECT_EQ(talvik::decrypt_bytes_into(c.bytes.data(), c.bytes.size(), "into", dec.get(), &len),
              Outcome::kNoMemory);
    EXPECT_EQ(len, 0u);
}

}  // namespace
