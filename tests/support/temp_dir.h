// A new, empty folder of a test's own in the system's folder for temporary files.
#pragma once

#include <filesystem>
#include <string>

namespace orva::test {

// Creates "<temp>/<prefix>-XXXXXX" with a name no other process has taken;
// empty when it cannot be created.
std::filesystem::path makeTempDir(const std::string& prefix);

}  // namespace orva::test
