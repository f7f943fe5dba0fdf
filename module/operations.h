// The six operations as both extension modules run them: Python arguments in, the core's outcome
// and result out. Each module turns an outcome other than kOk into its own exceptions; an
// exception from a poll is raised here, once the core has returned.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "talvik.h"

namespace binding {

namespace py = pybind11;

// How a module runs its calls. `every_call_releases_lock`: every call gives up the interpreter
// lock for its core call and may be watched; otherwise only the two file operations give it up,
// and nothing is watched.
struct CallMode {
    bool every_call_releases_lock;
};

// An outcome, and with kOk the result.
template <typename Result>
struct Done {
    talvik::Outcome outcome;
    Result result;
};

// `salt`: None for a fresh one, or a str or bytes (pybind11's conversion errors otherwise).
Done<std::string> hash_password(CallMode mode, const std::string& password, int32_t cost,
                                const py::object& salt, const py::object& poll);
Done<std::string> extract_salt(CallMode mode, const std::string& hash);
// kNoMemory also when the bytes object could not be made.
Done<py::bytes> encrypt_bytes(CallMode mode, const py::bytes& data, const std::string& password,
                               int32_t cost, const py::object& poll);
Done<py::bytes> decrypt_bytes(CallMode mode, const py::bytes& data, const std::string& password,
                               const py::object& poll);
// Both always release the lock.
talvik::JobResult encrypt_file(const std::string& input_file, const std::string& output_file,
                               const std::string& password, int32_t cost, int32_t threads,
                               int32_t io_buf_mb);
talvik::JobResult decrypt_file(const std::string& input_file, const std::string& output_file,
                               const std::string& password, int32_t threads, int32_t io_buf_mb);

}  // namespace binding
