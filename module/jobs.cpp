// talvik._unlocked's file jobs: a source and a destination, each a path or a descriptor the caller
// holds, streamed through the cipher with the lock released and watched by a poll.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding.h"
#include "docstrings.h"
#include "errors.h"
#include "jobs.h"
#include "talvik.h"

namespace binding {

namespace {

// One end of a job as the caller gives it: bytes, a path; int, a descriptor it holds.
class JobEndArgument {
  public:
    // `name` serves only the messages. A bad argument throws here, while the job's arguments are
    // still being gathered and before the core is called.
    JobEndArgument(const py::object& value, const char* name) {
        if (py::isinstance<py::bytes>(value)) {
            // The cast copies the bytes, so the path does not depend on the Python object during
            // the job.
            path_ = value.cast<std::string>();
            is_path_ = true;
            // The path goes on as a C string, which a NUL would cut short: b"a\0b" would open "a".
            if (path_.find('\0') != std::string::npos) {
                throw py::value_error(std::string(name) + " contains a NUL byte");
            }
        } else if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
            // Python's bool is a subclass of int, so without the test above True would pass as
            // descriptor 1.
            const long long descriptor = PyLong_AsLongLong(value.ptr());
            // -1 is both a number and the API's error mark, so the pending error tells them apart.
            // An int too large for long long raises OverflowError; a real -1 goes on to the range
            // check and raises ValueError.
            if (descriptor == -1 && PyErr_Occurred()) raise_pending();
            if (descriptor < 0 || descriptor > INT32_MAX) {
                throw py::value_error(std::string(name) + " is not a descriptor");
            }
            descriptor_ = static_cast<int32_t>(descriptor);
        } else {
            throw py::type_error(std::string(name) + " must be bytes (a path) or int (a descriptor)");
        }
    }
    // The returned end borrows path_'s buffer, so this object must stay alive and unchanged until
    // the job is over.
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

// A new reference from the C API, raised as its error when it is null.
py::object owned(PyObject* made) {
    if (made == nullptr) raise_pending();
    return py::reinterpret_steal<py::object>(made);
}

// An int argument as an unsigned 64-bit number; Python's own errors when it is none.
uint64_t unsigned_of(const py::handle& value) {
    // PyNumber_Index takes an int or an object with __index__ and refuses a float with a
    // TypeError.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) raise_pending();
    const uint64_t n = PyLong_AsUnsignedLongLong(number.ptr());
    // The error is asked for rather than read from the number, because UINT64_MAX is also a valid
    // result. A negative number or one above 64 bits raises OverflowError.
    if (PyErr_Occurred()) raise_pending();
    return n;
}

// (st_dev, st_ino) of the file the output replaces; st_ino is 128 bits on Windows.
std::optional<talvik::ReplacedFile> replaced_file_of(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    if (!py::isinstance<py::tuple>(value) || py::len(value) != 2) {
        throw py::type_error("replaces must be None or a tuple (st_dev, st_ino)");
    }
    // This is a borrowed reference, which the tuple keeps alive while the function runs.
    PyObject* index = PyTuple_GET_ITEM(value.ptr(), 1);
    talvik::ReplacedFile file{};
    file.device = unsigned_of(PyTuple_GET_ITEM(value.ptr(), 0));
    const py::object low_mask = owned(PyLong_FromUnsignedLongLong(UINT64_MAX));
    const py::object high_shift = owned(PyLong_FromLong(64));
    // The number is split into two halves of 64 bits: 2^64 + 5 gives a low half of 5 and a high
    // half of 1. A negative number, or one above 128 bits, fails in the high half with an
    // OverflowError.
    file.index_low = unsigned_of(owned(PyNumber_And(index, low_mask.ptr())));
    file.index_high = unsigned_of(owned(PyNumber_Rshift(index, high_shift.ptr())));
    return file;
}

// The arguments both jobs share.
struct JobArguments {
    JobEndArgument source;
    JobEndArgument destination;
    std::string password;
    int32_t threads;
    int32_t io_buf_mb;
    // The two names are only for an exception's `filename`; what is opened comes from `source` and
    // `destination`.
    py::object source_name;
    py::object destination_name;
    std::optional<talvik::ReplacedFile> replaces;
    bool sync;
    py::object poll;
};

// `job` arrives with what differs between the two directions (the cost, or the decrypt flag and
// header) and gets the shared rest here. Its pointers borrow from `args`, which must outlive the
// call.
void run_job(talvik::FileJob job, const JobArguments& args) {
    job.input = args.source.end();
    job.output = args.destination.end();
    job.password = args.password.c_str();
    job.threads = args.threads;
    job.io_buf_mb = args.io_buf_mb;
    job.replaces = args.replaces ? &*args.replaces : nullptr;
    job.sync_output = args.sync;
    Watch watch(args.poll, Counted::kBytes, true);
    const talvik::JobResult result = call_core(true, [&](LockReleased* unlocked) {
        // The control is made inside the call because `unlocked` exists only there.
        job.control = watch.control(unlocked);
        return talvik::run_file_job(job);
    });
    // An exception from the poll goes first; otherwise the outcome of the stopped job would be
    // raised in its place.
    watch.raise_if_stopped();
    if (result.outcome != talvik::Outcome::kOk) {
        raise_job_result(result, args.source_name, args.destination_name);
    }
    // Reached only with kOk, so a failed or stopped job reports no end.
    watch.report_end();
}

void encrypt_job(const py::object& source, const py::object& destination,
                      const std::string& password, int32_t cost, int32_t threads,
                      int32_t io_buf_mb, const py::object& source_name,
                      const py::object& destination_name, const py::object& replaces, bool sync,
                      const py::object& poll) {
    talvik::FileJob job;
    job.cost = cost;
    // The temporary JobArguments lives until run_job returns, which keeps the borrowed pointers
    // valid. Its members are made in order, so a bad source is reported before a bad destination,
    // and both before a bad `replaces`.
    run_job(job, JobArguments{{source, "source"}, {destination, "destination"}, password, threads,
                              io_buf_mb, source_name, destination_name,
                              replaced_file_of(replaces), sync, poll});
}

void decrypt_job(const py::object& source, const py::object& destination,
                      const std::string& password, int32_t threads, int32_t io_buf_mb,
                      const py::object& header, const py::object& source_name,
                      const py::object& destination_name, const py::object& replaces, bool sync,
                      const py::object& poll) {
    talvik::FileJob job;
    job.decrypt = true;
    // With None the job's header fields keep their defaults.
    if (!header.is_none()) {
        if (!py::isinstance<py::bytes>(header)) throw py::type_error("header must be bytes or None");
        // The job borrows the bytes object's storage; `header` holds a reference to that object
        // for the whole call, longer than the temporary does.
        const BytesView view = view_of(py::reinterpret_borrow<py::bytes>(header));
        job.header = view.data;
        job.header_length = view.len;
    }
    run_job(job, JobArguments{{source, "source"}, {destination, "destination"}, password, threads,
                              io_buf_mb, source_name, destination_name,
                              replaced_file_of(replaces), sync, poll});
}

// Whatever has arrived at the caller's descriptor, up to `size` bytes (b"" at the end).
py::bytes read_some(int32_t source, uint32_t size, const py::object& source_name,
                    const py::object& poll) {
    // The core writes into this plain C++ buffer, so no Python object is touched while the lock is
    // released. All of `size` is allocated up front, however little arrives.
    std::string buffer(size, '\0');
    Watch watch(poll, Counted::kBytes, true);
    const talvik::DescriptorRead read = call_core(true, [&](LockReleased* unlocked) {
        return talvik::read_descriptor(source, reinterpret_cast<uint8_t*>(buffer.data()), size,
                                       watch.control(unlocked));
    });
    watch.raise_if_stopped();
    if (read.result.outcome != talvik::Outcome::kOk) {
        // There is no destination, so the source's name stands on both sides, whichever step
        // failed.
        raise_job_result(read.result, source_name, source_name);
    }
    // Only the bytes that arrived are copied: a count of 10 from a `size` of 4096 gives 10 bytes,
    // and a count of 0 gives b"".
    return py::bytes(buffer.data(), read.count);
}

}  // namespace

void define_jobs(py::module_& m) {
    m.def("encrypt_job", &encrypt_job, kEncryptJobDoc, py::arg("source"),
          py::arg("destination"), py::arg("password"), py::arg("cost"), py::arg("threads"),
          py::arg("io_buf_mb"), py::kw_only(), py::arg("source_name"),
          py::arg("destination_name"), py::arg("replaces") = py::none(), py::arg("sync") = false,
          py::arg("poll") = py::none());
    // The names must follow decrypt_job's parameter order, since pybind11 pairs them by position.
    // `header` may have a default ahead of the required `source_name` because both are
    // keyword-only.
    m.def("decrypt_job", &decrypt_job, kDecryptJobDoc, py::arg("source"),
          py::arg("destination"), py::arg("password"), py::arg("threads"), py::arg("io_buf_mb"),
          py::kw_only(), py::arg("header") = py::none(), py::arg("source_name"),
          py::arg("destination_name"), py::arg("replaces") = py::none(), py::arg("sync") = false,
          py::arg("poll") = py::none());
    m.def("read_some", &read_some, kReadSomeDoc, py::arg("source"), py::arg("size"),
          py::kw_only(), py::arg("source_name"), py::arg("poll") = py::none());
}

}  // namespace binding
