// The program's version string, made from the build stamps.
#pragma once

#include <optional>
#include <string>

namespace orva::cli {

// What the build knows about itself: source revision, whether the tree had
// local changes ("false" when clean) and the toolchain that built it.
struct BuildRecord {
    std::string revision, modified, toolchain;
};

// Version text from the default version, the source description stamp, the
// build time stamp (RFC 3339) and the build record when there is one, e.g.
// "v1.1 (77e4c66) (GNU 12.2.0) (Fri Sep 20 16:48:27 CEST 2024)".
std::string GenVersionString(const std::string& defaultVersion, const std::string& gitVersion,
                             const std::string& buildTime, const std::optional<BuildRecord>& rec);

// The version string of this build; the default version is the project's
// ("v1.0"), and builds without a release tag are stamped with their commit count.
std::string versionString();

}  // namespace orva::cli
