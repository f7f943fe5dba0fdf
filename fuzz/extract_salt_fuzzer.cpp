// libFuzzer harness: extract_salt on an arbitrary hash text and an arbitrary out_cap.
//
// Input layout: a control byte; when its low bit is set, the next byte is out_cap (the small caps
// where the off-by-one cases live), otherwise the next eight bytes are out_cap, little-endian,
// any 64-bit value. The rest is the hash text, NUL-terminated; an empty rest also tries a null
// hash.
//
// The output buffer is allocated with exactly as many bytes as extract_salt may touch:
// min(out_cap, strlen(hash) + 1). Any write past what the contract allows lands outside it and
// AddressSanitizer stops the run. Checks: the result agrees with a direct reading of the
// "$<salt>$" rule, a refusal leaves the buffer as it was, and an acceptance writes the salt and
// its NUL and nothing after them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

using namespace talvik_fuzz;

namespace {

constexpr uint8_t kSmallCapBit = 1;
constexpr std::size_t kWideCapBytes = 8;
constexpr uint8_t kUntouched = 0xA5;

struct Expected {
    bool ok;
    std::string salt;
};

Expected expected_salt(const std::string& hash, uint64_t out_cap) {
    if (hash.empty() || hash[0] != '$') return {false, {}};
    const std::size_t end = hash.find('$', 1);
    if (end == std::string::npos) return {false, {}};
    const std::string salt = hash.substr(1, end - 1);
    if (salt.size() >= out_cap) return {false, {}};
    return {true, salt};
}

void check_call(const char* hash, uint64_t out_cap, const Expected& want) {
    const std::size_t text_len = hash ? std::strlen(hash) : 0;
    const auto reachable = static_cast<std::size_t>(std::min<uint64_t>(out_cap, text_len + 1));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[reachable]);
    std::memset(buf.get(), kUntouched, reachable);

    const talvik::Outcome code = talvik::extract_salt(hash, reinterpret_cast<char*>(buf.get()), out_cap);
    const auto untouched_from = [&](std::size_t from) {
        return std::all_of(buf.get() + from, buf.get() + reachable,
                           [](uint8_t b) { return b == kUntouched; });
    };
    if (!want.ok) {
        check(code == talvik::Outcome::kMalformed, "extract_salt accepted a text it must refuse");
        check(untouched_from(0), "a refused extract_salt wrote into the buffer");
        return;
    }
    check(code == talvik::Outcome::kOk, "extract_salt refused a well-formed text");
    check(std::memcmp(buf.get(), want.salt.data(), want.salt.size()) == 0 &&
              buf[want.salt.size()] == '\0',
          "extract_salt wrote something other than the salt and its NUL");
    check(untouched_from(want.salt.size() + 1), "extract_salt wrote past the salt's NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t at = 1;
    uint64_t out_cap = 0;
    if (data[0] & kSmallCapBit) {
        if (size < 2) return 0;
        out_cap = data[1];
        at = 2;
    } else {
        if (size < 1 + kWideCapBytes) return 0;
        for (std::size_t i = 0; i < kWideCapBytes; ++i) out_cap |= uint64_t{data[1 + i]} << (8 * i);
        at = 1 + kWideCapBytes;
    }
    const std::string text(reinterpret_cast<const char*>(data + at), size - at);
    const std::string hash = text.c_str();  // the core sees the text up to its NUL
    check_call(exact_c_string(hash).data(), out_cap, expected_salt(hash, out_cap));
    if (text.empty()) check_call(nullptr, out_cap, {false, {}});
    return 0;
}
