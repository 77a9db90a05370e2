// Key files in PEM: the firmware verification key (public, ECDSA P-256).
#include <string_view>

#include "fuzz_support.h"
#include "protocol/firmware_package.h"

using namespace orva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto k = protocol::FirmwarePublicKey::parse(text);
    if (k) {
        // Any accepted key checks signatures without failing unsafely.
        std::array<uint8_t, 32> digest{};
        std::array<uint8_t, 64> rs{};
        rs[31] = 1;
        rs[63] = 1;
        FUZZ_CHECK(!k->verify(digest, rs));
    }
    return 0;
}
