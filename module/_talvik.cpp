// _talvik: the Python face of the talvik core. The only place that knows Python: it converts
// arguments, calls one core operation, turns result codes into exceptions and results into
// Python objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "internal.h"
#include "talvik.h"

namespace py = pybind11;

namespace {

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

// The content of a bytes argument; the object is immutable while the interpreter lock is held.
struct BytesView {
    const uint8_t* data;
    uint64_t len;
};
BytesView view_of(const py::bytes& b) {
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b.ptr())),
            static_cast<uint64_t>(PyBytes_GET_SIZE(b.ptr()))};
}

std::string bind_hash_password(const std::string& password, int32_t cost, const py::object& salt) {
    std::string salt_text;
    const char* salt_ptr = nullptr;
    if (!salt.is_none()) {
        salt_text = salt.cast<std::string>();
        salt_ptr = salt_text.c_str();
    }
    CoreOwned<char> hash(talvik::hash_password(password.c_str(), cost, salt_ptr));
    if (!hash) throw std::runtime_error("hash_password() returned NULL");
    return std::string(hash.get());
}

std::string bind_extract_salt(const std::string& hash) {
    char salt[talvik::kExtractSaltBufferSize];
    if (talvik::extract_salt(hash.c_str(), salt, sizeof salt) != talvik::kOk) {
        throw std::invalid_argument("Malformed hash string -- cannot extract salt");
    }
    return std::string(salt);
}

// A bytes object made to size for the core to fill: the result needs no copy. The object is
// fresh (never a shared cached one) unless it is empty, and nothing is written into an empty one.
class BytesResult {
  public:
    talvik::ResultAllocator allocator() {
        return [this](uint64_t size) -> uint8_t* {
            PyObject* obj = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
            if (obj == nullptr) {
                PyErr_Clear();
                failed_ = true;
                return nullptr;
            }
            object_ = py::reinterpret_steal<py::bytes>(obj);
            return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(obj));
        };
    }
    bool failed() const { return failed_; }
    py::bytes take() { return std::move(object_); }

  private:
    py::bytes object_;
    bool failed_ = false;
};

py::bytes bind_encrypt_bytes(const py::bytes& data, const std::string& password, int32_t cost) {
    const BytesView in = view_of(data);
    BytesResult result;
    uint64_t out_len = 0;
    const int32_t code =
        talvik::encrypt_bytes_into(in.data, in.len, password.c_str(), cost,
                                   talvik::make_container_salt(), result.allocator(), &out_len);
    if (result.failed()) throw std::runtime_error("Could not allocate bytes object!");
    raise_on_failure(code, "encrypt_bytes", false);
    return result.take();
}

py::bytes bind_decrypt_bytes(const py::bytes& data, const std::string& password) {
    const BytesView in = view_of(data);
    BytesResult result;
    uint64_t out_len = 0;
    const int32_t code =
        talvik::decrypt_bytes_into(in.data, in.len, password.c_str(), result.allocator(), &out_len);
    if (result.failed()) throw std::runtime_error("Could not allocate bytes object!");
    raise_on_failure(code, "decrypt_bytes", true);
    return result.take();
}

// Runs with the interpreter lock released: the arguments are owned copies.
void bind_encrypt_file(const std::string& input_file, const std::string& output_file,
                       const std::string& password, int32_t cost, int32_t threads,
                       int32_t io_buf_mb) {
    raise_on_failure(talvik::encrypt_file(input_file.c_str(), output_file.c_str(),
                                          password.c_str(), cost, threads, io_buf_mb),
                     "encrypt_file", false);
}

void bind_decrypt_file(const std::string& input_file, const std::string& output_file,
                       const std::string& password, int32_t threads, int32_t io_buf_mb) {
    raise_on_failure(talvik::decrypt_file(input_file.c_str(), output_file.c_str(),
                                          password.c_str(), threads, io_buf_mb),
                     "decrypt_file", true);
}

}  // namespace

PYBIND11_MODULE(_talvik, m) {
    m.doc() = kModuleDoc;
    m.def("hash_password", &bind_hash_password, kHashPasswordDoc, py::arg("password"),
          py::arg("cost") = 10, py::arg("salt") = py::none());
    m.def("extract_salt", &bind_extract_salt, kExtractSaltDoc, py::arg("hash"));
    m.def("encrypt_bytes", &bind_encrypt_bytes, kEncryptBytesDoc, py::arg("data"),
          py::arg("password"), py::arg("cost") = 10);
    m.def("decrypt_bytes", &bind_decrypt_bytes, kDecryptBytesDoc, py::arg("data"),
          py::arg("password"));
    m.def("encrypt_file", &bind_encrypt_file, kEncryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("cost") = 10,
          py::arg("threads") = 1, py::arg("io_buf_mb") = 4,
          py::call_guard<py::gil_scoped_release>());
    m.def("decrypt_file", &bind_decrypt_file, kDecryptFileDoc, py::arg("input_file"),
          py::arg("output_file"), py::arg("password"), py::arg("threads") = 1,
          py::arg("io_buf_mb") = 4, py::call_guard<py::gil_scoped_release>());
    m.attr("__version__") = "0.1.0";
}
