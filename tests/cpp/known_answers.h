// Loads the known-answer vectors shared by the C++ and Python test suites.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvik_test {

// Each pair of digits becomes one raw byte, so "0aff" gives 0x0A, 0xFF and zero bytes survive. An
// odd last digit is dropped, and stoi throws on a pair that doesn't start as a number.
inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct HashVector {
    std::string password, salt, hash;
    int cost;
};

struct ContainerVector {
    std::string password, salt, plaintext, container;
    int cost;
};

// Parses the file anew on each call, and throws if it can't be opened or isn't valid JSON.
inline nlohmann::json load_known_answers() {
    std::ifstream in(TALVIK_KNOWN_ANSWERS);
    return nlohmann::json::parse(in);
}

inline std::vector<HashVector> hash_vectors() {
    std::vector<HashVector> out;
    // The document needs a name: the loop walks a reference into it, which would dangle if it were
    // a temporary.
    const nlohmann::json all = load_known_answers();
    for (const auto& v : all["hash"]) {
        // Only the hash is stored as plain text.
        out.push_back({from_hex(v["password_hex"]), from_hex(v["salt_hex"]), v["hash"], v["cost"]});
    }
    return out;
}

inline std::vector<ContainerVector> container_vectors() {
    std::vector<ContainerVector> out;
    const nlohmann::json all = load_known_answers();
    for (const auto& v : all["container"]) {
        out.push_back({from_hex(v["password_hex"]), from_hex(v["salt_hex"]),
                       from_hex(v["plaintext_hex"]), from_hex(v["container_hex"]), v["cost"]});
    }
    return out;
}

}  // namespace talvik_test
