// The metadata document of a firmware package ("application.json"), any text.
#include <string_view>

#include "fuzz_support.h"
#include "protocol/firmware_package.h"

using namespace orva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = protocol::parseBootloaderMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) FUZZ_CHECK(m.error().message().starts_with("metadata: "));
    return 0;
}
