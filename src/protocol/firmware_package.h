// Firmware packages: opening the zip archive and verifying its signed description and image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::protocol {

struct BootloaderMetadataDescriptionApplication {
    uint64_t version = 0;
    uint32_t sw_number = 0;
    std::string sw_version;
    uint32_t serial_number = 0;
    uint16_t print_number = 0;
    uint16_t hw_config = 0;
    std::vector<uint8_t> sha256;  // digest of the image
};

struct BootloaderMetadataDescription {
    uint64_t type = 0;
    uint64_t length = 0;
    BootloaderMetadataDescriptionApplication application;
    std::vector<uint8_t> signature;  // r then s, most significant byte first
};

struct BootloaderMetadataImage {
    uint64_t size = 0;
    uint32_t crc32 = 0;
    bool encrypted = false;  // carried, not acted on: the image is sent as stored
    std::vector<uint8_t> iv;
};

// The optional "application.json" of a package.
struct BootloaderMetadata {
    BootloaderMetadataDescription desc;
    BootloaderMetadataImage image;
};

// Reads a metadata document; unknown keys are ignored, missing ones stay zero.
Result<BootloaderMetadata> parseBootloaderMetadata(std::string_view text);

struct FirmwarePackage {
    std::vector<uint8_t> desc;   // "application.dsc": body and 64-byte signature
    std::vector<uint8_t> image;  // "application.dat"
    std::optional<BootloaderMetadata> metadata;
};

// No image of a package is larger than this once unpacked: the image travels
// with a 32-bit size and fits a sensor's flash many times over.
inline constexpr size_t kMaxPackageEntrySize = 64u << 20;
// A real description (a short body and its 64-byte signature) and a real
// metadata document (a few hundred bytes) stay far below these.
inline constexpr size_t kMaxDescriptionSize = 4u << 10;
inline constexpr size_t kMaxMetadataSize = 64u << 10;
// A package holds three entries.
inline constexpr size_t kMaxPackageEntries = 256;

// Opens the package from its bytes. Archive errors (not an archive, an entry
// missing or damaged) come back as the archive reader gives them; metadata that
// is missing or unreadable leaves the package without metadata. An image larger
// than `maxImageSize`, a description larger than kMaxDescriptionSize, and
// metadata larger than kMaxMetadataSize (which then counts as unreadable) are
// refused by the sizes the archive declares, before they are unpacked, and
// reading stops at the bound whatever the data turns out to be. An archive of
// more than kMaxPackageEntries entries is refused before any is read.
Result<FirmwarePackage> BootloaderOpenZip(std::span<const uint8_t> zip, size_t maxImageSize = kMaxPackageEntrySize);

// The public key firmware descriptions are signed for: ECDSA on P-256.
class FirmwarePublicKey {
public:
    // Decodes PEM text of a SubjectPublicKeyInfo block. Errors:
    // "failed to parse PEM block containing the public key",
    // "failed to parse DER encoded public key: ...", "public key is of wrong type".
    static Result<FirmwarePublicKey> parse(std::string_view pem);
    // Whether the ECDSA signature (r, s; big-endian, 32 bytes each) of `digest` verifies.
    bool verify(std::span<const uint8_t, 32> digest, std::span<const uint8_t, 64> rs) const;

private:
    struct Key;
    std::shared_ptr<const Key> key_;
};

// Verifies a package: the description's signature over its body, and the
// metadata's signature and image digest when there is metadata. Errors:
// "dsc is too small", "signature does not match signature in metadata",
// "image hash does not match hash in metadata", "signature verification failed".
Error BootloaderVerify(const FirmwarePublicKey& key, std::span<const uint8_t> desc, std::span<const uint8_t> image,
                       const std::optional<BootloaderMetadata>& metadata);

// SHA-256 of bytes.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

}  // namespace orva::protocol
