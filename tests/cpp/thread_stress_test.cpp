// Every core operation run from several threads at once must give exactly what it gives on one
// thread, as the Python module runs them with the interpreter lock released. Under
// ThreadSanitizer (scripts/sanitize.sh) these tests also show that the operations share no
// unsynchronised state: the only shared state is the container salt counter, and the
// reordering tables that hashes publish once for every thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hash_round.h"
#include "container.h"
#include "hashing.h"
#include "scratch_dir.h"
#include "talvik.h"

namespace {

constexpr std::size_t kHeaderBeforeSalt = talvik::kMagicLength + 2;
constexpr uint64_t kMiB = 1024 * 1024;

struct Freer {
    void operator()(void* p) const { std::free(p); }
};

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 29 + i / 977) & 0xFF);
    }
    return s;
}

std::string hash(const std::string& password, int32_t cost, const std::string& salt) {
    std::unique_ptr<char, Freer> h(talvik::hash_password(password.c_str(), cost, salt.c_str()));
    return h ? std::string(h.get()) : std::string("<null>");
}

std::string encrypt(const std::string& plain, const std::string& password, int32_t cost) {
    uint8_t* out = nullptr;
    uint64_t len = 0;
    const int32_t code = talvik::encrypt_bytes(reinterpret_cast<const uint8_t*>(plain.data()),
                                               plain.size(), password.c_str(), cost, &out, &len);
    std::unique_ptr<uint8_t, Freer> owned(out);
    return code == talvik::kOk ? std::string(reinterpret_cast<char*>(out), len) : "<failed>";
}

std::string encrypt_with_salt(const std::string& plain, const std::string& password, int32_t cost,
                              const std::string& salt) {
    uint8_t* out = nullptr;
    uint64_t len = 0;
    const int32_t code = talvik::encrypt_bytes_with_salt(
        reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), password.c_str(), cost, salt,
        &out, &len);
    std::unique_ptr<uint8_t, Freer> owned(out);
    return code == talvik::kOk ? std::string(reinterpret_cast<char*>(out), len) : "<failed>";
}

int32_t decrypt(const std::string& container, const std::string& password, std::string& plain) {
    uint8_t* out = nullptr;
    uint64_t len = 0;
    const int32_t code =
        talvik::decrypt_bytes(reinterpret_cast<const uint8_t*>(container.data()), container.size(),
                              password.c_str(), &out, &len);
    std::unique_ptr<uint8_t, Freer> owned(out);
    if (code == talvik::kOk) plain.assign(reinterpret_cast<char*>(out), len);
    return code;
}

// The 16-byte salt that the library writes into every container it makes.
std::string container_salt(const std::string& container) {
    return container.substr(kHeaderBeforeSalt, talvik::kSaltLength);
}

std::string read_file(const std::string& path) {
    std::ifstream f(talvik_test::from_utf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(talvik_test::from_utf8(path), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs body(worker, errors) on `workers` threads, let go together once all have started so that
// their work overlaps; returns every error they recorded.
template <typename Body>
std::vector<std::string> run_concurrently(int workers, Body body) {
    std::vector<std::vector<std::string>> errors(workers);
    std::vector<std::thread> threads;
    std::atomic<int> waiting{workers};
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            body(w, errors[w]);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> all;
    for (int w = 0; w < workers; ++w) {
        for (const auto& e : errors[w]) all.push_back("worker " + std::to_string(w) + ": " + e);
    }
    return all;
}

class ThreadStress : public ::testing::TestWithParam<int> {};

// Hashes, salt extraction and in-memory containers, interleaved on every thread, against results
// computed on this thread beforehand. A container's bytes are checked exactly: re-made here with
// the salt it carries, it must come out the same.
TEST_P(ThreadStress, InMemoryOperationsMatchSingleThreadedResults) {
    const int workers = GetParam();
    constexpr int kRounds = 3;
    struct Case {
        std::string password, salt, plain;
        int32_t cost;
        std::string expected_hash;
    };
    std::vector<Case> cases;
    for (int w = 0; w < workers; ++w) {
        Case c{"pw-" + std::to_string(w) + "\xc3\xa9", "salt" + std::to_string(w) + "$x",
               pattern(1000 + 700 * w, w), w % 3, ""};
        c.expected_hash = hash(c.password, c.cost, c.salt);
        cases.push_back(c);
    }

    const auto errors = run_concurrently(workers, [&](int w, std::vector<std::string>& err) {
        const Case& c = cases[w];
        for (int r = 0; r < kRounds; ++r) {
            if (hash(c.password, c.cost, c.salt) != c.expected_hash) err.push_back("hash differs");
            char salt[talvik::kExtractSaltBufferSize];
            if (talvik::extract_salt(c.expected_hash.c_str(), salt, sizeof salt) !=
                    talvik::Outcome::kOk ||
                std::string(salt) != c.salt.substr(0, c.salt.find('$'))) {
                err.push_back("extract_salt differs");
            }
            const std::string container = encrypt(c.plain, c.password, c.cost);
            if (container == "<failed>") {
                err.push_back("encrypt_bytes failed");
                continue;
            }
            if (encrypt_with_salt(c.plain, c.password, c.cost, container_salt(container)) !=
                container) {
                err.push_back("container bytes differ from a single-threaded encryption");
            }
            std::string plain;
            if (decrypt(container, c.password, plain) != talvik::kOk || plain != c.plain) {
                err.push_back("decrypt_bytes did not give the plaintext back");
            }
            if (decrypt(container, c.password + "?", plain) != talvik::kWrongPassword) {
                err.push_back("a wrong password was not reported");
            }
        }
    });
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

// The in-memory calls as the bindings make them with the interpreter lock released: hashes with
// fresh salts, and containers written through a result allocator, at a cost (8) at which every
// thread hashes and seals while the others do. Each result must verify: a hash against its own
// salt, a container against a re-encryption with the salt it carries and a decryption.
TEST_P(ThreadStress, HashingAndSealingThroughResultAllocators) {
    const int workers = GetParam();
    constexpr int32_t kCost = 8;
    constexpr int kRounds = 2;
    const auto into = [](std::string& out) -> talvik::ResultAllocator {
        return [&out](uint64_t size) {
            out.assign(size, '\0');
            return reinterpret_cast<uint8_t*>(out.data());
        };
    };
    const auto errors = run_concurrently(workers, [&](int w, std::vector<std::string>& err) {
        const std::string password = "sealer-" + std::to_string(w);
        const std::string plain = pattern(3000 + 1500 * w, w);
        for (int r = 0; r < kRounds; ++r) {
            std::unique_ptr<char, Freer> fresh(
                talvik::hash_password(password.c_str(), kCost, nullptr));
            char salt[talvik::kExtractSaltBufferSize];
            if (!fresh ||
                talvik::extract_salt(fresh.get(), salt, sizeof salt) != talvik::Outcome::kOk ||
                hash(password, kCost, salt) != fresh.get()) {
                err.push_back("a hash with a fresh salt does not verify");
            }
            std::string container, opened;
            uint64_t len = 0;
            if (talvik::encrypt_bytes_into(reinterpret_cast<const uint8_t*>(plain.data()),
                                           plain.size(), password.c_str(), kCost, into(container),
                                           &len) != talvik::Outcome::kOk ||
                len != container.size()) {
                err.push_back("encrypt_bytes_into failed");
                continue;
            }
            if (encrypt_with_salt(plain, password, kCost, container_salt(container)) != container) {
                err.push_back("container differs from a re-encryption with its salt");
            }
            if (talvik::decrypt_bytes_into(reinterpret_cast<const uint8_t*>(container.data()),
                                           container.size(), password.c_str(), into(opened),
                                           &len) != talvik::Outcome::kOk ||
                opened != plain) {
                err.push_back("decrypt_bytes_into did not give the plaintext back");
            }
        }
    });
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

// Concurrent file round trips, each with its own worker threads inside, over files of several
// chunks; the encrypted file must be byte for byte the in-memory container with its salt.
TEST_P(ThreadStress, FileOperationsMatchInMemoryContainers) {
    const int workers = GetParam();
    talvik_test::ScratchDir dir("talvik-stress-");
    struct Job {
        std::string plain, input, encrypted, decrypted, password;
        int32_t runner_threads;
    };
    std::vector<Job> jobs;
    for (int w = 0; w < workers; ++w) {
        // Past one 1 MiB chunk for one worker, so that block indices run on across chunks.
        const std::size_t size = w == 0 ? kMiB + 3 * 1024 + 1 : 40 * 1024 + 17 * w;
        Job j{pattern(size, w), dir.file("in" + std::to_string(w)),
              dir.file("enc" + std::to_string(w)), dir.file("dec" + std::to_string(w)),
              "file-pw-" + std::to_string(w), 1 + w % 4};
        write_file(j.input, j.plain);
        jobs.push_back(j);
    }

    const auto errors = run_concurrently(workers, [&](int w, std::vector<std::string>& err) {
        const Job& j = jobs[w];
        if (talvik::encrypt_file(j.input.c_str(), j.encrypted.c_str(), j.password.c_str(), 0,
                                 j.runner_threads, 1) != talvik::kOk) {
            err.push_back("encrypt_file failed");
            return;
        }
        const std::string container = read_file(j.encrypted);
        if (encrypt_with_salt(j.plain, j.password, 0, container_salt(container)) != container) {
            err.push_back("encrypted file differs from the in-memory container");
        }
        if (talvik::decrypt_file(j.encrypted.c_str(), j.decrypted.c_str(), j.password.c_str(),
                                 j.runner_threads + 1, 1) != talvik::kOk ||
            read_file(j.decrypted) != j.plain) {
            err.push_back("decrypt_file did not give the input back");
        }
    });
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

// Hashes long enough to keep a history, with salts of lengths no other test uses, so that the
// threads also publish reordering tables to the process-wide cache while the others read it.
TEST_P(ThreadStress, HashesAtOnceMatchOneAtATime) {
    const int workers = GetParam();
    const auto salt_of = [](int w) { return std::string(29 + 3 * w, static_cast<char>('a' + w)); };
    std::vector<std::string> got(workers);
    run_concurrently(workers, [&](int w, std::vector<std::string>&) {
        got[w] = hash("pw" + std::to_string(w), 9 + w % 2, salt_of(w));
    });
    for (int w = 0; w < workers; ++w) {
        EXPECT_EQ(got[w], hash("pw" + std::to_string(w), 9 + w % 2, salt_of(w))) << "worker " << w;
    }
}

// Threads asking a fresh permutation cache for the same tables at once all get the one published.
TEST_P(ThreadStress, PermutationCacheHandsEveryThreadTheSameTable) {
    const int workers = GetParam();
    constexpr uint32_t kFirst = 500, kCount = 48;
    talvik::PermutationCache cache(uint64_t{1} << 22);
    std::vector<std::vector<const uint16_t*>> seen(workers,
                                                   std::vector<const uint16_t*>(kCount * 3));
    run_concurrently(workers, [&](int w, std::vector<std::string>&) {
        for (uint32_t k = 0; k < kCount * 3; ++k) {
            // Each worker its own order: rotated, and reversed for every other worker.
            const uint32_t rotated = (k + 17 * static_cast<uint32_t>(w)) % (kCount * 3);
            const uint32_t key = w % 2 ? kCount * 3 - 1 - rotated : rotated;
            seen[w][key] = cache.get(kFirst + key / 3, 2 + key % 3);
        }
    });
    for (uint32_t key = 0; key < kCount * 3; ++key) {
        const uint32_t n = kFirst + key / 3;
        const std::vector<uint16_t> expected = talvik::josephus_permutation16(n, 2 + key % 3);
        ASSERT_NE(seen[0][key], nullptr);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), seen[0][key])) << n;
        for (int w = 1; w < workers; ++w) ASSERT_EQ(seen[w][key], seen[0][key]) << n;
    }
}

// The one piece of shared state: container salts made at the same moment on many threads are
// still all different.
TEST_P(ThreadStress, ContainerSaltsStayDistinct) {
    const int workers = GetParam();
    constexpr int kSaltsEach = 2000;
    std::vector<std::vector<std::string>> salts(workers);
    run_concurrently(workers, [&](int w, std::vector<std::string>&) {
        for (int i = 0; i < kSaltsEach; ++i) salts[w].push_back(talvik::make_container_salt());
    });
    std::set<std::string> distinct;
    for (const auto& list : salts) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(workers) * kSaltsEach);
}

INSTANTIATE_TEST_SUITE_P(Workers, ThreadStress, ::testing::Values(2, 4, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

}  // namespace
