// Throughput of the block cipher on one thread: the literal pass-by-pass cipher of the test tree,
// the core's per-block passes, and the one-pass BlockCipher, in one run on the same data.
// Prints GB/s (10^9 bytes per second), the best of several runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cipher.h"
#include "plain_cipher.h"
#include "talvik.h"

namespace {

using Clock = std::chrono::steady_clock;

// A key string shaped like the real ones: "$" + 16-character salt + "$/$" + digits.
std::string bench_key() {
    std::string key = "$d&%D<(xdZS?6-sjV$/$";
    for (int i = 0; key.size() < 600; ++i) key.push_back(static_cast<char>(37 + (i * 37) % 90));
    return key;
}

double best_gbps(std::vector<uint8_t>& data, int runs, const std::function<void()>& pass) {
    double best = 0;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        pass();
        const std::chrono::duration<double> dt = Clock::now() - t0;
        best = std::max(best, static_cast<double>(data.size()) / dt.count() / 1e9);
    }
    return best;
}

template <typename BlockFn>
void each_block(std::vector<uint8_t>& data, const std::string& key, BlockFn fn) {
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    for (uint64_t o = 0; o < data.size(); o += talvik::kBlockSize) {
        fn(data.data() + o, std::min<uint64_t>(data.size() - o, talvik::kBlockSize), k, key.size(),
           static_cast<int32_t>(o / talvik::kBlockSize));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string key = bench_key();
    std::vector<uint8_t> data(mib << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);

    // The literal cipher is slow: time it on a smaller slice.
    std::vector<uint8_t> slice(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 4 << 20));
    const double plain = best_gbps(slice, runs, [&] { each_block(slice, key, talvik_plain::encrypt_block); });
    const talvik::BlockCipher cipher(key);
    const double one_pass_enc =
        best_gbps(data, runs, [&] { cipher.encrypt(data.data(), data.data(), data.size(), 0); });
    const double one_pass_dec =
        best_gbps(data, runs, [&] { cipher.decrypt(data.data(), data.data(), data.size(), 0); });
    std::vector<uint8_t> out(data.size());
    const double one_pass_copy =
        best_gbps(data, runs, [&] { cipher.encrypt(data.data(), out.data(), data.size(), 0); });

    std::printf("block cipher, one thread, best of %d runs (GB/s)\n", runs);
    std::printf("  literal pass-by-pass (test twin, %zu MiB)   %8.3f\n", slice.size() >> 20, plain);
    std::printf("  BlockCipher one pass, encrypt in place       %8.3f\n", one_pass_enc);
    std::printf("  BlockCipher one pass, decrypt in place       %8.3f\n", one_pass_dec);
    std::printf("  BlockCipher one pass, encrypt src -> dst     %8.3f\n", one_pass_copy);
    return 0;
}
