// The simulated maker's server: the firmware catalogue and signed firmware packages, in memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "catalogue/http.h"
#include "sim/firmware_package.h"

namespace orva::sim {

// How the server treats one package (by its file name, the last part of its address).
struct MakerPackage {
    PackageFault fault = PackageFault::None;
    int status = 200;
    std::optional<size_t> imageSize;
    // Served as it stands instead of a built package (a hand-made archive);
    // shared by the copies of the configuration.
    std::shared_ptr<const Bytes> body;
};

struct MakerConfig {
    // The catalogue document; none: the built-in one. "${server}" in its texts
    // stands for the server's address (scheme and host).
    std::optional<nlohmann::ordered_json> catalogue;
    // Instead of the document: the catalogue's bytes as they are served (with
    // "${server}" replaced), for catalogues no JSON writer makes.
    std::optional<std::string> catalogueText;
    int catalogueStatus = 200;  // other than 200: the server fails
    bool unreachable = false;   // the host cannot be reached at all
    size_t imageSize = 8192;    // image bytes of every package
    std::map<std::string, MakerPackage> packages;
};

// Reads the "maker" member of a scenario; `where` names it in errors.
Result<MakerConfig> parseMakerConfig(const nlohmann::json& j, const std::string& where);

// The built-in catalogue: the preset sensors' models, the climate sensor with a
// release newer than its own, the vibration sensor up to date.
nlohmann::ordered_json defaultCatalogue();

// Serves the catalogue at the path of `catalogueUrl` and, at the address of each
// variant on the same server, a package of that release signed with the
// simulator's key (MakerKey::process()).
class MakerServer final : public catalogue::HttpClient {
public:
    MakerServer(std::string catalogueUrl, MakerConfig cfg);
    using catalogue::HttpClient::Get;
    // Answers at once; a download asked for with a cancelled context ends with its error.
    Result<catalogue::HttpResponse> Get(const Context& ctx, const std::string& url, size_t maxBytes) override;

    // Requests served for a path.
    int requests(const std::string& path) const;

private:
    std::string catalogueText() const;
    Result<catalogue::HttpResponse> package(const std::string& url);

    const std::string catalogueUrl_;
    const std::string origin_;  // scheme and host of the catalogue address
    const MakerConfig cfg_;
    mutable std::mutex m_;
    std::map<std::string, int> requests_;
    std::map<std::string, Bytes> built_;
};

}  // namespace orva::sim
