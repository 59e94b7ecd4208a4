/*
 * Test helpers: a uniquely named temporary folder that is removed with its contents on
 * destruction, and whole-file binary writes and reads.
 */
#pragma once
// A temporary folder and whole-file reads and writes, for the update tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/velmor-updater-XXXXXX";
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline void write(const std::filesystem::path& p, std::string_view text) {
    // Creates missing parent folders first, so a nested path can be written in one call.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testing_support
