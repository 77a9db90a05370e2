// Ed25519 key files as the calibration commands read them: any text, written
// to a file of this process and read back through the program's reader.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/keys.h"
#include "fuzz_support.h"

using namespace orva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/orva-fuzz-key-" + std::to_string(::getpid()) + ".pem";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
    auto k = cli::readEd25519KeyFromFile(path);
    if (!k) FUZZ_CHECK(!k.error().message().empty());
    std::remove(path.c_str());
    return 0;
}
