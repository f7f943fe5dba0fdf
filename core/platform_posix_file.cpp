// Platform layer for POSIX systems, files: opening, reading, writing and waiting on descriptors.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.h"
#include "platform_posix.h"

namespace talvik {

namespace {


FileIdentity identity_from(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
}

FileKind kind_from(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return FileKind::kRegular;
    if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
    if (S_ISBLK(st.st_mode)) return FileKind::kBlockDevice;
    if (S_ISFIFO(st.st_mode)) return FileKind::kPipe;
    if (S_ISSOCK(st.st_mode)) return FileKind::kSocket;
    return FileKind::kCharDevice;
}

int descriptor(intptr_t handle) { return static_cast<int>(handle); }

// One read of at most kMaxIoPiece bytes, at `offset` when there is one, at the descriptor's
// position otherwise.
ssize_t read_piece(int fd, uint8_t* buf, uint64_t n, std::optional<uint64_t> offset) {
    const auto piece = static_cast<std::size_t>(std::min(n, kMaxIoPiece));
    return retry_on_interrupt([&] {
        return offset ? ::pread(fd, buf, piece, static_cast<off_t>(*offset))
                      : ::read(fd, buf, piece);
    });
}

ssize_t write_piece(int fd, const uint8_t* buf, uint64_t n, std::optional<uint64_t> offset) {
    const auto piece = static_cast<std::size_t>(std::min(n, kMaxIoPiece));
    return retry_on_interrupt([&] {
        return offset ? ::pwrite(fd, buf, piece, static_cast<off_t>(*offset))
                      : ::write(fd, buf, piece);
    });
}

std::optional<uint64_t> advanced(std::optional<uint64_t> offset, uint64_t by) {
    return offset ? std::optional<uint64_t>(*offset + by) : std::nullopt;
}

// Reads until `n` bytes have arrived or the input ends: the bytes read, or -1.
int64_t read_all(int fd, uint8_t* buf, uint64_t n, std::optional<uint64_t> offset) {
    uint64_t got = 0;
    while (got < n) {
        const ssize_t r = read_piece(fd, buf + got, n - got, advanced(offset, got));
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

bool write_all(int fd, const uint8_t* buf, uint64_t n, std::optional<uint64_t> offset) {
    for (uint64_t done = 0; done < n;) {
        const ssize_t w = write_piece(fd, buf + done, n - done, advanced(offset, done));
        if (w < 0) return false;
        done += static_cast<uint64_t>(w);
    }
    return true;
}

// Waits until `fd` is ready for `events`, one slice at most: true when it is (or has an error
// or hang-up for the next call to find), false when the slice ran out or was interrupted.
bool ready_within_slice(int fd, short events) {
    pollfd watched{fd, events, 0};
    return ::poll(&watched, 1, kWaitSliceMs) > 0;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Errors of a read or write asked not to wait that say only that the system cannot do that here.
bool cannot_skip_waiting(int error) {
    return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

#ifdef RWF_NOWAIT
constexpr bool kCallsCanReturnAtOnce = true;

// One read or write at the descriptor's position that takes or gives only what it can at once,
// even on a descriptor that blocks: -1 with EAGAIN when it can do nothing yet.
ssize_t read_at_once(int fd, uint8_t* buf, uint64_t n) {
    iovec piece{buf, static_cast<std::size_t>(std::min(n, kMaxIoPiece))};
    return retry_on_interrupt([&] { return ::preadv2(fd, &piece, 1, -1, RWF_NOWAIT); });
}

ssize_t write_at_once(int fd, const uint8_t* buf, uint64_t n) {
    iovec piece{const_cast<uint8_t*>(buf), static_cast<std::size_t>(std::min(n, kMaxIoPiece))};
    return retry_on_interrupt([&] { return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); });
}
#else
constexpr bool kCallsCanReturnAtOnce = false;

ssize_t read_at_once(int, uint8_t*, uint64_t) {
    errno = EOPNOTSUPP;
    return -1;
}

ssize_t write_at_once(int, const uint8_t*, uint64_t) {
    errno = EOPNOTSUPP;
    return -1;
}
#endif

// A pipe's buffer is grown to hold a stream's piece where the system allows: larger reads and
// writes, and fewer wakeups for the process at the other end.
void grow_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    constexpr int kPipeCapacity = 1024 * 1024;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    // Refused past the system's or the user's limit: the pipe then works as it is.
    if (capacity >= 0 && capacity < kPipeCapacity) ::fcntl(fd, F_SETPIPE_SZ, kPipeCapacity);
#else
    (void)fd;
#endif
}

// A descriptor that refuses to be a directory: directories open for reading but can never be
// read.
intptr_t refuse_directory(int fd) {
    struct stat st{};
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int open_flags_waiting(int flags) { return flags | O_NONBLOCK | O_CLOEXEC; }

}  // namespace

std::optional<FileIdentity> identity_of_path(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return std::nullopt;
    return identity_from(st);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open() && owned_) ::close(descriptor(handle_));
        handle_ = other.handle_;
        owned_ = other.owned_;
        nonblocking_ = other.nonblocking_;
        stream_ = other.stream_;
        other.handle_ = kInvalid;
    }
    return *this;
}

File::~File() {
    if (is_open() && owned_) ::close(descriptor(handle_));
}

File File::open_input(const char* path) {
    File in(retry_on_interrupt([&] { return ::open(path, open_flags_waiting(O_RDONLY)); }), true,
            true);
    if (in.is_open() && refuse_directory(descriptor(in.handle_)) < 0) {
        const int error = errno;
        in = File();
        errno = error;
    }
    return in;
}

File File::open_output(const char* path, const KeepWaiting& keep_waiting) {
    constexpr auto kRetryPause = std::chrono::milliseconds(1);
    for (;;) {
        const int fd = retry_on_interrupt(
            [&] { return ::open(path, open_flags_waiting(O_WRONLY | O_CREAT), 0666); });
        // ENXIO: a FIFO that nobody reads yet; it cannot be waited for in poll.
        if (fd >= 0 || errno != ENXIO) return File(fd, true, true);
        if (!keep_waiting()) return File();
        std::this_thread::sleep_for(kRetryPause);
    }
}

File File::borrow(int32_t fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || refuse_directory(fd) < 0) return File();
    return File(fd, false, (flags & O_NONBLOCK) != 0);
}

std::optional<FileIdentity> File::identity() const {
    struct stat st{};
    if (::fstat(descriptor(handle_), &st) != 0) return std::nullopt;
    return identity_from(st);
}

std::optional<FileKind> File::kind() const {
    struct stat st{};
    if (::fstat(descriptor(handle_), &st) != 0) return std::nullopt;
    return kind_from(st);
}

std::optional<uint64_t> File::position() const {
    const off_t at = ::lseek(descriptor(handle_), 0, SEEK_CUR);
    if (at < 0) return std::nullopt;
    return static_cast<uint64_t>(at);
}

bool File::set_position(uint64_t position) {
    return ::lseek(descriptor(handle_), static_cast<off_t>(position), SEEK_SET) >= 0;
}

bool File::appends() const {
    const int flags = ::fcntl(descriptor(handle_), F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

bool File::sync() {
    const int fd = descriptor(handle_);
#ifdef F_FULLFSYNC
    // fsync leaves the data in the drive's cache here; this flushes that too, where the file
    // system supports it.
    if (retry_on_interrupt([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return true;
#endif
    return retry_on_interrupt([&] { return ::fsync(fd); }) == 0;
}

std::optional<uint64_t> File::size() const {
    struct stat st{};
    if (::fstat(descriptor(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool File::truncate(uint64_t size) {
    const auto length = static_cast<off_t>(size);
    return retry_on_interrupt([&] { return ::ftruncate(descriptor(handle_), length); }) == 0;
}

int64_t File::read_at(uint8_t* buf, uint64_t n, uint64_t offset) const {
    return read_all(descriptor(handle_), buf, n, offset);
}

bool File::write_at(const uint8_t* buf, uint64_t n, uint64_t offset) const {
    return write_all(descriptor(handle_), buf, n, offset);
}

void File::settle_stream_use() {
    if (stream_.settled) return;
    stream_.settled = true;
    stream_.tries_at_once = nonblocking_;
    struct stat st{};
    if (::fstat(descriptor(handle_), &st) != 0) return;
    if (S_ISFIFO(st.st_mode)) grow_pipe(descriptor(handle_));
    if (kCallsCanReturnAtOnce && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        stream_.tries_at_once = true;
    }
}

// After a read or write tried at once failed with `error`: whether the caller is to wait for the
// peer (nothing could move yet, or the system cannot skip waiting here, which is then never tried
// again) rather than report a failure.
bool File::waits_after(int error) {
    if (!nonblocking_ && cannot_skip_waiting(error)) {
        stream_.tries_at_once = false;
        return true;
    }
    return would_block(error);
}

int64_t File::read_some(uint8_t* buf, uint64_t n, const KeepWaiting& keep_waiting) {
    const int fd = descriptor(handle_);
    settle_stream_use();
    // Once bytes have come, the next read is tried at once: most often more are there, and a
    // poll each time would cost a call and wake the writer more often.
    if (stream_.has_read && stream_.tries_at_once) {
        const ssize_t got = nonblocking_ ? read_piece(fd, buf, n, std::nullopt)
                                         : read_at_once(fd, buf, n);
        if (got >= 0) return got;
        if (!waits_after(errno)) return kIoFailed;
    }
    // Otherwise read only once poll says so, even without blocking: a FIFO that has had no
    // writer yet is not ready, whereas its read would report the end at once.
    bool ready = false;
    for (;;) {
        if (!keep_waiting()) return kIoStopped;
        if (!ready) {
            ready = ready_within_slice(fd, POLLIN);
            continue;
        }
        const ssize_t got = read_piece(fd, buf, n, std::nullopt);
        if (got >= 0) {
            stream_.has_read = true;
            return got;
        }
        if (!would_block(errno)) return kIoFailed;
        ready = ready_within_slice(fd, POLLIN);
    }
}

bool File::wait_readable(const KeepWaiting& keep_waiting) {
    while (keep_waiting()) {
        if (ready_within_slice(descriptor(handle_), POLLIN)) return true;
    }
    return false;
}

WriteStatus File::write_waiting(const uint8_t* buf, uint64_t n, const KeepWaiting& keep_waiting) {
    const int fd = descriptor(handle_);
    settle_stream_use();
    for (uint64_t done = 0; done < n;) {
        if (!keep_waiting()) return WriteStatus::kStopped;
        // As much as there is room for, at once.
        if (stream_.tries_at_once) {
            const ssize_t wrote = nonblocking_ ? write_piece(fd, buf + done, n - done, std::nullopt)
                                               : write_at_once(fd, buf + done, n - done);
            if (wrote >= 0) {
                done += static_cast<uint64_t>(wrote);
                continue;
            }
            if (!waits_after(errno)) return WriteStatus::kFailed;
        }
        if (!ready_within_slice(fd, POLLOUT) || nonblocking_) continue;
        // A descriptor that blocks, with some room now: a write bounded so that a reader that
        // stalls holds it up only briefly.
        const ssize_t wrote =
            write_piece(fd, buf + done, std::min(n - done, kMaxBlockingStreamWrite), std::nullopt);
        if (wrote >= 0) {
            done += static_cast<uint64_t>(wrote);
        } else if (!would_block(errno)) {
            return WriteStatus::kFailed;
        }
    }
    return WriteStatus::kDone;
}

bool File::close() {
    if (!is_open()) return false;
    if (!owned_) {
        handle_ = kInvalid;
        return true;
    }
    const int fd = descriptor(handle_);
    handle_ = kInvalid;
    // Not retried on EINTR: the descriptor is gone either way on Linux, and another thread may
    // already have been given its number.
    return ::close(fd) == 0;
}

}  // namespace talvik
