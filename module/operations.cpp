// The six operations' calls into the core, shared by _talvik and talvik._unlocked.
#include "operations.h"

#include "binding.h"

namespace binding {

Done<std::string> hash_password(CallMode mode, const std::string& password, int32_t cost,
                                const py::object& salt, const py::object& poll) {
    // Declared out here so that text kept in it for `salt_ptr` lasts through the core call.
    std::string salt_text;
    const char* salt_ptr = optional_text(salt, salt_text);
    const bool release = mode.every_call_releases_lock;
    Watch watch(poll, Counted::kRounds, release);
    char* hash = nullptr;
    const talvik::Outcome outcome = call_core(release, [&](LockReleased* unlocked) {
        return talvik::hash_password(password.c_str(), cost, salt_ptr, watch.control(unlocked),
                                     &hash);
    });
    // The core's string gets its owner before raise_if_stopped, which may throw and would
    // otherwise leak it.
    const CoreOwned<char> owned(hash);
    watch.raise_if_stopped();
    // The hash is copied, and the core's own string is freed on return. A null hash gives an empty
    // string, so callers go by the outcome.
    return {outcome, owned ? std::string(owned.get()) : std::string()};
}

// Takes no poll and makes no Watch; the lock is still released when the mode says so.
Done<std::string> extract_salt(CallMode mode, const std::string& hash) {
    char salt[talvik::kExtractSaltBufferSize];
    const talvik::Outcome outcome = call_core(mode.every_call_releases_lock, [&](LockReleased*) {
        return talvik::extract_salt(hash.c_str(), salt, sizeof salt);
    });
    // The buffer starts uninitialised, so it is read as a C string only after kOk.
    return {outcome, outcome == talvik::Outcome::kOk ? std::string(salt) : std::string()};
}

namespace {

// A bytes operation's end: its result object, or kNoMemory when that could not be made.
Done<py::bytes> bytes_done(talvik::Outcome outcome, BytesResult& result) {
    // A bytes handle that holds no object, so a failure needs no allocation. The outcome must be
    // checked before the result is used.
    const auto none = [] { return py::reinterpret_steal<py::bytes>(py::handle()); };
    if (outcome != talvik::Outcome::kOk) return {outcome, none()};
    py::object object = result.take();
    // The core succeeded here, but there is no object to return, so the outcome changes from kOk
    // to kNoMemory.
    if (!object) return {talvik::Outcome::kNoMemory, none()};
    // release() gives up the reference and reinterpret_steal takes it over, leaving the count
    // unchanged.
    return {outcome, py::reinterpret_steal<py::bytes>(object.release())};
}

// Runs core_call(allocate, out_len, control) for a bytes result, watched by `poll`.
template <typename CoreCall>
Done<py::bytes> run_bytes_operation(CallMode mode, const py::object& poll, CoreCall&& core_call) {
    // The result outlives the core call, which fills it through the allocator; if the poll's
    // exception is thrown below, unwinding destroys it.
    BytesResult result;
    uint64_t out_len = 0;
    const bool release = mode.every_call_releases_lock;
    Watch watch(poll, Counted::kBytes, release);
    const talvik::Outcome outcome = call_core(release, [&](LockReleased* unlocked) {
        return core_call(result.allocator(unlocked), &out_len, watch.control(unlocked));
    });
    // Comes before the outcome is looked at, so that the poll's own exception wins over the
    // outcome of the stopped call.
    watch.raise_if_stopped();
    return bytes_done(outcome, result);
}

}  // namespace

Done<py::bytes> encrypt_bytes(CallMode mode, const py::bytes& data, const std::string& password,
                               int32_t cost, const py::object& poll) {
    // The view is taken while the lock is held. `data` keeps the immutable bytes object alive, so
    // the core can read it without the lock.
    const BytesView in = view_of(data);
    return run_bytes_operation(mode, poll, [&](const talvik::ResultAllocator& allocate,
                                               uint64_t* out_len, talvik::JobControl* control) {
        return talvik::encrypt_bytes_into(in.data, in.len, password.c_str(), cost, allocate,
                                          out_len, control);
    });
}

// No cost is passed, since the container's header carries one.
Done<py::bytes> decrypt_bytes(CallMode mode, const py::bytes& data, const std::string& password,
                               const py::object& poll) {
    const BytesView in = view_of(data);
    // The lambda captures by reference, which holds because run_bytes_operation calls it before
    // returning.
    return run_bytes_operation(mode, poll, [&](const talvik::ResultAllocator& allocate,
                                               uint64_t* out_len, talvik::JobControl* control) {
        return talvik::decrypt_bytes_into(in.data, in.len, password.c_str(), allocate, out_len,
                                          control);
    });
}

// Takes no CallMode because the lock is released whichever module calls. The job borrows the
// callers' strings, which last until the core returns, and its `control` is left at the default,
// so nothing polls it.
talvik::JobResult encrypt_file(const std::string& input_file, const std::string& output_file,
                               const std::string& password, int32_t cost, int32_t threads,
                               int32_t io_buf_mb) {
    talvik::FileJob job;
    job.input.path = input_file.c_str();
    job.output.path = output_file.c_str();
    job.password = password.c_str();
    job.cost = cost;
    job.threads = threads;
    job.io_buf_mb = io_buf_mb;
    return call_core(true, [&](LockReleased*) { return talvik::run_file_job(job); });
}

talvik::JobResult decrypt_file(const std::string& input_file, const std::string& output_file,
                               const std::string& password, int32_t threads, int32_t io_buf_mb) {
    talvik::FileJob job;
    // This flag is what turns the same run_file_job into a decryption; `cost` keeps its default.
    job.decrypt = true;
    job.input.path = input_file.c_str();
    job.output.path = output_file.c_str();
    job.password = password.c_str();
    job.threads = threads;
    job.io_buf_mb = io_buf_mb;
    // The whole JobResult goes back, because raise_job_result also needs the failing step and the
    // error number.
    return call_core(true, [&](LockReleased*) { return talvik::run_file_job(job); });
}

}  // namespace binding
