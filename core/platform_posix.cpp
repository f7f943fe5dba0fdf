// Platform layer for POSIX systems (Linux, macOS, the BSDs).
#ifdef HAVE_MEMSET_S
#define __STDC_WANT_LIB_EXT1__ 1
#endif
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif

#include "platform.h"

namespace talvik {

namespace {

constexpr std::size_t kMaxEntropyRequest = 256;  // getentropy refuses more in one call

FileIdentity identity_from(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int descriptor(intptr_t handle) { return static_cast<int>(handle); }

// Retries a call that an arriving signal interrupted; its result otherwise.
template <typename Call>
auto retry_on_interrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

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

}  // namespace

namespace platform_detail {

bool system_random(uint8_t* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t piece = std::min(n - done, kMaxEntropyRequest);
        if (retry_on_interrupt([&] { return ::getentropy(out + done, piece); }) != 0) return false;
        done += piece;
    }
    return true;
}

}  // namespace platform_detail

void secure_wipe(void* data, std::size_t size) {
    if (size == 0) return;
#if defined(HAVE_EXPLICIT_BZERO)
    ::explicit_bzero(data, size);
#elif defined(HAVE_MEMSET_S)
    ::memset_s(data, size, 0, size);
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#endif
}

void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePageSize = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
    const uintptr_t end = (begin + size) & ~(kHugePageSize - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

std::optional<FileIdentity> identity_of_path(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return std::nullopt;
    return identity_from(st);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(descriptor(handle_));
        handle_ = other.handle_;
        other.handle_ = kInvalid;
    }
    return *this;
}

File::~File() {
    if (is_open()) ::close(descriptor(handle_));
}

File File::open_for_reading(const char* path) {
    File in(retry_on_interrupt([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    struct stat st{};
    // A directory opens here but can never be read.
    if (in.is_open() && (::fstat(descriptor(in.handle_), &st) != 0 || S_ISDIR(st.st_mode))) {
        return File();
    }
    return in;
}

File File::open_for_writing(const char* path) {
    return File(retry_on_interrupt(
        [&] { return ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
}

std::optional<FileIdentity> File::identity() const {
    struct stat st{};
    if (::fstat(descriptor(handle_), &st) != 0) return std::nullopt;
    return identity_from(st);
}

bool File::is_regular() const {
    struct stat st{};
    return ::fstat(descriptor(handle_), &st) == 0 && S_ISREG(st.st_mode);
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

int64_t File::read(uint8_t* buf, uint64_t n) {
    return read_all(descriptor(handle_), buf, n, std::nullopt);
}

bool File::write(const uint8_t* buf, uint64_t n) {
    return write_all(descriptor(handle_), buf, n, std::nullopt);
}

int64_t File::read_at(uint8_t* buf, uint64_t n, uint64_t offset) const {
    return read_all(descriptor(handle_), buf, n, offset);
}

bool File::write_at(const uint8_t* buf, uint64_t n, uint64_t offset) const {
    return write_all(descriptor(handle_), buf, n, offset);
}

bool File::close() {
    if (!is_open()) return false;
    const int fd = descriptor(handle_);
    handle_ = kInvalid;
    // Not retried on EINTR: the descriptor is gone either way on Linux, and another thread may
    // already have been given its number.
    return ::close(fd) == 0;
}

}  // namespace talvik
