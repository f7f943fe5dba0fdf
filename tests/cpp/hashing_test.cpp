// The password hash: worked examples of its primitives and its round (run on the fast core and on
// the plain twin alike), properties of the driver, and differential tests of the fast core against
// the plain twin, whose history keeps every string of every round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hash_round.h"
#include "cipher.h"
#include "explicit_round.h"
#include "hashing.h"
#include "plain_hash.h"
#include "talvik.h"

namespace {

using namespace std::string_literals;

struct Freer {
    void operator()(void* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, Freer>;

// hash_password through its C surface; nullopt for a null result.
std::optional<std::string> core_hash(const std::string& password, int32_t cost,
                                     const std::string& salt) {
    MallocString h(talvik::hash_password(password.c_str(), cost, salt.c_str()));
    if (!h) return std::nullopt;
    return std::string(h.get());
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, b >= 0x20 && b < 0x7F ? "%c" : "\\x%02x", b);
        out += buf;
    }
    return out;
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// ---- worked examples, on both implementations ------------------------------------------------

struct Implementation {
    const char* name;
    std::string (*widen)(std::string_view);
    std::string (*repr)(std::string_view);
    std::string (*josephus)(std::string_view, int64_t);
    int64_t (*emit)(int64_t, std::string_view, int64_t, std::string&);
    std::array<std::string, 6> (*round)(std::string_view, std::string_view,
                                        const std::vector<std::string>&);
};

const Implementation kImplementations[] = {
    {"fast", talvik::widen_to_utf8, talvik::bytearray_repr, talvik::josephus_order,
     talvik::emit_digits, talvik_test::hash_round_over_history},
    {"plain", talvik_plain::widen_to_utf8, talvik_plain::bytearray_repr,
     talvik_plain::josephus_order, talvik_plain::emit_digits, talvik_plain::hash_round},
};

class WorkedExample : public ::testing::TestWithParam<Implementation> {};

INSTANTIATE_TEST_SUITE_P(BothImplementations, WorkedExample,
                         ::testing::ValuesIn(kImplementations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(WorkedExample, WidenToUtf8) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii ~\x7f", "plain ascii ~\x7f"},
        {"\x80\xBF\xC0\xFF\x7F", "\xC2\x80\xC2\xBF\xC3\x80\xC3\xBF\x7F"},
        {"\xC3\xA9", "\xC3\x83\xC2\xA9"},  // UTF-8 is encoded a second time
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetParam().widen(c.in), c.out) << printable(c.in);
    }
}

TEST_P(WorkedExample, BytearrayRepr) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "bytearray(b'')"},
        {bytes_of({0x00, 0x5C, 0x27, 0x0A, 0x7F, 0xFF, 0x41}),
         R"(bytearray(b'\x00\\\'\n\x7f\xffA'))"},
        {"\r\t \"~", R"(bytearray(b'\r\t "~'))"},
        {bytes_of({0x08, 0x0B, 0x0C, 0x0E, 0x1F, 0x20, 0x80}),
         R"(bytearray(b'\x08\x0b\x0c\x0e\x1f \x80'))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetParam().repr(c.in), c.out) << printable(c.in);
    }
    EXPECT_EQ(GetParam().repr(cases[1].in).size(), 33u);
}

TEST_P(WorkedExample, JosephusOrder) {
    const struct {
        std::string in;
        int64_t step;
        std::string out;
    } cases[] = {
        {"abcdef", 0, "fedcba"}, {"abcdef", 1, "abcdef"}, {"abcdef", 2, "bdfcae"},
        {"abcdef", 3, "cfdbea"}, {"abcdef", 4, "dbacfe"}, {"", 3, ""},
        {"x", 0, "x"},           {"x", 4, "x"},           {"ab", 2, "ba"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetParam().josephus(c.in, c.step), c.out) << c.in << " step " << c.step;
    }
}

TEST_P(WorkedExample, EmitDigits) {
    const struct {
        int64_t acc;
        std::string bytes;
        int64_t multiplier;
        std::string out;
        int64_t acc_after;
    } cases[] = {
        {0, bytes_of({0x50, 0x10}), 71, "?", 63},  // 80, then 5696 -> "?" and 63
        {5, "", 997, "", 5},                       // no bytes: nothing, accumulator unchanged
        {1, bytes_of({57}), 71, "", 128},          // exactly 128 emits nothing
        {1, bytes_of({58}), 71, "L", 1},           // 129 emits
        {128, bytes_of({127}), 997, "Fj", 15},     // two digits from one byte
        {128, bytes_of({127}), 1997, "ZX", 31},
        {0, bytes_of({126, 126}), 1997, "7,", 31},
    };
    for (const auto& c : cases) {
        std::string out = "kept";
        EXPECT_EQ(GetParam().emit(c.acc, c.bytes, c.multiplier, out), c.acc_after)
            << printable(c.bytes) << " x" << c.multiplier;
        EXPECT_EQ(out, "kept" + c.out) << printable(c.bytes) << " x" << c.multiplier;
    }
}

TEST_P(WorkedExample, RoundMixesFromTheFirstByte) {
    // "a" gives c = 44, s = -20: 97 mixes to 70, then s = -18 and 98 mixes to 40.
    const auto out = GetParam().round("", "ab", {});
    EXPECT_EQ(out[3].size(), 3u);
    EXPECT_EQ(out[3].substr(0, 2), bytes_of({70, 40}));
}

TEST_P(WorkedExample, RoundOfEmptySaltAndText) {
    const auto out = GetParam().round("", "", {});
    EXPECT_EQ(out[3].size(), 1u);  // the input is "$" alone
    EXPECT_EQ(out[5].rfind("$$/$", 0), 0u);
    EXPECT_EQ(out[5], "$$/$" + out[2] + "$" + out[0]);  // long form
}

TEST_P(WorkedExample, RoundOfOneByteSaltB) {
    const auto out = GetParam().round("", "b", {});
    EXPECT_EQ(out[3], "\0\0"s);
    EXPECT_EQ(out[0], "");  // digits_c: no digit emitted
    EXPECT_EQ(out[1].size(), 1u);
    EXPECT_EQ(out[2].size(), 1u);
    EXPECT_EQ(out[4], R"(bytearray(b'\x00\x00'))");
    EXPECT_EQ(out[5], "$b$/$" + out[2] + "$");
}

TEST_P(WorkedExample, RoundWidensNonAsciiInput) {
    // The salt "é" arrives as C3 A9 and widens to four bytes; so does the text.
    EXPECT_EQ(GetParam().round("t", "\xC3\xA9", {})[3].size(), 6u);
    EXPECT_EQ(GetParam().round("\xC3\xA9", "s", {})[3].size(), 6u);
}

TEST_P(WorkedExample, RoundStartsHighFromANonAsciiHistoryByte) {
    // s starts at 124 (0x80..0xBF) or 125 (0xC0 and above) and falls by 21 per byte.
    const struct {
        char history_byte;
        std::string mixed_prefix;
    } cases[] = {{'\x80', bytes_of({69, 64, 0})}, {'\xBF', bytes_of({69, 64, 0})},
                 {'\xC0', bytes_of({0, 72, 16})}, {'\xFF', bytes_of({0, 72, 16})}};
    for (const auto& c : cases) {
        const std::vector<std::string> history(16, std::string(1, c.history_byte));
        EXPECT_EQ(GetParam().round("bcdefgh", "a", history)[3].substr(0, 3), c.mixed_prefix)
            << printable(std::string(1, c.history_byte));
    }
}

TEST_P(WorkedExample, RoundFormAndMultiplierFollowHistoryLength) {
    const std::string last(300, '~');
    const auto at = [&](std::size_t h) {
        return GetParam().round("text", "s", std::vector<std::string>(h, last));
    };
    // h = 47: long form, R0 = digits_c; h = 48: short form, R1 = digits_c.
    const auto long_form = at(47), short_form = at(48);
    EXPECT_EQ(long_form[5], "$s$/$" + long_form[2] + "$" + long_form[0]);
    EXPECT_EQ(short_form[5], "$s$/$" + short_form[2]);
    EXPECT_EQ(long_form[0].substr(0, last.size()), last);
    EXPECT_EQ(short_form[1].substr(0, last.size()), last);
    EXPECT_EQ(short_form[0], long_form[1]);  // digits_b, swapped to R0
    // digits_c continues the last string: multiplier 23 emits at most one digit per byte, 1997
    // about 1.7.
    const std::size_t emitted_73 = at(73)[1].size() - last.size();
    const std::size_t emitted_74 = at(74)[1].size() - last.size();
    EXPECT_LE(emitted_73, last.size());
    EXPECT_GT(emitted_74, last.size() * 3 / 2);
}

// Inputs shorter than 7 bytes read wide[n - 2] and wide[n - 7] modulo n.
TEST_P(WorkedExample, ShortInputWrapsAroundItsEnd) {
    const struct {
        std::string text;  // with the empty salt, wide is "$" + text
        std::size_t slot, offset;
    } cases[] = {{"", 4, 1}, {"x", 4, 1}, {"xy", 8, 2}, {"abcde", 4, 3}, {"abcdef", 5, 1}};
    // Every history string is seven "A" (state 1, which mixes "$" to 34); a 0x80 (state 124, "$"
    // to 0) must be seen exactly at the predicted slot and offset.
    for (const auto& c : cases) {
        for (std::size_t slot = 0; slot < 16; ++slot) {
            for (std::size_t offset = 0; offset < 7; ++offset) {
                std::vector<std::string> history(16, "AAAAAAA");
                history[slot][offset] = '\x80';
                const bool predicted = slot == c.slot && offset == c.offset;
                ASSERT_EQ(GetParam().round(c.text, "", history)[3][0], predicted ? 0 : 34)
                    << "text '" << c.text << "' slot " << slot << " offset " << offset;
            }
        }
    }
}

// An empty selected history string counts as no history for the starting state.
TEST_P(WorkedExample, EmptySelectedStringStartsAsWithoutHistory) {
    const std::string text = "abcdefgh";  // wide "s$abcdefgh": i1 = 'g' * 97 mod 16 = 7
    const auto without = GetParam().round(text, "s", {});
    std::vector<std::string> history(16, std::string(5, '\xC0'));
    history[7].clear();
    const auto with_empty = GetParam().round(text, "s", history);
    EXPECT_EQ(with_empty[3], without[3]);
    EXPECT_EQ(with_empty[2], without[2]);
    history[7] = "\xC0";  // the same history with that slot filled starts elsewhere
    EXPECT_NE(GetParam().round(text, "s", history)[3], without[3]);
}

// ---- the history length is not truncated -----------------------------------------------------

TEST(HistorySlot, UsesTheTrueHistoryLength) {
    const std::string wide = "salt$$salt$/$xyz~A";  // wide[n - 2] is "~", 126
    const uint64_t product = 126 * 97;
    const struct {
        uint64_t h, slot;
    } cases[] = {
        {16, product % 16},
        {12223, product},
        {uint64_t{1} << 32, product},              // a 32-bit h would be 0
        {(uint64_t{1} << 32) + 16, product},       // a 32-bit h would be 16
        {(uint64_t{1} << 34) - 16, product},
    };
    for (const auto& c : cases) EXPECT_EQ(talvik::selected_history_slot(wide, c.h), c.slot) << c.h;
    EXPECT_EQ(talvik::selected_history_slot("$", 16), uint64_t{'$'} * 97 % 16);  // wraps for n = 1
}

// ---- the driver ------------------------------------------------------------------------------

const std::string kSalt16 = "d&%D<(xdZS?6-sjV";

TEST(HashPassword, CostZeroIsOneRoundInLongForm) {
    for (const std::string& salt : {kSalt16, ""s, "b"s}) {
        const auto out = talvik_test::hash_round_over_history("bluebird", salt, {});
        EXPECT_EQ(core_hash("bluebird", 0, salt), out[5]) << salt;
        EXPECT_EQ(out[5], "$" + salt + "$/$" + out[2] + "$" + out[0]);
    }
}

TEST(HashPassword, CostOneContinuesTheFirstDigitsC) {
    for (const std::string& password : {"bluebird"s, "x"s, std::string(300, 'p')}) {
        const std::string one = *core_hash(password, 0, kSalt16);
        const std::string two = *core_hash(password, 1, kSalt16);
        const std::string salted = "$" + kSalt16 + "$/$";
        ASSERT_EQ(two.rfind(salted, 0), 0u);
        ASSERT_EQ(std::count(two.begin() + salted.size(), two.end(), '$'), 1);  // long form
        const std::string digits_c_one = one.substr(one.rfind('$') + 1);
        const std::string digits_c_two = two.substr(two.rfind('$') + 1);
        EXPECT_FALSE(digits_c_one.empty());
        EXPECT_EQ(digits_c_two.substr(0, digits_c_one.size()), digits_c_one) << password;
        EXPECT_GT(digits_c_two.size(), digits_c_one.size());
    }
}

TEST(HashPassword, CostTwoAndAboveGiveTheShortForm) {
    const std::string salted = "$" + kSalt16 + "$/$";
    for (int32_t cost : {2, 3, 5}) {
        const std::string h = *core_hash("bluebird", cost, kSalt16);
        ASSERT_EQ(h.rfind(salted, 0), 0u);
        const std::string digits = h.substr(salted.size());
        EXPECT_FALSE(digits.empty());
        EXPECT_TRUE(std::all_of(digits.begin(), digits.end(),
                                [](char c) { return c >= 37 && c <= 126; }))
            << cost;
    }
}

TEST(HashPassword, CostIsTakenModulo32) {
    const struct {
        int32_t cost, same_as;
    } same[] = {{32, 0}, {33, 1}, {34, 2}, {std::numeric_limits<int32_t>::min(), 0}, {-32, 0}};
    for (const auto& c : same) {
        EXPECT_EQ(core_hash("pw", c.cost, kSalt16), core_hash("pw", c.same_as, kSalt16)) << c.cost;
    }
    EXPECT_NE(core_hash("pw", 0, kSalt16), core_hash("pw", 1, kSalt16));
    for (int32_t cost : {31, -1, 63, -33, std::numeric_limits<int32_t>::max()}) {
        EXPECT_EQ(talvik::hash_password("pw", cost, kSalt16.c_str()), nullptr) << cost;
    }
}

TEST(HashPassword, NullSaltDrawsAFreshSaltThatExtractsWhole) {
    MallocString a(talvik::hash_password("pw", 3, nullptr));
    MallocString b(talvik::hash_password("pw", 3, nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_STRNE(a.get(), b.get());
    char salt[talvik::kExtractSaltBufferSize];
    ASSERT_EQ(talvik::extract_salt(a.get(), salt, sizeof salt), talvik::Outcome::kOk);
    EXPECT_EQ(std::strlen(salt), talvik::kSaltLength);
    EXPECT_EQ(core_hash("pw", 3, salt), std::string(a.get()));
    // Another length: a password of the same length may share the hash (see the README).
    EXPECT_NE(core_hash("pw!", 3, salt), std::string(a.get()));
}

TEST(HashPassword, EmptyPasswordAndEmptySalt) {
    const std::string h = *core_hash("", 0, "");
    EXPECT_EQ(h.rfind("$$/$", 0), 0u);
    EXPECT_EQ(core_hash("", 0, ""), h);  // deterministic
}

// ---- extract_salt and make_hash_salt -----------------------------------------------------------

TEST(ExtractSalt, Cases) {
    const struct {
        const char* hash;
        uint64_t cap;
        talvik::Outcome result;
        const char* salt;
    } cases[] = {
        {"$abcdefghijklmnop$/$xyz", 256, talvik::Outcome::kOk, "abcdefghijklmnop"},
        {"$$/$xyz", 256, talvik::Outcome::kOk, ""},
        {"$abc$", 256, talvik::Outcome::kOk, "abc"},  // nothing after the second "$" is examined
        {"$abc", 256, talvik::Outcome::kMalformed, nullptr},
        {"abc$def$", 256, talvik::Outcome::kMalformed, nullptr},
        {"", 256, talvik::Outcome::kMalformed, nullptr},
        {nullptr, 256, talvik::Outcome::kMalformed, nullptr},
        {"$abc$/$x", 4, talvik::Outcome::kOk, "abc"},
        {"$abcd$/$x", 4, talvik::Outcome::kMalformed, nullptr},
        {"$$", 1, talvik::Outcome::kOk, ""},
        {"$a$", 1, talvik::Outcome::kMalformed, nullptr},
    };
    for (const auto& c : cases) {
        char buf[256];
        std::memset(buf, 'Z', sizeof buf);
        const std::string label = c.hash ? c.hash : "(null)";
        ASSERT_EQ(talvik::extract_salt(c.hash, buf, c.cap), c.result) << label;
        if (c.salt != nullptr) {
            EXPECT_STREQ(buf, c.salt) << label;
        } else {
            EXPECT_EQ(buf[0], 'Z') << label << ": buffer touched on failure";
        }
    }
}

TEST(ExtractSalt, SaltWithDollarComesBackCut) {
    const std::string h = *core_hash("pw", 2, "ab$cd");
    EXPECT_EQ(h.rfind("$ab$cd$/$", 0), 0u);
    char buf[256];
    ASSERT_EQ(talvik::extract_salt(h.c_str(), buf, sizeof buf), talvik::Outcome::kOk);
    EXPECT_STREQ(buf, "ab");
    EXPECT_NE(core_hash("pw", 2, buf), h);
}

TEST(MakeHashSalt, Shape) {
    std::set<std::string> seen;
    std::set<char> first_letters;
    for (int i = 0; i < 500; ++i) {
        const std::string salt = talvik::make_hash_salt();
        ASSERT_EQ(salt.size(), talvik::kSaltLength);
        ASSERT_NE(std::strchr(talvik::kSaltAlphabet, salt[0]), nullptr) << salt;
        first_letters.insert(salt[0]);
        for (std::size_t k = 1; k < salt.size(); ++k) {
            ASSERT_GE(salt[k], 37) << salt;
            ASSERT_LE(salt[k], 125) << salt;
        }
        seen.insert(salt);
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_GT(first_letters.size(), 26u);  // both cases of the alphabet turn up
}

// ---- differential: fast core against the plain twin ---------------------------------------------

// The plain twin works on bytes, so a permutation of more than 256 positions is read back from two
// orderings: one of the low bytes of the positions, one of the high bytes.
std::vector<uint32_t> plain_permutation(uint32_t n, int64_t step) {
    std::string low(n, '\0'), high(n, '\0');
    for (uint32_t i = 0; i < n; ++i) {
        low[i] = static_cast<char>(i & 0xFF);
        high[i] = static_cast<char>(i >> 8);
    }
    const std::string lo = talvik_plain::josephus_order(low, step);
    const std::string hi = talvik_plain::josephus_order(high, step);
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(lo[i]) | static_cast<unsigned char>(hi[i]) << 8;
    }
    return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t n, int lowest, int highest) {
    std::uniform_int_distribution<int> byte(lowest, highest);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(byte(rng));
    return out;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The permutations, in every form the core uses them: as positions (32-bit, and 16-bit from a
// fresh cache and from the shared one), applied by reorder with and without a table, and read
// through by the digits_a chain without being applied.
TEST(Differential, JosephusOverLengthsAndSteps) {
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (uint32_t n : {127u, 128u, 129u, 255u, 256u, 257u, 611u, 640u, 1000u, 4096u, 4097u}) {
        lengths.push_back(n);
    }
    talvik::PermutationCache fresh(uint64_t{1} << 22);
    for (uint32_t n : lengths) {
        for (int64_t step = -3; step <= 9; ++step) {
            if (n > 1000 && (step < 0 || step > 4)) continue;
            const std::vector<uint32_t> expected = plain_permutation(n, step);
            ASSERT_EQ(talvik::josephus_permutation(n, step), expected) << n << " step " << step;
            std::string bytes(n, '\0');
            // Mixed bytes are 0..89, which the digit tables take.
            for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) % 90);
            const std::string shuffled = talvik_plain::josephus_order(bytes, step);
            ASSERT_EQ(talvik::josephus_order(bytes, step), shuffled) << n << " step " << step;
            if (step < 0 || step > 4) continue;

            const auto s = static_cast<uint32_t>(step);
            const uint16_t* table = fresh.get(n, s);
            const bool tabled = s >= 2 && n > 0 && n <= talvik::PermutationCache::kLongest;
            ASSERT_EQ(table != nullptr, tabled) << n << " step " << step;
            ASSERT_EQ(talvik::shared_permutations().get(n, s) != nullptr, tabled);
            for (const uint16_t* order : {table, talvik::shared_permutations().get(n, s)}) {
                if (s >= 2 && order == nullptr) continue;
                if (order != nullptr) {
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), order)) << n << " " << s;
                }
                // The shuffled bytes read in place, backwards or through the permutation, by the
                // digits_a chain and by the representation.
                const talvik::ShuffledView view{u8(bytes), n, s, order};
                std::string digits(n + 1, '\0');
                int64_t acc = 5;
                digits.resize(talvik::run_digit_table_shuffled(talvik::kDigitsA, acc, view, &digits[0]));
                std::string plain_digits;
                EXPECT_EQ(acc, talvik_plain::emit_digits(5, shuffled, 71, plain_digits));
                EXPECT_EQ(digits, plain_digits) << n << " step " << step;
                std::string repr(talvik::repr_room(n), '\0');
                repr.resize(talvik::write_repr_shuffled(view, &repr[0]));
                EXPECT_EQ(repr, talvik_plain::bytearray_repr(shuffled)) << n << " step " << step;
            }
            for (const uint16_t* order : {table, static_cast<const uint16_t*>(nullptr)}) {
                std::string out(n, '\0');
                talvik::reorder(u8(bytes), n, s, order, reinterpret_cast<uint8_t*>(&out[0]));
                ASSERT_EQ(out, shuffled) << n << " step " << step << (order ? " table" : "");
            }
        }
    }
}

// A cache refuses tables past its budget and hands every later caller the one it published.
TEST(PermutationCache, PublishesOnceWithinItsBudget) {
    talvik::PermutationCache cache(1000);
    const uint16_t* first = cache.get(600, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.get(600, 2), first);
    EXPECT_EQ(cache.get(600, 3), nullptr);  // 1200 positions would pass the budget
    EXPECT_NE(cache.get(400, 3), nullptr);  // 1000 exactly
    EXPECT_EQ(cache.get(1, 4), nullptr);
}

// The mixing pass: every starting state, lengths around its vector blocks and runs, and bytes
// that take its 8-bit lanes (digits, small bytes) or its 16-bit lanes (any byte).
TEST(Differential, MixingPassOverStatesAndLengths) {
    std::vector<int32_t> states;
    for (int32_t s = -64; s <= 57; ++s) states.push_back(s);
    states.push_back(124);
    states.push_back(125);
    std::mt19937 rng(13);
    const struct {
        int lowest, highest;
    } kinds[] = {{37, 126}, {0, 165}, {0, 255}};
    for (std::size_t n : {0, 1, 2, 7, 31, 32, 33, 45, 46, 63, 64, 65, 615, 1023, 1024, 1025, 2100}) {
        for (const auto& kind : kinds) {
            const std::string bytes = random_bytes(rng, n, kind.lowest, kind.highest);
            const std::string padded = talvik::padded(bytes);
            const talvik::WideInput wide = talvik::wide_input_of(padded);
            for (int32_t start : states) {
                int32_t end = start;
                const std::string expected = talvik_plain::mix(bytes, end);
                const talvik::MixPlan plan = talvik::plan_mixing(n, start);
                std::string mixed(n + talvik::kPadding, '\0');
                talvik::mix_all(plan, wide, reinterpret_cast<uint8_t*>(&mixed[0]));
                ASSERT_EQ(mixed.substr(0, n), expected)
                    << "n " << n << " bytes " << kind.lowest << ".." << kind.highest << " from "
                    << start;
                ASSERT_EQ(plan.end_state, end) << "n " << n << " from " << start;
                ASSERT_EQ(plan.step(), static_cast<uint32_t>((end % 5 + 5) % 5));
                for (std::size_t j = 0; j < n; j += 1 + n / 7) {
                    ASSERT_EQ(talvik::mixed_byte(plan, wide, j), static_cast<uint8_t>(expected[j]))
                        << "n " << n << " from " << start << " at " << j;
                }
            }
        }
    }
}

// Every byte under every state the pass can be in: each byte value repeated past the longest
// transient, and every byte at every phase of the cycle (bytes up to 165 in 8-bit lanes, then
// all of them in 16-bit lanes).
TEST(Differential, MixingPassOfEveryByteInEveryState) {
    const auto check = [](const std::string& bytes, int32_t start) {
        int32_t end = start;
        const std::string expected = talvik_plain::mix(bytes, end);
        const std::string padded = talvik::padded(bytes);
        std::string mixed(bytes.size() + talvik::kPadding, '\0');
        talvik::mix_all(talvik::plan_mixing(bytes.size(), start), talvik::wide_input_of(padded),
                        reinterpret_cast<uint8_t*>(&mixed[0]));
        return mixed.substr(0, bytes.size()) == expected;
    };
    std::string small_at_every_phase, any_at_every_phase;
    for (int b = 0; b < 256; ++b) {
        (b <= 165 ? small_at_every_phase : any_at_every_phase).append(23, static_cast<char>(b));
    }
    any_at_every_phase = small_at_every_phase + any_at_every_phase;
    std::vector<int32_t> states;
    for (int32_t s = -64; s <= 57; ++s) states.push_back(s);
    states.push_back(124);
    states.push_back(125);
    for (int32_t start : states) {
        for (int b = 0; b < 256; ++b) {
            ASSERT_TRUE(check(std::string(talvik::kMaxTransient, static_cast<char>(b)), start))
                << "byte " << b << " from " << start;
        }
        ASSERT_TRUE(check(small_at_every_phase, start)) << "small bytes from " << start;
        ASSERT_TRUE(check(any_at_every_phase, start)) << "any bytes from " << start;
    }
}

TEST(Differential, DigitStreamsMatchEmitDigits) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> length(0, 60), acc(0, 128);
    for (int64_t multiplier : {23, 71, 997, 1997}) {
        for (int i = 0; i < 400; ++i) {
            const int64_t start = acc(rng);
            // Shuffled bytes (0..89), digit strings (37..126), and everything below 0x80.
            const int highest = i % 3 == 0 ? 89 : 127;
            const int lowest = i % 3 == 1 ? 37 : 0;
            const std::string bytes = random_bytes(rng, length(rng), lowest, highest);
            std::string fast, plain;
            ASSERT_EQ(talvik::emit_digits(start, bytes, multiplier, fast),
                      talvik_plain::emit_digits(start, bytes, multiplier, plain));
            ASSERT_EQ(fast, plain) << multiplier << " from " << start;
        }
    }
    // Every entry of every table: one byte from every accumulator, in both ranges of bytes.
    for (int64_t multiplier : {23, 71, 997, 1997}) {
        for (int64_t start = 0; start <= 128; ++start) {
            for (int b = 0; b <= 126; ++b) {
                const std::string byte(1, static_cast<char>(b));
                std::string fast, plain;
                ASSERT_EQ(talvik::emit_digits(start, byte, multiplier, fast),
                          talvik_plain::emit_digits(start, byte, multiplier, plain));
                ASSERT_EQ(fast, plain) << multiplier << " from " << start << " byte " << b;
            }
        }
    }
    // Outside the tables: other multipliers, high bytes, accumulators above 128.
    const struct {
        int64_t acc;
        std::string bytes;
        int64_t multiplier;
    } others[] = {{0, "\xFF\x80\x90", 71}, {500, "abc", 997}, {3, "xyz", 5}, {128, "\xC3", 1997}};
    for (const auto& c : others) {
        std::string fast, plain;
        EXPECT_EQ(talvik::emit_digits(c.acc, c.bytes, c.multiplier, fast),
                  talvik_plain::emit_digits(c.acc, c.bytes, c.multiplier, plain));
        EXPECT_EQ(fast, plain);
    }
}

TEST(Differential, BytearrayReprOfEveryByte) {
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
    EXPECT_EQ(talvik::bytearray_repr(all), talvik_plain::bytearray_repr(all));
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        const std::string bytes = random_bytes(rng, static_cast<std::size_t>(i * 13), 0, 255);
        ASSERT_EQ(talvik::bytearray_repr(bytes), talvik_plain::bytearray_repr(bytes));
    }
}

TEST(Differential, RoundOverRandomHistories) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> short_length(0, 12), long_length(0, 300), kind(0, 3);
    const auto some_string = [&]() {
        switch (kind(rng)) {
            case 0: return std::string();
            case 1: return random_bytes(rng, short_length(rng), 0, 255);
            case 2: return random_bytes(rng, long_length(rng), 37, 126);  // digit strings
            default: return random_bytes(rng, long_length(rng), 0, 255);
        }
    };
    for (std::size_t h : {0, 1, 2, 15, 16, 17, 47, 48, 73, 74, 160, 1000}) {
        for (int i = 0; i < 12; ++i) {
            std::vector<std::string> history;
            for (std::size_t k = 0; k < h; ++k) history.push_back(some_string());
            const std::string text = some_string();
            const std::string salt = i % 4 == 0 ? "" : random_bytes(rng, short_length(rng), 1, 255);
            const auto fast = talvik_test::hash_round_over_history(text, salt, history);
            const auto plain = talvik_plain::hash_round(text, salt, history);
            for (int r = 0; r < 6; ++r) {
                ASSERT_EQ(fast[r], plain[r]) << "R" << r << " h " << h << " text "
                                             << printable(text) << " salt " << printable(salt);
            }
        }
    }
}

struct DriverCase {
    std::string password, salt;
};

std::vector<DriverCase> driver_cases() {
    const std::string passwords[] = {
        "", "a", "pw", "bluebird", "p\xC3\xA4ss w\xC3\xB6rd \xE2\x82\xAC", std::string(3000, 'q'),
    };
    const std::string salts[] = {"", "b", "CP", kSalt16, std::string(100, 'S'),
                                 "s\xC3\xA9l\xE2\x82\xAC"};
    std::vector<DriverCase> out;
    for (const auto& p : passwords) {
        for (const auto& s : salts) out.push_back({p, s});
    }
    return out;
}

std::string plain_hash(const DriverCase& c, int cost) {
    return *talvik_plain::hash_password(c.password, cost, c.salt);
}

TEST(Differential, DriverAtCostsZeroToEight) {
    for (const auto& c : driver_cases()) {
        const int highest_cost = c.password.size() > 100 ? 6 : 8;
        for (int cost = 0; cost <= highest_cost; ++cost) {
            ASSERT_EQ(core_hash(c.password, cost, c.salt), plain_hash(c, cost))
                << "password " << printable(c.password.substr(0, 20)) << " salt "
                << printable(c.salt) << " cost " << cost;
        }
    }
}

// Beyond round 764 the driver drops every round but those behind the readable slots.
TEST(Differential, DriverPastTheReadableRounds) {
    for (const DriverCase& c : {DriverCase{"bluebird", kSalt16}, DriverCase{"", "CP"},
                                DriverCase{"pw", "s\xC3\xA9l"}}) {
        for (int cost : {10, 11}) {
            ASSERT_EQ(core_hash(c.password, cost, c.salt), plain_hash(c, cost))
                << printable(c.salt) << " cost " << cost;
        }
    }
}

// Shrunk limits drive the paths that normal inputs rarely take: rounds that make everything at
// once, the change from those to rebuilding rounds, reordering without a permutation, and
// permutations made for one hash alone, up to a budget that runs out.
TEST(Differential, DriverWithEveryTuning) {
    const struct {
        const char* name;
        talvik::HashTuning tuning;
    } tunings[] = {
        {"every round eager", {0, 4096, 1u << 20, true}},
        {"eager until the input shrinks", {700, 4096, 1u << 20, true}},
        {"no permutations", {16384, 0, 1u << 20, true}},
        {"permutations of this hash only", {16384, 4096, 1u << 20, false}},
        {"tiny permutation budget", {16384, 4096, 1000, false}},
    };
    const DriverCase cases[] = {{"bluebird", kSalt16}, {std::string(2000, 'q'), kSalt16},
                                {"", "b"}, {"\xC3\xA9", "CP"}};
    for (const auto& t : tunings) {
        for (const auto& c : cases) {
            for (int cost : {0, 1, 2, 3, 6, 8}) {
                ASSERT_EQ(talvik::hash_rounds(c.password, c.salt, uint64_t{1} << cost, t.tuning),
                          plain_hash(c, cost))
                    << t.name << ": password length " << c.password.size() << " salt "
                    << printable(c.salt) << " cost " << cost;
            }
        }
    }
    ASSERT_EQ(talvik::hash_rounds("pw", kSalt16, 1024, tunings[0].tuning),
              plain_hash({"pw", kSalt16}, 10));
}

std::string patterned_password(int length, int stride) {
    std::string password;
    for (int i = 0; i < length; ++i) password.push_back(static_cast<char>('!' + i * stride % 90));
    return password;
}

// Rounds with a long input keep only the readable prefix of each output, and the first round with
// a short input after them must make its digits_c at once, from the R0 before it, and keep its
// digits_b whole for the round after it. These passwords make later rounds read cut pieces, or
// those strings (found by instrumenting the reads, and by breaking each rule, which then throws).
TEST(Differential, DriverAcrossLongInputs) {
    const struct {
        int length, stride;
        std::string salt;
        int cost;
    } cases[] = {
        {9000, 3, "CP", 3},      // cut pieces read
        {12000, 4, "CP", 3},     // cut pieces read
        {3300, 2, kSalt16, 3},   // digits_c after the last long input read
        {3300, 5, "CP", 4},      // the same
        {3300, 12, kSalt16, 3},  // the same
        {3400, 1, kSalt16, 4},   // that round's digits_b, whole, continued by the next round
        {3400, 2, "CP", 4},      // the same
    };
    for (const auto& c : cases) {
        const DriverCase driver_case{patterned_password(c.length, c.stride), c.salt};
        ASSERT_EQ(core_hash(driver_case.password, c.cost, c.salt), plain_hash(driver_case, c.cost))
            << c.length << " stride " << c.stride;
    }
}

// The empty password with the salt "CP" makes round 1's digits_c empty, and round 3 selects it.
TEST(Differential, EmptySelectedHistoryStringThroughTheDriver) {
    std::vector<std::string> history;
    std::string text;
    for (int r = 1; r <= 2; ++r) {
        const auto out = talvik_plain::hash_round(text, "CP", history);
        talvik_plain::file_round(out, history);
        text = out[5];
    }
    const std::string wide = talvik_plain::widen_to_utf8("CP$" + text);
    ASSERT_TRUE(history[talvik::selected_history_slot(wide, history.size())].empty());
    for (int cost = 2; cost <= 6; ++cost) {
        EXPECT_EQ(core_hash("", cost, "CP"), plain_hash({"", "CP"}, cost)) << cost;
    }
}

// ---- the per-thread arena -------------------------------------------------------------------

TEST(Arena, HandsOutSeparateAlignedBlocksAndKeepsSomeForTheNextHash) {
    talvik::Arena arena;
    std::vector<std::pair<char*, std::size_t>> given;
    const std::size_t sizes[] = {1, 15, 16, 17, 1000, talvik::Arena::kBlockBytes + 5, 3, 70000};
    for (std::size_t i = 0; i < 40; ++i) {
        const std::size_t size = sizes[i % std::size(sizes)];
        char* p = arena.allocate(size);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, static_cast<int>(i), size);
        given.emplace_back(p, size);
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto [p, size] = given[i];
        ASSERT_TRUE(std::all_of(p, p + size, [&](char c) { return c == static_cast<char>(i); }))
            << "block " << i << " was overwritten";
    }
    // The end of the latest block is given back, and only that one's.
    char* a = arena.allocate(1000);
    arena.shrink_last(a, 10);
    EXPECT_EQ(arena.allocate(16), a + 16);
    arena.shrink_last(a, 0);  // no longer the latest: ignored
    EXPECT_EQ(arena.allocate(16), a + 32);

    const std::size_t blocks = arena.block_count();
    arena.reset();
    EXPECT_EQ(arena.bytes_in_use(), 0u);
    EXPECT_LT(arena.block_count(), blocks);
    EXPECT_GE(arena.block_count(), 1u);
    EXPECT_LE(arena.block_count() * talvik::Arena::kBlockBytes, talvik::Arena::kRetained);
}

TEST(Arena, ScopeNestedOnOneThreadGetsAnArenaOfItsOwn) {
    talvik::ArenaScope outer;
    talvik::ArenaScope inner;
    EXPECT_NE(&outer.arena(), &inner.arena());
}

// One thread's arena serves hash after hash: long inputs and short, every form, none sees another's
// leftovers.
TEST(Differential, HashesInTurnOnOneThread) {
    const struct {
        DriverCase c;
        int cost;
    } turns[] = {{{std::string(20000, 'L'), kSalt16}, 2}, {{"pw", kSalt16}, 9},
                 {{"", ""}, 4},                         {{"bluebird", "CP"}, 10},
                 {{std::string(3000, 'q'), "b"}, 3},    {{"pw", kSalt16}, 9}};
    for (const auto& turn : turns) {
        ASSERT_EQ(core_hash(turn.c.password, turn.cost, turn.c.salt), plain_hash(turn.c, turn.cost))
            << "password length " << turn.c.password.size() << " cost " << turn.cost;
    }
}

// Hashes made on several threads at once equal those made one at a time.
TEST(HashPassword, ConcurrentCallsAgree) {
    const std::string passwords[] = {"alpha", "beta", "gamma", "delta"};
    std::vector<std::string> expected;
    for (const auto& p : passwords) expected.push_back(*core_hash(p, 7, kSalt16));
    std::vector<std::string> got(std::size(passwords));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int repeat = 0; repeat < 3; ++repeat) {
                got[i] = *core_hash(passwords[i], 7, kSalt16);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, expected);
}

}  // namespace
