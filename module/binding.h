// Binding helpers that both extension modules use: giving up the interpreter lock around a core
// call, watching that call from Python, and the results the core hands out.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "talvik.h"

namespace binding {

namespace py = pybind11;

// Raises the Python exception that is set, by a C++ exception that carries nothing.
//
// pybind11's error_already_set takes the interpreter lock again as it is dropped, with the thread
// state that PyGILState keeps for this thread. In a subinterpreter that shares the lock, that is
// the main interpreter's state for a thread that came from there: the thread then waits for the
// lock it holds itself (3.12), or the interpreter aborts on a thread state that is not its own
// (3.13). This one needs no lock to be dropped; the module's translator hands the exception on
// untouched. Every binding raises Python errors through here, never by error_already_set.
struct PythonErrorSet {};
[[noreturn]] inline void raise_pending() { throw PythonErrorSet{}; }
// The translator: each module calls it once as it is made.
void translate_pending_errors();

// A str result: the core's bytes as strict UTF-8, UnicodeDecodeError otherwise.
py::str text_result(const std::string& bytes);

// An optional str argument for the core: null for None, else its UTF-8 kept in `storage`.
const char* optional_text(const py::object& value, std::string& storage);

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

    void release();
    void take_back() noexcept;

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

// Whether the calling thread is the one that runs the interpreter's signal handlers. Its ident
// is taken from `threading` at the first call, which each module makes with the lock held as it
// is made (an import at exit would fail), and never changes.
bool in_main_thread();

// What a watched call reports to poll(done, total).
enum class Counted { kBytes, kRounds };

// Watches a core call. While the call runs with the lock released, its tick takes the lock back
// about every few milliseconds, runs the interpreter's signal handlers (in the main thread) and
// the caller's poll(done, total); an exception from either stops the call and is raised once the
// core has returned. A call that no tick could help is not watched at all, nor is one that
// `may_watch` rules out.
class Watch {
  public:
    // With the lock held.
    Watch(py::object poll, Counted counted, bool may_watch);

    // The control to hand the core, with its tick set for a call whose lock `unlocked` released;
    // null when the call is not watched.
    talvik::JobControl* control(LockReleased* unlocked);

    // With the lock held, once the core has returned: raises what stopped it.
    void raise_if_stopped();

    // With the lock held, once the core has succeeded: poll(done, total) once more with the
    // final counts, which no tick may have seen (a pipe's total is known only at its end).
    // Raises what poll raises.
    void report_end();

  private:
    bool tick() noexcept;
    // False with the exception set when poll raises.
    bool call_poll() noexcept;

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

// The content of a bytes argument. A bytes object never changes, and the caller keeps it alive
// for the whole call, so the content may be read with the interpreter lock released.
struct BytesView {
    const uint8_t* data;
    uint64_t len;
};
BytesView view_of(const py::bytes& b);

// The bytes object that encrypt_bytes / decrypt_bytes return, made to size for the core to fill.
// With the lock released, a small result is staged in a plain buffer and copied into its object
// once the lock is back. The object is fresh (never a shared cached one) unless it is empty, and
// nothing is written into an empty one.
class BytesResult {
  public:
    // `unlocked`: the guard of the released lock, or null while the lock is held. The core ends
    // with kNoMemory when the allocation fails.
    talvik::ResultAllocator allocator(LockReleased* unlocked);
    // With the lock held, after a kOk: the object, or null when it could not be made.
    py::object take();

  private:
    uint8_t* make_object(uint64_t size) noexcept;
    uint8_t* stage(uint64_t size) noexcept;

    py::bytes object_;
    CoreOwned<uint8_t> staged_;
    uint64_t staged_size_ = 0;
};

// With the lock released, a result up to this size is staged in a plain buffer and copied into its
// bytes object once the lock is back: the copy takes microseconds, whereas taking the lock back
// for the allocation waits up to a switch interval (5 ms) when another thread runs Python code. A
// larger one gets its bytes object that way, since copying it would take as long as the cipher.
constexpr uint64_t kStagedResultMax = 64 * 1024;

}  // namespace binding
