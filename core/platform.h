// Platform layer: every call the core makes into the operating system goes through here. One
// implementation per family (platform_posix.cpp, platform_windows.cpp), chosen by the build; no
// other unit of the core includes an OS header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

// glibc ends a thread by unwinding its stack; <cstdint> above has defined the C library's own
// macros, __GLIBC__ among them. Whichever C++ library is at hand, its ABI header names the
// unwinding (libstdc++) or tells a foreign exception (any other).
#ifdef __GLIBC__
#include <cxxabi.h>
#include <exception>
#endif

namespace talvik {

// ---- random source, wipe, clock, memory ------------------------------------------------------

namespace platform_detail {
// The system's CSPRNG: false if it cannot deliver all `n` bytes.
bool system_random(uint8_t* out, std::size_t n);
// Set only by RandomSourceFailureForTesting, on the thread that made it.
inline thread_local bool random_source_fails_for_testing = false;
}  // namespace platform_detail

// Fills `out` with `n` bytes from the system's CSPRNG; throws std::runtime_error if it cannot.
inline void fill_random(uint8_t* out, std::size_t n) {
    if (platform_detail::random_source_fails_for_testing ||
        !platform_detail::system_random(out, n)) {
        throw std::runtime_error("random source unavailable");
    }
}

// For tests: while one lives, fill_random fails on the thread that made it, as it does when the
// system has no random source to give.
class RandomSourceFailureForTesting {
  public:
    RandomSourceFailureForTesting() : was_(platform_detail::random_source_fails_for_testing) {
        platform_detail::random_source_fails_for_testing = true;
    }
    RandomSourceFailureForTesting(const RandomSourceFailureForTesting&) = delete;
    RandomSourceFailureForTesting& operator=(const RandomSourceFailureForTesting&) = delete;
    ~RandomSourceFailureForTesting() { platform_detail::random_source_fails_for_testing = was_; }

  private:
    bool was_;
};

// Overwrites secret bytes before their memory is released; the compiler may not drop it.
void secure_wipe(void* data, std::size_t size);

// Nanoseconds from a clock that never goes back; its zero is arbitrary.
inline int64_t monotonic_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The CPUs this process may run on, at least 1: those of its affinity (Linux: sched_getaffinity;
// Windows: its processor groups), no more than a CPU quota of its control group allows where one
// is set; the machine's count where the system tells no more.
int32_t hardware_threads();

namespace platform_detail {
// Pure pieces of the count, for the tests.
// The CPUs that `quota` of every `period` of time amounts to, rounded up; none for no quota.
std::optional<int32_t> cpus_of_quota(int64_t quota, int64_t period);
// The same from a control group's "cpu.max" ("max 100000", "150000 100000").
std::optional<int32_t> cpus_of_cpu_max(const std::string& cpu_max);
// This process's control group path in the hierarchy of `controller` ("" for the unified one),
// from the text of /proc/self/cgroup; none if it is in none.
std::optional<std::string> cgroup_path_of(const std::string& proc_self_cgroup,
                                          const std::string& controller);
}  // namespace platform_detail

// Asks for huge pages over the whole huge pages inside [data, data + size). Only advice, and
// nothing where the platform has no such advice: the memory's contents never depend on it.
void advise_huge_pages(void* data, std::size_t size);

// run_or_park_on_thread_exit (talvik.h), whatever the C++ library: where the C library ends a
// thread by unwinding its stack (pthread_exit under glibc), an end that comes from inside `call`
// runs `park` instead, which must never return.
template <typename Call, typename Park>
void call_parking_on_thread_exit(Call&& call, Park&& park) noexcept {
#if defined(__GLIBC__) && defined(__GLIBCXX__)
    try {
        call();
    } catch (abi::__forced_unwind&) {
        park();
    }
#elif defined(__GLIBC__)
    // To libc++ the unwinding is a foreign exception: one without a C++ type. Any other exception
    // ends the process, as it would when it left this function.
    try {
        call();
    } catch (...) {
        if (abi::__cxa_current_exception_type() == nullptr) park();
        std::terminate();
    }
#else
    static_cast<void>(park);  // nothing here ends a thread by unwinding it
    call();
#endif
}

// ---- per-thread values -----------------------------------------------------------------------

namespace platform_detail {
// Windows keeps per-thread values in the system's fiber-local storage, whose slots destroy what
// they hold when a thread ends: its toolchains do not all run the destructors of thread_local
// objects at the right moment.
using DestroyValue = void (*)(void*);
uint32_t per_thread_slot_create();
void* per_thread_slot_get(uint32_t slot);
void per_thread_slot_set(uint32_t slot, void* value, DestroyValue destroy);
}  // namespace platform_detail

// This thread's own T, made on its first use here and destroyed when the thread ends.
template <typename T>
T& this_thread_instance() {
#ifdef _WIN32
    static const uint32_t slot = platform_detail::per_thread_slot_create();
    if (void* value = platform_detail::per_thread_slot_get(slot)) return *static_cast<T*>(value);
    auto owned = std::make_unique<T>();
    platform_detail::per_thread_slot_set(slot, owned.get(),
                                         [](void* value) { delete static_cast<T*>(value); });
    return *owned.release();
#else
    thread_local T instance;
    return instance;
#endif
}

// ---- files -----------------------------------------------------------------------------------

// What makes a file itself, whatever path or link reaches it.
struct FileIdentity {
    uint64_t device;          // device number; volume serial number on Windows
    uint64_t index;           // inode number; the low half of the 128-bit file id on Windows
    uint64_t index_high = 0;  // 0 on POSIX; the high half of the file id on Windows

    bool operator==(const FileIdentity& other) const {
        return device == other.device && index == other.index && index_high == other.index_high;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the file a path names (following links); empty if there is none to be had.
std::optional<FileIdentity> identity_of_path(const char* path);

// What an open file is, as far as moving bytes through it goes.
enum class FileKind {
    kRegular,
    kDirectory,
    kBlockDevice,
    kPipe,        // pipes and FIFOs (Windows: named and anonymous pipes)
    kSocket,
    kCharDevice,  // terminals, /dev/null, /dev/full...
};

// Asked again and again while a call waits for its peer: false stops the wait.
using KeepWaiting = std::function<bool()>;
// The longest a wait goes on without asking KeepWaiting again: below a job's tick.
constexpr int32_t kWaitSliceMs = 5;
// read_some's answers besides a count.
constexpr int64_t kIoFailed = -1;
constexpr int64_t kIoStopped = -2;
enum class WriteStatus { kDone, kFailed, kStopped };
// The most one write to a descriptor that may block takes: a reader that stalls holds the
// writer up for at most this much room to free.
constexpr uint64_t kMaxBlockingStreamWrite = 64 * 1024;

// The system's error number of the last call of this thread that failed (errno; on Windows the
// last error mapped to the nearest errno). Read it right after the failing call.
int32_t last_os_error();

// An open file, owned, or a descriptor borrowed from the caller (never closed here). Paths are
// UTF-8 (bytes on POSIX; a path that is not valid UTF-8 cannot be opened on Windows, where
// absolute paths of any length are opened through the \\?\ prefix). Handles are binary and not
// inherited by child processes. Sequential reads and writes share one position; positional ones
// (read_at, write_at) may be called from several threads at once on one handle, but must not be
// mixed with sequential ones on the same handle (on Windows they move its position).
class File {
  public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept
        : handle_(other.handle_), owned_(other.owned_), nonblocking_(other.nonblocking_),
          stream_(other.stream_) {
        other.handle_ = kInvalid;
    }
    File& operator=(File&& other) noexcept;
    ~File();  // closes an owned file, ignoring failure: call close() where a failure matters

    // Opens an existing file for reading; not open if it cannot, or if the path is a directory. A
    // FIFO opens at once, writer or not: read_some waits for one.
    static File open_input(const char* path);
    // Opens for writing, creating the file if needed (mode 0666 less the umask on POSIX); never
    // truncates. A FIFO with no reader yet is waited for while keep_waiting() holds; not open if
    // it cannot, or if keep_waiting() stops the wait. Waits of a stream opened here never block
    // in the system.
    static File open_output(const char* path, const KeepWaiting& keep_waiting);
    // The caller's descriptor (a C runtime descriptor on Windows), used as it is and never closed:
    // its flags and mode stay the caller's. Not open if it is no open descriptor, or a directory.
    static File borrow(int32_t descriptor);

    bool is_open() const { return handle_ != kInvalid; }
    std::optional<FileIdentity> identity() const;
    // Empty if the system cannot tell.
    std::optional<FileKind> kind() const;
    // The size of a regular file; empty for anything else or on failure.
    std::optional<uint64_t> size() const;
    bool truncate(uint64_t size);
    // The position of sequential reads and writes, and setting it; empty or false on failure.
    std::optional<uint64_t> position() const;
    bool set_position(uint64_t position);
    // Whether every write goes to the end of the file (O_APPEND; never on Windows, whose C runtime
    // keeps that mode to itself).
    bool appends() const;
    // Flushes what was written down to the device; false on failure.
    bool sync();

    // Reads at `offset` from the start of the file until `n` bytes have arrived or the input
    // ends: the number of bytes read, or -1 on a read error. Writes all `n` bytes at `offset`;
    // false on a write error.
    int64_t read_at(uint8_t* buf, uint64_t n, uint64_t offset) const;
    bool write_at(const uint8_t* buf, uint64_t n, uint64_t offset) const;
    // At the current position, waiting in slices of kWaitSliceMs while keep_waiting() holds (on
    // Windows the system call itself may block): one read of whatever has arrived, up to `n`
    // bytes (0 at the end of the input, kIoFailed, kIoStopped); all `n` bytes written. The first
    // of these calls on a pipe grows its buffer where the system allows (Linux: to 1 MiB).
    int64_t read_some(uint8_t* buf, uint64_t n, const KeepWaiting& keep_waiting);
    // Waits as read_some does until a read would not wait (bytes, the end, or an error are
    // there); false if keep_waiting() stopped it.
    bool wait_readable(const KeepWaiting& keep_waiting);
    WriteStatus write_waiting(const uint8_t* buf, uint64_t n, const KeepWaiting& keep_waiting);

    // Closes an owned handle (false if that failed: data may not have made it out); lets go of a
    // borrowed one.
    bool close();

  private:
    friend std::optional<FileIdentity> identity_of_path(const char* path);
    static constexpr intptr_t kInvalid = -1;  // both -1 as a descriptor and INVALID_HANDLE_VALUE
    explicit File(intptr_t handle, bool owned = true, bool nonblocking = false)
        : handle_(handle), owned_(owned), nonblocking_(nonblocking) {}

    intptr_t handle_ = kInvalid;
    bool owned_ = true;
    bool nonblocking_ = false;  // set by the job's own opens: waits happen here, not in the system

    // How read_some and write_waiting use a stream, settled by the first of them.
    struct StreamUse {
        bool settled = false;
        bool tries_at_once = false;  // reads and writes go first without waiting for the peer:
                                     // nonblocking, or a call that returns at once (RWF_NOWAIT)
        bool has_read = false;
    };
    void settle_stream_use();
    bool waits_after(int error);
    StreamUse stream_;
};

// The most bytes one system call reads or writes: counts stay far from any 32-bit limit.
constexpr uint64_t kMaxIoPiece = uint64_t{1} << 30;

}  // namespace talvik
