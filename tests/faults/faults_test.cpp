// The fault campaign's kept cases (tests/faults/cases, each a run that once
// went wrong) and a few runs of a fixed seed: each must pass its judgement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "faults/campaign.h"

namespace orva::faults {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds kBound{30000};

std::vector<fs::path> keptCases() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(ORVA_SOURCE_DIR) / "tests/faults/cases", ec))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FaultCampaign, KeptCasesPass) {
    for (const auto& f : keptCases()) {
        std::ifstream in(f);
        Case c = Case::fromJson(nlohmann::json::parse(in));
        Verdict v = runCase(c, ORVA_SIM_BIN, kBound);
        EXPECT_TRUE(v.ok) << f.filename() << ": " << v.finding << "\n  " << c.describe();
    }
}

TEST(FaultCampaign, FixedSeedRuns) {
    for (uint64_t i = 0; i < 12; ++i) {
        Case c = makeCase(runSeed(14, i));
        Verdict v = runCase(c, ORVA_SIM_BIN, kBound);
        EXPECT_TRUE(v.ok) << "run seed " << c.seed << ": " << v.finding << "\n  " << c.describe();
    }
}

// The same seed gives the same case, and a kept case reads back as it was written.
TEST(FaultCampaign, CasesAreReproducible) {
    for (uint64_t i = 0; i < 50; ++i) {
        Case a = makeCase(runSeed(7, i));
        Case b = makeCase(runSeed(7, i));
        EXPECT_EQ(a.toJson(), b.toJson());
        EXPECT_EQ(Case::fromJson(a.toJson()).toJson(), a.toJson());
    }
    EXPECT_NE(runSeed(7, 0), runSeed(7, 1));
    EXPECT_NE(runSeed(7, 0), runSeed(8, 0));
}

}  // namespace
}  // namespace orva::faults
