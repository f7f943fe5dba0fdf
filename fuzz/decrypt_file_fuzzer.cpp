// libFuzzer harness: decrypt_file on a file holding arbitrary bytes, checked against decrypt_bytes.
//
// To keep runs fast, the harness rewrites the stored cost field to its low two bits before the
// bytes are written out (clamp_stored_cost: at most 2 x 8 hash rounds) and rejects inputs whose
// whole salt is longer than 256 bytes (salt_too_long_to_hash); the dropped cost bits choose the
// number of worker threads, 1 to 4. Every other byte reaches decrypt_file as fuzzed.
//
// The in-memory and the streaming reader must agree on every input: the same result code and, on
// success, the same plaintext. On any failure the output file must not exist, since the
// output is opened only after the password has been verified and nothing here can fail a write.
// The files live in a private directory under $TMPDIR (default /dev/shm, else /tmp).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_common.h"

using namespace talvik_fuzz;

namespace {

constexpr int32_t kMaxThreads = 4;
constexpr int32_t kChunkMiB = 1;

std::string g_dir, g_input, g_output;

void remove_files() {
    ::unlink(g_input.c_str());
    ::unlink(g_output.c_str());
    ::rmdir(g_dir.c_str());
}

std::string scratch_root() {
    if (const char* t = std::getenv("TMPDIR")) return t;
    struct stat st{};
    return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(static_cast<bool>(f), "could not write the input file");
}

bool read_file(const std::string& path, std::string& bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = scratch_root() + "/talvik-fuzz-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr, "could not make a scratch directory");
    g_dir = tmpl;
    g_input = g_dir + "/in.tlv";
    g_output = g_dir + "/out.bin";
    std::atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string container(reinterpret_cast<const char*>(data), size);
    if (salt_too_long_to_hash(container)) return -1;  // -1: not worth keeping in the corpus
    const int32_t threads = static_cast<int32_t>(clamp_stored_cost(container) % kMaxThreads) + 1;
    write_file(g_input, container);
    ::unlink(g_output.c_str());

    const int32_t code =
        talvik::decrypt_file(g_input.c_str(), g_output.c_str(), kPassword, threads, kChunkMiB);

    std::string plain;
    const int32_t memory_code = decrypt_reference(container, plain);
    check(code == memory_code, "decrypt_file and decrypt_bytes disagree on the result code");

    std::string written;
    const bool output_exists = read_file(g_output, written);
    if (code != talvik::kOk) {
        check(!output_exists, "a failed decrypt_file left an output file");
        return 0;
    }
    check(output_exists, "a successful decrypt_file left no output file");
    check(written == plain,
          "decrypt_file and decrypt_bytes give different plaintexts");
    return 0;
}
