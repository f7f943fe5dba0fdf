// talvik._unlocked's streaming cipher: one container's payload fed in pieces of any size.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "binding.h"
#include "cipher_stream.h"
#include "errors.h"
#include "talvik.h"

namespace binding {

namespace {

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
            raise_pending();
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
    if (obj == nullptr) raise_pending();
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

    // Even the readers take the guard: with the lock released, another thread's update may be
    // moving these very fields.
    std::unique_ptr<PyCipherStream> reversed() {
        const Busy busy(*this);
        return std::make_unique<PyCipherStream>(talvik::reverse_cipher_stream(stream_));
    }

    uint64_t position() {
        const Busy busy(*this);
        return talvik::cipher_stream_position(stream_);
    }
    uint64_t held() {
        const Busy busy(*this);
        return talvik::cipher_stream_held(stream_);
    }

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
    const char* salt_ptr = optional_text(salt, salt_text);
    talvik::CipherStream* stream = nullptr;
    uint8_t* header = nullptr;
    uint64_t header_len = 0;
    Watch watch(poll, Counted::kRounds, true);
    const talvik::Outcome outcome = call_core(true, [&](LockReleased* unlocked) {
        return talvik::begin_encrypt_stream(password.c_str(), cost, salt_ptr, threads,
                                            watch.control(unlocked), &stream, &header,
                                            &header_len);
    });
    CoreOwned<uint8_t> owned_header(header);
    auto owned = std::make_unique<PyCipherStream>(stream);  // frees the stream however this ends
    watch.raise_if_stopped();
    if (outcome != talvik::Outcome::kOk) raise_outcome(outcome);
    py::bytes header_bytes(reinterpret_cast<const char*>(header), header_len);
    return py::make_tuple(py::cast(std::move(owned)), header_bytes);
}

py::tuple bind_decrypt_stream(const py::object& header, const std::string& password,
                              int32_t threads, const py::object& poll) {
    const HeldBuffer in(header);
    talvik::CipherStream* stream = nullptr;
    uint64_t header_size = 0;
    Watch watch(poll, Counted::kRounds, true);
    const talvik::Outcome outcome = call_core(true, [&](LockReleased* unlocked) {
        return talvik::begin_decrypt_stream(in.data(), in.size(), password.c_str(), threads,
                                            watch.control(unlocked), &stream, &header_size);
    });
    auto owned = std::make_unique<PyCipherStream>(stream);
    watch.raise_if_stopped();
    if (outcome != talvik::Outcome::kOk) raise_outcome(outcome);
    return py::make_tuple(py::cast(std::move(owned)), header_size);
}

}  // namespace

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

}  // namespace binding
