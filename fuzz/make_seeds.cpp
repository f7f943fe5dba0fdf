// Writes the seed corpus of every harness, made by the core itself, into <dir>/<harness>/.
//
//   fuzz_make_seeds <dir>
//
// The seeds are small and deterministic (fixed container salts, low costs): for the decryption
// harnesses (the stream one behind a control prefix), containers with odd salts (empty, one byte, holding "$", a NUL, non-ASCII bytes,
// long), plaintexts at the block edges, a container for another password, cut-off headers and a
// wrong magic; passwords and salts for the hash harness; hash strings and caps for extract_salt.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "container.h"

using namespace talvik_fuzz;

namespace {

// Builds named byte strings in memory and writes each to its own file. The builder functions
// return lists of seeds, and write_seeds turns a list into one directory, where a repeated name
// would overwrite the earlier file. Real containers and hash strings come from the core, and some
// are then cut or altered. The builders share one salt table whose order matters: positions appear
// in seed names, and the header cuts rely on entry 0 being 16 bytes long. A failed core call
// aborts the run.
struct Seed {
    std::string name;
    std::string bytes;
};

const std::vector<std::string>& odd_salts() {
    static const std::vector<std::string> salts = {
        "Zq7%&()*+,-./01a",         // the shape the library generates
        "",                         // empty
        "b",                        // one byte
        "$a$",                      // "$" inside
        std::string("ab\0cd", 5),  // a NUL inside: the hash sees "ab", the header keeps all five
        "\xc3\xa9t\xc3\xa9",        // non-ASCII
        std::string(48, 'S'),       // long
    };
    return salts;
}

// The multiplier is odd, so 256 bytes in a row hold each byte value once, NUL included; the
// sequence starts 7, 138, 13.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

std::string container(const std::string& plain, const char* password, int32_t cost,
                      const std::string& salt) {
    uint8_t* out = nullptr;
    uint64_t out_len = 0;
    const int32_t code = talvik::encrypt_bytes_with_salt(
        reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), password, cost, salt, &out,
        &out_len);
    // Takes over the core's buffer, so it is freed once the string below has copied it.
    Owned<uint8_t> owned(out);
    check(code == talvik::kOk, "could not make a seed container");
    // The explicit length keeps NUL bytes, which containers may hold anywhere.
    return std::string(reinterpret_cast<char*>(out), out_len);
}

std::vector<Seed> container_seeds() {
    std::vector<Seed> seeds;
    const std::vector<std::size_t> lengths = {0, 1, 8, 9, 1023, 1024, 1025, 2100};
    for (std::size_t s = 0; s < odd_salts().size(); ++s) {
        // Costs 0 to 3 are the ones clamp_stored_cost leaves as they are, so these seeds reach the
        // core unaltered.
        for (int32_t cost = 0; cost <= 3; ++cost) {
            // Steps through the lengths diagonally instead of crossing all three lists: salt 6 at
            // cost 3 gives 9 % 8 = 1, a one-byte plaintext.
            const std::size_t len = lengths[(s + cost) % lengths.size()];
            seeds.push_back({"salt" + std::to_string(s) + "-cost" + std::to_string(cost),
                             container(pattern(len), kPassword, cost, odd_salts()[s])});
        }
    }
    for (std::size_t len : lengths) {
        seeds.push_back({"len" + std::to_string(len),
                         container(pattern(len), kPassword, 1, odd_salts()[0])});
    }
    const std::string base = container("attack at dawn", kPassword, 2, odd_salts()[0]);
    seeds.push_back({"other-password", container("attack at dawn", kOtherPassword, 2,
                                                 odd_salts()[0])});
    // With an 8-byte magic and the 16-byte salt, the salt length is at 8, the salt at 10 and the
    // cost at 26. So 9 and 27 split a two-byte field, 17 ends inside the salt, and 28 ends just
    // after the cost.
    for (std::size_t cut : {0, 4, 8, 9, 10, 17, 26, 27, 28, 29, 30, 31}) {
        seeds.push_back({"cut" + std::to_string(cut), base.substr(0, cut)});
    }
    std::string bad_magic = base;
    bad_magic[7] = '2';
    seeds.push_back({"bad-magic", bad_magic});
    std::string huge_lengths = base;
    // Makes the salt length 65535, far past the end of the input, so cost_field_offset returns 0
    // and the cost is not clamped.
    huge_lengths[kSaltLengthAt] = huge_lengths[kSaltLengthAt + 1] = '\xff';
    seeds.push_back({"huge-salt-length", huge_lengths});
    return seeds;
}

// The container seeds behind the stream harness's control prefix: a thread count and seek choice,
// then a piece-size seed, varied from seed to seed.
std::vector<Seed> stream_seeds(const std::vector<Seed>& containers) {
    std::vector<Seed> seeds;
    for (std::size_t i = 0; i < containers.size(); ++i) {
        const std::string control = {static_cast<char>(i * 37), static_cast<char>(i * 11 + 1),
                                     static_cast<char>(i * 5), '\x5a', static_cast<char>(i)};
        seeds.push_back({containers[i].name, control + containers[i].bytes});
    }
    return seeds;
}

std::vector<Seed> hash_seeds() {
    std::vector<Seed> seeds;
    const std::vector<std::string> passwords = {"", "a", "bluebird", "\xc3\xa9l\xc3\xa8ve",
                                                std::string(60, 'p'), "tab\tquote'back\\"};
    for (std::size_t p = 0; p < passwords.size(); ++p) {
        for (std::size_t s = 0; s < odd_salts().size(); ++s) {
            // The low two bits are the cost and bit 2 asks for a generated salt: p = 2, s = 3
            // gives 5 % 4 = 1, plus 4, so control byte 5.
            const auto control = static_cast<char>((p + s) % 4 | ((p + s) % 5 == 0 ? 4 : 0));
            seeds.push_back({"p" + std::to_string(p) + "-s" + std::to_string(s),
                             std::string(1, control) + passwords[p] + '\0' + odd_salts()[s]});
        }
    }
    return seeds;
}

std::string hash_string(const std::string& password, int32_t cost, const std::string& salt) {
    Owned<char> h(talvik::hash_password(password.c_str(), cost, salt.c_str()));
    check(h != nullptr, "could not make a seed hash");
    // The text is copied into the returned string before h frees it.
    return h.get();
}

std::vector<Seed> extract_seeds() {
    std::vector<Seed> seeds;
    const std::vector<std::string> texts = {
        hash_string("bluebird", 0, odd_salts()[0]), hash_string("x", 2, ""),
        hash_string("x", 1, "b"), "$abc$", "$abc", "abc$def$", "", "$$",
        "$" + std::string(255, 'a') + "$/$x", "$" + std::string(256, 'a') + "$/$x"};
    const std::vector<uint8_t> caps = {0, 1, 3, 4, 16, 17, 255};
    for (std::size_t t = 0; t < texts.size(); ++t) {
        // Pairs texts and caps by position, so order matters: "$abc$" gets 4, exactly "abc" and
        // its NUL.
        const uint8_t cap = caps[t % caps.size()];
        seeds.push_back({"small" + std::to_string(t), std::string{'\x01', static_cast<char>(cap)} +
                                                          texts[t]});
        // A zero control byte, then the cap in eight bytes, low byte first; index 2 is its second
        // byte, worth 256.
        std::string wide(1 + 8, '\0');
        wide[2] = 1;  // out_cap 256, the binding's buffer
        seeds.push_back({"wide" + std::to_string(t), wide + texts[t]});
    }
    return seeds;
}

void write_seeds(const std::string& dir, const std::vector<Seed>& seeds) {
    ::mkdir(dir.c_str(), 0777);
    for (const auto& s : seeds) {
        // Truncation lets a rerun replace old seeds, but files under names no longer used stay.
        std::ofstream f(dir + "/" + s.name, std::ios::binary | std::ios::trunc);
        f.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
        check(static_cast<bool>(f), "could not write a seed file");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    ::mkdir(root.c_str(), 0777);
    const auto containers = container_seeds();
    write_seeds(root + "/decrypt_bytes", containers);
    write_seeds(root + "/decrypt_file", containers);
    write_seeds(root + "/decrypt_stream", stream_seeds(containers));
    write_seeds(root + "/hash_password", hash_seeds());
    write_seeds(root + "/extract_salt", extract_seeds());
    return 0;
}
