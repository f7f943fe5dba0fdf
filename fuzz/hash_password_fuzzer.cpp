// libFuzzer harness: hash_password on arbitrary password and salt bytes at costs 0 to 3.
//
// Input layout: one control byte, then the password, a NUL, then the salt (NUL-terminated
// strings, so anything after a further NUL is ignored, as it is for every caller). Control bits
// 0-1 are the cost; bit 2 asks for a generated salt instead of the given one.
//
// Checks: the hash string has the "$<salt>$/$<digits>" shape of its cost (long form with one
// more "$" for costs 0 and 1, short form without it otherwise), all digits lie in '%'..'~',
// the same inputs hash alike again (through cost + 32, which runs the same rounds), and
// extract_salt gives back the salt whenever that salt fits its buffer and holds no "$".
#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "fuzz_common.h"

using namespace talvik_fuzz;

namespace {

constexpr int32_t kCostMask = 3;
constexpr uint8_t kGeneratedSaltBit = 4;
constexpr int32_t kSameRoundsCostStep = 32;  // only the low five bits of the cost count
constexpr char kFirstDigit = '%';
constexpr char kLastDigit = '~';

// Hashes with exactly sized copies of the texts; a null salt asks for a generated one.
std::string hash_of(const std::string& password, int32_t cost, const std::string* salt) {
    const std::vector<char> p = exact_c_string(password);
    const std::vector<char> s = exact_c_string(salt ? *salt : std::string());
    Owned<char> h(talvik::hash_password(p.data(), cost, salt ? s.data() : nullptr));
    check(h != nullptr, "hash_password returned null for a cost of 0 to 3");
    return std::string(h.get());
}

void check_digits(std::string_view digits, bool long_form) {
    std::size_t dollars = 0;
    for (char c : digits) {
        if (c == '$') {
            ++dollars;
        } else {
            check(c >= kFirstDigit && c <= kLastDigit, "hash digit outside '%'..'~'");
        }
    }
    check(dollars == (long_form ? 1u : 0u), "wrong number of '$' after \"$/$\" for the cost");
    check(!digits.empty() && digits.front() != '$', "the first digit string is empty");
}

void check_extracts(const std::string& hash, const std::string& salt) {
    const bool extractable =
        salt.find('$') == std::string::npos && salt.size() < talvik::kExtractSaltBufferSize;
    if (!extractable) return;
    char buf[talvik::kExtractSaltBufferSize];
    check(talvik::extract_salt(exact_c_string(hash).data(), buf, sizeof buf) == talvik::Outcome::kOk,
          "extract_salt refused a hash string");
    check(salt == buf, "extract_salt did not give the salt back");
}

std::string extracted_salt(const std::string& hash) {
    char buf[talvik::kExtractSaltBufferSize];
    check(talvik::extract_salt(exact_c_string(hash).data(), buf, sizeof buf) == talvik::Outcome::kOk,
          "extract_salt refused a hash with a generated salt");
    return buf;
}

void check_generated_salt(const std::string& salt) {
    check(salt.size() == talvik::kSaltLength, "generated salt of the wrong length");
    check(std::string_view(talvik::kSaltAlphabet).find(salt[0]) != std::string_view::npos,
          "generated salt does not start with a letter");
    check(std::all_of(salt.begin() + 1, salt.end(), [](char c) { return c >= '%' && c <= '}'; }),
          "generated salt character outside '%'..'}'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int32_t cost = data[0] & kCostMask;
    const bool generated_salt = (data[0] & kGeneratedSaltBit) != 0;
    // Password and salt back to back; each text ends at its NUL, as it does for every caller.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string password = text.c_str();
    const std::string given_salt =
        password.size() < text.size() ? text.c_str() + password.size() + 1 : "";

    const std::string hash = hash_of(password, cost, generated_salt ? nullptr : &given_salt);
    const std::string salt = generated_salt ? extracted_salt(hash) : given_salt;
    if (generated_salt) check_generated_salt(salt);

    const std::string prefix = "$" + salt + "$/$";
    check(hash.compare(0, prefix.size(), prefix) == 0, "hash string does not start $<salt>$/$");
    check_digits(std::string_view(hash).substr(prefix.size()), cost < 2);
    check(hash_of(password, cost + kSameRoundsCostStep, &salt) == hash,
          "the same password, salt and rounds hashed differently");
    check_extracts(hash, salt);
    return 0;
}
