// Times hash_password against the latency floor of its round, measured in the same run.
//
// Every round is bound by one serial chain: each digit of digits_a depends on the accumulator the
// byte before left. The floor is a loop that does only that over 615 bytes (the widened input of
// a round with a 16-character salt): row = column[row], the byte folded into the column address
// off the chain, one dependent 16-bit load per byte. Printed as ratios to it:
//   steady round / floor             steady round = (t(cost 17) - t(cost 16)) / 65536
//   cost 10 / (1024 x floor)
// the plain twin at cost 10 against the fast hash, and the hash at cost 16 under a control whose
// tick runs against the same without one. Runs are interleaved (floor, cost 10, cost 16, cost 17,
// watched cost 16, floor again) so that every ratio compares figures taken close together; times
// are this thread's CPU time, and the machine may be shared, so the median and the best over the
// runs are both shown.
//
// Usage: hash_bench [runs]       the ratios (default 7 runs)
//        hash_bench --floor [n]  only the floor: seconds per 615 bytes, best of n (default 15)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <time.h>


#include "plain_hash.h"
#include "talvik.h"

namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "d&%D<(xdZS?6-sjV";
constexpr std::size_t kSteadyWideBytes = 615;
constexpr int kFloorPasses = 2000;

// CPU time of this thread: other work on a shared machine takes the processor away from the
// bench at times, and wall time would count those pauses against whichever run they fall in.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds_of(const std::function<void()>& work) {
    const double start = thread_seconds();
    work();
    return thread_seconds() - start;
}

double best_of(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(work));
    return best;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The digits_a accumulator walk as a bare table: next[acc][byte] = the accumulator after the
// byte, as a byte offset of its row (rows of 128 16-bit entries).
struct FloorChain {
    std::vector<uint16_t> next = std::vector<uint16_t>(129 * 128);
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSteadyWideBytes);

    FloorChain() {
        for (int acc = 0; acc <= 128; ++acc) {
            for (int b = 0; b < 128; ++b) {
                int v = acc * 71 + b;
                while (v > 128) v /= 90;
                next[acc * 128 + b] = static_cast<uint16_t>(v * 128 * sizeof(uint16_t));
            }
        }
        std::mt19937 rng(5);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 90);  // shuffled bytes are 0..89
    }
};

__attribute__((noinline)) uint32_t floor_pass(const uint16_t* next, const uint8_t* bytes,
                                              std::size_t n, uint32_t row) {
    const char* const base = reinterpret_cast<const char*>(next);
    for (std::size_t i = 0; i < n; ++i) {
        const char* column = base + bytes[i] * sizeof(uint16_t);
        asm("" : "+r"(column));  // keep the byte folded into the column, off the chain
        uint16_t r;
        std::memcpy(&r, column + row, sizeof r);
        row = r;
    }
    return row;
}

volatile uint32_t floor_sink;  // keeps the chain's result alive

// Seconds per 615 bytes of the bare chain, best of `runs`.
double floor_seconds(int runs) {
    static const FloorChain chain;
    return best_of(runs, [] {
               uint32_t row = 0;
               for (int p = 0; p < kFloorPasses; ++p) {
                   row = floor_pass(chain.next.data(), chain.bytes.data(), chain.bytes.size(), row);
               }
               floor_sink = row;
           }) /
           kFloorPasses;
}

std::string fast_hash(int cost, talvik::JobControl* control = nullptr) {
    char* h = control != nullptr ? talvik::hash_password(kPassword.c_str(), cost, kSalt.c_str(),
                                                         control)
                                 : talvik::hash_password(kPassword.c_str(), cost, kSalt.c_str());
    std::string out = h != nullptr ? h : "";
    std::free(h);
    return out;
}

// The hash under a control whose tick runs when due, as a caller's polling does.
std::string watched_hash(int cost) {
    talvik::JobControl control;
    control.tick = [] { return true; };
    return fast_hash(cost, &control);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) {
        std::printf("%.6e\n", floor_seconds(argc > 2 ? std::atoi(argv[2]) : 15));
        return 0;
    }
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
    if (fast_hash(10) != *talvik_plain::hash_password(kPassword, 10, kSalt)) {
        std::fprintf(stderr, "fast and plain hashes differ\n");
        return 1;
    }
    if (watched_hash(10) != fast_hash(10)) {
        std::fprintf(stderr, "watched and unwatched hashes differ\n");
        return 1;
    }
    std::vector<double> steady, cost10, plain, floors, watched;
    for (int run = 0; run < runs; ++run) {
        const double floor_before = floor_seconds(15);
        const double t10 = best_of(5, [] { fast_hash(10); });
        // The difference of two long runs is what other work on the machine disturbs most:
        // each is the better of three.
        const double t16 = best_of(3, [] { fast_hash(16); });
        const double t17 = best_of(3, [] { fast_hash(17); });
        const double watched16 = best_of(3, [] { watched_hash(16); });
        const double plain10 =
            run < 3 ? seconds_of([] { talvik_plain::hash_password(kPassword, 10, kSalt); }) : 0;
        const double floor = std::min(floor_before, floor_seconds(15));
        floors.push_back(floor);
        steady.push_back((t17 - t16) / 65536 / floor);
        cost10.push_back(t10 / (1024 * floor));
        if (plain10 > 0) plain.push_back(plain10 / t10);
        watched.push_back(watched16 / t16);
    }
    const auto row = [](const char* what, const std::vector<double>& v, const char* target) {
        std::printf("  %-34s median %5.2fx  best %5.2fx  %s\n", what, median(v),
                    *std::min_element(v.begin(), v.end()), target);
    };
    std::printf("hash_password, 16-character salt, %d interleaved runs; floor = bare digits_a chain "
                "over %zu bytes (median %.2f us on this machine)\n",
                runs, kSteadyWideBytes, median(floors) * 1e6);
    row("steady round / floor", steady, "(target <= 1.25x)");
    row("cost 10 / (1024 x floor)", cost10, "(target <= 1.80x)");
    std::printf("  %-34s median %5.1fx\n", "plain twin / fast, cost 10", median(plain));
    row("watched / unwatched, cost 16", watched, "(target <= 1.02x)");
    return 0;
}
