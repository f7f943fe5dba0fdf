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

#include <io.h>  // _get_osfhandle

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>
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

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// An absolute path (drive letter or UNC) in the \\?\ form, which lifts the 260-character limit.
// The system takes such a path as it is, so its . and .. are resolved and its separators made
// backslashes here first. Relative paths and paths already in a \\?\ or \\.\ form stay.
std::wstring extended_length(const std::wstring& path) {
    const bool drive = path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' &&
                       is_separator(path[2]);
    const bool unc = path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]);
    const bool prefixed = unc && path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') &&
                          is_separator(path[3]);
    if ((!drive && !unc) || prefixed) return path;
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return path;
    full.resize(length);
    std::replace(full.begin(), full.end(), L'/', L'\\');
    return unc ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

// The UTF-16 form of a UTF-8 path, absolute ones with the \\?\ prefix; empty if the path is not
// valid UTF-8.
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
    return extended_length(wide);
}

// Handles are never inherited by child processes, and other openers may read, write or delete.
intptr_t open_native(const char* path, DWORD access, DWORD disposition, DWORD flags) {
    const std::optional<std::wstring> wide = widen_path(path);
    if (!wide) {
        ::SetLastError(ERROR_INVALID_NAME);
        return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    }
    SECURITY_ATTRIBUTES not_inherited{};
    not_inherited.nLength = sizeof not_inherited;
    not_inherited.bInheritHandle = FALSE;
    return reinterpret_cast<intptr_t>(::CreateFileW(wide->c_str(), access, kShareAll,
                                                    &not_inherited, disposition, flags, nullptr));
}

// Pipes and character devices live on no volume and have no file id: what they are is their
// identity, on a device number that no volume's serial takes. They are streams, never compared
// as files.
constexpr uint64_t kNoVolume = ~uint64_t{0};

// The volume serial number and the 128-bit file id (unique on ReFS, whose 64-bit file index is
// not); the 64-bit index where the file system has no 128-bit id to give.
std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
    const DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) return FileIdentity{kNoVolume, type, 0};
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        uint64_t halves[2];
        static_assert(sizeof halves == sizeof id.FileId.Identifier, "a file id is 128 bits");
        std::memcpy(halves, id.FileId.Identifier, sizeof halves);  // little-endian: low half first
        return FileIdentity{id.VolumeSerialNumber, halves[0], halves[1]};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, 0};
}

bool is_directory(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileType(handle) == FILE_TYPE_DISK &&
           ::GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int32_t errno_of(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        case ERROR_INVALID_NAME:
            return EINVAL;
        case ERROR_DIRECTORY:
            return EISDIR;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        default:
            return EIO;
    }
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

int32_t last_os_error() { return errno_of(::GetLastError()); }

namespace {

// What a fiber-local slot holds: the value, and how to destroy it when its thread ends.
struct SlotValue {
    void* value;
    platform_detail::DestroyValue destroy;
};

VOID WINAPI destroy_slot_value(PVOID held) {
    if (held == nullptr) return;
    auto* slot_value = static_cast<SlotValue*>(held);
    slot_value->destroy(slot_value->value);
    delete slot_value;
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


uint32_t per_thread_slot_create() {
    const DWORD slot = FlsAlloc(destroy_slot_value);
    if (slot == FLS_OUT_OF_INDEXES) throw std::runtime_error("no fiber-local storage slot left");
    return slot;
}

void* per_thread_slot_get(uint32_t slot) {
    const auto* held = static_cast<const SlotValue*>(FlsGetValue(slot));
    return held == nullptr ? nullptr : held->value;
}

void per_thread_slot_set(uint32_t slot, void* value, DestroyValue destroy) {
    auto held = std::make_unique<SlotValue>(SlotValue{value, destroy});
    if (!FlsSetValue(slot, held.get())) throw std::runtime_error("cannot set a fiber-local value");
    held.release();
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
        if (is_open() && owned_) ::CloseHandle(native(handle_));
        handle_ = other.handle_;
        owned_ = other.owned_;
        nonblocking_ = other.nonblocking_;
        stream_ = other.stream_;
        other.handle_ = kInvalid;
    }
    return *this;
}

File::~File() {
    if (is_open() && owned_) ::CloseHandle(native(handle_));
}

// No FIFOs live among files here: the inputs and outputs that wait are pipes handed over as
// descriptors, and their waits block in the system. Without backup semantics CreateFileW refuses
// to open a directory, and says only that access is denied: a directory is then reported as one.
File File::open_input(const char* path) {
    File file(open_native(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!file.is_open() && ::GetLastError() == ERROR_ACCESS_DENIED) {
        bool directory = false;
        {
            const File probe(open_native(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS));
            directory = probe.is_open() && is_directory(native(probe.handle_));
        }
        ::SetLastError(directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    }
    return file;
}

File File::open_output(const char* path, const KeepWaiting&) {
    return File(open_native(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL));
}

File File::borrow(int32_t descriptor) {
    const intptr_t handle = ::_get_osfhandle(descriptor);
    if (handle == -1 || handle == -2) {  // -2: a descriptor with no stream, as a GUI's stdin
        ::SetLastError(ERROR_INVALID_HANDLE);
        return File();
    }
    if (is_directory(native(handle))) {
        ::SetLastError(ERROR_DIRECTORY);
        return File();
    }
    return File(handle, false);
}

std::optional<FileIdentity> File::identity() const { return identity_of_handle(native(handle_)); }

std::optional<FileKind> File::kind() const {
    switch (::GetFileType(native(handle_))) {
        case FILE_TYPE_DISK:
            return is_directory(native(handle_)) ? FileKind::kDirectory : FileKind::kRegular;
        case FILE_TYPE_PIPE:
            return FileKind::kPipe;
        case FILE_TYPE_CHAR:
            return FileKind::kCharDevice;
        default:
            if (::GetLastError() != NO_ERROR) return std::nullopt;
            return FileKind::kCharDevice;
    }
}

std::optional<uint64_t> File::position() const {
    LARGE_INTEGER at{};
    if (!::SetFilePointerEx(native(handle_), LARGE_INTEGER{}, &at, FILE_CURRENT)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(at.QuadPart);
}

bool File::set_position(uint64_t position) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(position);
    return ::SetFilePointerEx(native(handle_), at, nullptr, FILE_BEGIN) != 0;
}

bool File::appends() const { return false; }

bool File::sync() { return ::FlushFileBuffers(native(handle_)) != 0; }

std::optional<uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (kind() != FileKind::kRegular || !::GetFileSizeEx(native(handle_), &size)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(size.QuadPart);
}

bool File::truncate(uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &end, sizeof end);
}

int64_t File::read_at(uint8_t* buf, uint64_t n, uint64_t offset) const {
    return read_all(native(handle_), buf, n, offset);
}

bool File::write_at(const uint8_t* buf, uint64_t n, uint64_t offset) const {
    return write_all(native(handle_), buf, n, offset);
}

int64_t File::read_some(uint8_t* buf, uint64_t n, const KeepWaiting& keep_waiting) {
    if (!keep_waiting()) return kIoStopped;
    DWORD got = 0;
    if (!::ReadFile(native(handle_), buf, piece_of(n), &got, nullptr)) {
        const DWORD error = ::GetLastError();
        return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE ? 0 : kIoFailed;
    }
    return got;
}

bool File::wait_readable(const KeepWaiting& keep_waiting) { return keep_waiting(); }

WriteStatus File::write_waiting(const uint8_t* buf, uint64_t n, const KeepWaiting& keep_waiting) {
    for (uint64_t done = 0; done < n;) {
        if (!keep_waiting()) return WriteStatus::kStopped;
        const uint64_t piece = std::min(n - done, kMaxBlockingStreamWrite);
        if (!write_all(native(handle_), buf + done, piece, std::nullopt)) return WriteStatus::kFailed;
        done += piece;
    }
    return WriteStatus::kDone;
}

bool File::close() {
    if (!is_open()) return false;
    if (!owned_) {
        handle_ = kInvalid;
        return true;
    }
    const HANDLE handle = native(handle_);
    handle_ = kInvalid;
    return ::CloseHandle(handle) != 0;
}

// ---- CPUs this process may run on -------------------------------------------------------------

int32_t hardware_threads() {
    const HANDLE process = ::GetCurrentProcess();
    USHORT groups[64];
    USHORT count = 64;
    if (::GetProcessGroupAffinity(process, &count, groups) && count > 0) {
        // Within one group the process's affinity mask says which of its processors it may use;
        // a process of several groups may use every active processor of each.
        DWORD_PTR mine = 0, system = 0;
        if (count == 1 && ::GetProcessAffinityMask(process, &mine, &system) && mine != 0) {
            return static_cast<int32_t>(std::bitset<sizeof(DWORD_PTR) * 8>(mine).count());
        }
        DWORD cpus = 0;
        for (USHORT g = 0; g < count; ++g) cpus += ::GetActiveProcessorCount(groups[g]);
        if (cpus > 0) return static_cast<int32_t>(std::min<DWORD>(cpus, INT32_MAX));
    }
    const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return all > 0 ? static_cast<int32_t>(std::min<DWORD>(all, INT32_MAX)) : 1;
}

}  // namespace talvik
