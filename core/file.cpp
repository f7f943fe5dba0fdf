// File job: a container streamed from one file to another, from opening their ends to closing
// them.
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "cipher.h"
#include "container.h"
#include "format.h"
#include "job_result.h"
#include "stream.h"
#include "talvik.h"

namespace talvik {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

StreamPlan plan_for(int32_t threads, int32_t io_buf_mb) {
    const int32_t effective = threads >= 1 ? threads : hardware_threads();
    const auto chunk_mib = static_cast<uint64_t>(io_buf_mb < 1 ? kDefaultChunkMiB : io_buf_mb);
    // More workers than hardware threads only cost; the bytes are the same for any count.
    return {std::min(effective, hardware_threads()), chunk_mib * kMiB, kPieceSize, kStreamPieceSize};
}

// Files that cannot be both ends of a job: writing the one would destroy the other (regular
// files, block devices) or feed the job its own output (pipes). A terminal, a character device
// such as /dev/null, or a socket may well be both.
bool exclusive_kind(FileKind kind) {
    return kind == FileKind::kRegular || kind == FileKind::kBlockDevice || kind == FileKind::kPipe;
}

// Reads exactly `n` bytes of the header: the count read (short at the end of the input),
// kIoFailed or kIoStopped.
using HeaderSource = std::function<int64_t(uint8_t* buf, uint64_t n)>;

// A container header as read, and where its fields lie in it.
struct ContainerHeader {
    std::string bytes;
    HeaderLayout layout;

    std::string salt() const { return bytes.substr(layout.salt_at, layout.salt_length); }
    std::string_view verifier() const {
        return std::string_view(bytes).substr(layout.verifier_at, layout.verifier_length);
    }
};

// Reads the header in the steps its fields allow, each read exactly as long as the header is
// known to be, so nothing past it is read: kOk, kMalformed for bytes that hold no usable header,
// or the read's failure.
JobResult read_header(const HeaderSource& read, ContainerHeader& header) {
    std::string& bytes = header.bytes;
    const auto data = [&] { return reinterpret_cast<uint8_t*>(bytes.data()); };
    while (parse_container_header(data(), bytes.size(), &header.layout) != Outcome::kOk) {
        const uint64_t have = bytes.size();
        const uint64_t wanted = header.layout.size;
        if (wanted <= have) return job_ended(Outcome::kMalformed);  // another magic, or cost
        bytes.resize(wanted);
        const int64_t got = read(data() + have, wanted - have);
        if (got == kIoStopped) return job_ended(Outcome::kCancelled);
        if (got == kIoFailed) return job_failed(JobStep::kReadInput, 0);  // the source knows why
        if (got < static_cast<int64_t>(wanted - have)) return job_ended(Outcome::kMalformed);
    }
    return job_ended(Outcome::kOk);
}

// A header the caller read already, served as the input would serve it.
HeaderSource header_from_memory(const uint8_t* data, uint64_t length) {
    return [data, length, at = uint64_t{0}](uint8_t* buf, uint64_t n) mutable {
        const uint64_t got = std::min(n, length - at);
        std::memcpy(buf, data + at, got);
        at += got;
        return static_cast<int64_t>(got);
    };
}

bool ok(const JobResult& result) { return result.outcome == Outcome::kOk; }

// One run of a file job, from opening its ends to closing them.
class FileJobRun {
  public:
    FileJobRun(const FileJob& job, JobControl& control)
        : job_(job), control_(control), keep_going_([&control] { return control.keep_going(); }) {}

    JobResult run() {
        JobResult result = open_input();
        if (ok(result)) result = refuse_output_early();
        if (ok(result)) result = wait_for_writer();
        std::string header;
        KeyMaterial km;
        if (ok(result)) result = job_.decrypt ? key_from_header(km) : key_and_header(km, header);
        if (ok(result) && !control_.keep_going()) result = job_ended(Outcome::kCancelled);
        if (ok(result)) result = open_output();
        if (!ok(result)) return result;

        Cursor to(out_, out_at_, keep_going_);
        const auto* header_bytes = reinterpret_cast<const uint8_t*>(header.data());
        const WriteStatus wrote = to.write(header_bytes, header.size());
        if (wrote != WriteStatus::kDone) return write_failure(to, wrote);
        const std::optional<uint64_t> in_size = in_at_ ? in_.size() : std::nullopt;
        if (in_size) control_.set_bytes_total(*in_size > *in_at_ ? *in_size - *in_at_ : 0);

        const BlockCipher cipher(km.key);
        const PayloadEnd from{in_, in_at_, false};
        const PayloadEnd into{out_, to.offset(), job_.output.path != nullptr};
        const StreamResult streamed = stream_payload(from, into, cipher, job_.decrypt,
                                                     plan_for(job_.threads, job_.io_buf_mb),
                                                     control_);
        leave_positions(streamed.moved, to.offset());
        if (!ok(streamed.result)) return streamed.result;
        control_.set_bytes_total(streamed.moved);
        return finish_output();
    }

  private:
    JobResult open_input() {
        const JobEnd& end = job_.input;
        in_ = end.path ? File::open_input(end.path) : File::borrow(end.descriptor);
        if (!in_.is_open()) return job_failed(JobStep::kOpenInput, last_os_error());
        in_id_ = in_.identity();
        const std::optional<FileKind> kind = in_.kind();
        if (!in_id_ || !kind) return job_failed(JobStep::kOpenInput, last_os_error());
        in_kind_ = *kind;
        if (in_kind_ == FileKind::kRegular) in_at_ = end.path ? 0 : in_.position();
        if (job_.replaces && same_as_input(FileIdentity{job_.replaces->device,
                                                        job_.replaces->index_low,
                                                        job_.replaces->index_high})) {
            return job_ended(Outcome::kSameFile);
        }
        return job_ended(Outcome::kOk);
    }

    bool same_as_input(const std::optional<FileIdentity>& id) const { return id == in_id_; }

    // A FIFO opened here does not wait for its writer, so that a cancellation, or a FIFO that
    // is also the output, is seen at once. The job then waits for the writer's first bytes
    // before any work, as an opening that blocks would: a job that fails before reading must not
    // leave behind a writer that blocks in its own opening, with no reader any more.
    JobResult wait_for_writer() {
        if (job_.input.path == nullptr || in_kind_ != FileKind::kPipe) return job_ended(Outcome::kOk);
        return job_ended(in_.wait_readable(keep_going_) ? Outcome::kOk : Outcome::kCancelled);
    }

    // Before any work: a descriptor is taken as it is, a path looked up. The opened output is
    // compared again, as the path may name another file by then.
    JobResult refuse_output_early() {
        if (job_.output.path == nullptr) {
            out_ = File::borrow(job_.output.descriptor);
            if (!out_.is_open()) return job_failed(JobStep::kOpenOutput, last_os_error());
            return refuse_opened_output();
        }
        const bool same = exclusive_kind(in_kind_) && same_as_input(identity_of_path(job_.output.path));
        return job_ended(same ? Outcome::kSameFile : Outcome::kOk);
    }

    JobResult refuse_opened_output() {
        const std::optional<FileIdentity> id = out_.identity();
        if (!id) return job_failed(JobStep::kOpenOutput, last_os_error());
        const bool same = exclusive_kind(in_kind_) && same_as_input(id);
        return job_ended(same ? Outcome::kSameFile : Outcome::kOk);
    }

    JobResult key_and_header(KeyMaterial& km, std::string& header) {
        const std::string salt = make_container_salt();
        JobResult derived = derive(job_.cost, salt, km);
        if (!ok(derived)) return derived;
        if (km.verifier.size() > kMaxVerifierLength) {
            return job_ended(Outcome::kUnrecordableVerifier);
        }
        header = make_container_header(salt, job_.cost, km.verifier);
        return derived;
    }

    JobResult key_from_header(KeyMaterial& km) {
        ContainerHeader header;
        JobResult read = job_.header ? read_header(header_from_memory(job_.header, job_.header_length), header)
                                     : read_header_from_input(header);
        if (!ok(read)) return read;
        if (job_.header && job_.input.path) read = skip_input(header.layout.size);
        if (!ok(read)) return read;
        JobResult derived = derive(header.layout.cost, header.salt(), km);
        if (!ok(derived)) return derived;
        if (!constant_time_equal(km.verifier, header.verifier())) {
            return job_ended(Outcome::kWrongPassword);
        }
        return derived;
    }

    JobResult read_header_from_input(ContainerHeader& header) {
        Cursor from(in_, in_at_, keep_going_);
        const JobResult read = read_header(
            [&from](uint8_t* buf, uint64_t n) { return from.read_exact(buf, n); }, header);
        in_at_ = from.offset();
        return read.outcome == Outcome::kOsFailure ? read_failure(from, kIoFailed) : read;
    }

    // The caller read the header through another opening of the input path: the payload follows
    // it here too.
    JobResult skip_input(uint64_t length) {
        if (in_at_) {
            *in_at_ += length;
            return job_ended(Outcome::kOk);
        }
        Cursor from(in_, std::nullopt, keep_going_);
        uint8_t scrap[kBlockSize];
        for (uint64_t left = length; left > 0;) {
            const int64_t got = from.read_some(scrap, std::min<uint64_t>(left, sizeof scrap));
            if (got < 0) return read_failure(from, got);
            if (got == 0) return job_ended(Outcome::kMalformed);
            left -= static_cast<uint64_t>(got);
        }
        return job_ended(Outcome::kOk);
    }

    JobResult derive(int32_t cost, const std::string& salt, KeyMaterial& km) {
        if (derive_key_material(job_.password, cost, salt, km, &control_)) {
            return job_ended(Outcome::kOk);
        }
        if (control_.cancelled()) return job_ended(Outcome::kCancelled);
        // A container that records a cost naming no rounds is no usable container.
        return job_ended(job_.decrypt ? Outcome::kMalformed : Outcome::kUnusableCost);
    }

    // A path is opened only now, after the hashes (and the password check) succeeded: created,
    // or truncated once known not to be the input. An empty file is not truncated: ext4 would
    // then write it out to disk as it is closed. A caller's descriptor is written at its
    // position, or appended to, and never truncated.
    JobResult open_output() {
        if (job_.output.path) {
            out_ = File::open_output(job_.output.path, keep_going_);
            if (!out_.is_open()) {
                const int32_t error = last_os_error();
                if (control_.cancelled()) return job_ended(Outcome::kCancelled);
                return job_failed(JobStep::kOpenOutput, error);
            }
            const JobResult refused = refuse_opened_output();
            if (!ok(refused)) return refused;
        }
        const std::optional<FileKind> kind = out_.kind();
        if (!kind) return job_failed(JobStep::kOpenOutput, last_os_error());
        out_kind_ = *kind;
        if (out_kind_ != FileKind::kRegular) return job_ended(Outcome::kOk);
        if (job_.output.path == nullptr) {
            if (!out_.appends()) out_at_ = out_.position();
            return job_ended(Outcome::kOk);
        }
        out_at_ = 0;
        const bool empty = out_.size() == std::optional<uint64_t>(0);
        if (!empty && !out_.truncate(0)) return job_failed(JobStep::kOpenOutput, last_os_error());
        return job_ended(Outcome::kOk);
    }

    // A caller's regular descriptors are left just after what was read from or written to them.
    void leave_positions(uint64_t moved, std::optional<uint64_t> out_payload_at) {
        if (job_.input.path == nullptr && in_at_) in_.set_position(*in_at_ + moved);
        if (job_.output.path == nullptr && out_payload_at) {
            out_.set_position(*out_payload_at + moved);
        }
    }

    JobResult finish_output() {
        const bool syncable = out_kind_ == FileKind::kRegular || out_kind_ == FileKind::kBlockDevice;
        if (job_.sync_output && syncable && !out_.sync()) {
            return job_failed(JobStep::kSyncOutput, last_os_error());
        }
        if (!out_.close()) return job_failed(JobStep::kCloseOutput, last_os_error());
        return job_ended(Outcome::kOk);
    }

    const FileJob& job_;
    JobControl& control_;
    const KeepWaiting keep_going_;
    File in_;
    std::optional<FileIdentity> in_id_;
    FileKind in_kind_ = FileKind::kRegular;
    std::optional<uint64_t> in_at_;  // regular input: where reading goes on
    File out_;
    FileKind out_kind_ = FileKind::kRegular;
    std::optional<uint64_t> out_at_;  // regular output: where writing starts
};

}  // namespace

JobResult run_file_job(const FileJob& job) {
    JobControl uncancelled;
    FileJobRun run(job, job.control ? *job.control : uncancelled);
    return run.run();
}

int32_t encrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t cost, int32_t threads, int32_t io_buf_mb) {
    FileJob job;
    job.input.path = input_path;
    job.output.path = output_path;
    job.password = password;
    job.cost = cost;
    job.threads = threads;
    job.io_buf_mb = io_buf_mb;
    return code_of(run_file_job(job).outcome);
}

int32_t decrypt_file(const char* input_path, const char* output_path, const char* password,
                     int32_t threads, int32_t io_buf_mb) {
    FileJob job;
    job.decrypt = true;
    job.input.path = input_path;
    job.output.path = output_path;
    job.password = password;
    job.threads = threads;
    job.io_buf_mb = io_buf_mb;
    return code_of(run_file_job(job).outcome);
}

}  // namespace talvik
