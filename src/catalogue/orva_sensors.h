// The maker's firmware catalogue: sensor models, firmware numbers and released variants, version rules and downloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/http.h"

namespace orva::catalogue {

// Largest catalogue and largest firmware package accepted from the server.
inline constexpr size_t kMaxCatalogueBytes = 4u << 20;
inline constexpr size_t kMaxPackageBytes = 16u << 20;

enum class FirmwareVariantState { Untested, Approved, Internal };
std::string_view toString(FirmwareVariantState s);

struct FirmwareVariant {
    std::vector<uint16_t> compatible_print_numbers{42};
    std::optional<std::string> filename;
    std::optional<std::string> git;
    FirmwareVariantState state = FirmwareVariantState::Untested;
    std::optional<std::string> url;  // HTTPS address of the firmware package
    std::string version;

    // Whether this variant's version text is greater, byte by byte, than
    // "major.minor" (so 1.10 is older than 1.9, and 2.0 newer than 1.12).
    bool IsVersionNewerNb(uint16_t major, uint16_t minor) const;
    bool IsVersionNewer(std::string_view version) const;
    // The firmware package; "firmware download url missing" without a url.
    // Ends early with the context's error once `ctx` is cancelled.
    Result<std::vector<uint8_t>> Download(const Context& ctx, HttpClient& http) const;
};

struct Firmware {
    uint16_t number = 0;  // the software number a sensor reports
    std::optional<std::vector<FirmwareVariant>> variants;

    // The variant with the greatest version text, none without variants.
    // Sorts the variants by version in place.
    FirmwareVariant* GetLatestVariant();
};

struct Channel {
    std::string name;
    std::optional<std::string> resolution;
    std::optional<std::string> sensor;
    std::string unit;
};

struct Model {
    std::optional<std::map<std::string, Channel>> channels;
    std::optional<std::string> description;
    std::optional<catalogue::Firmware> firmware;
    std::string name;
};

// The models by key.
struct Models : std::map<std::string, Model> {
    // A model whose firmware number is `number` (any one of several); models
    // without firmware never match.
    Model* FindByFirmwareNumber(uint16_t number);
};

struct OrvaSensors {
    Models models;
    std::optional<std::string> modified;  // RFC 3339 date and time, checked when read
    uint64_t version = 1;
};

// Decodes and validates a catalogue; a fault anywhere rejects it whole.
Result<OrvaSensors> parseOrvaSensors(std::string_view text);

// Fetches and decodes the catalogue at `url`; ends early with the context's
// error once `ctx` is cancelled.
Result<OrvaSensors> Download(const Context& ctx, HttpClient& http, const std::string& url);

// Whether `url` is a stand-in that reaches no server: its host is under the
// top-level domain "example" or in example.com, example.net or example.org,
// names kept for examples. A build without the maker's catalogue address has one.
bool isPlaceholderAddress(std::string_view url);

}  // namespace orva::catalogue
