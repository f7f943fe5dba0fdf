// The platform layer against the real system: the file handle on real files, the random source,
// the wipe, the clock and the CPUs the process may use.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include "platform.h"
#include "scratch_dir.h"

namespace {

using talvik::File;
using talvik::identity_of_path;

// The i >> 8 term keeps the bytes from repeating every 256: with seed 0, byte 0 is 0 but byte 256
// is 1. Data written at a wrong offset or by another thread therefore shows up as a mismatch.
std::vector<uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed * 101 + (i >> 8));
    return v;
}

std::vector<uint8_t> bytes_of(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// An output opened as a job opens a path, with no FIFO to wait for.
File open_for_writing(const char* path) {
    return File::open_output(path, [] { return false; });
}

// GoogleTest builds a new fixture for each test, so every test has its own directory and may reuse
// short names such as "a" or "f".
class PlatformFile : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    std::vector<uint8_t> contents(const std::string& name) const {
        File in = File::open_input(path(name).c_str());
        EXPECT_TRUE(in.is_open()) << name;
        // One read from offset 0 into a 1 MiB buffer, so a longer file would come back cut off. A
        // failed read is recorded by EXPECT_GE and then yields an empty vector, since a negative
        // count cannot be used as a size.
        std::vector<uint8_t> all(1 << 20);
        const int64_t n = in.read_at(all.data(), all.size(), 0);
        EXPECT_GE(n, 0) << name;
        all.resize(static_cast<std::size_t>(std::max<int64_t>(n, 0)));
        return all;
    }

    // A failed ASSERT leaves just this helper, not the test that called it; the test runs on with
    // the failure recorded.
    void create(const std::string& name, const char* text) const {
        File out = open_for_writing(path(name).c_str());
        ASSERT_TRUE(out.is_open()) << name;
        ASSERT_TRUE(out.write_at(reinterpret_cast<const uint8_t*>(text), std::strlen(text), 0));
        ASSERT_TRUE(out.close());
    }

    talvik_test::ScratchDir dir_{"talvik-platform-test-"};
};

TEST_F(PlatformFile, PositionalWritesAndReadsFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr uint64_t kPiece = 64 * 1024 + 3;  // pieces that straddle any page or sector
    File out = open_for_writing(path("shared").c_str());
    ASSERT_TRUE(out.is_open());
    std::vector<std::thread> writers;
    // Each thread sets its own element. Elements of a std::array<bool> are separate objects,
    // whereas std::vector<bool> packs them into shared words and the writes would race.
    std::array<bool, kThreads> wrote{};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&out, &wrote, t] {
            const auto piece = pattern(kPiece, static_cast<unsigned>(t));
            wrote[t] = out.write_at(piece.data(), piece.size(), t * kPiece);
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(out.close());
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrote[t]) << t;

    const File in = File::open_input(path("shared").c_str());
    ASSERT_TRUE(in.is_open());
    EXPECT_EQ(in.size(), kThreads * kPiece);
    std::vector<std::thread> readers;
    std::array<bool, kThreads> matched{};
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&in, &matched, t] {
            std::vector<uint8_t> piece(kPiece);
            // The count is compared first, so a short read fails even if the bytes that did arrive
            // are right.
            matched[t] = in.read_at(piece.data(), kPiece, t * kPiece) == int64_t{kPiece} &&
                         piece == pattern(kPiece, static_cast<unsigned>(t));
        });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(matched[t]) << t;

    // Reads that reach the end stop there.
    std::vector<uint8_t> buf(100);
    // Four bytes are left before the end, so a request for 100 returns 4. Starting beyond the end
    // returns 0 and not an error.
    EXPECT_EQ(in.read_at(buf.data(), buf.size(), kThreads * kPiece - 4), 4);
    EXPECT_EQ(in.read_at(buf.data(), buf.size(), kThreads * kPiece + 1000), 0);
}

TEST_F(PlatformFile, WritingNeverTruncatesUnlessAsked) {
    create("f", "0123456789");
    File out = open_for_writing(path("f").c_str());
    ASSERT_TRUE(out.is_open());
    EXPECT_EQ(out.kind(), talvik::FileKind::kRegular);
    EXPECT_EQ(out.size(), 10u);
    // Two bytes over a ten-byte file must leave the other eight in place. The second half of the
    // test then cuts the file to four bytes, which keeps "ab23".
    ASSERT_TRUE(out.write_at(reinterpret_cast<const uint8_t*>("ab"), 2, 0));
    ASSERT_TRUE(out.close());
    EXPECT_EQ(contents("f"), bytes_of("ab23456789"));

    File again = open_for_writing(path("f").c_str());
    ASSERT_TRUE(again.truncate(4));
    EXPECT_EQ(again.size(), 4u);
    ASSERT_TRUE(again.close());
    EXPECT_EQ(contents("f"), bytes_of("ab23"));
}

TEST_F(PlatformFile, OpeningFailsForWhatCannotBeRead) {
    EXPECT_FALSE(File::open_input(path("missing").c_str()).is_open());
    // A directory exists but has no bytes to read or write, so it has to be refused in both
    // directions, here and in the output case below.
    EXPECT_FALSE(File::open_input(dir_.path().u8string().c_str()).is_open());
    EXPECT_FALSE(File::open_input("").is_open());
    EXPECT_FALSE(open_for_writing(path("no/such/dir").c_str()).is_open());
    EXPECT_FALSE(open_for_writing(dir_.path().u8string().c_str()).is_open());
    EXPECT_FALSE(File().close());  // closing nothing is a failure, not a crash
}

TEST_F(PlatformFile, IdentityFollowsTheFileNotTheName) {
    create("a", "same");
    // Both files hold the same text, so a difference between them can come from the file itself
    // and not from its contents.
    create("b", "same");
    std::filesystem::create_hard_link(talvik_test::from_utf8(path("a")),
                                      talvik_test::from_utf8(path("also-a")));
    const auto a = identity_of_path(path("a").c_str());
    // Without this check, two failed lookups would compare equal as empty optionals and the
    // expectations below would pass for nothing.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(identity_of_path(path("also-a").c_str()), a);
    EXPECT_NE(identity_of_path(path("b").c_str()), a);
    // The identity taken from an open handle must match the one looked up by path, for reading and
    // for writing. The second also shows that opening an existing file for output does not replace
    // it.
    EXPECT_EQ(File::open_input(path("also-a").c_str()).identity(), a);
    EXPECT_EQ(open_for_writing(path("a").c_str()).identity(), a);
    EXPECT_FALSE(identity_of_path(path("missing").c_str()).has_value());
}

#ifdef _WIN32
// The identity is the volume serial and the 128-bit file id. On NTFS (and under wine) that id is
// the 64-bit file index widened, which the older call reports on its own: the two must agree.
TEST_F(PlatformFile, IdentityIsTheVolumeAndThe128BitFileId) {
    create("a", "id");
    // The wide call is needed because the path is UTF-8, which the narrow Windows calls need not
    // read as such.
    const std::wstring wide = talvik_test::from_utf8(path("a")).wstring();
    const HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(::GetFileInformationByHandle(handle, &info));
    ::CloseHandle(handle);
    const auto id = identity_of_path(path("a").c_str());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->device, info.dwVolumeSerialNumber);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_EQ(id->index, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    EXPECT_EQ(id->index_high, 0u);
}
#endif

TEST_F(PlatformFile, AbsolutePathsLongerThanTheOldLimitOpen) {
    // Past Windows' 260 characters with one long name, which every file system here allows.
    const std::string name(240, 'n');
    const std::string long_path = path(name);
    // The directory's own name starts with a 21-character prefix and has at least one digit, so
    // with a separator and the 240-character name the path has at least 263 characters.
    ASSERT_GT(long_path.size(), 260u);
    create(name, "far");
    EXPECT_EQ(contents(name), bytes_of("far"));
    EXPECT_EQ(File::open_input(long_path.c_str()).identity(),
              identity_of_path(long_path.c_str()));
    // . and .. inside such a path still resolve.
    std::filesystem::create_directory(dir_.path() / "sub");
    // The directory "sub" has to exist, since POSIX systems look it up before they follow the ".."
    // after it.
    const std::string dotted = dir_.path().u8string() + "/./sub/../" + name;
    EXPECT_EQ(identity_of_path(dotted.c_str()), identity_of_path(long_path.c_str()));
}

TEST(PlatformRandom, FillsEveryByteAndNeverRepeats) {
    // Longer than one request to the system can be on some platforms (256 bytes).
    std::vector<uint8_t> first(1000, 0), second(1000, 0);
    talvik::fill_random(first.data(), first.size());
    talvik::fill_random(second.data(), second.size());
    EXPECT_NE(first, second);
    // Bytes 900 to 999 lie past three full requests of 256 (768 bytes), so they stay zero if the
    // filling stops early. A random tail of 100 zero bytes is too unlikely to matter.
    const auto tail_is_zero = [](const std::vector<uint8_t>& v) {
        return std::all_of(v.begin() + 900, v.end(), [](uint8_t b) { return b == 0; });
    };
    EXPECT_FALSE(tail_is_zero(first));
    EXPECT_FALSE(tail_is_zero(second));
}

TEST(PlatformServices, WipeClockAndThreads) {
    std::vector<uint8_t> secret(333, 0xA5);
    talvik::secure_wipe(secret.data(), secret.size());
    EXPECT_EQ(secret, std::vector<uint8_t>(333, 0));

    const int64_t before = talvik::monotonic_clock_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // sleep_for waits at least the time given, so 2 ms is a lower bound. There is no upper bound,
    // because a busy machine may wake the thread much later.
    EXPECT_GE(talvik::monotonic_clock_ns() - before, 2'000'000);

    EXPECT_GE(talvik::hardware_threads(), 1);
}

#ifndef _WIN32
// One input text with the count expected from it; nullopt stands for no usable limit. The name
// becomes part of the test's name, where GoogleTest accepts letters and digits but no spaces.
struct QuotaCase {
    const char* name;
    std::string cpu_max;
    std::optional<int32_t> cpus;
};

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {};

// The count is quota divided by period, rounded up: 50000 / 100000 gives 1 and 100001 / 100000
// gives 2. A period of 0 yields no count.
TEST_P(CgroupQuota, IsCountedInWholeCpusRoundedUp) {
    EXPECT_EQ(talvik::platform_detail::cpus_of_cpu_max(GetParam().cpu_max), GetParam().cpus);
}

// Version 2 of cgroups writes "max" for no limit and keeps both numbers on one line. Version 1
// uses -1 and two separate files, which the cases with a line break in the middle imitate.
INSTANTIATE_TEST_SUITE_P(
    CpuMax, CgroupQuota,
    ::testing::Values(QuotaCase{"NoLimit", "max 100000\n", std::nullopt},
                      QuotaCase{"TwoCpus", "200000 100000\n", 2},
                      QuotaCase{"HalfACpu", "50000 100000", 1},
                      QuotaCase{"OneAndABit", "100001 100000", 2},
                      QuotaCase{"VersionOneNoLimit", "-1\n 100000\n", std::nullopt},
                      QuotaCase{"VersionOneThree", "300000\n 100000\n", 3},
                      QuotaCase{"Garbage", "lots", std::nullopt},
                      QuotaCase{"NoPeriod", "100000 0", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CgroupPath, IsFoundForTheUnifiedHierarchyOrAController) {
    // Each line reads id:controllers:path. The unified hierarchy is the line with an empty
    // controller list, which is what the empty name asks for.
    const std::string hybrid = "9:name=systemd:/\n2:cpu,cpuacct:/box/job\n1:memory:/m\n0::/user.slice/a\n";
    using talvik::platform_detail::cgroup_path_of;
    EXPECT_EQ(cgroup_path_of(hybrid, ""), std::optional<std::string>("/user.slice/a"));
    EXPECT_EQ(cgroup_path_of(hybrid, "cpu"), std::optional<std::string>("/box/job"));
    EXPECT_EQ(cgroup_path_of(hybrid, "cpuacct"), std::optional<std::string>("/box/job"));
    // Controller names must match whole entries of the comma-separated list, so "cpus" finds
    // nothing although "cpu" is there.
    EXPECT_EQ(cgroup_path_of(hybrid, "cpus"), std::nullopt);
    EXPECT_EQ(cgroup_path_of("1:cpu:/only-v1\n", ""), std::nullopt);
}
#endif

#ifdef __linux__
// The count follows the affinity of the thread that asks, as a job's thread settles its workers.
TEST(ProcessCpus, FollowTheAffinity) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const int32_t before = talvik::hardware_threads();
    // The mask is an upper bound and not an exact match, which leaves room for a lower count, such
    // as one held down by a quota.
    EXPECT_LE(before, CPU_COUNT(&all));
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
    // An affinity set with pid 0 applies to the calling thread, so a thread of its own keeps the
    // change away from the tests that run later.
    std::thread pinned([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        // Takes the first two CPUs that the mask allows, as 0 and 1 may not be among them: a mask
        // of 2, 3 and 5 gives 2 and 3.
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++kept;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
        // The count before may already be 1, and pinning to two CPUs must not raise it.
        EXPECT_EQ(talvik::hardware_threads(), std::min(before, 2));
    });
    pinned.join();
}
#endif

}  // namespace
