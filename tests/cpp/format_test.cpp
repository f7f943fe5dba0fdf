// The TALVIK01 header's one writer and parser, and the work a header asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format.h"
#include "talvik.h"

namespace {

using talvik::HeaderLayout;
using talvik::Outcome;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

HeaderLayout parsed(const std::string& bytes, Outcome expected) {
    HeaderLayout layout;
    EXPECT_EQ(talvik::parse_container_header(u8(bytes), bytes.size(), &layout), expected)
        << bytes.size() << " bytes";
    return layout;
}

TEST(Format, WrittenHeaderParsesBackWithPayloadAfterIt) {
    const std::string header = talvik::make_container_header("salt-of-16-bytes", 0x1234A, "verif");
    const HeaderLayout layout = parsed(header + "payload", Outcome::kOk);
    EXPECT_EQ(layout.size, header.size());
    EXPECT_EQ(layout.size, talvik::kHeaderFixedLength + 16 + 5);
    EXPECT_EQ(header.substr(layout.salt_at, layout.salt_length), "salt-of-16-bytes");
    EXPECT_EQ(layout.cost, 0x234A);  // recorded in 16 bits
    EXPECT_EQ(header.substr(layout.verifier_at, layout.verifier_length), "verif");
}

TEST(Format, EveryCutOfTheHeaderSaysHowFarItGoes) {
    const std::string header = talvik::make_container_header("abc", 7, "vvvv");
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
        const HeaderLayout layout = parsed(header.substr(0, cut), Outcome::kMalformed);
        // More than the bytes at hand, and never past the header: reading on completes it.
        EXPECT_GT(layout.size, cut);
        EXPECT_LE(layout.size, header.size());
    }
}

TEST(Format, OtherMagicAndUnusableCostAreMalformed) {
    std::string other = talvik::make_container_header("abc", 7, "vvvv");
    other[7] = '2';
    EXPECT_EQ(parsed(other, Outcome::kMalformed).size, 0u);
    EXPECT_EQ(parsed("TALVIX", Outcome::kMalformed).size, 0u);
    for (int32_t cost : {31, 63, 0xFFFF}) {
        const std::string unusable = talvik::make_container_header("abc", cost, "vvvv");
        EXPECT_EQ(parsed(unusable, Outcome::kMalformed).size, unusable.size()) << cost;
    }
    HeaderLayout layout;
    EXPECT_EQ(talvik::parse_container_header(nullptr, 5, &layout), Outcome::kMalformed);
}

TEST(Format, WorkOfAReferenceSaltIsItsCost) {
    const std::string salt(talvik::kSaltLength, 's');
    for (uint16_t cost : {0, 10, 22, 30, 32 + 5}) {
        EXPECT_DOUBLE_EQ(talvik::key_derivation_work_log2(cost, u8(salt), salt.size()), cost % 32);
    }
    // Shorter salts count as the reference; longer and wider ones as more work.
    EXPECT_DOUBLE_EQ(talvik::key_derivation_work_log2(10, u8(salt), 3), 10.0);
    const std::string longer(64, 's'), wider(64, '\xC3');
    const double more = talvik::key_derivation_work_log2(10, u8(longer), longer.size());
    EXPECT_GT(more, 10.5);
    EXPECT_GT(talvik::key_derivation_work_log2(10, u8(wider), wider.size()), more);
    EXPECT_EQ(talvik::check_work_limit(10, u8(salt), salt.size(), 10), Outcome::kOk);
    EXPECT_EQ(talvik::check_work_limit(11, u8(salt), salt.size(), 10), Outcome::kWorkLimit);
    EXPECT_EQ(talvik::check_work_limit(10, u8(longer), longer.size(), 10), Outcome::kWorkLimit);
}

}  // namespace
