// Unusual answers of a sensor, injected by the scenario, as discover, value and
// evbuf runs meet them: statuses 1 and 2 and status bit 4, refusals, short and
// garbage payloads, events that share a stamp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::json;

// One quick sensor at /dev/hidraw1 with `sensorMembers` added and these timeline events at 0 ms.
std::string scenario(const std::string& preset, const std::string& events, const std::string& sensorMembers = "") {
    return R"({"sensors": [{"preset": ")" + preset +
           R"(", "serial": 4001, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0)" + sensorMembers +
           R"(}], "timeline": [)" + events + "]}";
}

// An injected answer for the next request of `command`.
std::string answer(int command, const std::string& members) {
    return R"({"at_ms": 0, "event": "answer", "path": "/dev/hidraw1", "command": )" + std::to_string(command) + ", " +
           members + "}";
}

std::string lastLine(const std::string& text) {
    auto ls = lines(text);
    return ls.empty() ? "" : ls.back();
}

struct StatusCase {
    int status;
    const char* logged;  // the debug text of the answer's status
    int exit;
    const char* error;   // last line on standard error when the run fails
};

class DiscoverStatus : public ::testing::TestWithParam<StatusCase> {};

// Only the low four bits count: 1 and 2 are successes, bit 4 changes nothing.
TEST_P(DiscoverStatus, LowFourBitsDecide) {
    const auto& c = GetParam();
    SimRun sim(scenario("climate", answer(1, "\"status\": " + std::to_string(c.status))));
    auto r = sim.run({"-vvv", "discover"});
    EXPECT_TRUE(r.exited(c.exit)) << r.exitCode << r.err;
    EXPECT_TRUE(has(r.err, std::string(">>> [4001] status: ") + c.logged + ", seq: 1,")) << r.err;
    if (c.exit != 0) {
        EXPECT_EQ(lastLine(r.err), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, DiscoverStatus,
    ::testing::Values(StatusCase{1, "1 (Ok (Por))", 0, ""}, StatusCase{2, "2 (Ok (We))", 0, ""},
                      StatusCase{16, "16 (Ok)", 0, ""}, StatusCase{17, "17 (Ok (Por))", 0, ""},
                      StatusCase{18, "18 (Ok (We))", 0, ""},
                      StatusCase{29, "29 (Cmd error)", 1, "error discovering device: command error"},
                      StatusCase{30, "30 (Pkg error)", 1, "error discovering device: package error"},
                      StatusCase{31, "31 (CRC error)", 1, "error discovering device: CRC error"},
                      // Not ready and not carried out: no payload to read.
                      StatusCase{21, "21 (Not ready)", 1, "error discovering device: EOF"},
                      StatusCase{3, "3 ()", 1, "error discovering device: EOF"}),
    [](const auto& row) { return "status_" + std::to_string(row.param.status); });

TEST(SensorAnswers, SuccessWithExtraMeaningIsReadLikeOk) {
    // Identification and reading all answered with statuses 1 or 2, some with bit 4.
    SimRun sim(scenario("climate", answer(1, "\"status\": 17") + ", " + answer(4, "\"status\": 2") + ", " +
                                       answer(5, "\"status\": 18") + ", " + answer(9, "\"status\": 1")));
    auto r = sim.run({"value", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = json::parse(r.out);
    EXPECT_EQ(j["serial"], 4001);
    ASSERT_EQ(j["values"].size(), 3u);
    EXPECT_EQ(j["values"][2]["name"], "Pressure");
}

struct PayloadCase {
    const char* name;
    const char* inject;  // members of the injected ReadCurrentData answer
    int exit;
    size_t values;       // values in the reading
    const char* flags;
};

class ReadingPayload : public ::testing::TestWithParam<PayloadCase> {};

// Readings carry as many values as whole floats came, whatever the channel count.
TEST_P(ReadingPayload, GivesAReadingOrAClearError) {
    const auto& c = GetParam();
    SimRun sim(scenario("climate", answer(9, c.inject)));
    auto r = sim.run({"value", "--format", "json", "--quiet"});
    ASSERT_TRUE(r.exited(c.exit)) << r.exitCode << r.err;
    if (c.exit != 0) {
        EXPECT_EQ(r.err, "EOF\n");
        EXPECT_EQ(r.out, "");
        return;
    }
    auto j = json::parse(r.out);
    ASSERT_EQ(j["values"].size(), c.values) << r.out;
    for (size_t i = 0; i < c.values; ++i) EXPECT_EQ(j["values"][i]["channel"], i + 1);
    if (*c.flags) {
        EXPECT_EQ(j["flags"], c.flags);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ReadingPayload,
    ::testing::Values(PayloadCase{"empty", "\"keep\": 0", 1, 0, ""},
                      PayloadCase{"counter_only", "\"keep\": 1", 0, 0, ""},
                      PayloadCase{"one_value_and_a_stray_byte", "\"keep\": 6", 0, 1, ""},
                      // Counter 5, flags 3, four values 1.0 for a sensor with three channels, two stray bytes.
                      PayloadCase{"more_values_than_channels",
                                  "\"data\": [53, 0,0,128,63, 0,0,128,63, 0,0,128,63, 0,0,128,63, 1, 2]", 0, 4,
                                  "0011 (ConversionActive|WarningError)"}),
    [](const auto& row) { return std::string(row.param.name); });

struct EventCase {
    const char* name;
    const char* inject;  // members of the injected answer to the first Status request
    int exit;
    const char* error;
};

class EventBufferAnswer : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventBufferAnswer, IsReadOrRefusedClearly) {
    const auto& c = GetParam();
    SimRun sim(scenario("climate", answer(3, c.inject)));
    auto r = sim.run({"evbuf", "--format", "json"});
    ASSERT_TRUE(r.exited(c.exit)) << r.exitCode << r.err;
    if (c.exit != 0) {
        EXPECT_EQ(r.err, std::string(c.error) + "\n");
        EXPECT_EQ(r.out, "");
        return;
    }
    auto j = json::parse(r.out);
    ASSERT_TRUE(j.is_array());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EventBufferAnswer,
    ::testing::Values(EventCase{"ok_por_with_bit_4", "\"status\": 17", 0, ""},
                      EventCase{"not_ready", "\"status\": 5", 1, "error in response size"},
                      EventCase{"refused", "\"status\": 13", 1, "rx: command error"},
                      EventCase{"clock_only", "\"keep\": 4", 1, "error in response size"},
                      // Clock, more flag 0, one stamp and a key byte without its status byte.
                      EventCase{"entry_cut_short", "\"data\": [16, 0, 0, 0, 0, 5, 0, 0, 0, 8]", 1,
                                "compact dict parser: EOF"},
                      // The stamp alone: no event, no error.
                      EventCase{"stamp_only", "\"keep\": 9", 0, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SensorAnswers, EventsSharingAStampKeepTheirOrderAndNumbers) {
    // Power-up with initialisation, and an error recovered in the same tick: two pairs of equal stamps.
    SimRun sim(scenario("climate",
                        R"({"at_ms": 0, "event": "bus_error", "path": "/dev/hidraw1", "status": 13, "recover_ms": 0})",
                        R"(, "equal_stamps": true)"));
    auto fwd = sim.run({"evbuf", "--format", "json"});
    ASSERT_TRUE(fwd.exited(0)) << fwd.err;
    auto a = json::parse(fwd.out);
    std::vector<std::pair<long, int>> got;  // stamp and status, system status negative
    for (const auto& e : a)
        got.emplace_back(e["ts"].get<long>(), e.contains("system_status") ? -e["system_status"]["status"].get<int>()
                                                                          : e["sensor_status"]["status"].get<int>());
    ASSERT_GE(got.size(), 4u) << fwd.out;
    EXPECT_EQ(got[0].second, -1);  // PowerUp
    EXPECT_EQ(got[1].second, 1);   // Init
    EXPECT_EQ(got[0].first, got[1].first);
    size_t err = 2;
    while (err < got.size() && got[err].second != 13) ++err;
    ASSERT_LT(err + 1, got.size()) << fwd.out;
    EXPECT_EQ(got[err + 1].second, 3);  // Ready
    EXPECT_EQ(got[err + 1].first, got[err].first);

    // The human list numbers every event, the last received being 1. (This run
    // has had its own error and recovery from the scenario.)
    auto rev = sim.run({"evbuf", "--reverse"});
    ASSERT_TRUE(rev.exited(0)) << rev.err;
    std::regex head(R"(\[(\d+)\] (SensorStatus|SystemStatus) )");
    std::vector<int> numbers;
    for (const auto& l : lines(rev.out)) {
        std::smatch m;
        if (std::regex_search(l, m, head)) numbers.push_back(std::stoi(m[1]));
    }
    ASSERT_GE(numbers.size(), got.size() + 2) << rev.out;
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1));
    EXPECT_TRUE(has(rev.out, "[" + std::to_string(numbers.size()) + "] SystemStatus")) << rev.out;
}

TEST(SensorAnswers, FastModeTakesStatusTwoAndStopsTheSensorAfterARefusal) {
    SimRun ok(scenario("vibration", answer(10, "\"status\": 18")));
    auto r = ok.run({"value", "--fast", "--count", "3", "--quiet"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(lines(r.out).size(), 3u);

    SimRun refused(scenario("vibration", answer(10, "\"status\": 29")));
    auto f = refused.run({"-vvv", "value", "--fast", "--count", "3"});
    EXPECT_TRUE(f.exited(1)) << f.err;
    EXPECT_EQ(lastLine(f.err), "command error");
    size_t stop = f.err.rfind("cmd: 12 (Trigger), seq: ");
    ASSERT_NE(stop, std::string::npos) << f.err;
    EXPECT_TRUE(has(f.err.substr(stop), "data: [1]")) << "the sensor is told to stop: " << f.err;
}

}  // namespace
}  // namespace orva::test
