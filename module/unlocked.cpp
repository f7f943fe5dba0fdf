// talvik._unlocked: the package's twin of _talvik. The same six functions, with the same
// parameters and docstrings, except that every one gives up the interpreter lock for its core call
// and may be watched by a keyword-only poll (and always is in the main thread, where signal
// handlers then run); its failures are the package's exceptions (talvik._errors), one class per
// outcome of the core. Beside them: the file jobs (jobs.cpp), the streaming cipher
// (cipher_stream.cpp), the header's parser (header.cpp) and the format's constants.
#include <pybind11/pybind11.h>

#include <string>

#include "binding.h"
#include "cipher_stream.h"
#include "docstrings.h"
#include "errors.h"
#include "header.h"
#include "jobs.h"
#include "module_definition.h"
#include "operations.h"
#include "talvik.h"

namespace py = pybind11;

namespace {

using binding::CallMode;
using binding::Done;
using talvik::Outcome;

constexpr CallMode kUnlocked{true};

template <typename Result>
Result result_of(Done<Result> done, binding::Malformed malformed = binding::Malformed::kContainer) {
    if (done.outcome != Outcome::kOk) binding::raise_outcome(done.outcome, malformed);
    return std::move(done.result);
}

py::str hash_password(const std::string& password, int32_t cost, const py::object& salt,
                      const py::object& poll) {
    return binding::text_result(result_of(binding::hash_password(kUnlocked, password, cost, salt, poll)));
}

py::str extract_salt(const std::string& hash) {
    return binding::text_result(result_of(binding::extract_salt(kUnlocked, hash), binding::Malformed::kHash));
}

py::bytes encrypt_bytes(const py::bytes& data, const std::string& password, int32_t cost,
                        const py::object& poll) {
    return result_of(binding::encrypt_bytes(kUnlocked, data, password, cost, poll));
}

py::bytes decrypt_bytes(const py::bytes& data, const std::string& password,
                        const py::object& poll) {
    return result_of(binding::decrypt_bytes(kUnlocked, data, password, poll));
}

void raise_unless_ok(const talvik::JobResult& result, const std::string& input_file,
                     const std::string& output_file) {
    if (result.outcome == Outcome::kOk) return;
    binding::raise_job_result(result, py::bytes(input_file), py::bytes(output_file));
}

void encrypt_file(const std::string& input_file, const std::string& output_file,
                  const std::string& password, int32_t cost, int32_t threads, int32_t io_buf_mb) {
    raise_unless_ok(
        binding::encrypt_file(input_file, output_file, password, cost, threads, io_buf_mb),
        input_file, output_file);
}

void decrypt_file(const std::string& input_file, const std::string& output_file,
                  const std::string& password, int32_t threads, int32_t io_buf_mb) {
    raise_unless_ok(binding::decrypt_file(input_file, output_file, password, threads, io_buf_mb),
                    input_file, output_file);
}

// The format's magic, limits and defaults, which the package names instead of repeating them.
void define_constants(py::module_& m) {
    m.attr("MAGIC") = py::bytes(talvik::kMagic, talvik::kMagicLength);
    m.attr("BLOCK_SIZE") = talvik::kBlockSize;
    m.attr("SALT_LENGTH") = talvik::kSaltLength;
    m.attr("MAX_SALT_LENGTH") = talvik::kMaxSaltLength;
    m.attr("MAX_VERIFIER_LENGTH") = talvik::kMaxVerifierLength;
    m.attr("DEFAULT_COST") = talvik::kDefaultCost;
    m.attr("DEFAULT_CHUNK_MIB") = talvik::kDefaultChunkMiB;
    m.def("cost_is_usable", &talvik::cost_is_usable, py::arg("cost"),
          "Whether a cost names a round count: false when its low five bits are all ones.");
}

}  // namespace

TALVIK_MODULE(_unlocked, m) {
    binding::in_main_thread();  // takes the main thread's ident while the lock is surely held
    m.doc() = binding::kModuleDoc;
    m.def("hash_password", &hash_password, binding::kHashPasswordDoc, py::arg("password"),
          py::arg("cost") = talvik::kDefaultCost, py::arg("salt") = py::none(), py::kw_only(),
          py::arg("poll") = py::none());
    m.def("extract_salt", &extract_salt, binding::kExtractSaltDoc, py::arg("hash"));
    m.def("encrypt_bytes", &encrypt_bytes, binding::kEncryptBytesDoc, py::arg("data"), py::arg("password"),
          py::arg("cost") = talvik::kDefaultCost, py::kw_only(), py::arg("poll") = py::none());
    m.def("decrypt_bytes", &decrypt_bytes, binding::kDecryptBytesDoc, py::arg("data"),
          py::arg("password"), py::kw_only(), py::arg("poll") = py::none());
    m.def("encrypt_file", &encrypt_file, binding::kEncryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("cost") = talvik::kDefaultCost,
          py::arg("threads") = 1, py::arg("io_buf_mb") = talvik::kDefaultChunkMiB);
    m.def("decrypt_file", &decrypt_file, binding::kDecryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("threads") = 1,
          py::arg("io_buf_mb") = talvik::kDefaultChunkMiB);
    binding::translate_pending_errors();
    binding::translate_thread_failures();
    binding::define_jobs(m);
    binding::define_cipher_stream(m);
    binding::define_header(m);
    define_constants(m);
    m.attr("__version__") = TALVIK_VERSION;
}
