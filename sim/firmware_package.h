// The simulated maker's firmware packages: description layout of the simulated bootloader, signing and zip archives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orva::sim {

using Bytes = std::vector<uint8_t>;

// The simulator's signing key: ECDSA on P-256, made anew for every process.
// orva-sim verifies packages with its public half.
class MakerKey {
public:
    static MakerKey generate();
    // The key of this process (made on first use).
    static const MakerKey& process();

    // SubjectPublicKeyInfo in PEM.
    std::string publicPem() const;
    // ECDSA over SHA-256 of `data`: r then s, each 32 bytes, most significant first.
    std::array<uint8_t, 64> sign(std::span<const uint8_t> data) const;
    // Whether (r, s) as sign() gives them is a signature of `data` by this key.
    bool verify(std::span<const uint8_t> data, std::span<const uint8_t, 64> rs) const;

private:
    std::shared_ptr<void> pkey_;  // EVP_PKEY
};

// What the simulated bootloader reads from a description body (little-endian):
//   0  u8   layout (1)
//   1  u16  software number
//   3  u16  major
//   5  u16  minor
//   7  u32  image size
//  11  32   SHA-256 of the image
//  43  u8   length of the release text, then the text
struct FirmwareDescription {
    uint16_t swNumber = 0;
    uint16_t swMajor = 0;
    uint16_t swMinor = 0;
    uint32_t imageSize = 0;
    std::array<uint8_t, 32> imageSha256{};
    std::string text = "release";
};

Bytes encodeDescriptionBody(const FirmwareDescription& d);
std::optional<FirmwareDescription> decodeDescriptionBody(std::span<const uint8_t> body);

std::array<uint8_t, 32> simSha256(std::span<const uint8_t> data);

// One firmware release the maker publishes.
struct FirmwareRelease {
    uint16_t swNumber = 0;
    uint16_t swMajor = 0;
    uint16_t swMinor = 0;
    std::string text = "release";
    size_t imageSize = 8192;
};

// The contents of a package before it is zipped, for tests to spoil.
struct PackageParts {
    Bytes desc;               // body, then r and s each least significant byte first
    Bytes image;
    nlohmann::ordered_json metadata;  // the "application.json" document
};

// The image bytes of a release (deterministic, different per release).
Bytes firmwareImage(const FirmwareRelease& r);
PackageParts makePackageParts(const FirmwareRelease& r, const MakerKey& key);

// Ways the maker's server can spoil a package.
enum class PackageFault {
    None,
    WrongSignature,  // the description's signature is not the key's (the metadata agrees with it)
    WrongHash,       // the metadata's image digest is another image's
    MissingEntry,    // no "application.dat"
    ImageMismatch,   // the image differs from the one described (no metadata; the bootloader finds out)
    NoMetadata,      // no "application.json"
};
std::optional<PackageFault> packageFaultFromName(std::string_view name);

// A zip archive (deflated entries) with the entries in order.
Bytes zipArchive(const std::vector<std::pair<std::string, Bytes>>& entries);
// The package of a release: "application.dsc", "application.dat", "application.json".
Bytes buildPackage(const FirmwareRelease& r, const MakerKey& key, PackageFault fault = PackageFault::None);

}  // namespace orva::sim
