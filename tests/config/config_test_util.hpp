/*
 * Shared helpers for the settings tests: a temporary folder owned by one object and removed with
 * it, whole-file reads and writes in binary mode, and reading of named fixture files from the
 * fixtures folder set at build time.
 */
#pragma once
// Shared helpers of the settings tests: a temporary folder and file access.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ids.hpp"

namespace config_test {

class TempDir {
public:
    TempDir() {
        // A random hex suffix keeps concurrent test runs from sharing one folder.
        path_ = std::filesystem::temp_directory_path() / ("deskwright-config-" + platform::random_hex(8));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // Restore permissions a test may have taken away so that removal works.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted so that only one object removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    // Truncation makes the file hold exactly the given text.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string fixture(const std::string& name) {
    // DESKWRIGHT_FIXTURES_DIR must be defined as a macro when this header is compiled.
    return read_file(std::filesystem::path(DESKWRIGHT_FIXTURES_DIR) / "config" / name);
}

}  // namespace config_test
