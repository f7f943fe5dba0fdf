// Platform layer for Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "platform.h"

namespace talvik {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE native(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The system calls take 32-bit counts.
DWORD piece_of(uint64_t remaining) {
    return static_cast<DWORD>(std::min(remaining, kMaxIoPiece));
}

// The UTF-16 form of a UTF-8 path; empty if the path is not valid UTF-8.
std::optional<std::wstring> widen_path(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length == 0 || length > INT_MAX) return std::wstring();  // no file has such a name
    const int bytes = static_cast<int>(length);
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, bytes, nullptr, 0);
    if (units == 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, bytes, &wide[0], units) !=
        units) {
        return std::nullopt;
    }
    return wide;
}

// Handles are never inherited by child processes, and other openers may read, write or delete.
intptr_t open_native(const char* path, DWORD access, DWORD disposition, DWORD flags) {
    const std::optional<std::wstring> wide = widen_path(path);
    if (!wide) return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    SECURITY_ATTRIBUTES not_inherited{};
    not_inherited.nLength = sizeof not_inherited;
    not_inherited.bInheritHandle = FALSE;
    return reinterpret_cast<intptr_t>(::CreateFileW(wide->c_str(), access, kShareAll,
                                                    &not_inherited, disposition, flags, nullptr));
}

std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// ReadFile and WriteFile at `offset` when there is one, at the handle's position otherwise.
class Position {
  public:
    Position(std::optional<uint64_t> offset, uint64_t done) : given_(offset.has_value()) {
        const uint64_t at = offset.value_or(0) + done;
        overlapped_.Offset = static_cast<DWORD>(at);
        overlapped_.OffsetHigh = static_cast<DWORD>(at >> 32);
    }
    OVERLAPPED* get() { return given_ ? &overlapped_ : nullptr; }

  private:
    OVERLAPPED overlapped_{};
    bool given_;
};

// Reads in pieces until `n` bytes have arrived or the input ends (also when a pipe's writer has
// gone): the bytes read, or -1.
int64_t read_all(HANDLE handle, uint8_t* buf, uint64_t n, std::optional<uint64_t> offset) {
    uint64_t got = 0;
    while (got < n) {
        Position position(offset, got);
        DWORD piece = 0;
        if (!::ReadFile(handle, buf + got, piece_of(n - got), &piece, position.get())) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
            return -1;
        }
        if (piece == 0) break;
        got += piece;
    }
    return static_cast<int64_t>(got);
}

bool write_all(HANDLE handle, const uint8_t* buf, uint64_t n, std::optional<uint64_t> offset) {
    for (uint64_t done = 0; done < n;) {
        Position position(offset, done);
        DWORD piece = 0;
        if (!::WriteFile(handle, buf + done, piece_of(n - done), &piece, position.get()) ||
            piece == 0) {
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace

namespace platform_detail {

bool system_random(uint8_t* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ULONG piece = piece_of(n - done);
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out + done, piece,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        done += piece;
    }
    return true;
}

}  // namespace platform_detail

void secure_wipe(void* data, std::size_t size) {
    if (size > 0) ::SecureZeroMemory(data, size);
}

// Large pages on Windows must be asked for when the memory is reserved, and need a privilege that
// ordinary accounts lack: there is no advice to give afterwards.
void advise_huge_pages(void*, std::size_t) {}

std::optional<FileIdentity> identity_of_path(const char* path) {
    // Backup semantics let a directory be opened too; reading attributes needs no more access.
    File probe(open_native(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!probe.is_open()) return std::nullopt;
    return probe.identity();
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::CloseHandle(native(handle_));
        handle_ = other.handle_;
        other.handle_ = kInvalid;
    }
    return *this;
}

File::~File() {
    if (is_open()) ::CloseHandle(native(handle_));
}

// Without backup semantics CreateFileW refuses to open a directory.
File File::open_for_reading(const char* path) {
    return File(open_native(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
}

File File::open_for_writing(const char* path) {
    return File(open_native(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL));
}

std::optional<FileIdentity> File::identity() const { return identity_of_handle(native(handle_)); }

bool File::is_regular() const {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(native(handle_)) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(native(handle_), &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!is_regular() || !::GetFileSizeEx(native(handle_), &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

bool File::truncate(uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &end, sizeof end);
}

int64_t File::read(uint8_t* buf, uint64_t n) {
    return read_all(native(handle_), buf, n, std::nullopt);
}

bool File::write(const uint8_t* buf, uint64_t n) {
    return write_all(native(handle_), buf, n, std::nullopt);
}

int64_t File::read_at(uint8_t* buf, uint64_t n, uint64_t offset) const {
    return read_all(native(handle_), buf, n, offset);
}

bool File::write_at(const uint8_t* buf, uint64_t n, uint64_t offset) const {
    return write_all(native(handle_), buf, n, offset);
}

bool File::close() {
    if (!is_open()) return false;
    const HANDLE handle = native(handle_);
    handle_ = kInvalid;
    return ::CloseHandle(handle) != 0;
}

}  // namespace talvik
