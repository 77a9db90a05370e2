// Firmware packages as downloaded: the zip archive opened from memory (entries
// found, read and bounded), its metadata, and the verification of the signed
// description against a fixed key (every step up to the signature check).
#include "fuzz_support.h"
#include "protocol/firmware_package.h"

using namespace orva;

namespace {

// A P-256 key of the fuzz targets' own; the seeds are not signed with its
// private half, so verification ends at the signature check at best.
constexpr const char* kKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIBWS/VaBGsjXInJVhOiP4XJignB1\n"
    "mb92y2bObFqsDjBEHdSi1Wg0huwKZvgN1UfNXN8yIGh5CNQvKUzFo/gKrw==\n"
    "-----END PUBLIC KEY-----\n";

const protocol::FirmwarePublicKey& key() {
    static const protocol::FirmwarePublicKey k = *protocol::FirmwarePublicKey::parse(kKeyPem);
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small entry bound keeps archives that unpack to much more quick to refuse.
    constexpr size_t kMaxEntry = 1u << 20;
    auto pkg = protocol::BootloaderOpenZip({data, size}, kMaxEntry);
    if (!pkg) return 0;
    FUZZ_CHECK(pkg->desc.size() <= kMaxEntry && pkg->image.size() <= kMaxEntry);
    Error e = protocol::BootloaderVerify(key(), pkg->desc, pkg->image, pkg->metadata);
    FUZZ_CHECK(static_cast<bool>(e));
    return 0;
}
