// Scratch directories for the file tests, on every platform the suite runs on.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace talvik_test {

// The core takes paths as UTF-8; the standard library's narrow paths are not UTF-8 on Windows.
inline std::filesystem::path from_utf8(const std::string& utf8) {
    return std::filesystem::u8path(utf8);
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix) {
        constexpr int kAttempts = 100;
        std::random_device entropy;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / (prefix + std::to_string(entropy()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no fresh scratch directory");
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    // The UTF-8 path of `name` (itself UTF-8) inside the directory.
    std::string file(const std::string& name) const { return (path_ / from_utf8(name)).u8string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace talvik_test
