// libFuzzer harness: the container parser and decryption, decrypt_bytes on arbitrary bytes.
//
// To keep runs fast, the harness rewrites the stored cost field to its low two bits before the
// call (clamp_stored_cost: at most 2 x 8 hash rounds) and rejects inputs whose whole salt is longer
// than 256 bytes (salt_too_long_to_hash); every other byte reaches decrypt_bytes as fuzzed.
//
// Beyond "no crash, no leak, no undefined behaviour" it checks the contract of the result: one of
// the three codes; nothing handed out on failure; on success a buffer exactly as long as the
// payload, which encrypted again with the container's own salt and cost gives back the container
// byte for byte (the header is all derived and the block passes are a bijection).
#include <string>

#include "fuzz_common.h"
#include "container.h"

using namespace talvik_fuzz;

namespace {

void check_reencrypts_to(const std::string& container, const uint8_t* plain, uint64_t plain_len) {
    const auto* c = reinterpret_cast<const uint8_t*>(container.data());
    const std::string salt(container.data() + kSaltAt, get_u16le(c + kSaltLengthAt));
    const int32_t cost = get_u16le(c + cost_field_offset(container));
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const int32_t code =
        talvik::encrypt_bytes_with_salt(plain, plain_len, kPassword, cost, salt, &out, &out_len);
    Owned<uint8_t> owned(out);
    check(code == talvik::kOk, "re-encryption of a decrypted container failed");
    check(std::string(reinterpret_cast<char*>(out), out_len) == container,
          "re-encryption does not give the container back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string container(reinterpret_cast<const char*>(data), size);
    if (salt_too_long_to_hash(container)) return -1;  // -1: not worth keeping in the corpus
    clamp_stored_cost(container);

    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const std::vector<uint8_t> exact = exact_copy(container);
    const int32_t code =
        talvik::decrypt_bytes(exact.data(), exact.size(), kPassword, &out, &out_len);
    Owned<uint8_t> owned(out);
    if (code != talvik::kOk) {
        check(code == talvik::kFailure || code == talvik::kWrongPassword, "unknown result code");
        check(out == nullptr && out_len == 0, "a failed decryption handed out a buffer");
        return 0;
    }
    check(out != nullptr, "a successful decryption handed out no buffer");
    check(out_len <= container.size(), "plaintext longer than its container");
    check_reencrypts_to(container, out, out_len);
    return 0;
}
