// A new, empty folder of a test's own in the system's folder for temporary files.
#include "support/temp_dir.h"

#include <random>
#include <system_error>

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace orva::test {

namespace fs = std::filesystem;

fs::path makeTempDir(const std::string& prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when creating the folder succeeds.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + "-";
        for (int i = 0; i < 6; ++i) name += kLetters[letter(pick)];
        fs::path dir = base / name;
        if (fs::create_directory(dir, ec)) return dir;
        if (ec) return {};
    }
    return {};
#else
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
#endif
}

}  // namespace orva::test
