// Version string from source description, build record and build time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "build_stamp.h"
#include "cli/version.h"
#include "support/env.h"

using orva::cli::BuildRecord;
using orva::cli::GenVersionString;

// Compares version texts with exact strings for tables of inputs, then checks the text of the
// running binary. The first table varies only the source description and the second keeps it fixed
// while the build record and time change. The second also switches the time zone of the whole
// process, so it has to put it back before later tests run.
TEST(VersionString, FromSourceDescription) {
    struct Case {
        const char* git;
        const char* want;
    } cases[] = {
        {"", "v1.0"},
        {"cmd/orva-cmd/v1.1-0-g77e4c66", "v1.1"},
        {"v2.0-0-gabcdef0", "v2.0"},
        {"v2.0-12-gabcdef0", "v2.0.12"},
        {"cmd/orva-cmd/v1.1-3-g77e4c66-dirty", "v1.1.3"},
        {"v1.2.3-4-gdeadbee", "v1.2.3.4"},
        {"v1x2-1-gabc", "v1x2.1"},  // any character between the numbers
        {"77e4c66", "77e4c66"},
        {"v1.0+git120.8d606a0", "v1.0+git120.8d606a0"},  // no release tag: the commit count
        {"v1.1-0-gXYZ", "v1.1-0-gXYZ"},
        {"release", "release"},
    };
    for (const auto& c : cases) EXPECT_EQ(GenVersionString("v1.0", c.git, "", std::nullopt), c.want) << c.git;
}

TEST(VersionString, BuildRecordAndTime) {
    // The value is copied because changing TZ may invalidate this pointer. Afterwards the pointer
    // only tells an unset TZ from an empty one.
    const char* oldTz = std::getenv("TZ");
    std::string saved = oldTz ? oldTz : "";
#ifdef _WIN32
    // Windows takes no daylight-saving rules from TZ and names a zone by its offset.
    const std::string zone = "CET-1", summer = "Fri Sep 20 15:48:27 +0100 2024", winter = "Fri Jan  5 11:00:00 +0100 2024";
#else
    // 14:48:27 UTC in September is 16:48:27 at two hours ahead, and 10:00 UTC in January is 11:00
    // at one.
    const std::string zone = "CET-1CEST,M3.5.0,M10.5.0/3", summer = "Fri Sep 20 16:48:27 CEST 2024",
                      winter = "Fri Jan  5 11:00:00 CET 2024";
#endif
    orva::test::setEnv("TZ", zone);
    tzset();

    const std::string git = "cmd/orva-cmd/v1.1-0-g77e4c66";
    struct Case {
        std::optional<BuildRecord> rec;
        const char* buildTime;
        std::string want;
    } cases[] = {
        {BuildRecord{"77e4c66f00dbeef", "false", "GNU 12.2.0"}, "2024-09-20T14:48:27+00:00",
         "v1.1 (77e4c66) (GNU 12.2.0) (" + summer + ")"},
        {BuildRecord{"77e4c66f00dbeef", "true", "GNU 12.2.0"}, "", "v1.1 (77e4c66-dirty) (GNU 12.2.0)"},
        {BuildRecord{"77e4c66f00dbeef", "", "GNU 12.2.0"}, "", "v1.1 (77e4c66-dirty) (GNU 12.2.0)"},
        {BuildRecord{"abc", "false", "GNU 12.2.0"}, "", "v1.1 (abc) (GNU 12.2.0)"},
        {BuildRecord{"", "", "GNU 12.2.0"}, "", "v1.1 (GNU 12.2.0)"},
        {std::nullopt, "2024-01-05T10:00:00Z", "v1.1 (" + winter + ")"},
        {std::nullopt, "yesterday", "v1.1"},
        {std::nullopt, "0001-01-01T00:00:00Z", "v1.1"},
    };
    // A commit is cut to seven characters, and a record state other than "false" adds "-dirty". An
    // empty commit, an unreadable time or one in year 1 drops its own parenthesis.
    for (const auto& c : cases) EXPECT_EQ(GenVersionString("v1.0", git, c.buildTime, c.rec), c.want);

    if (oldTz) orva::test::setEnv("TZ", saved.c_str());
    else orva::test::unsetEnv("TZ");
    tzset();
}

TEST(VersionString, ThisBuild) {
    std::string v = orva::cli::versionString();
    // rfind from position 0 tests for a prefix.
    if (std::string(ORVA_GIT_VERSION).empty()) {
        EXPECT_EQ(v.rfind(ORVA_DEFAULT_VERSION, 0), 0u) << v;
    }
    EXPECT_NE(v.find(std::string(" (") + ORVA_TOOLCHAIN + ")"), std::string::npos) << v;
    EXPECT_EQ(v.back(), ')') << v;  // the build time is stamped in
}
