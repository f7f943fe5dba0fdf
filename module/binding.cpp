// Binding helpers: the released lock, the watch over a core call, and bytes results.
#include "binding.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

namespace binding {

namespace {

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

}  // namespace

void translate_pending_errors() {
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const PythonErrorSet&) {
            // Set already: nothing to do.
        }
    });
}

py::str text_result(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "strict");
    if (text == nullptr) raise_pending();
    return py::reinterpret_steal<py::str>(text);
}

const char* optional_text(const py::object& value, std::string& storage) {
    if (value.is_none()) return nullptr;
    storage = value.cast<std::string>();
    return storage.c_str();
}

void LockReleased::release() {
    finalizing_at_release_ = interpreter_finalizing();
    state_ = PyEval_SaveThread();
}

void LockReleased::take_back() noexcept {
    if (!finalizing_at_release_ && interpreter_finalizing()) wait_for_process_exit();
    // Finalization may begin while this thread waits for the lock.
    talvik::run_or_park_on_thread_exit([this] { PyEval_RestoreThread(state_); },
                                       [] { wait_for_process_exit(); });
}

bool in_main_thread() {
    static const unsigned long main_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_ident;
}

Watch::Watch(py::object poll, Counted counted, bool may_watch)
    : poll_(std::move(poll)), counted_(counted) {
    // Only the main thread of the main interpreter runs signal handlers.
    active_ = may_watch && (!poll_.is_none() || in_main_thread());
}

talvik::JobControl* Watch::control(LockReleased* unlocked) {
    if (!active_ || unlocked == nullptr) return nullptr;
    control_.tick = [this, unlocked] {
        return unlocked->briefly_locked([this]() noexcept { return tick(); });
    };
    return &control_;
}

void Watch::raise_if_stopped() {
    if (!stopped_) return;
    stopped_ = false;
    PyErr_Restore(type_.release().ptr(), value_.release().ptr(), traceback_.release().ptr());
    raise_pending();
}

void Watch::report_end() {
    if (active_ && !poll_.is_none() && !call_poll()) throw py::error_already_set();
}

bool Watch::tick() noexcept {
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

bool Watch::call_poll() noexcept {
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

BytesView view_of(const py::bytes& b) {
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<uint64_t>(PyBytes_GET_SIZE(b.ptr()))};
}

talvik::ResultAllocator BytesResult::allocator(LockReleased* unlocked) {
    return [this, unlocked](uint64_t size) -> uint8_t* {
        if (unlocked == nullptr) return make_object(size);
        if (size <= kStagedResultMax) return stage(size);
        return unlocked->briefly_locked([&] { return make_object(size); });
    };
}

py::object BytesResult::take() {
    if (staged_) {
        uint8_t* out = make_object(staged_size_);
        if (out == nullptr) return py::object();
        std::memcpy(out, staged_.get(), staged_size_);
    }
    return std::move(object_);
}

uint8_t* BytesResult::make_object(uint64_t size) noexcept {
    PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (obj == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    object_ = py::reinterpret_steal<py::bytes>(obj);
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
}

uint8_t* BytesResult::stage(uint64_t size) noexcept {
    staged_.reset(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size)));
    staged_size_ = size;
    return staged_.get();
}

}  // namespace binding
