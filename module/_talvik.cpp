// _talvik: the Python face of the talvik core. The only place that knows Python: it converts
// arguments, calls one core operation, turns result codes into exceptions and results into
// Python objects.
//
// The same source also builds the package's private module talvik._unlocked, with
// TALVIK_MODULE_NAME=_unlocked and TALVIK_RELEASE_GIL defined: there every function gives up the
// interpreter lock for its core call, so that other Python threads run meanwhile. In _talvik only
// the two file functions do.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal.h"
#include "talvik.h"

// The distribution's version, passed by the build from its one definition.
#ifndef TALVIK_VERSION
#error "TALVIK_VERSION must be defined by the build"
#endif

#ifndef TALVIK_MODULE_NAME
#define TALVIK_MODULE_NAME _talvik
#endif

namespace py = pybind11;

namespace {

#ifdef TALVIK_RELEASE_GIL
constexpr bool kEveryCallReleasesLock = true;
#else
constexpr bool kEveryCallReleasesLock = false;
#endif

constexpr const char* kModuleDoc = "talvik -- custom password hashing and file encryption library";

constexpr const char* kHashPasswordDoc = R"(
Hash a password using the talvik custom algorithm.

Args:
    password: The password string to hash.
    cost:     Work factor; iterations = 2^cost (default 10 = 1024 rounds).
              Recommended range: 8-14.
    salt:     Optional 16-char salt string.  When None a cryptographically
              secure random salt is generated automatically.

Returns:
    Hash string in the format ``$<salt>$/$<hash>``.

Example::

    import talvik
    h = talvik.hash_password("bluebird", cost=10)
    # Verify later:
    salt = talvik.extract_salt(h)
    assert talvik.hash_password("bluebird", cost=10, salt=salt) == h
)";

constexpr const char* kExtractSaltDoc = R"(
Extract the salt embedded in a hash string produced by hash_password().

Args:
    hash: Hash string from hash_password().

Returns:
    Salt string (str).

Raises:
    ValueError: If the hash string is malformed.
)";

constexpr const char* kEncryptBytesDoc = R"(
Encrypt raw bytes.

Args:
    data:     Plaintext bytes.
    password: Encryption password.
    cost:     Work factor (default 10).

Returns:
    Ciphertext bytes in TALVIK01 format.
)";

constexpr const char* kDecryptBytesDoc = R"(
Decrypt bytes produced by encrypt_bytes().

Args:
    data:     Ciphertext bytes.
    password: Decryption password.

Returns:
    Plaintext bytes.

Raises:
    ValueError:   Wrong password.
    RuntimeError: Other decryption errors.
)";

constexpr const char* kEncryptFileDoc = R"(
Encrypt a file.  Output is written in TALVIK01 format.

Streams the file in `io_buf_mb`-MiB chunks — memory usage is bounded
regardless of file size, so files larger than RAM are supported.

Args:
    input_file:  Path to the plaintext file.
    output_file: Path for the encrypted output file.
    password:    Encryption password.
    cost:        Key-derivation work factor (default 10, iterations = 2^cost).
    threads:     Worker threads for block cipher passes (default 1).
                 Set to 0 to use all available CPU cores.
    io_buf_mb:   I/O buffer size in MiB (default 4).

Raises:
    RuntimeError: On I/O or encryption error.
)";

constexpr const char* kDecryptFileDoc = R"(
Decrypt a file produced by encrypt_file().

Args:
    input_file:  Path to the encrypted file.
    output_file: Path for the decrypted output file.
    password:    Decryption password.
    threads:     Worker threads for block cipher passes (default 1).
                 Set to 0 to use all available CPU cores.
    io_buf_mb:   I/O buffer size in MiB (default 4).

Raises:
    ValueError:   Wrong password.
    RuntimeError: On I/O or decryption error.
)";

#ifdef TALVIK_RELEASE_GIL
constexpr const char* kEncryptJobDoc = R"(
Encrypt a source into a TALVIK01 container at a destination, streaming it in chunks.

Args:
    source, destination: bytes, a path that the job opens (and closes); or int, a descriptor
                 that the caller holds, read or written at its position and never closed.
    password:    Encryption password.
    cost:        Key-derivation work factor (2^cost rounds, twice).
    threads:     Worker threads for the cipher (below 1: one per hardware thread).
    io_buf_mb:   Chunk size in MiB (below 1: the default).
    source_name, destination_name: What errors name as the failing side (their filename).
    replaces:    None, or (st_dev, st_ino) of the file that the destination will replace,
                 which is then refused as the source too.
    sync:        Flush the destination to its device before returning.
    poll:        None, or poll(done, total), called every few milliseconds with the payload
                 bytes written and their total (None while unknown).

Raises:
    OSError:     The subclass for the error number of the step that failed, with `filename`
                 naming its side and `step` naming the step ("open_input", "read_input",
                 "sync_input", "open_output", "write_output", "sync_output", "close_output").
    SameFile:    The source is the destination, or the file it replaces.
    UnrecordableVerifier: The password's verifier does not fit the header at this cost.
    RuntimeError: The key cannot be derived at this cost.
)";

constexpr const char* kDecryptJobDoc = R"(
Decrypt a TALVIK01 container from a source into a destination, streaming it in chunks.

Args:
    source, destination, password, threads, io_buf_mb, source_name, destination_name,
    replaces, sync, poll: As for encrypt_job().
    header:      None, or the container header already read from the source, which then
                 continues at the payload.

Raises:
    ValueError:     "Wrong password"; nothing is written to the destination.
    MalformedInput: The source does not begin with a complete TALVIK01 header.
    OSError, SameFile, RuntimeError: As for encrypt_job().
)";

constexpr const char* kReadSomeDoc = R"(
Read whatever has arrived at a descriptor the caller holds, up to `size` bytes, at its position.

A stream is waited for with the interpreter lock released, watched as the jobs are: poll() is
called every few milliseconds while it waits, and what it raises ends the wait.

Returns:
    The bytes read; b"" at the end of the input.

Raises:
    OSError: As for encrypt_job(), with `step` "read_input".
)";
#endif

// For a thread that may neither run Python code again nor unwind: it waits until the process ends.
[[noreturn]] void wait_for_process_exit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Whether the interpreter is finalizing: public API from 3.13 on, private before.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Gives up the interpreter lock for the life of a scope and takes it back when the scope ends,
// however it ends.
//
// Taking the lock back is where CPython 3.12 ends a thread that arrives while another thread
// finalizes the interpreter: it calls pthread_exit, whose forced unwinding aborts the process when
// it meets a frame that may not throw (a destructor such as this one), and on its way would drop
// Python references without the lock. Such a thread has nothing left to return to, so it waits
// here instead, quietly, until the process is gone. A thread that released the lock while
// finalization was already under way is the finalizing thread itself (no other one can hold the
// lock then), and takes the lock back as usual.
class LockReleased {
  public:
    LockReleased() { release(); }
    ~LockReleased() { take_back(); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

    // Runs `with_lock_held`, which must not throw, with the lock taken back for its duration.
    template <typename Body>
    auto briefly_locked(Body&& with_lock_held) -> decltype(with_lock_held()) {
        take_back();
        const ReleaseAgain release_again{*this};
        return with_lock_held();
    }

  private:
    struct ReleaseAgain {
        LockReleased& guard;
        ~ReleaseAgain() { guard.release(); }
    };

    void release() {
        finalizing_at_release_ = interpreter_finalizing();
        state_ = PyEval_SaveThread();
    }

    void take_back() noexcept {
        if (!finalizing_at_release_ && interpreter_finalizing()) wait_for_process_exit();
        // Finalization may begin while this thread waits for the lock.
        talvik::run_or_park_on_thread_exit([this] { PyEval_RestoreThread(state_); },
                                           wait_for_process_exit);
    }

    PyThreadState* state_ = nullptr;
    bool finalizing_at_release_ = false;
};

// Calls the core, with the interpreter lock released when `release` is set; the core call is
// passed the guard then (null otherwise). It may use owned copies of the arguments and the content
// of immutable ones (a bytes object that the caller keeps alive), and no Python object.
template <typename CoreCall>
auto call_core(bool release, CoreCall&& core_call) -> decltype(core_call(nullptr)) {
    if (!release) return core_call(nullptr);
    LockReleased unlocked;
    return core_call(&unlocked);
}

// What a watched call reports to poll(done, total).
enum class Counted { kBytes, kRounds };

// Whether the calling thread is the one that runs the interpreter's signal handlers. Its ident
// is taken from `threading` once, with the lock held, as the module is made (an import at exit
// would fail), and never changes.
bool in_main_thread() {
    static const unsigned long main_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_ident;
}

// Watches a core call for talvik._unlocked. While the call runs with the lock released, its tick
// takes the lock back about every few milliseconds, runs the interpreter's signal handlers (in the
// main thread) and the caller's poll(done, total); an exception from either stops the call and is
// raised once the core has returned. A call that no tick could help is not watched at all, and
// _talvik watches nothing.
class Watch {
  public:
    // With the lock held.
    Watch(py::object poll, Counted counted) : poll_(std::move(poll)), counted_(counted) {
        // Only the main thread of the main interpreter runs signal handlers.
        active_ = kEveryCallReleasesLock && (!poll_.is_none() || in_main_thread());
    }

    // The control to hand the core, with its tick set for a call whose lock `unlocked` released;
    // null when the call is not watched.
    talvik::JobControl* control(LockReleased* unlocked) {
        if (!active_ || unlocked == nullptr) return nullptr;
        control_.tick = [this, unlocked] {
            return unlocked->briefly_locked([this]() noexcept { return tick(); });
        };
        return &control_;
    }

    // With the lock held, once the core has returned: raises what stopped it.
    void raise_if_stopped() {
        if (!stopped_) return;
        stopped_ = false;
        PyErr_Restore(type_.release().ptr(), value_.release().ptr(), traceback_.release().ptr());
        throw py::error_already_set();
    }

  private:
    bool tick() noexcept {
        if (PyErr_CheckSignals() == 0 && call_poll()) return true;
        // Kept in the three parts that every interpreter version this builds for can restore.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        type_ = py::reinterpret_steal<py::object>(type);
        value_ = py::reinterpret_steal<py::object>(value);
        traceback_ = py::reinterpret_steal<py::object>(traceback);
        stopped_ = true;
        return false;
    }

    // False with the exception set when poll raises.
    bool call_poll() noexcept {
        if (poll_.is_none()) return true;
        const bool rounds = counted_ == Counted::kRounds;
        const uint64_t done = rounds ? control_.rounds_done() : control_.bytes_done();
        const uint64_t total = rounds ? control_.rounds_total() : control_.bytes_total();
        const py::object done_obj = py::reinterpret_steal<py::object>(
            PyLong_FromUnsignedLongLong(done));
        const py::object total_obj =
            total == talvik::JobControl::kUnknown
                ? py::none()
                : py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(total));
        if (!done_obj || !total_obj) return false;
        const py::object result = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(
            poll_.ptr(), done_obj.ptr(), total_obj.ptr(), nullptr));
        return static_cast<bool>(result);
    }

    const py::object poll_;
    const Counted counted_;
    bool active_ = false;
    talvik::JobControl control_;
    bool stopped_ = false;  // by the exception held in these:
    py::object type_, value_, traceback_;
};

// Owns memory the core handed out with malloc.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CoreOwned = std::unique_ptr<T, FreeDeleter>;

// "Wrong password" for -2 where the operation can report it, "<op>() failed (code <n>)" otherwise.
void raise_on_failure(int32_t code, const char* operation, bool can_be_wrong_password) {
    if (code == talvik::kOk) return;
    if (can_be_wrong_password && code == talvik::kWrongPassword) {
        throw std::invalid_argument("Wrong password");
    }
    throw std::runtime_error(std::string(operation) + "() failed (code " + std::to_string(code) +
                             ")");
}

// The content of a bytes argument. A bytes object never changes, and the caller keeps it alive
// for the whole call, so the content may be read with the interpreter lock released.
struct BytesView {
    const uint8_t* data;
    uint64_t len;
};
BytesView view_of(const py::bytes& b) {
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<uint64_t>(PyBytes_GET_SIZE(b.ptr()))};
}

std::string bind_hash_password(const std::string& password, int32_t cost, const py::object& salt,
                               const py::object& poll) {
    std::string salt_text;
    const char* salt_ptr = nullptr;
    if (!salt.is_none()) {
        salt_text = salt.cast<std::string>();
        salt_ptr = salt_text.c_str();
    }
    Watch watch(poll, Counted::kRounds);
    CoreOwned<char> hash(call_core(kEveryCallReleasesLock, [&](LockReleased* unlocked) {
        return talvik::hash_password(password.c_str(), cost, salt_ptr, watch.control(unlocked));
    }));
    watch.raise_if_stopped();
    if (!hash) throw std::runtime_error("hash_password() returned NULL");
    return std::string(hash.get());
}

std::string bind_extract_salt(const std::string& hash) {
    char salt[talvik::kExtractSaltBufferSize];
    const int32_t code = call_core(kEveryCallReleasesLock, [&](LockReleased*) {
        return talvik::extract_salt(hash.c_str(), salt, sizeof salt);
    });
    if (code != talvik::kOk) {
        throw std::invalid_argument("Malformed hash string -- cannot extract salt");
    }
    return std::string(salt);
}

constexpr const char* kNoBytesObject = "Could not allocate bytes object!";

// With the lock released, a result up to this size is staged in a plain buffer and copied into its
// bytes object once the lock is back: the copy takes microseconds, whereas taking the lock back
// for the allocation waits up to a switch interval (5 ms) when another thread runs Python code. A
// larger one gets its bytes object that way, since copying it would take as long as the cipher.
constexpr uint64_t kStagedResultMax = 64 * 1024;

// The bytes object that encrypt_bytes / decrypt_bytes return, made to size for the core to fill
// (above, staged first). The object is fresh (never a shared cached one) unless it is empty, and
// nothing is written into an empty one.
class BytesResult {
  public:
    // `unlocked`: the guard of the released lock, or null while the lock is held.
    talvik::ResultAllocator allocator(LockReleased* unlocked) {
        return [this, unlocked](uint64_t size) -> uint8_t* {
            if (unlocked == nullptr) return make_object(size);
            if (size <= kStagedResultMax) return stage(size);
            return unlocked->briefly_locked([&] { return make_object(size); });
        };
    }
    // Replaces the core's failure code when the failure was the allocation.
    void raise_if_not_allocated() const {
        if (failed_) throw std::runtime_error(kNoBytesObject);
    }
    py::bytes take() {
        if (staged_) {
            uint8_t* out = make_object(staged_size_);
            if (out == nullptr) throw std::runtime_error(kNoBytesObject);
            std::memcpy(out, staged_.get(), staged_size_);
        }
        return std::move(object_);
    }

  private:
    uint8_t* make_object(uint64_t size) noexcept {
        PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (obj == nullptr) {
            PyErr_Clear();
            failed_ = true;
            return nullptr;
        }
        object_ = py::reinterpret_steal<py::bytes>(obj);
        return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
    }
    uint8_t* stage(uint64_t size) noexcept {
        staged_.reset(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
        staged_size_ = size;
        failed_ = staged_ == nullptr;
        return staged_.get();
    }

    py::bytes object_;
    CoreOwned<uint8_t> staged_;
    uint64_t staged_size_ = 0;
    bool failed_ = false;
};

py::bytes bind_encrypt_bytes(const py::bytes& data, const std::string& password, int32_t cost,
                             const py::object& poll) {
    const BytesView in = view_of(data);
    BytesResult result;
    uint64_t out_len = 0;
    Watch watch(poll, Counted::kBytes);
    const int32_t code = call_core(kEveryCallReleasesLock, [&](LockReleased* unlocked) {
        return talvik::encrypt_bytes_into(in.data, in.len, password.c_str(), cost,
                                          talvik::make_container_salt(), result.allocator(unlocked),
                                          &out_len, watch.control(unlocked));
    });
    watch.raise_if_stopped();
    result.raise_if_not_allocated();
    raise_on_failure(code, "encrypt_bytes", false);
    return result.take();
}

py::bytes bind_decrypt_bytes(const py::bytes& data, const std::string& password,
                             const py::object& poll) {
    const BytesView in = view_of(data);
    BytesResult result;
    uint64_t out_len = 0;
    Watch watch(poll, Counted::kBytes);
    const int32_t code = call_core(kEveryCallReleasesLock, [&](LockReleased* unlocked) {
        return talvik::decrypt_bytes_into(in.data, in.len, password.c_str(),
                                          result.allocator(unlocked), &out_len,
                                          watch.control(unlocked));
    });
    watch.raise_if_stopped();
    result.raise_if_not_allocated();
    raise_on_failure(code, "decrypt_bytes", true);
    return result.take();
}

// Both modules run the file operations with the lock released.
void bind_encrypt_file(const std::string& input_file, const std::string& output_file,
                       const std::string& password, int32_t cost, int32_t threads,
                       int32_t io_buf_mb) {
    const int32_t code = call_core(true, [&](LockReleased*) {
        return talvik::encrypt_file(input_file.c_str(), output_file.c_str(), password.c_str(),
                                    cost, threads, io_buf_mb);
    });
    raise_on_failure(code, "encrypt_file", false);
}

void bind_decrypt_file(const std::string& input_file, const std::string& output_file,
                       const std::string& password, int32_t threads, int32_t io_buf_mb) {
    const int32_t code = call_core(true, [&](LockReleased*) {
        return talvik::decrypt_file(input_file.c_str(), output_file.c_str(), password.c_str(),
                                    threads, io_buf_mb);
    });
    raise_on_failure(code, "decrypt_file", true);
}

#ifdef TALVIK_RELEASE_GIL
// ---- the file job (talvik._unlocked only) -----------------------------------------------------

// The exceptions of the job's own outcomes, made when the module is.
struct JobExceptions {
    PyObject* malformed_input = nullptr;
    PyObject* same_file = nullptr;
    PyObject* unrecordable_verifier = nullptr;
};
JobExceptions g_job_exceptions;

[[noreturn]] void raise_python(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

// One end of a job as the caller gives it: bytes, a path; int, a descriptor it holds.
class JobEndArgument {
  public:
    JobEndArgument(const py::object& value, const char* name) {
        if (py::isinstance<py::bytes>(value)) {
            path_ = value.cast<std::string>();
            is_path_ = true;
            if (path_.find('\0') != std::string::npos) {
                throw py::value_error(std::string(name) + " contains a NUL byte");
            }
        } else if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
            const long long descriptor = PyLong_AsLongLong(value.ptr());
            if (descriptor == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (descriptor < 0 || descriptor > INT32_MAX) {
                throw py::value_error(std::string(name) + " is not a descriptor");
            }
            descriptor_ = static_cast<int32_t>(descriptor);
        } else {
            throw py::type_error(std::string(name) + " must be bytes (a path) or int (a descriptor)");
        }
    }
    talvik::JobEnd end() const {
        talvik::JobEnd end;
        if (is_path_) {
            end.path = path_.c_str();
        } else {
            end.descriptor = descriptor_;
        }
        return end;
    }

  private:
    std::string path_;
    bool is_path_ = false;
    int32_t descriptor_ = -1;
};

// An int argument as an unsigned 64-bit number; Python's own errors when it is none.
uint64_t unsigned_of(const py::handle& value) {
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    const uint64_t n = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// (st_dev, st_ino) of the file the output replaces; st_ino is 128 bits on Windows.
std::optional<talvik::ReplacedFile> replaced_file_of(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    if (!py::isinstance<py::tuple>(value) || py::len(value) != 2) {
        throw py::type_error("replaces must be None or a tuple (st_dev, st_ino)");
    }
    const py::tuple identity = value.cast<py::tuple>();
    const py::int_ index = py::reinterpret_borrow<py::object>(identity[1]);
    talvik::ReplacedFile file{};
    file.device = unsigned_of(identity[0]);
    file.index_low = unsigned_of(index & py::int_(UINT64_MAX));
    file.index_high = unsigned_of(index >> py::int_(64));
    return file;
}

const char* step_name(talvik::JobStep step) {
    switch (step) {
        case talvik::JobStep::kOpenInput: return "open_input";
        case talvik::JobStep::kReadInput: return "read_input";
        case talvik::JobStep::kSyncInput: return "sync_input";
        case talvik::JobStep::kOpenOutput: return "open_output";
        case talvik::JobStep::kWriteOutput: return "write_output";
        case talvik::JobStep::kSyncOutput: return "sync_output";
        case talvik::JobStep::kCloseOutput: return "close_output";
        case talvik::JobStep::kNone: break;
    }
    return "none";
}

bool is_input_step(talvik::JobStep step) {
    return step == talvik::JobStep::kOpenInput || step == talvik::JobStep::kReadInput ||
           step == talvik::JobStep::kSyncInput;
}

// OSError(error, message, filename), which is the subclass for `error`, with its `step`.
[[noreturn]] void raise_os_error(int32_t error, const char* message, const py::object& filename,
                                 talvik::JobStep step) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, message, filename);
    exc.attr("step") = step_name(step);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise_on_job_result(const talvik::JobResult& result, const py::object& source_name,
                         const py::object& destination_name) {
    using talvik::JobOutcome;
    switch (result.outcome) {
        case JobOutcome::kOk:
            return;
        case JobOutcome::kFailed:
            raise_os_error(result.os_error, std::strerror(result.os_error),
                           is_input_step(result.step) ? source_name : destination_name,
                           result.step);
        case JobOutcome::kInputShrank:
            raise_os_error(EIO, "the input shrank while it was read", source_name,
                           talvik::JobStep::kReadInput);
        case JobOutcome::kWrongPassword:
            throw std::invalid_argument("Wrong password");
        case JobOutcome::kMalformedInput:
            raise_python(g_job_exceptions.malformed_input,
                         "the input does not begin with a complete TALVIK01 header");
        case JobOutcome::kSameFile:
            raise_python(g_job_exceptions.same_file,
                         "the input is the output, or the file the output replaces");
        case JobOutcome::kUnrecordableVerifier:
            raise_python(g_job_exceptions.unrecordable_verifier,
                         "the password's verifier is too long for the container header at this "
                         "cost");
        case JobOutcome::kHashFailed:
            throw std::runtime_error("the key cannot be derived at the container's cost");
        case JobOutcome::kCancelled:
            break;
    }
    throw std::runtime_error("the job was cancelled");
}

// The arguments both jobs share.
struct JobArguments {
    JobEndArgument source;
    JobEndArgument destination;
    std::string password;
    int32_t threads;
    int32_t io_buf_mb;
    py::object source_name;
    py::object destination_name;
    std::optional<talvik::ReplacedFile> replaces;
    bool sync;
    py::object poll;
};

void run_job(talvik::FileJob job, const JobArguments& args) {
    job.input = args.source.end();
    job.output = args.destination.end();
    job.password = args.password.c_str();
    job.threads = args.threads;
    job.io_buf_mb = args.io_buf_mb;
    job.replaces = args.replaces ? &*args.replaces : nullptr;
    job.sync_output = args.sync;
    Watch watch(args.poll, Counted::kBytes);
    const talvik::JobResult result = call_core(true, [&](LockReleased* unlocked) {
        job.control = watch.control(unlocked);
        return talvik::run_file_job(job);
    });
    watch.raise_if_stopped();
    raise_on_job_result(result, args.source_name, args.destination_name);
}

void bind_encrypt_job(const py::object& source, const py::object& destination,
                      const std::string& password, int32_t cost, int32_t threads,
                      int32_t io_buf_mb, const py::object& source_name,
                      const py::object& destination_name, const py::object& replaces, bool sync,
                      const py::object& poll) {
    talvik::FileJob job;
    job.cost = cost;
    run_job(job, JobArguments{{source, "source"}, {destination, "destination"}, password, threads,
                              io_buf_mb, source_name, destination_name,
                              replaced_file_of(replaces), sync, poll});
}

void bind_decrypt_job(const py::object& source, const py::object& destination,
                      const std::string& password, int32_t threads, int32_t io_buf_mb,
                      const py::object& header, const py::object& source_name,
                      const py::object& destination_name, const py::object& replaces, bool sync,
                      const py::object& poll) {
    talvik::FileJob job;
    job.decrypt = true;
    if (!header.is_none()) {
        if (!py::isinstance<py::bytes>(header)) throw py::type_error("header must be bytes or None");
        const BytesView view = view_of(py::reinterpret_borrow<py::bytes>(header));
        job.header = view.data;
        job.header_length = view.len;
    }
    run_job(job, JobArguments{{source, "source"}, {destination, "destination"}, password, threads,
                              io_buf_mb, source_name, destination_name,
                              replaced_file_of(replaces), sync, poll});
}

// Whatever has arrived at the caller's descriptor, up to `size` bytes (b"" at the end).
py::bytes bind_read_some(int32_t source, uint32_t size, const py::object& source_name,
                         const py::object& poll) {
    std::string buffer(size, '\0');
    Watch watch(poll, Counted::kBytes);
    const talvik::DescriptorRead read = call_core(true, [&](LockReleased* unlocked) {
        return talvik::read_descriptor(source, reinterpret_cast<uint8_t*>(buffer.data()), size,
                                       watch.control(unlocked));
    });
    watch.raise_if_stopped();
    raise_on_job_result(read.result, source_name, source_name);
    return py::bytes(buffer.data(), read.count);
}

void define_job(py::module_& m) {
    const auto add_exception = [&m](const char* name, const char* doc) {
        const std::string qualified = std::string("talvik._unlocked.") + name;
        PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, PyExc_ValueError,
                                                   nullptr);
        if (type == nullptr) throw py::error_already_set();
        m.attr(name) = py::reinterpret_borrow<py::object>(type);
        return type;  // the module keeps it, and this reference, for the life of the process
    };
    g_job_exceptions.malformed_input =
        add_exception("MalformedInput", "The input holds no complete TALVIK01 header.");
    g_job_exceptions.same_file =
        add_exception("SameFile", "The input is the output, or the file the output replaces.");
    g_job_exceptions.unrecordable_verifier = add_exception(
        "UnrecordableVerifier", "The password's verifier is too long for the header at this cost.");
    m.def("encrypt_job", &bind_encrypt_job, kEncryptJobDoc, py::arg("source"),
          py::arg("destination"), py::arg("password"), py::arg("cost"), py::arg("threads"),
          py::arg("io_buf_mb"), py::kw_only(), py::arg("source_name"),
          py::arg("destination_name"), py::arg("replaces") = py::none(), py::arg("sync") = false,
          py::arg("poll") = py::none());
    m.def("decrypt_job", &bind_decrypt_job, kDecryptJobDoc, py::arg("source"),
          py::arg("destination"), py::arg("password"), py::arg("threads"), py::arg("io_buf_mb"),
          py::kw_only(), py::arg("header") = py::none(), py::arg("source_name"),
          py::arg("destination_name"), py::arg("replaces") = py::none(), py::arg("sync") = false,
          py::arg("poll") = py::none());
    m.def("read_some", &bind_read_some, kReadSomeDoc, py::arg("source"), py::arg("size"),
          py::kw_only(), py::arg("source_name"), py::arg("poll") = py::none());
}
// ---- the streaming cipher (talvik._unlocked only) ---------------------------------------------

// Pieces from this size on are ciphered with the lock released; below it the work takes less than
// giving the lock up and waiting to take it back could (a switch interval when another thread
// runs Python code).
constexpr uint64_t kStreamReleaseMin = 64 * 1024;

// A contiguous buffer's bytes, held for the life of the view: a bytearray cannot be resized
// meanwhile, so its bytes may be read with the lock released.
class HeldBuffer {
  public:
    explicit HeldBuffer(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
    uint64_t size() const { return static_cast<uint64_t>(view_.len); }

  private:
    Py_buffer view_{};
};

// A fresh bytes object of `size` bytes for the core to fill.
py::bytes fresh_bytes(uint64_t size) {
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(obj);
}
uint8_t* bytes_data(py::bytes& b) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.ptr())); }

// One container's payload in pieces: talvik::CipherStream for Python. One call at a time uses it;
// a second thread that calls while the first works is refused rather than made to wait.
class PyCipherStream {
  public:
    explicit PyCipherStream(talvik::CipherStream* stream) : stream_(stream) {}
    ~PyCipherStream() { talvik::free_cipher_stream(stream_); }
    PyCipherStream(const PyCipherStream&) = delete;
    PyCipherStream& operator=(const PyCipherStream&) = delete;

    py::bytes update(const py::handle& data) {
        const HeldBuffer in(data);
        const Busy busy(*this);
        py::bytes out = fresh_bytes(talvik::cipher_stream_output_size(stream_, in.size()));
        uint8_t* dst = bytes_data(out);
        call_core(in.size() >= kStreamReleaseMin, [&](LockReleased*) {
            return talvik::cipher_stream_update(stream_, in.data(), in.size(), dst);
        });
        return out;
    }

    py::bytes finish() {
        const Busy busy(*this);
        py::bytes out = fresh_bytes(talvik::cipher_stream_held(stream_));
        talvik::cipher_stream_finish(stream_, bytes_data(out));
        return out;
    }

    void seek(uint64_t offset) {
        const Busy busy(*this);
        if (talvik::cipher_stream_seek(stream_, offset) != talvik::kOk) {
            throw py::value_error("a cipher stream moves only to the start of a block");
        }
    }

    std::unique_ptr<PyCipherStream> reversed() const {
        return std::make_unique<PyCipherStream>(talvik::reverse_cipher_stream(stream_));
    }

    uint64_t position() const { return talvik::cipher_stream_position(stream_); }
    uint64_t held() const { return talvik::cipher_stream_held(stream_); }

  private:
    struct Busy {
        explicit Busy(PyCipherStream& s) : stream(s) {
            if (stream.busy_.exchange(true)) {
                throw std::runtime_error("the cipher stream is in use by another thread");
            }
        }
        ~Busy() { stream.busy_.store(false); }
        PyCipherStream& stream;
    };

    talvik::CipherStream* const stream_;
    std::atomic<bool> busy_{false};
};

py::tuple bind_encrypt_stream(const std::string& password, int32_t cost, int32_t threads,
                              const py::object& salt, const py::object& poll) {
    std::string salt_text;
    const char* salt_ptr = nullptr;
    if (!salt.is_none()) {
        salt_text = salt.cast<std::string>();
        salt_ptr = salt_text.c_str();
    }
    talvik::CipherStream* stream = nullptr;
    uint8_t* header = nullptr;
    uint64_t header_len = 0;
    Watch watch(poll, Counted::kRounds);
    const talvik::JobOutcome outcome = call_core(true, [&](LockReleased* unlocked) {
        return talvik::begin_encrypt_stream(password.c_str(), cost, salt_ptr, threads,
                                            watch.control(unlocked), &stream, &header,
                                            &header_len);
    });
    CoreOwned<uint8_t> owned_header(header);
    auto owned = std::make_unique<PyCipherStream>(stream);  // frees the stream however this ends
    watch.raise_if_stopped();
    raise_on_job_result({outcome, talvik::JobStep::kNone, 0}, py::none(), py::none());
    py::bytes header_bytes(reinterpret_cast<const char*>(header), header_len);
    return py::make_tuple(py::cast(std::move(owned)), header_bytes);
}

py::tuple bind_decrypt_stream(const py::object& header, const std::string& password,
                              int32_t threads, const py::object& poll) {
    const HeldBuffer in(header);
    talvik::CipherStream* stream = nullptr;
    uint64_t header_size = 0;
    Watch watch(poll, Counted::kRounds);
    const talvik::JobOutcome outcome = call_core(true, [&](LockReleased* unlocked) {
        return talvik::begin_decrypt_stream(in.data(), in.size(), password.c_str(), threads,
                                            watch.control(unlocked), &stream, &header_size);
    });
    auto owned = std::make_unique<PyCipherStream>(stream);
    watch.raise_if_stopped();
    raise_on_job_result({outcome, talvik::JobStep::kNone, 0}, py::none(), py::none());
    return py::make_tuple(py::cast(std::move(owned)), header_size);
}

void define_cipher_stream(py::module_& m) {
    // A plain `type` as its metaclass, so that the class is what its stub says it is.
    py::class_<PyCipherStream>(m, "CipherStream",
                               py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)),
                               "One container's payload, fed in pieces of any size.")
        .def("update", &PyCipherStream::update, py::arg("data"),
             "Cipher `data`; returns the blocks it completes (a short block waits for the end).")
        .def("finish", &PyCipherStream::finish,
             "End the payload here; returns the held bytes as its last block.")
        .def("seek", &PyCipherStream::seek, py::arg("offset"),
             "Move to a payload offset that starts a block, dropping held bytes.")
        .def("reversed", &PyCipherStream::reversed,
             "A stream with the same key that ciphers the other way, at payload offset 0.")
        .def_property_readonly("position", &PyCipherStream::position,
                               "The payload offset of the next byte fed.")
        .def_property_readonly("held", &PyCipherStream::held, "The bytes held back.");
    m.def("encrypt_stream", &bind_encrypt_stream,
          "A stream for a new container: (stream, header). `salt` None: a fresh container salt.",
          py::arg("password"), py::arg("cost"), py::arg("threads"), py::kw_only(),
          py::arg("salt") = py::none(), py::arg("poll") = py::none());
    m.def("decrypt_stream", &bind_decrypt_stream,
          "A stream for the payload of the container whose header `header` starts with: "
          "(stream, header_size).",
          py::arg("header"), py::arg("password"), py::arg("threads"), py::kw_only(),
          py::arg("poll") = py::none());
}
#endif

// talvik._unlocked has the functions of _talvik, watched when given a poll (and always in the
// main thread); _talvik keeps exactly the interface it has always had.
#ifdef TALVIK_RELEASE_GIL
void define_hash_password(py::module_& m) {
    m.def("hash_password", &bind_hash_password, kHashPasswordDoc, py::arg("password"),
          py::arg("cost") = 10, py::arg("salt") = py::none(), py::kw_only(),
          py::arg("poll") = py::none());
}

void define_bytes_functions(py::module_& m) {
    m.def("encrypt_bytes", &bind_encrypt_bytes, kEncryptBytesDoc, py::arg("data"),
          py::arg("password"), py::arg("cost") = 10, py::kw_only(), py::arg("poll") = py::none());
    m.def("decrypt_bytes", &bind_decrypt_bytes, kDecryptBytesDoc, py::arg("data"),
          py::arg("password"), py::kw_only(), py::arg("poll") = py::none());
}
#else
void define_hash_password(py::module_& m) {
    m.def(
        "hash_password",
        [](const std::string& password, int32_t cost, const py::object& salt) {
            return bind_hash_password(password, cost, salt, py::none());
        },
        kHashPasswordDoc, py::arg("password"), py::arg("cost") = 10, py::arg("salt") = py::none());
}

void define_bytes_functions(py::module_& m) {
    m.def(
        "encrypt_bytes",
        [](const py::bytes& data, const std::string& password, int32_t cost) {
            return bind_encrypt_bytes(data, password, cost, py::none());
        },
        kEncryptBytesDoc, py::arg("data"), py::arg("password"), py::arg("cost") = 10);
    m.def(
        "decrypt_bytes",
        [](const py::bytes& data, const std::string& password) {
            return bind_decrypt_bytes(data, password, py::none());
        },
        kDecryptBytesDoc, py::arg("data"), py::arg("password"));
}
#endif

}  // namespace

PYBIND11_MODULE(TALVIK_MODULE_NAME, m) {
    if (kEveryCallReleasesLock) in_main_thread();
    m.doc() = kModuleDoc;
    define_hash_password(m);
    m.def("extract_salt", &bind_extract_salt, kExtractSaltDoc, py::arg("hash"));
    define_bytes_functions(m);
    m.def("encrypt_file", &bind_encrypt_file, kEncryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("cost") = 10,
          py::arg("threads") = 1, py::arg("io_buf_mb") = 4);
    m.def("decrypt_file", &bind_decrypt_file, kDecryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("threads") = 1,
          py::arg("io_buf_mb") = 4);
#ifdef TALVIK_RELEASE_GIL
    define_job(m);
    define_cipher_stream(m);
#endif
    m.attr("__version__") = TALVIK_VERSION;
}
