// A file job between a path and a descriptor, for bench_pipes.py:
//
//   pipe_job encrypt|decrypt IN OUT [THREADS]
//
// IN and OUT are paths, or "-" for descriptor 0 and 1. Password "bench", cost 0 (key derivation
// does not count). Exits 0 on success; otherwise says how the job ended.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "talvik.h"

namespace {

talvik::JobEnd end_of(const char* arg, int32_t standard) {
    talvik::JobEnd end;
    if (std::strcmp(arg, "-") == 0) {
        end.descriptor = standard;
    } else {
        end.path = arg;
    }
    return end;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 ||
        (std::strcmp(argv[1], "encrypt") != 0 && std::strcmp(argv[1], "decrypt") != 0)) {
        std::fprintf(stderr, "usage: %s encrypt|decrypt IN OUT [THREADS]\n", argv[0]);
        return 2;
    }
    talvik::FileJob job;
    job.decrypt = std::strcmp(argv[1], "decrypt") == 0;
    job.input = end_of(argv[2], 0);
    job.output = end_of(argv[3], 1);
    job.password = "bench";
    job.cost = 0;
    job.threads = argc == 5 ? std::atoi(argv[4]) : 1;
    const talvik::JobResult result = talvik::run_file_job(job);
    if (result.outcome == talvik::Outcome::kOk) return 0;
    std::fprintf(stderr, "job ended with outcome %d, step %d: %s\n",
                 static_cast<int>(result.outcome), static_cast<int>(result.step),
                 std::strerror(result.os_error));
    return 1;
}
