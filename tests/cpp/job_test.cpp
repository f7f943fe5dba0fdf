// File jobs: descriptors as ends, streams that deliver in pieces, cancellation, the failing step
// with its error, the same-file refusal and progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container.h"
#include "stream.h"
#include "plain_stream.h"
#include "scratch_dir.h"
#include "talvik.h"

namespace {

using talvik::FileJob;
using talvik::JobControl;
using talvik::JobEnd;
using talvik::Outcome;
using talvik::JobResult;
using talvik::JobStep;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kPassword = "job pw";
constexpr std::size_t kSaltAt = talvik::kMagicLength + 2;

// C runtime descriptors of files, on every platform.
#ifdef _WIN32
int open_descriptor(const std::string& path, int flags) {
    return ::_wopen(talvik_test::from_utf8(path).wstring().c_str(), flags | _O_BINARY);
}
int64_t seek(int fd, int64_t offset, int whence) { return ::_lseeki64(fd, offset, whence); }
void close_descriptor(int fd) { ::_close(fd); }
#else
int open_descriptor(const std::string& path, int flags) { return ::open(path.c_str(), flags); }
int64_t seek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
void close_descriptor(int fd) { ::close(fd); }
#endif

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + seed * 7 + (i >> 10));
    return v;
}

// The job keeps the pointer: the string must outlive it.
JobEnd at_path(const std::string& path) {
    JobEnd end;
    end.path = path.c_str();
    return end;
}
JobEnd at_path(const std::string&& path) = delete;

JobEnd at_descriptor(int fd) {
    JobEnd end;
    end.descriptor = fd;
    return end;
}

FileJob job_of(bool decrypt, JobEnd in, JobEnd out, int32_t threads = 1) {
    FileJob job;
    job.decrypt = decrypt;
    job.input = in;
    job.output = out;
    job.password = kPassword;
    job.cost = 0;
    job.threads = threads;
    job.io_buf_mb = 1;
    return job;
}

Bytes decrypted(const Bytes& container) {
    uint8_t* out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(talvik::decrypt_bytes(container.data(), container.size(), kPassword, &out, &len),
              talvik::kOk);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(out, &std::free);
    return out ? Bytes(out, out + len) : Bytes();
}

Bytes encrypted(const Bytes& plain) {
    uint8_t* out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(talvik::encrypt_bytes(plain.data(), plain.size(), kPassword, 0, &out, &len),
              talvik::kOk);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(out, &std::free);
    return out ? Bytes(out, out + len) : Bytes();
}

#ifndef _WIN32  // pipes, FIFOs and devices
// The payload of `container` as the old chunk loop makes it from `plain`: every block through the
// literal cipher, numbered by its offset / 1024.
Bytes plain_twin_payload(const Bytes& plain, const Bytes& container) {
    const std::string salt(container.begin() + kSaltAt,
                           container.begin() + kSaltAt + talvik::kSaltLength);
    talvik::KeyMaterial km;
    EXPECT_TRUE(talvik::derive_key_material(kPassword, 0, salt, km));
    std::istringstream in(std::string(plain.begin(), plain.end()));
    std::ostringstream out;
    talvik_plain::stream_payload(in, out, km.key, false, kMiB);
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

// Writes `bytes` into `fd` in pieces of odd sizes with short pauses, then closes it.
void feed_in_pieces(int fd, const Bytes& bytes) {
    static const std::size_t kSizes[] = {1, 1023, 7, 1025, 4099, 65537, 333, 2048};
    std::size_t at = 0;
    for (std::size_t n = 0; at < bytes.size(); ++n) {
        const std::size_t piece = std::min(kSizes[n % std::size(kSizes)], bytes.size() - at);
        ASSERT_EQ(::write(fd, bytes.data() + at, piece), static_cast<ssize_t>(piece));
        at += piece;
        if (n % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ::close(fd);
}

// Everything `fd` delivers until its end; closes it.
Bytes drain(int fd) {
    Bytes all;
    uint8_t buf[65536];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + got);
    ::close(fd);
    return all;
}

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    int take_read() { return std::exchange(fds[0], -1); }
    int take_write() { return std::exchange(fds[1], -1); }
    int fds[2] = {-1, -1};
};

#endif  // _WIN32

class FileJobs : public ::testing::Test {
  protected:
#ifndef _WIN32
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as under Python
#endif

    std::string path(const std::string& name) const { return dir_.file(name); }
    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
    // An end at `name` in the scratch directory, or at an absolute path.
    JobEnd at(const std::string& name) {
        kept_.push_back(name.rfind('/', 0) == 0 ? name : path(name));
        return at_path(kept_.back());
    }

    talvik_test::ScratchDir dir_{"talvik-job-test-"};
    std::deque<std::string> kept_;  // the paths the jobs point at
};

// ---- descriptors -------------------------------------------------------------------------------

TEST_F(FileJobs, ARegularInputDescriptorIsReadFromItsPositionAndLeftAtItsEnd) {
    const Bytes junk = pattern(1000, 1), plain = pattern(3 * kMiB + 77, 2);
    Bytes stored = junk;
    stored.insert(stored.end(), plain.begin(), plain.end());
    write("in", stored);
    const int fd = open_descriptor(path("in"), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto junk_size = static_cast<int64_t>(junk.size());
    ASSERT_EQ(seek(fd, junk_size, SEEK_SET), junk_size);
    const std::string out = path("sealed");
    EXPECT_EQ(talvik::run_file_job(job_of(false, at_descriptor(fd), at_path(out), 2)).outcome, Outcome::kOk);
    EXPECT_EQ(seek(fd, 0, SEEK_CUR), static_cast<int64_t>(stored.size()));
    close_descriptor(fd);
    EXPECT_EQ(decrypted(read("sealed")), plain);
}

struct OutputCase {
    const char* name;
    int extra_flags;       // O_APPEND or 0
    bool header_given;     // decrypt with the header read already by the caller
};

class OutputDescriptor : public FileJobs, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputDescriptor, IsWrittenAtItsPositionAndNeverTruncated) {
    // The output holds lines already, and its descriptor stands at their end, or anywhere when it
    // appends; a job writes after them and leaves the descriptor after what it wrote.
    const Bytes before = {'l', 'o', 'g', '\n'};
    const Bytes plain = pattern(2 * kMiB + 1500, 3);
    const Bytes container = encrypted(plain);
    write("sealed", container);
    write("out", before);
    const int out = open_descriptor(path("out"), O_WRONLY | GetParam().extra_flags);
    ASSERT_GE(out, 0);
    if (!(GetParam().extra_flags & O_APPEND)) {
        ASSERT_EQ(seek(out, 4, SEEK_SET), 4);
    }
    FileJob job = job_of(true, at("sealed"), at_descriptor(out), 2);
    const uint64_t header_length = container.size() - plain.size();
    if (GetParam().header_given) {
        job.header = container.data();
        job.header_length = header_length;
    }
    EXPECT_EQ(talvik::run_file_job(job).outcome, Outcome::kOk);
    EXPECT_EQ(seek(out, 0, SEEK_CUR), static_cast<int64_t>(before.size() + plain.size()));
    close_descriptor(out);
    Bytes expected = before;
    expected.insert(expected.end(), plain.begin(), plain.end());
    EXPECT_EQ(read("out"), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputDescriptor,
                         ::testing::Values(OutputCase{"AtPosition", 0, false},
#ifndef _WIN32  // the C runtime keeps its append mode to itself
                                           OutputCase{"Appending", O_APPEND, false},
#endif
                                           OutputCase{"HeaderReadAlready", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32  // pipes and FIFOs

// A pipe that delivers odd-sized pieces with pauses, in and out, with the overlapped reader and
// without: the bytes must be those of the plain chunk loop.
class PipedJob : public FileJobs, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PipedJob, PiecesOfAnySizeGiveThePlainTwinsBytes) {
    const int32_t threads = GetParam();
    const Bytes plain = pattern(3 * kMiB + 1029, 4);
    Pipe in, out;
    std::thread producer(feed_in_pieces, in.take_write(), std::cref(plain));
    Bytes sealed;
    std::thread consumer([&] { sealed = drain(out.take_read()); });
    const int in_fd = in.take_read(), out_fd = out.take_write();
    const JobResult result = talvik::run_file_job(job_of(false, at_descriptor(in_fd), at_descriptor(out_fd), threads));
    ::close(in_fd);
    ::close(out_fd);
    producer.join();
    consumer.join();
    ASSERT_EQ(result.outcome, Outcome::kOk);
    const uint64_t header = sealed.size() - plain.size();
    EXPECT_EQ(Bytes(sealed.begin() + static_cast<long>(header), sealed.end()), plain_twin_payload(plain, sealed));

    // And back, the container arriving in pieces too, into a file flushed to its device.
    Pipe back;
    std::thread refeed(feed_in_pieces, back.take_write(), std::cref(sealed));
    const int back_fd = back.take_read();
    FileJob opening = job_of(true, at_descriptor(back_fd), at("opened"), threads);
    opening.sync_output = true;
    EXPECT_EQ(talvik::run_file_job(opening).outcome, Outcome::kOk);
    ::close(back_fd);
    refeed.join();
    EXPECT_EQ(read("opened"), plain);
}

INSTANTIATE_TEST_SUITE_P(Threads, PipedJob, ::testing::Values(1, 2),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

// ---- cancellation ------------------------------------------------------------------------------

// Runs `job` with a control that another thread cancels after `delay`, unless the job has ended
// by then.
JobResult cancel_after(FileJob job, std::chrono::milliseconds delay) {
    JobControl control;
    job.control = &control;
    std::promise<void> ended;
    std::thread canceller([&, done = ended.get_future()] {
        if (done.wait_for(delay) == std::future_status::ready) return;  // no need
        control.cancel();
    });
    const JobResult result = talvik::run_file_job(job);
    ended.set_value();
    canceller.join();
    return result;
}

enum class Stall { kFifoInWithoutWriter, kFifoOutWithoutReader, kPipeReadStalled, kPipeWriteStalled };

struct StallCase {
    const char* name;
    Stall stall;
    int32_t threads;
};

class StalledJob : public FileJobs, public ::testing::WithParamInterface<StallCase> {};

// Each stall lasts for ever: the job can only end by the cancellation.
TEST_P(StalledJob, StopsWhenCancelled) {
    // More than a pipe can hold, however large the job makes it.
    write("plain", pattern(GetParam().stall == Stall::kPipeWriteStalled ? 4 * kMiB : 10000, 5));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    Pipe pipe;
    std::string in = path("plain"), out = path("out");
    FileJob job = job_of(false, at_path(in), at_path(out), GetParam().threads);
    switch (GetParam().stall) {
        case Stall::kFifoInWithoutWriter:
            job.input = at_path(in = path("fifo"));
            break;
        case Stall::kFifoOutWithoutReader:
            job.output = at_path(out = path("fifo"));
            break;
        case Stall::kPipeReadStalled:  // some bytes, then nothing, the writer still there
            ASSERT_EQ(::write(pipe.fds[1], "partial", 7), 7);
            job.input = at_descriptor(pipe.fds[0]);
            break;
        case Stall::kPipeWriteStalled:  // a reader that is there but reads nothing
            job.output = at_descriptor(pipe.fds[1]);
            break;
    }
    EXPECT_EQ(cancel_after(job, std::chrono::milliseconds(100)).outcome, Outcome::kCancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledJob,
    ::testing::Values(StallCase{"FifoInWithoutWriter", Stall::kFifoInWithoutWriter, 1},
                      StallCase{"FifoOutWithoutReader", Stall::kFifoOutWithoutReader, 1},
                      StallCase{"PipeReadStalled", Stall::kPipeReadStalled, 1},
                      StallCase{"PipeReadStalledOverlapped", Stall::kPipeReadStalled, 2},
                      StallCase{"PipeWriteStalled", Stall::kPipeWriteStalled, 1},
                      StallCase{"PipeWriteStalledOverlapped", Stall::kPipeWriteStalled, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileJobs, ATickReturningFalseCancelsAWait) {
    Pipe pipe;  // nothing ever arrives
    FileJob job = job_of(false, at_descriptor(pipe.fds[0]), at("out"));
    JobControl control;
    int ticks = 0;
    control.tick = [&] { return ++ticks < 3; };
    job.control = &control;
    EXPECT_EQ(talvik::run_file_job(job).outcome, Outcome::kCancelled);
    EXPECT_EQ(ticks, 3);
}

#endif  // _WIN32

// Something that happens to a large job between files once 1 MiB has reached the output: the job
// must stop with `outcome` and leave an output that is a right prefix, with no hole.
struct MidJobCase {
    const char* name;
    bool cut_input;  // else cancel
    int32_t threads;
    Outcome outcome;
};

class InterruptedJob : public FileJobs, public ::testing::WithParamInterface<MidJobCase> {};

TEST_P(InterruptedJob, LeavesAPrefixWithoutHoles) {
    const MidJobCase& c = GetParam();
    const Bytes plain = pattern(32 * kMiB + 5, 6);
    write("plain", plain);
    JobControl control;
    FileJob job = job_of(false, at("plain"), at("sealed"), c.threads);
    job.control = &control;
    // The job's first tick once 1 MiB is out waits for the other thread to act, so the job
    // cannot end first.
    std::promise<void> acted;
    control.tick = [&control, done = acted.get_future().share()] {
        if (control.bytes_done() >= kMiB) done.wait();
        return true;
    };
    std::atomic<bool> ended{false};
    std::thread interrupter([&] {
        while (control.bytes_done() < kMiB && !ended) std::this_thread::yield();
        if (c.cut_input) {
            std::filesystem::resize_file(path("plain"), 2 * kMiB);
        } else {
            control.cancel();
        }
        acted.set_value();
    });
    const JobResult result = talvik::run_file_job(job);
    ended = true;
    interrupter.join();
    ASSERT_EQ(result.outcome, c.outcome);
    const Bytes opened = decrypted(read("sealed"));
    EXPECT_LT(opened.size(), plain.size());
    EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, InterruptedJob,
    ::testing::Values(MidJobCase{"Cancelled", false, 1, Outcome::kCancelled},
                      MidJobCase{"CancelledWithWorkers", false, 2, Outcome::kCancelled},
                      MidJobCase{"InputCut", true, 1, Outcome::kInputShrank},
                      MidJobCase{"InputCutWithWorkers", true, 2, Outcome::kInputShrank}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32  // devices, pipes and /proc

// ---- the failing step --------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    const char* input;   // a path; "DIR" the scratch directory, "PLAIN" a small file
    const char* output;  // a path; "CLOSED_PIPE" a pipe whose reader has gone
    int32_t threads;
    JobStep step;
    int error;
};

class FailingJob : public FileJobs, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingJob, NamesTheStepAndTheSystemsError) {
    const FailureCase& c = GetParam();
    write("plain", pattern(300000, 7));
    const auto resolve = [&](const std::string& name) {
        if (name == "DIR") return dir_.path().string();
        if (name == "PLAIN") return path("plain");
        return name.rfind('/', 0) == 0 ? name : path(name);
    };
    const std::string in = resolve(c.input);
    Pipe pipe;
    std::string out;
    FileJob job = job_of(false, at_path(in), at_path(out), c.threads);
    if (std::string(c.output) == "CLOSED_PIPE") {
        ::close(pipe.take_read());
        job.output = at_descriptor(pipe.fds[1]);
    } else {
        out = resolve(c.output);
        job.output = at_path(out);
    }
    const JobResult result = talvik::run_file_job(job);
    EXPECT_EQ(result.outcome, Outcome::kOsFailure);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.os_error, c.error) << std::strerror(result.os_error);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingJob,
    ::testing::Values(
        FailureCase{"FullDevice", "PLAIN", "/dev/full", 1, JobStep::kWriteOutput, ENOSPC},
        FailureCase{"FullDeviceOverlapped", "PLAIN", "/dev/full", 2, JobStep::kWriteOutput, ENOSPC},
        FailureCase{"ClosedPipe", "PLAIN", "CLOSED_PIPE", 1, JobStep::kWriteOutput, EPIPE},
        FailureCase{"ClosedPipeOverlapped", "PLAIN", "CLOSED_PIPE", 2, JobStep::kWriteOutput, EPIPE},
        FailureCase{"DirectoryInput", "DIR", "out", 1, JobStep::kOpenInput, EISDIR},
        FailureCase{"MissingInput", "missing", "out", 1, JobStep::kOpenInput, ENOENT},
        FailureCase{"OutputInMissingDirectory", "PLAIN", "no/such/out", 1, JobStep::kOpenOutput, ENOENT},
        FailureCase{"UnreadableInput", "/proc/self/mem", "out", 1, JobStep::kReadInput, EIO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileJobs, AStalledProducerDoesNotHoldBackAFailedWrite) {
    // The output fails while the producer sends nothing more: the job must end now, not when the
    // producer sends again.
    const Bytes container = encrypted(pattern(50000, 8));
    const std::size_t some = container.size() - 40000;  // the header and some blocks
    for (int32_t threads : {1, 2}) {
        Pipe pipe;
        ASSERT_EQ(::write(pipe.fds[1], container.data(), some), static_cast<ssize_t>(some));
        // The pipe stays open and silent: a job that waited for more would never end.
        const JobResult result =
            talvik::run_file_job(job_of(true, at_descriptor(pipe.fds[0]), at("/dev/full"), threads));
        EXPECT_EQ(result.step, JobStep::kWriteOutput) << threads;
        EXPECT_EQ(result.os_error, ENOSPC) << threads;
    }
}

// ---- the same file -----------------------------------------------------------------------------

TEST_F(FileJobs, TheSameFileIsRefusedBeforeAnythingIsWritten) {
    const Bytes plain = pattern(5000, 9);
    write("plain", plain);
    const int fd = ::open(path("plain").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(talvik::run_file_job(job_of(false, at_descriptor(fd), at_descriptor(fd))).outcome, Outcome::kSameFile);
    ::close(fd);

    struct stat st{};
    ASSERT_EQ(::stat(path("plain").c_str(), &st), 0);
    const talvik::ReplacedFile replaced{static_cast<uint64_t>(st.st_dev), 0, static_cast<uint64_t>(st.st_ino)};
    FileJob job = job_of(false, at("plain"), at("pending"));
    job.replaces = &replaced;
    EXPECT_EQ(talvik::run_file_job(job).outcome, Outcome::kSameFile);
    EXPECT_FALSE(exists("pending"));
    EXPECT_EQ(read("plain"), plain);

    // One FIFO as both ends: refused, with no peer to wait for (a job that waited would end
    // cancelled).
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const std::string fifo = path("fifo");
    EXPECT_EQ(cancel_after(job_of(false, at_path(fifo), at_path(fifo)), std::chrono::seconds(5)).outcome,
              Outcome::kSameFile);
}

TEST_F(FileJobs, ACharacterDeviceMayBeBothEnds) {
    const int fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(talvik::run_file_job(job_of(false, at_descriptor(fd), at_descriptor(fd))).outcome, Outcome::kOk);
    ::close(fd);
}

// ---- progress ----------------------------------------------------------------------------------

TEST_F(FileJobs, ProgressEndsAtTheTotal) {
    const Bytes plain = pattern(3 * kMiB + 5, 10);
    write("plain", plain);
    for (bool piped : {false, true}) {
        JobControl control;
        Pipe pipe;
        std::thread producer;
        FileJob job = job_of(false, at("plain"), at("sealed"), 2);
        if (piped) {
            producer = std::thread(feed_in_pieces, pipe.take_write(), std::cref(plain));
            job.input = at_descriptor(pipe.fds[0]);
        }
        job.control = &control;
        EXPECT_EQ(talvik::run_file_job(job).outcome, Outcome::kOk);
        if (producer.joinable()) producer.join();
        EXPECT_EQ(control.bytes_total(), plain.size()) << piped;
        EXPECT_EQ(control.bytes_done(), plain.size()) << piped;
    }
}

#endif  // _WIN32

}  // namespace
