// Recordings made by the real orva-cmd on hidapi's hidraw back-end under the
// mocked kernel, played back by orva-sim: the same output and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "hidraw/maker_site.h"
#include "hidraw/testbed.h"
#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;

// The replay answers as recorded but stamps readings with its own clock.
std::string withoutTimes(const std::string& text) {
    static const std::regex kTimes(R"(\d{4}-\d\d-\d\dT[\d:.]+(Z|[+-]\d\d:\d\d))");
    return std::regex_replace(text, kTimes, "<time>");
}

const char* kSensors = R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [{"preset": "climate", "serial": 4401, "path": "/dev/hidraw0", "hub": 1234, "front_port": 7},
              {"preset": "vibration", "serial": 4402, "path": "/dev/hidraw1", "port": "1-5"}]})";

TEST(HidrawRecording, ReplaysAsTheRealBackEndRecordedIt) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"upgrade", {"--no-progress-bar", "--serial", "4401", "firmware", "upgrade"}},
        {"config", {"--serial", "4401", "config", "write-user", "--lock", "secret", R"({"id":2,"config":{"name":"n"}})"}},
        {"fast", {"--serial", "4402", "value", "--fast", "--count", "100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HidrawTestbed tb(kSensors);
        MakerSite site(tb.root());
        const fs::path file = tb.root() / (c.name + ".jsonl");
        ProcessOptions o;
        o.args = {"--record", file.string()};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        for (auto& [k, v] : site.env()) o.env[k] = v;
        auto recorded = tb.runProgram(ORVA_CMD_TEST_MAKER_BIN, o);
        ASSERT_TRUE(recorded.exited(0)) << recorded.err;

        SimRun sim;
        std::vector<std::string> args{"--replay", file.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto replayed = sim.run(args);
        EXPECT_TRUE(replayed.exited(0)) << replayed.err;
        EXPECT_EQ(withoutTimes(replayed.out), withoutTimes(recorded.out));
        EXPECT_EQ(replayed.err, recorded.err);
        // Kept with its output when asked (ORVA_KEEP_RECORDINGS=DIR): for a look
        // at a failing case, or as a new recording of tests/recordings.
        if (const char* keep = std::getenv("ORVA_KEEP_RECORDINGS"); keep && *keep) {
            fs::copy_file(file, fs::path(keep) / ("hidraw-" + c.name + ".jsonl"), fs::copy_options::overwrite_existing);
            std::ofstream(fs::path(keep) / ("hidraw-" + c.name + ".out"), std::ios::binary) << recorded.out;
        }
    }
}

}  // namespace
}  // namespace orva::test
