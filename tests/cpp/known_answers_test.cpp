// Hashes and containers computed by an independent implementation must come out byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "container.h"
#include "known_answers.h"
#include "talvik.h"

namespace {

using talvik_test::container_vectors;
using talvik_test::hash_vectors;

// The library's results are released with free, so unique_ptr's default delete would not match
// them.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};

TEST(KnownAnswers, HashesMatch) {
    const auto vectors = hash_vectors();
    // Without this, an empty vector list would let the loop pass with nothing checked.
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        std::unique_ptr<char, Freer> got(
            talvik::hash_password(v.password.c_str(), v.cost, v.salt.c_str()));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got.get()), v.hash) << "cost " << v.cost << " salt " << v.salt;
    }
}

// Decryption is given only the container and the password, so salt and cost have to come out of
// the container itself.
TEST(KnownAnswers, ContainersDecryptToPlaintext) {
    for (const auto& v : container_vectors()) {
        uint8_t* out = nullptr;
        uint64_t out_len = 0;
        const auto* c = reinterpret_cast<const uint8_t*>(v.container.data());
        ASSERT_EQ(talvik::decrypt_bytes(c, v.container.size(), v.password.c_str(), &out, &out_len),
                  talvik::kOk);
        std::unique_ptr<uint8_t, Freer> owned(out);
        // Building the string from pointer and length keeps zero bytes in the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_len), v.plaintext);
    }
}

// The salt is passed in so that the output is reproducible and can be compared whole, header
// included.
TEST(KnownAnswers, EncryptingWithTheSaltGivesTheContainer) {
    for (const auto& v : container_vectors()) {
        uint8_t* out = nullptr;
        uint64_t out_len = 0;
        const auto* p = reinterpret_cast<const uint8_t*>(v.plaintext.data());
        ASSERT_EQ(talvik::encrypt_bytes_with_salt(p, v.plaintext.size(), v.password.c_str(),
                                                  v.cost, v.salt, &out, &out_len),
                  talvik::kOk);
        // Takes ownership before the comparison, so the buffer is freed whether or not it matches.
        std::unique_ptr<uint8_t, Freer> owned(out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), out_len), v.container);
    }
}

}  // namespace
