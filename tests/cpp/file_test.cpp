// The parallel block runner and streaming file encryption.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>  // setrlimit
#include <sys/stat.h>      // mkfifo
#endif

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "block_runner.h"
#include "cipher.h"
#include "container.h"
#include "stream.h"
#include "plain_cipher.h"
#include "plain_stream.h"
#include "scratch_dir.h"
#include "talvik.h"

namespace {

namespace fs = std::filesystem;
using talvik::BlockRun;
using talvik::kBlockSize;
using talvik::StreamPlan;
using talvik::WorkerProgress;
using talvik_test::from_utf8;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

std::vector<uint8_t> pattern(std::size_t n, unsigned seed = 7) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return v;
}

const std::string kKey = "$Zq7%&()*+,-./01a$/$>uj)*Rr>TBo4FQcj}pUB>09|Am90-IiZ2ZKmG8*m'l@sZYf9fwZ";

// stream_payload as a job runs it: regular files at offsets from the starts given, anything else
// at its own position; the output is the job's own.
talvik::Outcome stream_between(talvik::File& in, uint64_t in_start, talvik::File& out,
                                  uint64_t out_start, bool decrypt, const StreamPlan& plan) {
    const auto at = [](const talvik::File& f, uint64_t start) {
        return f.kind() == talvik::FileKind::kRegular ? std::optional<uint64_t>(start) : std::nullopt;
    };
    talvik::JobControl control;
    const talvik::BlockCipher cipher(kKey);
    return talvik::stream_payload({in, at(in, in_start)}, {out, at(out, out_start), true}, cipher,
                                  decrypt, plan, control)
        .result.outcome;
}

// ---- run split -------------------------------------------------------------------------------

struct SplitCase {
    uint64_t blocks;
    int32_t threads;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
};

TEST(RunBlocksParallelSplit, RunsFollowCeilingShares) {
    const std::vector<SplitCase> cases = {
        {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {9, 4, {{0, 3}, {3, 6}, {6, 9}}},
        {6, 5, {{0, 2}, {2, 4}, {4, 6}}},
        {5, 4, {{0, 2}, {2, 4}, {4, 5}}},  // one thread fewer than blocks: worker path
        {4096, 2, {{0, 2048}, {2048, 4096}}},
        {5, 5, {{0, 5}}},   // as many threads as blocks: calling thread only
        {5, 9, {{0, 5}}},
        {1, 8, {{0, 1}}},   // a single block never goes to a worker
        {0, 3, {{0, 0}}},
        {7, 1, {{0, 7}}},
        {7, 0, {{0, 7}}},
        {7, -3, {{0, 7}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (uint64_t n = 0; const std::optional<BlockRun> r = talvik::nth_run(c.blocks, c.threads, n);
             ++n) {
            got.push_back({r->first, r->end});
        }
        EXPECT_EQ(got, c.runs) << c.blocks << " blocks, " << c.threads << " threads";
    }
}

// ---- runner against block-by-block processing -------------------------------------------------

std::vector<uint8_t> block_by_block(std::vector<uint8_t> data, int32_t first_index, bool decrypt) {
    const auto* k = reinterpret_cast<const uint8_t*>(kKey.data());
    for (uint64_t o = 0, b = 0; o < data.size(); o += kBlockSize, ++b) {
        const uint64_t len = std::min<uint64_t>(data.size() - o, kBlockSize);
        const auto index = static_cast<int32_t>(static_cast<uint32_t>(first_index) + static_cast<uint32_t>(b));
        if (decrypt) {
            talvik_plain::decrypt_block(data.data() + o, len, k, kKey.size(), index);
        } else {
            talvik_plain::encrypt_block(data.data() + o, len, k, kKey.size(), index);
        }
    }
    return data;
}

struct RunnerCase {
    std::size_t length;
    int32_t first_index;
};

class RunBlocksParallel : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(RunBlocksParallel, SameBytesForEveryThreadCount) {
    const auto [length, first_index] = GetParam();
    const std::vector<uint8_t> plain = pattern(length);
    const int32_t blocks = static_cast<int32_t>((length + kBlockSize - 1) / kBlockSize);
    const auto* k = reinterpret_cast<const uint8_t*>(kKey.data());
    for (bool decrypt : {false, true}) {
        const std::vector<uint8_t> expected = block_by_block(plain, first_index, decrypt);
        for (int32_t threads : {1, 2, 3, 8, blocks - 1, blocks, blocks + 1}) {
            std::vector<uint8_t> data = plain;
            talvik::run_blocks_parallel(data.data(), data.size(), talvik::BlockCipher(k, kKey.size()),
                                        first_index, decrypt, threads);
            EXPECT_EQ(data, expected) << "threads " << threads << " decrypt " << decrypt;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RunBlocksParallel,
    ::testing::Values(RunnerCase{0, 0}, RunnerCase{1, 0}, RunnerCase{1024, 0},
                      RunnerCase{1025, 3}, RunnerCase{5 * 1024, 0}, RunnerCase{10 * 1024 + 17, 11},
                      RunnerCase{9 * 1024 - 1, -4},
                      // indices wrap in 32 bits: INT32_MAX, then INT32_MIN, ...
                      RunnerCase{4 * 1024 + 100, INT32_MAX - 1}));

struct WorkersCase {
    const char* name;
    int64_t cipher_ns, io_ns;
    int32_t most, workers;
};

class WorkersToKeepIoBusy : public ::testing::TestWithParam<WorkersCase> {};

TEST_P(WorkersToKeepIoBusy, OneBesidesThoseTheCipherKeepsAway) {
    const WorkersCase& c = GetParam();
    EXPECT_EQ(talvik::workers_to_keep_io_busy(c.cipher_ns, c.io_ns, c.most), c.workers);
}

INSTANTIATE_TEST_SUITE_P(
    Times, WorkersToKeepIoBusy,
    ::testing::Values(WorkersCase{"CipherHalfTheIo", 50, 100, 15, 2},
                      WorkersCase{"CipherLikeTheIo", 100, 100, 15, 2},
                      WorkersCase{"CipherThreeTimesTheIo", 300, 100, 15, 4},
                      WorkersCase{"CipherAFractionMore", 301, 100, 15, 5},
                      WorkersCase{"NoCipherTime", 0, 100, 15, 1},
                      WorkersCase{"FewerAllowed", 900, 100, 3, 3},
                      WorkersCase{"OneAllowed", 900, 100, 1, 1},
                      WorkersCase{"NoIoTime", 100, 0, 6, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunBlocksParallelWrap, IndicesWrapToNegative) {
    // Three blocks from INT32_MAX: the second and third use INT32_MIN and INT32_MIN + 1, whose
    // pass counts (5 and 6 passes, from the negative remainder) differ from the positive ones.
    const std::vector<uint8_t> plain = pattern(3 * kBlockSize);
    std::vector<uint8_t> expected = plain;
    const auto* k = reinterpret_cast<const uint8_t*>(kKey.data());
    const int32_t indices[] = {INT32_MAX, INT32_MIN, INT32_MIN + 1};
    for (int b = 0; b < 3; ++b) talvik_plain::encrypt_block(expected.data() + b * kBlockSize, kBlockSize, k, kKey.size(), indices[b]);
    std::vector<uint8_t> data = plain;
    talvik::run_blocks_parallel(data.data(), data.size(), talvik::BlockCipher(k, kKey.size()),
                                INT32_MAX, false, 2);
    EXPECT_EQ(data, expected);
}

// ---- files -----------------------------------------------------------------------------------

class FileOps : public ::testing::Test {
  protected:
    // Paths, as the core takes them, are UTF-8.
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string dir() const { return dir_.path().u8string(); }

    static void write(const std::string& p, const std::vector<uint8_t>& bytes) {
        std::ofstream(from_utf8(p), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> read(const std::string& p) {
        std::ifstream in(from_utf8(p), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static bool exists(const std::string& p) { return fs::exists(from_utf8(p)); }

    talvik_test::ScratchDir dir_{"talvik-file-test-"};
};

TEST_F(FileOps, RoundTripsAcrossChunkSizesAndThreadCounts) {
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1023}, kMiB, kMiB + 1, 3 * kMiB + 517}) {
        const auto plain = pattern(size, static_cast<unsigned>(size));
        write(path("plain"), plain);
        ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw one", 0, 1, 1), talvik::kOk);
        const auto sealed = read(path("sealed"));
        ASSERT_EQ(sealed.size(), plain.size() + 30 + (sealed[26 + 2] | (sealed[26 + 3] << 8)));
        for (auto [threads, io_buf_mb] : {std::pair{1, 3}, std::pair{2, 1}, std::pair{8, 0}, std::pair{0, 2}, std::pair{-1, 1}}) {
            ASSERT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("opened").c_str(), "pw one", threads, io_buf_mb), talvik::kOk);
            EXPECT_EQ(read(path("opened")), plain) << size << " bytes, threads " << threads << ", io_buf_mb " << io_buf_mb;
        }
    }
}

TEST_F(FileOps, StreamedPayloadMatchesThePlainBlockByBlockCipher) {
    // Whatever the chunking and the workers, the payload must be every block passed through the
    // literal cipher with its offset / 1024 as index. 2 MiB + 1 with 1 MiB chunks gives a full
    // first chunk, a full second one, and a one-byte third.
    const auto plain = pattern(2 * 1024 * 1024 + 1, 3);
    write(path("plain"), plain);
    for (int32_t threads : {1, 3}) {
        ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "diff", 0, threads, 1), talvik::kOk);
        const auto sealed = read(path("sealed"));
        const std::string salt(sealed.begin() + 10, sealed.begin() + 26);
        talvik::KeyMaterial km;
        ASSERT_TRUE(talvik::derive_key_material("diff", 0, salt, km));
        std::vector<uint8_t> expected = plain;
        const auto* k = reinterpret_cast<const uint8_t*>(km.key.data());
        for (uint64_t o = 0; o < expected.size(); o += kBlockSize) {
            talvik_plain::encrypt_block(expected.data() + o, std::min<uint64_t>(expected.size() - o, kBlockSize), k,
                                        km.key.size(), static_cast<int32_t>(o / kBlockSize));
        }
        const std::size_t header = 30 + km.verifier.size();
        ASSERT_EQ(sealed.size(), header + plain.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sealed.begin() + static_cast<long>(header))) << threads;
    }
}

TEST_F(FileOps, APipeStreamsChunkByChunkToTheSameBytes) {
    // A pipe delivers its bytes in pieces of its own size; chunks must still be filled whole, or
    // block boundaries would shift and the payload would not decrypt.
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFOs in the file system (its named pipes live apart, under \\\\.\\pipe\\)";
#else
    const auto plain = pattern(2 * 1024 * 1024 + 1500, 9);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::thread writer([&] { write(path("fifo"), plain); });
    const int32_t code = talvik::encrypt_file(path("fifo").c_str(), path("sealed").c_str(), "pipe", 0, 2, 1);
    writer.join();
    ASSERT_EQ(code, talvik::kOk);
    ASSERT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("opened").c_str(), "pipe", 1, 3), talvik::kOk);
    EXPECT_EQ(read(path("opened")), plain);
#endif
}

TEST_F(FileOps, FilesAndInMemoryContainersAreInterchangeable) {
    const auto plain = pattern(2 * 1024 * 1024 + 4097);
    write(path("plain"), plain);
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "swap", 0, 2, 1), talvik::kOk);
    const auto sealed = read(path("sealed"));
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    ASSERT_EQ(talvik::decrypt_bytes(sealed.data(), sealed.size(), "swap", &out, &out_len), talvik::kOk);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(out, &std::free);
    EXPECT_EQ(std::vector<uint8_t>(out, out + out_len), plain);

    uint8_t* container = nullptr;
    uint64_t container_len = 0;
    ASSERT_EQ(talvik::encrypt_bytes(plain.data(), plain.size(), "swap", 1, &container, &container_len), talvik::kOk);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned_container(container, &std::free);
    write(path("from-memory"), std::vector<uint8_t>(container, container + container_len));
    ASSERT_EQ(talvik::decrypt_file(path("from-memory").c_str(), path("opened").c_str(), "swap", 0, 3), talvik::kOk);
    EXPECT_EQ(read(path("opened")), plain);
}

TEST_F(FileOps, EveryHeaderCutFailsWithoutCreatingTheOutput) {
    write(path("plain"), pattern(100));
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw", 0, 1, 1), talvik::kOk);
    const auto sealed = read(path("sealed"));
    const std::size_t header = sealed.size() - 100;
    for (std::size_t cut = 0; cut < header; ++cut) {
        write(path("cut"), std::vector<uint8_t>(sealed.begin(), sealed.begin() + static_cast<long>(cut)));
        EXPECT_EQ(talvik::decrypt_file(path("cut").c_str(), path("out").c_str(), "pw", 1, 1), talvik::kFailure) << cut;
        EXPECT_FALSE(exists(path("out"))) << cut;
    }
    auto other_magic = sealed;
    other_magic[7] = '2';
    write(path("magic"), other_magic);
    EXPECT_EQ(talvik::decrypt_file(path("magic").c_str(), path("out").c_str(), "pw", 1, 1), talvik::kFailure);
    EXPECT_FALSE(exists(path("out")));
}

TEST_F(FileOps, AnExistingOutputIsReplacedWhole) {
    // Longer than what replaces it, so that bytes left at its end would show.
    const auto plain = pattern(5000);
    write(path("plain"), plain);
    write(path("sealed"), pattern(20000, 1));
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw", 0, 2, 1), talvik::kOk);
    write(path("opened"), pattern(20000, 2));
    ASSERT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("opened").c_str(), "pw", 2, 1), talvik::kOk);
    EXPECT_EQ(read(path("opened")), plain);
}

TEST_F(FileOps, WrongPasswordLeavesAnExistingOutputAlone) {
    write(path("plain"), pattern(5000));
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "right horse", 0, 1, 1), talvik::kOk);
    write(path("out"), {'k', 'e', 'e', 'p'});
    EXPECT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("out").c_str(), "wrong zebra", 1, 1), talvik::kWrongPassword);
    EXPECT_EQ(read(path("out")), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("fresh").c_str(), "wrong zebra", 1, 1), talvik::kWrongPassword);
    EXPECT_FALSE(exists(path("fresh")));
}

enum class Link { hard, symbolic };

class OutputNamingTheInput : public FileOps, public ::testing::WithParamInterface<Link> {
  protected:
    void link(const std::string& target, const std::string& name) const {
        if (GetParam() == Link::hard) {
            fs::create_hard_link(from_utf8(target), from_utf8(name));
        } else {
            fs::create_symlink(from_utf8(target), from_utf8(name));
        }
    }
};

TEST_P(OutputNamingTheInput, IsRefusedAndTheInputSurvives) {
#ifdef _WIN32
    if (GetParam() == Link::symbolic) {
        GTEST_SKIP() << "making a symbolic link on Windows needs a privilege that ordinary accounts lack; the hard link case checks the same";
    }
#endif
    const auto plain = pattern(3000);
    write(path("plain"), plain);
    link(path("plain"), path("link"));
    for (const std::string& out : {path("plain"), path("link"), dir() + "/./plain"}) {
        EXPECT_EQ(talvik::encrypt_file(path("plain").c_str(), out.c_str(), "pw", 0, 1, 1), talvik::kFailure) << out;
        EXPECT_EQ(read(path("plain")), plain) << out;
    }
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw", 0, 1, 1), talvik::kOk);
    const auto sealed = read(path("sealed"));
    link(path("sealed"), path("sealed-link"));
    EXPECT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("sealed-link").c_str(), "pw", 1, 1), talvik::kFailure);
    EXPECT_EQ(read(path("sealed")), sealed);
}

INSTANTIATE_TEST_SUITE_P(Links, OutputNamingTheInput, ::testing::Values(Link::hard, Link::symbolic),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::hard ? "HardLink" : "SymbolicLink";
                         });

TEST_F(FileOps, AFullDeviceIsReported) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that always reports a full disk (/dev/full)";
#else
    write(path("plain"), pattern(70000));
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw", 0, 1, 1), talvik::kOk);
    // A full disk must never look like success, neither for the header nor for the payload,
    // whether one thread streams or a second one reads ahead.
    for (int32_t threads : {1, 2}) {
        EXPECT_EQ(talvik::encrypt_file(path("plain").c_str(), "/dev/full", "pw", 0, threads, 1), talvik::kFailure);
        EXPECT_EQ(talvik::decrypt_file(path("sealed").c_str(), "/dev/full", "pw", threads, 1), talvik::kFailure);
    }
#endif
}

TEST_F(FileOps, APipeIntoAFullDeviceFailsAndStopsItsReader) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has neither FIFOs in the file system nor /dev/full";
#else
    std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the early end from an error instead
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::thread writer([&] { write(path("fifo"), pattern(4 * 1024 * 1024)); });
    EXPECT_EQ(talvik::encrypt_file(path("fifo").c_str(), "/dev/full", "pipe", 0, 2, 1), talvik::kFailure);
    writer.join();
#endif
}

TEST_F(FileOps, IoFailuresAreReported) {
    write(path("plain"), pattern(70000));
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw", 0, 1, 1), talvik::kOk);
    // Reading a directory fails with an error, which must not pass for the end of the input.
    EXPECT_EQ(talvik::encrypt_file(dir().c_str(), path("from-dir").c_str(), "pw", 0, 1, 1), talvik::kFailure);
    EXPECT_FALSE(exists(path("from-dir")));
    EXPECT_EQ(talvik::encrypt_file(path("missing").c_str(), path("x").c_str(), "pw", 0, 1, 1), talvik::kFailure);
    EXPECT_FALSE(exists(path("x")));
    EXPECT_EQ(talvik::encrypt_file(path("plain").c_str(), path("no/such/dir/x").c_str(), "pw", 0, 1, 1), talvik::kFailure);
    EXPECT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("no/such/dir/x").c_str(), "pw", 1, 1), talvik::kFailure);
    EXPECT_EQ(talvik::encrypt_file(path("plain").c_str(), path("x").c_str(), "pw", 31, 1, 1), talvik::kFailure);
    EXPECT_FALSE(exists(path("x")));
}

TEST_F(FileOps, AFailingRandomSourceFailsEncryptionBeforeTheOutputIsOpened) {
    const std::vector<uint8_t> old{'o', 'l', 'd'};
    write(path("plain"), pattern(3000));
    write(path("out"), old);
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "pw", 0, 1, 1), talvik::kOk);
    talvik::RandomSourceFailureForTesting failing;
    EXPECT_THROW(talvik::encrypt_file(path("plain").c_str(), path("out").c_str(), "pw", 0, 1, 1), std::runtime_error);
    EXPECT_EQ(read(path("out")), old);
    // Decryption needs no randomness.
    EXPECT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("out").c_str(), "pw", 1, 1), talvik::kOk);
    EXPECT_EQ(read(path("out")), pattern(3000));
}

TEST_F(FileOps, AVerifierTooLongToRecordFailsBeforeTheOutputIsOpened) {
    // At cost 0 the hash is about as long as its input times 5/3, and the verifier is the hash of
    // the key string: a 30,000-byte password gives a verifier far beyond 65,535 bytes.
    const std::string password(30000, 'p');
    write(path("plain"), pattern(10));
    write(path("out"), {'o', 'l', 'd'});
    EXPECT_EQ(talvik::encrypt_file(path("plain").c_str(), path("out").c_str(), password.c_str(), 0, 1, 1), talvik::kFailure);
    EXPECT_EQ(read(path("out")), (std::vector<uint8_t>{'o', 'l', 'd'}));
}


// ---- what differs between platforms ----------------------------------------------------------

constexpr std::size_t kSaltAt = talvik::kMagicLength + 2;

// The in-memory container of `plain` with the salt of the file container `sealed`.
std::vector<uint8_t> in_memory_twin(const std::vector<uint8_t>& plain, const char* password, int32_t cost,
                                    const std::vector<uint8_t>& sealed) {
    const std::string salt(sealed.begin() + kSaltAt, sealed.begin() + kSaltAt + talvik::kSaltLength);
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    EXPECT_EQ(talvik::encrypt_bytes_with_salt(plain.data(), plain.size(), password, cost, salt, &out, &out_len), talvik::kOk);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(out, &std::free);
    return out ? std::vector<uint8_t>(out, out + out_len) : std::vector<uint8_t>();
}

// 4096 MiB and more do not fit the 32-bit byte counts of some systems' read and write calls.
TEST_F(FileOps, ChunkSizesOf4GiBAndMoreRoundTrip) {
    const auto plain = pattern(3 * 1024 * 1024 + 5, 4);
    write(path("plain"), plain);
    for (int32_t io_buf_mb : {4096, 4097, 8192, INT32_MAX}) {
        ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "big", 0, 2, io_buf_mb), talvik::kOk);
        const auto sealed = read(path("sealed"));
        EXPECT_EQ(sealed, in_memory_twin(plain, "big", 0, sealed)) << io_buf_mb;
        ASSERT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("opened").c_str(), "big", 2, io_buf_mb), talvik::kOk);
        EXPECT_EQ(read(path("opened")), plain) << io_buf_mb;
    }
}

// Bytes that text-mode I/O acts on: 0x1A (end of file), CR LF, lone CR and LF, NUL. The first
// byte is 0x1A, so a text-mode read would see an empty file.
TEST_F(FileOps, TextControlBytesRoundTripExactly) {
    constexpr char kUnit[] = "\x1a\r\nline\n\r\r\n\0\x1a\x1a\r";
    const std::string unit(kUnit, sizeof kUnit - 1);
    std::vector<uint8_t> plain;
    while (plain.size() < 1024 * 1024 + 700) plain.insert(plain.end(), unit.begin(), unit.end());
    write(path("plain"), plain);
    ASSERT_EQ(talvik::encrypt_file(path("plain").c_str(), path("sealed").c_str(), "crlf", 0, 1, 1), talvik::kOk);
    const auto sealed = read(path("sealed"));
    EXPECT_EQ(sealed, in_memory_twin(plain, "crlf", 0, sealed));
    ASSERT_EQ(talvik::decrypt_file(path("sealed").c_str(), path("opened").c_str(), "crlf", 1, 1), talvik::kOk);
    EXPECT_EQ(read(path("opened")), plain);
}

TEST_F(FileOps, NonAsciiPathsWork) {
    const std::string in_name = u8"entrée-€-文件-😀", sealed_name = u8"versiegelt-ß", opened_name = u8"ouvert-Ω";
    const auto plain = pattern(5000, 5);
    write(path(in_name), plain);
    ASSERT_EQ(talvik::encrypt_file(path(in_name).c_str(), path(sealed_name).c_str(), "pw", 0, 1, 1), talvik::kOk);
    ASSERT_EQ(talvik::decrypt_file(path(sealed_name).c_str(), path(opened_name).c_str(), "pw", 1, 1), talvik::kOk);
    EXPECT_EQ(read(path(opened_name)), plain);
    // Exactly these names: not names read in some legacy code page.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().u8string());
    EXPECT_EQ(names, (std::set<std::string>{in_name, sealed_name, opened_name}));
}

// A POSIX name is bytes, so any byte string names a file; a Windows name is UTF-16, and a path that
// is not UTF-8 cannot be converted to one: it must fail rather than name some other file.
TEST_F(FileOps, PathsThatAreNotUtf8) {
    const auto plain = pattern(100, 6);
    write(path("plain"), plain);
    const std::string latin1 = dir() + "/caf\xe9";  // as bytes: the standard library would convert it
    const int32_t code = talvik::encrypt_file(path("plain").c_str(), latin1.c_str(), "pw", 0, 1, 1);
#ifdef _WIN32
    EXPECT_EQ(code, talvik::kFailure);
    EXPECT_EQ(talvik::decrypt_file(latin1.c_str(), path("opened").c_str(), "pw", 1, 1), talvik::kFailure);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
#else
    ASSERT_EQ(code, talvik::kOk);
    ASSERT_EQ(talvik::decrypt_file(latin1.c_str(), path("opened").c_str(), "pw", 1, 1), talvik::kOk);
    EXPECT_EQ(read(path("opened")), plain);
#endif
}

// ---- payload streaming against the old chunk loop ---------------------------------------------

// Which ends of a stream are FIFOs rather than regular files.
enum class Ends { kFiles, kPipeIn, kPipeOut, kPipes };

struct Streamed {
    talvik::Outcome outcome;
    std::vector<uint8_t> output;  // what the output holds from its payload offset on
};

class FileStream : public FileOps, public ::testing::WithParamInterface<Ends> {
  protected:
    void SetUp() override {
#ifdef _WIN32
        if (GetParam() != Ends::kFiles) GTEST_SKIP() << "Windows has no FIFOs in the file system";
#else
        std::signal(SIGPIPE, SIG_IGN);  // a FIFO writer whose reader gave up gets an error
#endif
    }

    // `prefix` bytes of something else, then the payload, go in; the stream starts after them,
    // as a payload follows its header. The output gets `out_start` bytes of room before it.
    Streamed stream(const std::vector<uint8_t>& payload, uint64_t prefix, uint64_t out_start,
                    bool decrypt, const StreamPlan& plan) {
        const bool pipe_in = GetParam() == Ends::kPipeIn || GetParam() == Ends::kPipes;
        const bool pipe_out = GetParam() == Ends::kPipeOut || GetParam() == Ends::kPipes;
        std::vector<uint8_t> input(prefix, 0xA5);
        input.insert(input.end(), payload.begin(), payload.end());
        const std::string in_path = path("in"), out_path = path("out");
        fs::remove(from_utf8(in_path));
        fs::remove(from_utf8(out_path));
        std::thread writer, reader;
        std::vector<uint8_t> piped_out;
        if (pipe_in) {
            make_fifo(in_path);
            writer = std::thread([&] { write(in_path, input); });
        } else {
            write(in_path, input);
        }
        const std::vector<uint8_t> header(out_start, 0x5A);
        if (pipe_out) {
            make_fifo(out_path);
            reader = std::thread([&] { piped_out = read(out_path); });
        } else {
            write(out_path, header);
        }
        Streamed result{talvik::Outcome::kOsFailure, {}};
        {
            talvik::File in = talvik::File::open_input(in_path.c_str());
            talvik::File out = talvik::File::open_output(out_path.c_str(), [] { return true; });
            std::vector<uint8_t> skipped(prefix);
            talvik::Cursor ahead(in, std::nullopt, [] { return true; });  // at its own position
            EXPECT_EQ(ahead.read_exact(skipped.data(), prefix), static_cast<int64_t>(prefix));
            result.outcome = stream_between(in, prefix, out, out_start, decrypt, plan);
        }
        if (writer.joinable()) writer.join();
        if (reader.joinable()) reader.join();
        if (pipe_out) {
            result.output = piped_out;
        } else {
            const std::vector<uint8_t> all = read(out_path);
            const auto payload_start = all.begin() + static_cast<long>(std::min<uint64_t>(out_start, all.size()));
            EXPECT_EQ(std::vector<uint8_t>(all.begin(), payload_start), header);
            result.output.assign(payload_start, all.end());
        }
        return result;
    }

    static void make_fifo(const std::string& p) {
#ifdef _WIN32
        (void)p;
        FAIL() << "no FIFOs here";
#else
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
#endif
    }
};

std::vector<uint8_t> old_chunk_loop(const std::vector<uint8_t>& payload, bool decrypt, uint64_t chunk_size) {
    std::istringstream in(std::string(payload.begin(), payload.end()));
    std::ostringstream out;
    talvik_plain::stream_payload(in, out, kKey, decrypt, chunk_size);
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

struct StreamCase {
    uint64_t size;
    StreamPlan plan;
};

TEST_P(FileStream, GivesTheBytesOfTheOldChunkLoop) {
    // Sizes at every edge of blocks, pieces, runs and chunks; pieces that do not divide the runs;
    // more workers than a chunk has blocks; one worker; the default piece size.
    const StreamPlan small{2, 8 * kKiB, 2 * kKiB, 2 * kKiB};
    const std::vector<StreamCase> cases = {
        {0, small}, {1, small}, {1023, small}, {1024, small}, {1025, small},
        {8 * kKiB - 1, small}, {8 * kKiB, small}, {8 * kKiB + 1, small},
        {3 * 8 * kKiB + 4 * kKiB + 17, small},
        {50 * kKiB + 5, {3, 16 * kKiB, 3 * kKiB, 3 * kKiB}},
        {40 * kKiB + 3, {8, 16 * kKiB, 1 * kKiB, 5 * kKiB}},
        {6 * kKiB + 100, {8, 16 * kKiB, 1 * kKiB, 1 * kKiB}},
        {20 * kKiB + 1, {1, 4 * kKiB, 1 * kKiB, 1 * kKiB}},
        {2 * kMiB + 4097, {2, 1 * kMiB, talvik::kPieceSize, talvik::kStreamPieceSize}},
        // Around the end of the probe of the workers' count (8 pieces), which falls inside a chunk.
        {16 * kKiB - 1, small}, {16 * kKiB, small}, {16 * kKiB + 1, small},
        {17 * kKiB + 1, small},
        {24 * kKiB + 5000, {4, 16 * kKiB, 3 * kKiB, 3 * kKiB}},
        {9 * talvik::kPieceSize + 3, {15, 4 * kMiB, talvik::kPieceSize, talvik::kStreamPieceSize}},
    };
    for (const StreamCase& c : cases) {
        const auto payload = pattern(c.size, static_cast<unsigned>(c.size));
        for (bool decrypt : {false, true}) {
            // The workers' count measured, or all the plan names.
            for (bool measured : {true, false}) {
                StreamPlan plan = c.plan;
                plan.measure_workers = measured;
                SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << plan.workers << " workers"
                                                  << (measured ? " at most" : "") << ", chunk "
                                                  << plan.chunk_size << ", piece " << plan.piece_size << ", stream piece "
                                                  << plan.stream_piece_size << ", decrypt " << decrypt);
                // Encryption writes after a header, decryption reads after one.
                const Streamed got = decrypt ? stream(payload, 37, 0, true, plan) : stream(payload, 0, 41, false, plan);
                EXPECT_EQ(got.outcome, talvik::Outcome::kOk);
                EXPECT_EQ(got.output, old_chunk_loop(payload, decrypt, plan.chunk_size));
            }
        }
    }
}

std::string ends_name(const ::testing::TestParamInfo<Ends>& info) {
    static const char* const names[] = {"Files", "PipeIn", "PipeOut", "Pipes"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ends, FileStream,
                         ::testing::Values(Ends::kFiles, Ends::kPipeIn, Ends::kPipeOut, Ends::kPipes),
                         ends_name);

TEST_F(FileOps, PseudoFilesStreamWhatTheyHoldWhateverSizeTheyState) {
    // /proc files state a size of 0, /sys files 4096 whatever they hold: neither may cut the
    // payload short, nor fail as an input that shrank while it was read.
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no /proc or /sys";
#endif
    const StreamPlan plan{2, 4 * kMiB, talvik::kPieceSize, talvik::kStreamPieceSize};
    for (const char* source : {"/proc/version", "/sys/devices/system/cpu/online"}) {
        const std::vector<uint8_t> held = read(source);
        if (held.empty()) continue;  // not on this system
        talvik::File in = talvik::File::open_input(source);
        talvik::File out = talvik::File::open_output(path("out").c_str(), [] { return true; });
        ASSERT_TRUE(out.truncate(0));
        EXPECT_EQ(stream_between(in, 0, out, 0, false, plan), talvik::Outcome::kOk) << source;
        EXPECT_EQ(read(path("out")), old_chunk_loop(held, false, plan.chunk_size)) << source;
    }
}

TEST(FileStreamFailure, OutputIsCutBackToWhatHasNoHoleBeforeIt) {
    struct Case {
        const char* what;
        std::vector<WorkerProgress> workers;
        std::optional<uint64_t> keep;
    };
    const std::vector<Case> cases = {
        {"all done", {{96, 96}, {96, 64}}, std::nullopt},
        {"one worker cut short mid-piece", {{40, 48}}, std::nullopt},
        {"failed at the prefix, the other behind it", {{64, 64}, {40, 48}}, 40},
        {"the other ahead, one stopped behind", {{16, 24}, {40, 48}}, 16},
        {"the other stopped before writing past it", {{40, 48}, {64, 32}}, std::nullopt},
        {"a worker that never started", {{0, 0}, {32, 40}}, 0},
        {"no workers", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(talvik::payload_to_keep(c.workers), c.keep) << c.what;
}

TEST_F(FileOps, AWriteFailingInOneWorkerLeavesAHolelessPrefix) {
    // The process may not grow a file past a limit, so the workers writing above it fail while
    // those below go on. Whatever order they ran in, the output must end as a prefix of the
    // right bytes, no longer than the limit, with the failure reported.
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no limit on the size of the files a process writes";
#else
    const auto payload = pattern(512 * kKiB, 5);
    const std::vector<uint8_t> expected = old_chunk_loop(payload, false, 64 * kKiB);
    const StreamPlan plan{3, 64 * kKiB, 4 * kKiB, 4 * kKiB};
    const uint64_t header = 100;
    write(path("in"), payload);
    struct rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
    // Inside the first worker's first run, the second's, and a later chunk.
    for (uint64_t limit : {header + 10 * kKiB, header + 30 * kKiB + 7, header + 300 * kKiB}) {
        talvik::Outcome outcome = talvik::Outcome::kOk;
        {
            talvik::File in = talvik::File::open_input(path("in").c_str());
            talvik::File out = talvik::File::open_output(path("out").c_str(), [] { return true; });
            ASSERT_TRUE(out.truncate(0));
            struct rlimit capped = old;
            capped.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
            outcome = stream_between(in, 0, out, header, false, plan);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        }
        const auto written = read(path("out"));
        EXPECT_EQ(outcome, talvik::Outcome::kOsFailure) << limit;
        ASSERT_LE(written.size(), limit);
        ASSERT_GE(written.size(), header) << limit;
        EXPECT_TRUE(std::equal(written.begin() + header, written.end(), expected.begin())) << limit;
    }
    std::signal(SIGXFSZ, previous);
#endif
}

TEST_F(FileOps, AnInputCutWhileItIsReadLeavesOnlyItsWholeRightBlocks) {
    // The stream learns of a cut only from short reads and a smaller size. Here the control's
    // first tick cuts the input, which its clock makes due at the second call: after streaming
    // began, before any read reaches the cut. However the workers shared the payload, the job
    // must fail and leave the right bytes of whole blocks only, never a cut block's remains
    // decrypted as if they were the payload's short last block.
    const auto payload = pattern(kMiB, 3);
    const std::vector<uint8_t> expected = old_chunk_loop(payload, true, 64 * kKiB);
    for (const int32_t workers : {1, 2, 3}) {
        for (const uint64_t cut : {200 * kKiB + 100, kMiB - 100, 8 * kKiB}) {
            write(path("in"), payload);
            talvik::File in = talvik::File::open_input(path("in").c_str());
            talvik::File out = talvik::File::open_output(path("out").c_str(), [] { return true; });
            ASSERT_TRUE(out.truncate(0));
            talvik::JobControl control;
            int64_t now = 0;
            control.clock = [&now] { return now += talvik::JobControl::kTickIntervalNs; };
            bool was_cut = false;
            control.tick = [&] {
                if (!was_cut) fs::resize_file(from_utf8(path("in")), cut);
                was_cut = true;
                return true;
            };
            const talvik::BlockCipher cipher(kKey);
            const StreamPlan plan{workers, 64 * kKiB, 4 * kKiB, 4 * kKiB};
            const talvik::StreamResult result =
                talvik::stream_payload({in, 0}, {out, 0, true}, cipher, true, plan, control);
            const std::vector<uint8_t> written = read(path("out"));
            const std::string what = std::to_string(workers) + " workers, cut at " + std::to_string(cut);
            ASSERT_TRUE(was_cut) << what;
            EXPECT_EQ(result.result.outcome, talvik::Outcome::kInputShrank) << what;
            EXPECT_EQ(written.size() % kBlockSize, 0u) << what;
            EXPECT_LE(written.size(), cut) << what;
            EXPECT_EQ(written.size(), result.moved) << what;
            EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin())) << what;
        }
    }
}

}  // namespace
