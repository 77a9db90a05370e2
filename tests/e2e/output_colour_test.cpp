// JSON output of a real run: colour decision (NO_COLOR, console, --force-color,
// --no-color) and --pretty, on the simulated sensors.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

// Any escape sequence that starts with ESC [ counts, not only colours, so a false result means the
// text has none at all.
bool coloured(const std::string& s) { return s.find("\x1b[") != std::string::npos; }

// Runs orva-sim with its standard output on a pseudo-terminal (util-linux script).
ProcessResult onTerminal(const SimRun& sim, const std::string& args, std::optional<std::string> noColor) {
    ProcessOptions o;
    // -c takes the whole command as one string for a shell, so an argument with spaces would need
    // its own quotes. -e hands back the command's exit status, which the callers check; /dev/null
    // takes the typescript.
    o.args = {"-qec", std::string(ORVA_SIM_BIN) + " " + args, "/dev/null"};
    // script is started directly, not through sim.run, so the simulator's state directory is
    // passed here.
    o.env["ORVA_SIM_STATE"] = (sim.dir() / "state").string();
    o.env["NO_COLOR"] = noColor;
    return runProcess("/usr/bin/script", o);
}

TEST(JsonOutput, ColourFollowsTheDecisionAndTheOptions) {
    SimRun sim;  // NO_COLOR=1 and a pipe: no colour unless forced
    auto plain = sim.run({"value", "--format", "json"});
    ASSERT_TRUE(plain.exited(0)) << plain.err;
    EXPECT_FALSE(coloured(plain.out));
    auto forced = sim.run({"--force-color", "value", "--format", "json"});
    EXPECT_TRUE(coloured(forced.out)) << forced.out;
    // A key is bold (1) and bright blue (94), quotes included, then reset (0).
    EXPECT_NE(forced.out.find("\x1b[1m\x1b[94m\"serial\"\x1b[0m"), std::string::npos) << forced.out;
    auto both = sim.run({"--force-color", "--no-color", "value", "--format", "json"});
    EXPECT_FALSE(coloured(both.out));
    auto pretty = sim.run({"--pretty", "value", "--format", "json"});
    // rfind from position 0 tests the start only; the text stops before the time, which changes
    // with each run.
    EXPECT_EQ(pretty.out.rfind("{\n  \"serial\": 100234,\n  \"time\": \"", 0), 0u) << pretty.out;
    EXPECT_FALSE(coloured(pretty.out));
}

TEST(JsonOutput, ConsoleIsColouredUnlessNoColorIsSet) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no pseudo-terminal of script(1)";
#endif
    if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) for a pseudo-terminal";
    SimRun sim;
    auto tty = onTerminal(sim, "value --format json", std::nullopt);
    // The terminal merges both streams of orva-sim, so its error text may be in tty.out.
    ASSERT_TRUE(tty.exited(0)) << tty.err << tty.out;
    EXPECT_TRUE(coloured(tty.out)) << tty.out;
    auto empty = onTerminal(sim, "value --format json", std::string());  // empty: does not count
    EXPECT_TRUE(coloured(empty.out)) << empty.out;
    auto off = onTerminal(sim, "value --format json", std::string("1"));
    // Checked first because a failed run with no output would also count as uncoloured.
    ASSERT_TRUE(off.exited(0)) << off.err << off.out;
    EXPECT_FALSE(coloured(off.out)) << off.out;
}

TEST(SensorSelection, PathPicksThatSensor) {
    SimRun sim;
    auto r = sim.run({"-vvv", "--path", "/dev/hidraw4", "discover"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    // The serial in the logged request shows which sensor was asked.
    EXPECT_NE(r.err.find("<<< [100517] cmd: 1 (Discover)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orva::test
