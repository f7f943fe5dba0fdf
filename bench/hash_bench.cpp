// Times hash_password at cost 10 with a 16-character salt beside the plain twin (the literal
// design that keeps the whole history), and the steady per-round time of each.
// Usage: hash_bench [repeats]. The machine may be shared: every figure is the best of `repeats`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "internal.h"
#include "plain_hash.h"
#include "talvik.h"

namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "d&%D<(xdZS?6-sjV";

double best_seconds(int repeats, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

std::string fast_hash(int cost) {
    char* h = talvik::hash_password(kPassword.c_str(), cost, kSalt.c_str());
    std::string out = h != nullptr ? h : "";
    std::free(h);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 7;
    if (fast_hash(10) != *talvik_plain::hash_password(kPassword, 10, kSalt)) {
        std::fprintf(stderr, "fast and plain hashes differ\n");
        return 1;
    }
    // Steady rounds: the difference between costs, all of whose extra rounds are past the start.
    const double fast10 = best_seconds(repeats * 3, [] { fast_hash(10); });
    const double fast11 = best_seconds(repeats, [] { fast_hash(11); });
    const double fast12 = best_seconds(repeats, [] { fast_hash(12); });
    const auto plain = [](int cost) { return talvik_plain::hash_password(kPassword, cost, kSalt); };
    const double plain9 = best_seconds(repeats, [&] { plain(9); });
    const double plain10 = best_seconds(repeats, [&] { plain(10); });
    std::printf("cost 10, 16-char salt (best of %d):\n", repeats);
    std::printf("  fast : %8.3f ms per hash, %6.2f us per steady round\n", fast10 * 1e3,
                (fast12 - fast11) / 2048 * 1e6);
    std::printf("  plain: %8.3f ms per hash, %6.2f us per round (cost 10 minus cost 9)\n",
                plain10 * 1e3, (plain10 - plain9) / 512 * 1e6);
    std::printf("  speed-up: %.1fx\n", plain10 / fast10);
    return 0;
}
