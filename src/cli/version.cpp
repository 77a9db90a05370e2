// The program's version string, made from the build stamps.
#include "cli/version.h"

// GCC 12 reports a false "may be used uninitialized" inside <regex> when
// building with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "base/text.h"
#include "build_stamp.h"

namespace orva::cli {

std::string GenVersionString(const std::string& defaultVersion, const std::string& gitVersion,
                             const std::string& buildTime, const std::optional<BuildRecord>& rec) {
    std::string version = defaultVersion;
    if (!gitVersion.empty()) {
        // Source descriptions look like "<prefix>v1.1-3-g77e4c66": tag, commits
        // since the tag, abbreviated revision. The dot between version numbers
        // stands for any character.
        static const std::regex describe("v([0-9]+(.[0-9]+)*)-([0-9]+)-g([0-9a-f]+)");
        std::smatch m;
        if (std::regex_search(gitVersion, m, describe)) {
            version = "v" + m[1].str();
            if (m[3].str() != "0") version += "." + m[3].str();
        } else {
            version = gitVersion;
        }
    }
    if (rec) {
        if (!rec->revision.empty()) {
            std::string rev = rec->revision.substr(0, 7);
            version += rec->modified == "false" ? " (" + rev + ")" : " (" + rev + "-dirty)";
        }
        version += " (" + rec->toolchain + ")";
    }
    if (auto t = text::parseRfc3339(buildTime)) version += " (" + text::formatUnixDate(*t) + ")";
    return version;
}

std::string versionString() {
    std::optional<BuildRecord> rec;
    // A build made outside a source checkout still knows its toolchain.
    if (std::string(ORVA_VCS_REVISION).size() > 0 || std::string(ORVA_TOOLCHAIN).size() > 0)
        rec = BuildRecord{ORVA_VCS_REVISION, ORVA_VCS_MODIFIED, ORVA_TOOLCHAIN};
    return GenVersionString(ORVA_DEFAULT_VERSION, ORVA_GIT_VERSION, ORVA_BUILD_TIME, rec);
}

}  // namespace orva::cli
