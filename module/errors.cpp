// Outcomes as the package's exceptions.
#include "errors.h"

#include "binding.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace binding {

namespace {

// Only the C API here: pybind11's calls raise their failures by error_already_set.
[[noreturn]] void raise_instance(PyObject* exc) {
    // A null `exc` means that building the exception failed and left its own error set, so that
    // error is raised in its place.
    if (exc == nullptr) raise_pending();
    // The type is read from the instance because a constructor may return a subclass, as OSError's
    // does. PyErr_SetObject takes its own references, so the one handed in is released afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    raise_pending();
}

// The class of talvik._errors called `name` (a new reference), null with the error set.
PyObject* package_error_class(const char* name) {
    PyObject* errors = PyImport_ImportModule("talvik._errors");
    if (errors == nullptr) return nullptr;
    PyObject* cls = PyObject_GetAttrString(errors, name);
    // The class reference stands on its own, so the module's can go even when the attribute was
    // missing and `cls` is null.
    Py_DECREF(errors);
    return cls;
}

// A class of talvik._errors, raised with the message it gives itself.
[[noreturn]] void raise_package_error(const char* name) {
    PyObject* cls = package_error_class(name);
    if (cls == nullptr) raise_pending();
    PyObject* exc = PyObject_CallNoArgs(cls);
    // The instance keeps its class alive, and raise_instance deals with a null `exc` from a failed
    // call.
    Py_DECREF(cls);
    raise_instance(exc);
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
    // Reached by kNone and by a value outside the enumerators; a case returns its name directly.
    return "none";
}

// Decides whose name becomes the exception's `filename`: the source's for these three steps, the
// destination's for the rest, kNone included.
bool is_input_step(talvik::JobStep step) {
    return step == talvik::JobStep::kOpenInput || step == talvik::JobStep::kReadInput ||
           step == talvik::JobStep::kSyncInput;
}

// OSError(error, message, filename), which is the subclass for `error`, with its `step`.
[[noreturn]] void raise_os_error(int32_t error, const char* message, const py::object& filename,
                                 talvik::JobStep step) {
    // OSError's constructor picks the subclass from the number: ENOENT makes a FileNotFoundError.
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", static_cast<int>(error), message,
                                          filename.ptr());
    if (exc == nullptr) raise_pending();
    PyObject* name = PyUnicode_FromString(step_name(step));
    // Either failure, of making the string or of setting the attribute, leaves a Python error
    // pending. The unfinished exception is then dropped and that error raised.
    const int set = name == nullptr ? -1 : PyObject_SetAttrString(exc, "step", name);
    Py_XDECREF(name);
    if (set != 0) {
        Py_DECREF(exc);
        raise_pending();
    }
    raise_instance(exc);
}

}  // namespace

void translate_thread_failures() {
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const std::system_error& e) {
            // Starting a std::thread fails with this code when the system has no room for another.
            // A different system_error, like an exception of another type, leaves the lambda and
            // goes on to pybind11's next translator.
            if (e.code() != std::errc::resource_unavailable_try_again) throw;
            PyObject* cls = package_error_class("ThreadsUnavailable");
            PyObject* exc = cls == nullptr ? nullptr
                                           : PyObject_CallFunction(cls, "s", e.what());
            Py_XDECREF(cls);
            // With a null `exc` the error from the import, the lookup or the call is already set,
            // so the translator leaves a Python error behind on either path.
            if (exc != nullptr) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
                Py_DECREF(exc);
            }
        }
    });
}

void raise_job_result(const talvik::JobResult& result, const py::object& source_name,
                      const py::object& destination_name) {
    switch (result.outcome) {
        case talvik::Outcome::kOsFailure:
            // For example, ENOSPC at kWriteOutput becomes an OSError with the destination's name
            // and the step "write_output".
            raise_os_error(result.os_error, std::strerror(result.os_error),
                           is_input_step(result.step) ? source_name : destination_name,
                           result.step);
        case talvik::Outcome::kInputShrank:
            // This outcome is raised without using `os_error`; EIO stands in as the number, and
            // the step is fixed as "read_input".
            raise_os_error(EIO, "the input shrank while it was read", source_name,
                           talvik::JobStep::kReadInput);
        default:
            raise_outcome(result.outcome);
    }
}

void raise_outcome(talvik::Outcome outcome, Malformed malformed) {
    using talvik::Outcome;
    // The cases need no break after raise_package_error, which never returns.
    switch (outcome) {
        case Outcome::kWrongPassword:
            raise_package_error("WrongPassword");
        case Outcome::kMalformed:
            raise_package_error(malformed == Malformed::kHash ? "MalformedHash"
                                                              : "MalformedContainer");
        case Outcome::kUnrecordableVerifier:
            raise_package_error("UnrecordableVerifier");
        case Outcome::kWorkLimit:
            raise_package_error("WorkLimitExceeded");
        case Outcome::kSameFile:
            raise_package_error("SameFile");
        case Outcome::kCancelled:
            raise_package_error("Cancelled");
        case Outcome::kUnusableCost:
            // The cost's low five bits decide: 63 is refused, since 63 mod 32 is 31, while 64
            // leaves 0.
            throw py::value_error("the cost names no rounds (cost mod 32 is 31)");
        case Outcome::kNoMemory:
            PyErr_NoMemory();
            raise_pending();
        case Outcome::kOk:
        case Outcome::kOsFailure:
        case Outcome::kInputShrank:
            break;
    }
    // Throwing keeps the [[noreturn]] promise for the outcomes that have no exception here;
    // pybind11 turns a logic_error into a RuntimeError.
    throw std::logic_error("an outcome without an exception was raised");
}

}  // namespace binding
