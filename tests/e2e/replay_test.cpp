// Recording a command with --record and playing it back with orva-sim --replay:
// the same output and status, the first differing report named, a recording
// cut short, a newer format refused, and the kept recordings of tests/recordings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;

// The replay serves the recorded answers but not the recorded clock: readings
// and events are stamped with the time of the replay. Their times are left
// out when outputs are compared.
std::string withoutTimes(const std::string& text) {
    static const std::regex kTimes(
        R"(\d{4}-\d\d-\d\dT[\d:.]+(Z|[+-]\d\d:\d\d))"                 // JSON readings
        R"(|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} [A-Z]+)"  // events
        R"(|[A-Z][a-z]{2} [\d ]\d \d\d:\d\d:\d\d(\.\d+)?)");           // human readings
    return std::regex_replace(text, kTimes, "<time>");
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<nlohmann::json> recordLines(const fs::path& p) {
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines(readFile(p))) out.push_back(nlohmann::json::parse(l));
    return out;
}

class Replay : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return sim_.dir() / name; }

    ProcessResult record(const std::string& name, std::vector<std::string> args) const {
        args.insert(args.begin(), {"--record", file(name).string()});
        return sim_.run(args);
    }
    ProcessResult replay(const std::string& name, std::vector<std::string> args) const {
        args.insert(args.begin(), {"--replay", file(name).string()});
        return sim_.run(args);
    }

    SimRun sim_;
};

TEST_F(Replay, CommandsReplayWithTheRecordedOutputAndStatus) {
    writeFile(file("doc.json"), R"({"id":2,"config":{"name":"replayed"}})");
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"list", {"list", "-e"}},
        {"value", {"value", "--count", "3"}},
        {"fast", {"--serial", "100517", "value", "--fast", "--count", "200"}},
        {"evbuf", {"evbuf"}},
        {"config", {"config", "write-user", "--lock", "secret", "-i", file("doc.json").string()}},
        {"upgrade", {"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorded = record(c.name, c.args);
        ASSERT_TRUE(recorded.exited(0)) << recorded.err;
        EXPECT_EQ(recordLines(file(c.name)).back()["type"], "end");
        auto replayed = replay(c.name, c.args);
        EXPECT_TRUE(replayed.exited(0)) << replayed.err;
        EXPECT_EQ(withoutTimes(replayed.out), withoutTimes(recorded.out));
        EXPECT_EQ(replayed.err, recorded.err);
    }
    // The lock password's hash and the checksum over it are not in the file.
    bool hidden = false;
    for (const auto& l : recordLines(file("config")))
        if (l["type"] == "write" && l["data"].get<std::string>().ends_with("??????????????????????")) hidden = true;
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(has(readFile(file("config")), "\"secrets\":"));
    // Nor is the password of the command line.
    EXPECT_FALSE(has(readFile(file("config")), "secret\""));
    EXPECT_TRUE(has(readFile(file("config")), "\"--lock\",\"??\""));
}

// No spelling of a password option leaves the password in the recording.
TEST_F(Replay, PasswordsOnTheCommandLineStayOutOfTheRecording) {
    writeFile(file("doc.json"), R"({"id":2,"config":{"name":"recorded"}})");
    const std::vector<std::vector<std::string>> cases = {
        {"config", "write-user", "--password", "sekret1", "-i", file("doc.json").string()},
        {"config", "write-user", "--pw=sekret1", "-i", file("doc.json").string()},
        {"config", "write-user", "--unlock", "sekret1", "--lock=sekret2", "-i", file("doc.json").string()},
        {"config", "read-calibration", "--pw", "sekret1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        record("pw", args);
        const std::string text = readFile(file("pw"));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("sekret"), std::string::npos);
        EXPECT_NE(recordLines(file("pw")).at(0)["command_line"].dump().find("??"), std::string::npos);
    }
}

TEST(ReplayUnplug, TheSensorLeavesAtTheRecordedPoint) {
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 100234, "path": "/dev/hidraw3"}],
                   "timeline": [{"at_ms": 2500, "event": "unplug", "path": "/dev/hidraw3"}]})");
    const std::string file = (sim.dir() / "unplug").string();
    auto recorded = sim.run({"--record", file, "value", "--count", "5"});
    ASSERT_TRUE(recorded.exited(1)) << recorded.err;
    ASSERT_EQ(recorded.err, "disconnected\n");
    // Replayed without the scenario's timeline: the recording alone unplugs it.
    SimRun plain;
    auto replayed = plain.run({"--replay", file, "value", "--count", "5"});
    EXPECT_TRUE(replayed.exited(1)) << replayed.err;
    EXPECT_EQ(replayed.err, "disconnected\n");
    EXPECT_EQ(withoutTimes(replayed.out), withoutTimes(recorded.out));
    EXPECT_EQ(countOf(replayed.out, "Orva Climate 3"), countOf(recorded.out, "Orva Climate 3"));
}

TEST_F(Replay, AnotherCommandStopsAtTheFirstDifferingReport) {
    ASSERT_TRUE(record("value", {"--serial", "100234", "value", "--count", "2"}).exited(0));
    auto r = replay("value", {"--serial", "100234", "value", "--raw", "--count", "2"});
    EXPECT_TRUE(r.exited(3)) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m,
        std::regex(R"(orva-sim: replay failed: report (\d+) differs from the recording: expected ([0-9a-f?]+) \(\d+ bytes\), written ([0-9a-f]+) \(\d+ bytes\)\n)")))
        << r.err;
    EXPECT_TRUE(has(r.err, "orva-sim: replay: the command ended with status 1\n")) << r.err;
    // The expected bytes are the recording's report of that number.
    const int n = std::stoi(m[1]);
    bool found = false;
    for (const auto& l : recordLines(file("value")))
        if (l["type"] == "write" && l["n"] == n) {
            EXPECT_EQ(l["data"], m[2].str());
            found = true;
        }
    EXPECT_TRUE(found);
    EXPECT_NE(m[2].str(), m[3].str());
}

TEST_F(Replay, CutRecordingPlaysToItsEndThenSaysSo) {
    ASSERT_TRUE(record("value", {"--serial", "100234", "value", "--count", "3"}).exited(0));
    // Cut as a killed command leaves it: in the middle of the readings.
    std::string kept;
    int writes = 0;
    for (const std::string& l : lines(readFile(file("value")))) {
        if (has(l, "\"type\":\"write\"") && ++writes == 9) break;
        kept += l + "\n";
    }
    writeFile(file("value"), kept);
    auto r = replay("value", {"--serial", "100234", "value", "--count", "3"});
    EXPECT_TRUE(r.exited(3)) << r.err;
    EXPECT_TRUE(has(r.err, "orva-sim: replay failed: end of the recording: the program wrote report 9 after the "
                           "recording's last line: "))
        << r.err;
    EXPECT_TRUE(has(r.err, "orva-sim: replay: the command ended with status ")) << r.err;
}

TEST_F(Replay, RecordingOfANewerFormatIsRefused) {
    ASSERT_TRUE(record("list", {"list"}).exited(0));
    std::string text = readFile(file("list"));
    text.replace(text.find("\"version\":1"), 11, "\"version\":2");
    writeFile(file("list"), text);
    auto r = replay("list", {"list"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "orva-sim: replay: " + file("list").string() +
                         ": recording format version 2 is newer than this replay reads (1); replay it with a newer "
                         "orva-sim\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Replay, BadRecordingsGetAClearError) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", ": empty, not a recording"},
        {"{\"type\":\"header\",\"format\":\"other\",\"version\":1}\n", ": not a recording of orva-cmd"},
        {"{\"type\":\"header\",\"format\":\"orva-recording\",\"version\":1}\nnot json\n", ":2: not a recording line"},
        {"{\"type\":\"header\",\"format\":\"orva-recording\",\"version\":1}\n{\"type\":\"read\",\"link\":4}\n",
         ":2: read of a link that was not opened"},
    };
    for (const Case& c : cases) {
        writeFile(file("bad"), c.text);
        auto r = replay("bad", {"list"});
        EXPECT_TRUE(r.exited(1)) << c.text;
        EXPECT_TRUE(has(r.err, c.want)) << r.err;
    }
    auto r = replay("missing", {"list"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_TRUE(has(r.err, "cannot be read")) << r.err;
}

TEST(ReplayEndless, InputThatNeverEndsIsRefused) {
    SimRun sim;
    auto r = sim.run({"--replay", "/dev/zero", "list"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_TRUE(has(r.err, "too large for a recording")) << r.err;
}

TEST_F(Replay, RecordingToAPlaceThatCannotBeWrittenFailsBeforeTheCommand) {
    auto r = sim_.run({"--record", (sim_.dir() / "no" / "such" / "dir" / "rec").string(), "list"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_TRUE(has(r.err, "record: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

// The kept recordings: each replays its own command line to its recorded
// status, with standard output as kept beside it (NAME.out).
TEST(KeptRecordings, ReplayAsRecorded) {
    SimRun sim;
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator(ORVA_RECORDINGS_DIR)) {
        if (entry.path().extension() != ".jsonl") continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto header = recordLines(entry.path()).at(0);
        std::vector<std::string> args{"--replay", entry.path().string()};
        auto cl = header["command_line"].get<std::vector<std::string>>();
        for (size_t i = 0; i < cl.size(); ++i) {
            if (cl[i] == "--record") {
                ++i;
                continue;
            }
            args.push_back(cl[i]);
        }
        auto r = sim.run(args);
        EXPECT_FALSE(has(r.err, "replay failed")) << r.err;
        EXPECT_NE(r.exitCode, 3);
        fs::path out = entry.path();
        out.replace_extension(".out");
        EXPECT_EQ(withoutTimes(r.out), withoutTimes(readFile(out)));
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace orva::test
