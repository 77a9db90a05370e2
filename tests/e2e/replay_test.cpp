// Recording a command with --record and playing it back with orva-sim --replay:
// the same output and status, the first differing report named, a recording
// cut short, a newer format refused, and the kept recordings of tests/recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;

// The replay serves the recorded answers but not the recorded clock: readings
// and events are stamped with the time of the replay, and the doctor measures
// the answers on it. Those times are left out when outputs are compared.
std::string withoutTimes(const std::string& text) {
    static const std::regex kTimes(
        R"(\d{4}-\d\d-\d\dT[\d:.]+(Z|[+-]\d\d:\d\d))"                 // JSON readings
        R"(|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} ([A-Z]+|[+-]\d{4}))"  // events (Windows names zones by offset)
        R"(|[A-Z][a-z]{2} [\d ]\d \d\d:\d\d:\d\d(\.\d+)?)"             // human readings
        R"(|description in \d+\.\d ms|"answer_ms":[\d.]+)");             // the doctor's answer times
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

// Two sensors; the climate sensor is pulled after one and a half seconds.
const char* kOneLeaves = R"({
  "sensors": [{"preset": "climate", "serial": 100234, "path": "/dev/hidraw3", "port": "1-2"},
              {"preset": "vibration", "serial": 100517, "path": "/dev/hidraw4", "port": "1-3"}],
  "timeline": [{"at_ms": 1500, "event": "unplug", "path": "/dev/hidraw3"}]})";

// Commands that run until Ctrl-C: the recording notes the interrupt where it
// came, and the replay, with no scenario and no signal, ends the command there
// with the same output.
TEST(ReplayInterrupt, ACommandEndedByCtrlCEndsAtTheRecordedPoint) {
    ORVA_NEEDS_INTERRUPTS();
    SimRun sim(kOneLeaves);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string interruptOnError;  // else on the first reading
    };
    const Case cases[] = {
        {"values", {"values", "-a"}, "disconnected"},
        {"values-fast", {"values", "-s", "100517+F"}, ""},
        {"value-fast", {"--serial", "100517", "value", "--fast", "--count", "-1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (sim.dir() / c.name).string();
        ProcessOptions o;
        o.args = {"--record", file};
        o.args.insert(o.args.end(), c.args.begin(), c.args.end());
        if (c.interruptOnError.empty())
            o.interruptOnOutput = "\"serial\":100517";
        else
            o.interruptOnError = c.interruptOnError;
        auto recorded = sim.run(o);
        ASSERT_TRUE(recorded.interrupted && recorded.exited(0)) << recorded.err;
        auto lines = recordLines(file);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back()["type"], "end");
        const auto interrupt = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l["type"] == "interrupt"; });
        ASSERT_NE(interrupt, lines.end());

        SimRun plain;
        std::vector<std::string> args{"--replay", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto replayed = plain.run(args);
        EXPECT_TRUE(replayed.exited(0)) << replayed.err;
        EXPECT_EQ(withoutTimes(replayed.out), withoutTimes(recorded.out));
        EXPECT_EQ(replayed.err, recorded.err);
    }
}

// The doctor asks the machine who may open the nodes, who holds them and who
// the user is: the replay tells it what the recorded run was told.
TEST(ReplayDoctor, TheMachinesAnswersAreReplayed) {
    SimRun sim(R"({
      "user": {"name": "anna", "groups": ["anna"], "account_groups": ["anna", "plugdev"]},
      "sensors": [
        {"preset": "climate", "serial": 100234, "path": "/dev/hidraw3", "port": "1-2",
         "held_by": [{"pid": 4242, "command": "orva-cmd values -a"}]},
        {"preset": "vibration", "serial": 100517, "path": "/dev/hidraw4", "port": "1-3",
         "node": {"mode": "0660", "owner": "root", "group": "plugdev",
                  "acl": ["user:anna:r--", "mask::rw-"], "denied": true}}]})");
    const std::string file = (sim.dir() / "doctor").string();
    const std::vector<std::string> args{"doctor", "--rules-dir", (sim.dir() / "no-rules").string()};
    std::vector<std::string> recording{"--record", file};
    recording.insert(recording.end(), args.begin(), args.end());
    auto recorded = sim.run(recording);
    ASSERT_TRUE(recorded.exited(1)) << recorded.err;
    ASSERT_TRUE(has(recorded.out, "held by: 4242 (orva-cmd values -a)")) << recorded.out;
    ASSERT_TRUE(has(recorded.out, "ACL user:anna:r-- mask::rw-")) << recorded.out;

    SimRun plain;
    std::vector<std::string> replaying{"--replay", file};
    replaying.insert(replaying.end(), args.begin(), args.end());
    auto replayed = plain.run(replaying);
    EXPECT_TRUE(replayed.exited(1)) << replayed.err;
    EXPECT_EQ(withoutTimes(replayed.out), withoutTimes(recorded.out));
}

// A command that ends by itself before the recorded interrupt does not pass.
TEST_F(Replay, ACommandEndingBeforeTheRecordedInterruptFails) {
    ASSERT_TRUE(record("value", {"--serial", "100234", "value", "--count", "3"}).exited(0));
    // As if Ctrl-C had come while the third reading was asked for.
    auto recorded = recordLines(file("value"));
    size_t last = 0;
    for (size_t i = 0; i < recorded.size(); ++i)
        if (recorded[i]["type"] == "write") last = i;
    recorded.insert(recorded.begin() + static_cast<std::ptrdiff_t>(last + 1),
                    nlohmann::json{{"type", "interrupt"}, {"t_us", recorded[last]["t_us"]}});
    std::string text;
    for (const auto& l : recorded) text += l.dump() + "\n";
    const size_t interruptLine = last + 2;
    writeFile(file("value"), text);
    auto r = replay("value", {"--serial", "100234", "value", "--count", "2"});
    EXPECT_TRUE(r.exited(3)) << r.err;
    EXPECT_TRUE(has(r.err, fmt::format("orva-sim: replay failed: the command ended before the interrupt recorded on "
                                       "line {}\n",
                                       interruptLine)))
        << r.err;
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

// Moves the write at `from`, with the lines after it up to the next write, to
// after the next such block: two requests that took their turns the other way.
void swapWithNextWrite(std::vector<nlohmann::json>& l, size_t from) {
    auto next = [&](size_t i) {
        do ++i;
        while (i < l.size() && l[i]["type"] != "write" && l[i]["type"] != "close");
        return i;
    };
    const size_t mid = next(from);
    std::rotate(l.begin() + static_cast<std::ptrdiff_t>(from), l.begin() + static_cast<std::ptrdiff_t>(mid),
                l.begin() + static_cast<std::ptrdiff_t>(next(mid)));
}

// In fast mode the worker starts polling before the command asks for the
// autonomous mode: the first poll may come first. The command's own requests
// never change places.
TEST_F(Replay, FastModeTurnsTakenTheOtherWayRoundReplayOnlyAsTheRaceTakesThem) {
    const std::vector<std::string> args{"--serial", "100517", "value", "--fast", "--count", "20"};
    auto recorded = record("fast", args);
    ASSERT_TRUE(recorded.exited(0)) << recorded.err;
    const auto lines = recordLines(file("fast"));
    auto write = [&](auto pred) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i]["type"] == "write" && pred(lines[i])) return i;
        ADD_FAILURE() << "no such write";
        return size_t{0};
    };
    // The request for the autonomous mode: a trigger (command 12) with sub-command 3.
    const size_t activate = write([](const nlohmann::json& l) {
        const std::string hex = l["data"];
        return hex.size() >= 10 && (std::stoi(hex.substr(4, 2), nullptr, 16) & 0x1f) == 12 && hex.substr(8, 2) == "03";
    });
    const size_t second = write([](const nlohmann::json& l) { return l["n"] == 2; });
    const size_t third = write([](const nlohmann::json& l) { return l["n"] == 3; });

    auto racing = lines;
    swapWithNextWrite(racing, activate);
    ASSERT_NE(racing[activate]["data"], lines[activate]["data"]);
    std::string text;
    for (const auto& l : racing) text += l.dump() + "\n";
    writeFile(file("racing"), text);
    auto r = replay("racing", args);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(withoutTimes(r.out), withoutTimes(recorded.out));

    auto swapped = lines;
    swapWithNextWrite(swapped, second);
    text.clear();
    for (const auto& l : swapped) text += l.dump() + "\n";
    writeFile(file("swapped"), text);
    r = replay("swapped", args);
    EXPECT_TRUE(r.exited(3)) << r.err;
    EXPECT_TRUE(has(r.err, fmt::format("orva-sim: replay failed: report 2 differs from the recording: expected {} ({} "
                                       "bytes), written {} ({} bytes)\n",
                                       lines[third]["data"].get<std::string>(), lines[third]["size"].dump(),
                                       lines[second]["data"].get<std::string>(), lines[second]["size"].dump())))
        << r.err;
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
    text.replace(text.find("\"version\":2"), 11, "\"version\":3");
    writeFile(file("list"), text);
    auto r = replay("list", {"list"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "orva-sim: replay: " + file("list").string() +
                         ": recording format version 3 is newer than this replay reads (2); replay it with a newer "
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
#ifdef _WIN32
    int doctors = 0;
#endif
    for (const auto& entry : fs::directory_iterator(ORVA_RECORDINGS_DIR)) {
        if (entry.path().extension() != ".jsonl") continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto header = recordLines(entry.path()).at(0);
        std::vector<std::string> args{"--replay", entry.path().string()};
        auto cl = header["command_line"].get<std::vector<std::string>>();
#ifdef _WIN32
        // The doctor looks at Linux's device nodes and names its files as Linux does.
        if (std::find(cl.begin(), cl.end(), "doctor") != cl.end()) {
            ++doctors;
            continue;
        }
#endif
        for (size_t i = 0; i < cl.size(); ++i) {
            if (cl[i] == "--record") {
                ++i;
                continue;
            }
            args.push_back(cl[i]);
        }
        // From the top of the source tree, where the command lines' files are
        // (the doctor's udev rules).
        ProcessOptions o;
        o.args = args;
        o.workDir = ORVA_SOURCE_DIR;
        auto r = sim.run(o);
        EXPECT_FALSE(has(r.err, "replay failed")) << r.err;
        EXPECT_NE(r.exitCode, 3);
        fs::path out = entry.path();
        out.replace_extension(".out");
        EXPECT_EQ(withoutTimes(r.out), withoutTimes(readFile(out)));
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
#ifdef _WIN32
    if (doctors > 0) GTEST_SKIP() << "the doctor's recordings (Linux's device nodes and file names) replay on Linux";
#endif
}

}  // namespace
}  // namespace orva::test
