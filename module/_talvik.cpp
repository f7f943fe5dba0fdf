// _talvik: the fixed Python face of the talvik core. Its six functions keep their interface, their
// messages and their exception types: a failure is "Wrong password" (ValueError) where an
// operation can report it, "<op>() failed (code <n>)" (RuntimeError) otherwise. Only the two file
// functions give up the interpreter lock. The package calls talvik._unlocked (unlocked.cpp)
// instead.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "binding.h"
#include "docstrings.h"
#include "module_definition.h"
#include "operations.h"
#include "talvik.h"

namespace py = pybind11;

namespace {

using binding::CallMode;
using talvik::Outcome;

constexpr CallMode kLocked{false};
constexpr const char* kNoBytesObject = "Could not allocate bytes object!";

// "Wrong password" where the operation can report it, the memory message of a bytes result that
// could not be made, "<op>() failed (code <n>)" otherwise.
void raise_on_failure(Outcome outcome, const char* operation, bool can_be_wrong_password,
                      bool makes_bytes) {
    if (outcome == Outcome::kOk) return;
    if (can_be_wrong_password && outcome == Outcome::kWrongPassword) {
        throw std::invalid_argument("Wrong password");
    }
    if (makes_bytes && outcome == Outcome::kNoMemory) throw std::runtime_error(kNoBytesObject);
    throw std::runtime_error(std::string(operation) + "() failed (code " +
                             std::to_string(talvik::code_of(outcome)) + ")");
}

py::str hash_password(const std::string& password, int32_t cost, const py::object& salt) {
    auto done = binding::hash_password(kLocked, password, cost, salt, py::none());
    if (done.outcome != Outcome::kOk) throw std::runtime_error("hash_password() returned NULL");
    return binding::text_result(done.result);
}

py::str extract_salt(const std::string& hash) {
    auto done = binding::extract_salt(kLocked, hash);
    if (done.outcome != Outcome::kOk) {
        throw std::invalid_argument("Malformed hash string -- cannot extract salt");
    }
    return binding::text_result(done.result);
}

py::bytes encrypt_bytes(const py::bytes& data, const std::string& password, int32_t cost) {
    auto done = binding::encrypt_bytes(kLocked, data, password, cost, py::none());
    raise_on_failure(done.outcome, "encrypt_bytes", false, true);
    return done.result;
}

py::bytes decrypt_bytes(const py::bytes& data, const std::string& password) {
    auto done = binding::decrypt_bytes(kLocked, data, password, py::none());
    raise_on_failure(done.outcome, "decrypt_bytes", true, true);
    return done.result;
}

void encrypt_file(const std::string& input_file, const std::string& output_file,
                  const std::string& password, int32_t cost, int32_t threads, int32_t io_buf_mb) {
    raise_on_failure(
        binding::encrypt_file(input_file, output_file, password, cost, threads, io_buf_mb).outcome,
        "encrypt_file", false, false);
}

void decrypt_file(const std::string& input_file, const std::string& output_file,
                  const std::string& password, int32_t threads, int32_t io_buf_mb) {
    raise_on_failure(
        binding::decrypt_file(input_file, output_file, password, threads, io_buf_mb).outcome,
        "decrypt_file", true, false);
}

}  // namespace

TALVIK_MODULE(_talvik, m) {
    binding::translate_pending_errors();
    m.doc() = binding::kModuleDoc;
    m.def("hash_password", &hash_password, binding::kHashPasswordDoc, py::arg("password"),
          py::arg("cost") = talvik::kDefaultCost, py::arg("salt") = py::none());
    m.def("extract_salt", &extract_salt, binding::kExtractSaltDoc, py::arg("hash"));
    m.def("encrypt_bytes", &encrypt_bytes, binding::kEncryptBytesDoc, py::arg("data"), py::arg("password"),
          py::arg("cost") = talvik::kDefaultCost);
    m.def("decrypt_bytes", &decrypt_bytes, binding::kDecryptBytesDoc, py::arg("data"),
          py::arg("password"));
    m.def("encrypt_file", &encrypt_file, binding::kEncryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("cost") = talvik::kDefaultCost,
          py::arg("threads") = 1, py::arg("io_buf_mb") = talvik::kDefaultChunkMiB);
    m.def("decrypt_file", &decrypt_file, binding::kDecryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("threads") = 1,
          py::arg("io_buf_mb") = talvik::kDefaultChunkMiB);
    m.attr("__version__") = TALVIK_VERSION;
}
