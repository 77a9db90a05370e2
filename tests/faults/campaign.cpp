// The fault campaign: random cases and their judgement.
#include "faults/campaign.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "support/process.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace orva::faults {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// makeCase builds both simulated sensors with these paths but writes their serials as the numbers
// 5001 and 5002, so a change to a serial string here needs the same change there.
constexpr const char* kClimatePath = "/dev/hidraw1";
constexpr const char* kVibrationPath = "/dev/hidraw2";
constexpr const char* kClimateSerial = "5001";
constexpr const char* kVibrationSerial = "5002";

// One table serves both directions: toJson looks a name up by its Output, and fromJson searches
// the names for the matching Output. A new Output needs an entry here, because toJson uses at(),
// which throws for a missing key.
const std::map<Output, std::string>& outputNames() {
    static const std::map<Output, std::string> names{
        {Output::Nothing, "nothing"},       {Output::Readings, "readings"},
        {Output::Average, "average"},       {Output::JsonLines, "json-lines"},
        {Output::JsonAverage, "json-average"}, {Output::Events, "events"},
        {Output::EventsJson, "events-json"},   {Output::Document, "document"},
        {Output::DocumentJson, "document-json"}, {Output::Stream, "stream"}, {Output::ConfigJson, "config-json"},
        {Output::Progress, "progress"}, {Output::Doctor, "doctor"},
    };
    return names;
}

// The source of randomness for one case. The order of the draws is part of the case: adding,
// removing or moving a draw changes what every later draw yields, so an old seed then gives a
// different case. The engine's sequence is fixed by the C++ standard but the distributions'
// results are not, so a seed repeats its case only with the same standard library.
class Random {
public:
    explicit Random(uint64_t seed) : rng_(seed) {}
    // Both ends are included, and lo must not exceed hi.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    // The list must not be empty, since an empty one would ask between() for the range 0 to -1.
    // The result refers into v, so with a temporary list it has to be used within the same
    // statement.
    template <typename T>
    const T& oneOf(const std::vector<T>& v) { return v[static_cast<size_t>(between(0, static_cast<int>(v.size()) - 1))]; }

private:
    std::mt19937_64 rng_;
};

// The command of a case: its arguments, output, and the protocol commands it
// sends (the targets of injected answers).
struct Plan {
    std::string label;
    std::vector<std::string> args;
    Output output = Output::Nothing;
    // The number of readings asked for, which judgeOutput expects exactly. It stays 0 for commands
    // that take no count.
    int count = 0;
    bool extended = false;
    bool writesUserConfig = false;
    // The version the sensor must run after the fault-free upgrade at the end of runCase. Empty
    // means that the upgrade check is skipped.
    std::string firmware;
    // The serial and the path must name the same sensor: the serial goes into the command line,
    // while the path is where makeFault aims most faults.
    std::string serial;
    std::string path;
    // makeFault picks evenly from this list, so a number listed several times is hit more often:
    // in an upgrade 13 fills three of the eight places.
    std::vector<int> commands;
    int windowMs = 300;  // when its exchanges happen, after the start
};

// Draws the sensor and the format first, then the kind of command. Both draws happen even for
// commands that ignore them, which keeps the sequence the same up to the switch.
Plan planCommand(Random& r) {
    Plan p;
    bool climate = r.chance(0.6);
    p.serial = climate ? kClimateSerial : kVibrationSerial;
    p.path = climate ? kClimatePath : kVibrationPath;
    const std::vector<int> ident{1, 4, 5};
    bool json = r.chance(0.5);
    // Adds the format option only when JSON was drawn, so a command that uses this must choose its
    // Output by the same flag, or the run is judged by the wrong layout.
    auto withFormat = [&](std::vector<std::string> a) {
        if (json) {
            a.push_back("--format");
            a.push_back("json");
        }
        return a;
    };
    // Fifteen equally likely numbers. 9 has no case of its own and falls to the default, and some
    // pairs of numbers share a case, so "value" and "value --avg" are one in fifteen each.
    const int kind = r.between(0, 14);
    switch (kind) {
        case 0:
            p.label = "discover";
            p.args = {"--serial", p.serial, "discover"};
            p.commands = {1};
            p.windowMs = 100;
            break;
        case 1:
            p.label = "reset";
            p.args = {"--serial", p.serial, "reset", "--code", "1"};
            p.commands = {7};
            p.windowMs = 100;
            break;
        case 2:
            p.label = "info";
            p.args = withFormat({"--serial", p.serial, "info"});
            if (r.chance(0.3)) p.args.push_back("--no-usb");
            p.output = json ? Output::DocumentJson : Output::Document;
            p.commands = ident;
            p.windowMs = 150;
            break;
        case 3:
            p.label = "list";
            p.extended = r.chance(0.7);
            p.args = withFormat({"list"});
            if (p.extended) p.args.push_back("--extended");
            p.output = json ? Output::DocumentJson : Output::Document;
            p.commands = ident;
            p.windowMs = 250;
            break;
        case 4:
        case 5: {
            bool avg = kind == 5;
            p.label = avg ? "value --avg" : "value";
            p.count = r.between(1, 4);
            std::vector<std::string> a{"--serial", p.serial, "value"};
            if (avg) a.push_back("--avg");
            for (const char* w : {"--count", "", "--interval", "50ms"}) a.push_back(w);
            // Fills the empty placeholder after --count, which is always third from the end
            // whether or not --avg was added. Without --avg there are seven arguments, and 7 - 3 =
            // 4 is the place right after --count.
            a[a.size() - 3] = std::to_string(p.count);
            p.args = withFormat(std::move(a));
            p.output = avg ? (json ? Output::JsonAverage : Output::Average) : (json ? Output::JsonLines : Output::Readings);
            p.commands = {1, 4, 5, 12, 9, 31};
            // The window grows with the count so that faults can also hit the later readings: four
            // readings give 100 + 60 * 4 = 340 ms.
            p.windowMs = 100 + 60 * p.count;
            break;
        }
        case 6: {
            p.label = "value --raw";
            p.count = r.between(1, 3);
            p.args = withFormat({"--serial", p.serial, "value", "--raw", "--ct", "30ms", "--count",
                                 std::to_string(p.count), "--interval", "50ms"});
            // The raw human form is a header line and one line per value, like the normal one.
            p.output = json ? Output::JsonLines : Output::Readings;
            p.commands = {12, 9, 31};
            p.windowMs = 60 + 60 * p.count;
            break;
        }
        case 7: {
            p.label = "value --fast";
            // This command is only run on the vibration sensor, so the serial and the path drawn
            // above are both replaced. Changing just one would send the faults to the wrong
            // device.
            p.serial = kVibrationSerial;
            p.path = kVibrationPath;
            p.count = r.between(10, 300);
            p.args = {"--serial", p.serial, "value", "--fast", "--count", std::to_string(p.count)};
            // Judged as JSON lines whatever format was drawn, and no format option is passed.
            p.output = Output::JsonLines;
            p.commands = {1, 4, 5, 12, 10};
            p.windowMs = 100 + p.count;
            break;
        }
        case 8:
            p.label = "evbuf";
            p.args = withFormat({"--serial", p.serial, "evbuf"});
            if (r.chance(0.3)) p.args.push_back("--reverse");
            p.output = json ? Output::EventsJson : Output::Events;
            p.commands = {3};
            p.windowMs = 100;
            break;
        case 10: {
            const bool user = r.chance(0.5);
            p.label = user ? "config read-user" : "config read-calibration";
            p.args = {"--serial", p.serial, "config", user ? "read-user" : "read-calibration"};
            p.output = Output::ConfigJson;
            p.commands = {1, 4, 5, user ? 17 : 18};
            p.windowMs = 200;
            break;
        }
        case 11:
            p.label = "config write-user";
            // The placeholder stays in the case, and runCase replaces it in its own copy of the
            // arguments once the document to write exists.
            p.args = {"--serial", p.serial, "config", "write-user", "--input", "{input}"};
            p.writesUserConfig = true;
            p.commands = {1, 4, 5, 17};
            p.windowMs = 250;
            break;
        case 12:
        case 13: {
            // The climate sensor runs 1.4 and is offered 1.5; the vibration
            // sensor runs the 2.1 it is offered, and is upgraded only when forced.
            const bool upgrade = kind == 12;
            p.label = upgrade ? "firmware upgrade" : "firmware bootloader";
            p.firmware = climate ? "1.5" : "2.1";
            p.args = {"--serial", p.serial, "firmware", upgrade ? "upgrade" : "bootloader"};
            if (upgrade) {
                // Goes in front of the other arguments. The output is then judged line by line as
                // progress steps.
                p.args.insert(p.args.begin(), "--no-progress-bar");
                if (!climate) p.args.push_back("--force");
            }
            p.output = upgrade ? Output::Progress : Output::Nothing;
            // Identification and the restart, then in the bootloader: Discover,
            // Description and the transfer (command 13) with its LastRsp polls.
            p.commands = upgrade ? std::vector<int>{1, 4, 5, 7, 13, 13, 13, 31} : std::vector<int>{1, 4, 5, 7};
            p.windowMs = upgrade ? 2500 : 300;
            break;
        }
        case 14:
            // The udev rules are the machine's: only the form of the findings is judged.
            p.label = "doctor";
            p.args = withFormat({"doctor"});
            p.output = Output::Doctor;
            p.commands = ident;
            p.windowMs = 250;
            break;
        default:
            p.label = "values";
            // Both forms end by themselves after one second, and the 900 ms window lets the drawn
            // fault times fall before that end.
            if (r.chance(0.5))
                p.args = {"--exit-after", "1s", "values", "--all"};
            else
                p.args = {"--exit-after", "1s", "values", "--sensor", std::string(kClimateSerial) + "+100ms", "--sensor",
                          std::string(kVibrationSerial) + "+F"};
            p.output = Output::Stream;
            p.commands = {1, 4, 5, 12, 9, 10, 31};
            p.windowMs = 900;
            break;
    }
    return p;
}

// Builds one timeline entry for the plan. An unplug may also need a plug later, which goes into
// extra, because the function returns just one entry. The caller must append extra and sort by
// time.
json makeFault(Random& r, const Plan& p, std::vector<json>& extra) {
    json f;
    // About a third of the faults are there from the very start; the others are spread over the
    // time in which the command talks to the sensor.
    f["at_ms"] = r.chance(0.3) ? 0 : r.between(1, p.windowMs);
    // One fault in five goes to the sensor the plan did not pick. For a command bound to one
    // serial, this tests that trouble on the other device does not disturb it.
    f["path"] = r.chance(0.8) ? p.path : (p.path == kClimatePath ? kVibrationPath : kClimatePath);
    // The limits below are cumulative percentages: 12 unplug, 14 late response, 14 corrupt, 14
    // drop, 12 not ready, 10 bus error, 20 answer and 4 latency. Widening one range narrows its
    // neighbour.
    int kind = r.between(0, 99);
    if (kind < 12) {
        f["event"] = "unplug";
        if (r.chance(0.5)) {
            // The plug uses the same path and comes 20 to 600 ms after the unplug, so it may lie
            // beyond the window: an unplug at 80 with 200 drawn gives a plug at 280. In the other
            // half of the cases the sensor stays away for the rest of the faulty run.
            json plug{{"at_ms", f["at_ms"].get<int>() + r.between(20, 600)}, {"event", "plug"}, {"path", f["path"]}};
            extra.push_back(plug);
        }
    } else if (kind < 26) {
        f["event"] = "late_response";
        f["ms"] = r.between(10, 1500);
    } else if (kind < 40) {
        f["event"] = "corrupt";
        // Weighted towards the first seven bytes; the remaining draws are spread over bytes 0 to
        // 63.
        f["byte"] = r.chance(0.6) ? r.between(0, 6) : r.between(0, 63);
        f["mask"] = r.between(1, 255);
    } else if (kind < 54) {
        f["event"] = "drop";
        f["count"] = r.between(1, 3);
    } else if (kind < 66) {
        f["event"] = "not_ready";
        f["ms"] = r.between(10, 1500);
    } else if (kind < 76) {
        f["event"] = "bus_error";
        f["status"] = r.oneOf(std::vector<int>{12, 13, 14});
        f["error1"] = r.between(0, 65535);
        f["error2"] = r.between(0, 1 << 30);
        f["res"] = r.between(0, 255);
        f["recover_ms"] = r.between(10, 800);
    } else if (kind < 96) {
        f["event"] = "answer";
        // Nine in ten injected answers aim at a command the plan sends, as an answer to a command
        // that never comes would test nothing.
        f["command"] = r.chance(0.9) ? r.oneOf(p.commands) : 31;
        // Form 0 gives a status alone, 1 data alone, 2 a status with keep, and 3 a status with
        // data. The result never holds both keep and data: form 1 sets keep first and erases it
        // when the data is added.
        int form = r.between(0, 3);
        if (form != 1)
            f["status"] = r.chance(0.8) ? r.oneOf(std::vector<int>{0, 1, 2, 3, 5, 13, 14, 15, 16, 17, 18, 21, 29, 30, 31})
                                        : r.between(0, 31);
        if (form == 1 || form == 2) f["keep"] = r.between(0, 12);
        if (form == 3 || form == 1) {
            json data = json::array();
            // Zero is allowed and gives an empty data array, which is not the same entry as one
            // without data.
            int n = r.between(0, 60);
            for (int i = 0; i < n; ++i) data.push_back(r.between(0, 255));
            f["data"] = data;
            f.erase("keep");
        }
    } else {
        f["event"] = "latency";
        f["ms"] = r.between(0, 30);
    }
    return f;
}

std::string join(const std::vector<std::string>& v, const char* sep = " ") {
    std::string s;
    for (const auto& x : v) {
        if (!s.empty()) s += sep;
        s += x;
    }
    return s;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::optional<json> parseJson(const std::string& text) {
    // The last argument turns exceptions off, so broken or empty text comes back as a discarded
    // value and not as a throw. A valid JSON null still counts as parsed, so callers check the
    // type themselves.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Every line a JSON object with a "values" array; how many there are.
std::optional<size_t> jsonReadings(const std::string& out, std::string& why) {
    size_t n = 0;
    for (const auto& l : test::lines(out)) {
        auto j = parseJson(l);
        // The checks run from left to right: the type must be known to be an object before
        // "values" is looked up. An empty line does not parse and is rejected too.
        if (!j || !j->is_object() || !j->contains("values") || !(*j)["values"].is_array()) {
            why = "a line that is not a reading: " + l.substr(0, 120);
            return std::nullopt;
        }
        ++n;
    }
    return n;
}

// Readings in the human layout: a header line, then "<n>: ..." lines.
size_t humanReadings(const std::string& out) {
    // Value lines are the ones to skip: every other line that is not empty counts as a header, and
    // so as one reading. Two headers with three "1: ..." lines each give 2, and a stray line of
    // text would make it 3 and miss the expected count.
    static const std::regex valueLine(R"(^\s*\d+: .*)");
    size_t n = 0;
    for (const auto& l : test::lines(out))
        if (!l.empty() && !std::regex_match(l, valueLine)) ++n;
    return n;
}

std::string lastLine(const std::string& text) {
    auto ls = test::lines(text);
    while (!ls.empty() && ls.back().empty()) ls.pop_back();
    return ls.empty() ? "" : ls.back();
}

// What is wrong with the standard output of a run that reported success, or "".
std::string judgeOutput(const Case& c, const std::string& out) {
    std::string why;
    switch (c.output) {
        case Output::Nothing:
            return out.empty() ? "" : "printed something: " + out.substr(0, 120);
        case Output::Readings: {
            size_t n = humanReadings(out);
            // The count has to match exactly: a run that lost a reading to a fault must report
            // failure, not succeed with fewer.
            return n == static_cast<size_t>(c.count) ? "" : "success with " + std::to_string(n) + " of " +
                                                                 std::to_string(c.count) + " readings";
        }
        case Output::Average:
            return has(out, "Average over " + std::to_string(c.count) + " values") ? ""
                                                                                   : "success without the full average";
        case Output::JsonLines: {
            auto n = jsonReadings(out, why);
            if (!n) return why;
            return *n == static_cast<size_t>(c.count) ? "" : "success with " + std::to_string(*n) + " of " +
                                                                  std::to_string(c.count) + " documents";
        }
        case Output::JsonAverage: {
            auto n = jsonReadings(out, why);
            if (!n) return why;
            // However many values are averaged, one document is printed, so the count of the case
            // is not compared here.
            return *n == 1 ? "" : "average printed " + std::to_string(*n) + " times";
        }
        case Output::Events: {
            // Any number of events (an answer may bring none), each whole: its
            // header line, then its " - " lines.
            static const std::regex head(R"(^\[(\d+)\] (SensorStatus|SystemStatus) \(.*\)$)");
            static const std::regex item(R"(^ +- .*)");
            // Rejects item lines before the first header. Once a header has been seen it stays
            // true, since each later header simply starts the next event.
            bool inEvent = false;
            for (const auto& l : test::lines(out)) {
                if (std::regex_match(l, head)) inEvent = true;
                else if (!inEvent || !std::regex_match(l, item)) return "not an event line: " + l.substr(0, 120);
            }
            return "";
        }
        case Output::EventsJson: {
            auto j = parseJson(out);
            return j && j->is_array() ? "" : "events not one JSON array";
        }
        case Output::Document:
        case Output::DocumentJson: {
            json doc;
            if (c.output == Output::DocumentJson) {
                auto j = parseJson(out);
                if (!j || !j->is_object()) return "not a JSON document";
                doc = *j;
            } else {
                try {
                    YAML::Node n = YAML::Load(out);
                    if (!n.IsMap()) return "not a YAML document";
                    // Keeps only whether each top-level value is a mapping, so doc holds booleans
                    // here and not the values. The checks for the YAML form must not look deeper
                    // than that.
                    for (const auto& kv : n) doc[kv.first.as<std::string>()] = kv.second.IsMap();
                } catch (const std::exception& e) {
                    return std::string("YAML that does not read: ") + e.what();
                }
                // info and list share the same Output, so the arguments tell them apart.
                if (has(join(c.args), "list")) {
                    // Only the structure is checked in YAML: each sensor a mapping.
                    for (auto& [k, v] : doc.items())
                        if (!v.get<bool>()) return "sensor " + k + " is not a mapping";
                    return "";
                }
                return doc.contains("orva") || doc.contains("serial") ? "" : "info without the device";
            }
            if (has(join(c.args), "list")) {
                for (auto& [k, v] : doc.items()) {
                    if (!v.is_object() || !v.contains("usb")) return "sensor " + k + " without usb";
                    if (c.extended && !v.contains("orva")) return "sensor " + k + " without orva member";
                }
                return "";
            }
            // The device's members may sit under "orva" or at the top level, and either layout
            // passes as long as a serial is there.
            const json& dev = doc.contains("orva") ? doc["orva"] : doc;
            return dev.is_object() && dev.contains("serial") ? "" : "info without the device";
        }
        case Output::ConfigJson: {
            auto j = parseJson(out);
            return j && j->is_object() && j->contains("id") && j->contains("config") ? "" : "not a configuration document";
        }
        case Output::Progress: {
            // A progress line is a step from 1 to 3, then the part done and the total, such as
            // "2/3;10/40".
            static const std::regex line(R"([123]/3;\d+/\d+)");
            for (const auto& l : test::lines(out))
                if (!std::regex_match(l, line)) return "not a progress line: " + l.substr(0, 120);
            // Valid lines alone are not enough: a run that stops at "2/3;10/40" and reports
            // success is caught here. Empty output fails as well, since its last line is "".
            return lastLine(out) == "3/3;1/1" ? "" : "success without the end of the upgrade";
        }
        case Output::Doctor:
            return "";  // judged with its status (judgeDoctor)
        case Output::Stream: {
            for (const auto& l : test::lines(out)) {
                auto j = parseJson(l);
                if (!j || !j->is_object() || !j->contains("serial") || !j->contains("values"))
                    return "a line that is not a reading: " + l.substr(0, 120);
            }
            return "";
        }
    }
    return "";
}

// What is wrong with the doctor's findings, or "": whole, and saying that
// something needs action exactly when the status is 1.
std::string judgeDoctor(const Case& c, const std::string& out, bool needsAction) {
    // The format is read from the arguments, because Output::Doctor covers both the JSON and the
    // human form.
    if (has(join(c.args), "json")) {
        auto j = parseJson(out);
        if (!j || !j->is_object() || !(*j)["sensors"].is_array() || !(*j)["findings"].is_array())
            return "not the doctor's document";
        for (const auto& f : (*j)["findings"])
            if (!f.is_object() || !f.contains("code") || !f.contains("severity") || !f.contains("message"))
                return "a finding without code, severity or message: " + f.dump().substr(0, 120);
        // Looking up a missing key in a non-const JSON object inserts null, so a document without
        // a summary or without needs_action ends in the check for a boolean below.
        const json& needs = (*j)["summary"]["needs_action"];
        if (!needs.is_boolean()) return "a summary without needs_action";
        return needs.get<bool>() == needsAction ? "" : "the summary's needs_action disagrees with the status";
    }
    static const std::regex summary(
        R"(\d+ sensors? found, \d+ usable; (nothing needs your action|\d+ findings? needs? your action))");
    const std::string last = lastLine(out);
    if (!std::regex_match(last, summary)) return "no summary at the end: " + last.substr(0, 120);
    // The two sides must differ: with status 1, "1 finding needs your action" gives false against
    // true and passes, while "nothing needs your action" gives true against true and is reported.
    return has(last, "nothing needs your action") != needsAction ? "" : "the summary disagrees with the status";
}

// Lines a crash or a sanitizer leaves on standard error.
std::string crashTrace(const std::string& err) {
    // The marks are tried in this order, so the finding starts at the first mark in the list that
    // occurs, not at the one that comes first in the text.
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:",
                             "terminate called", "Assertion", "Segmentation", "what():"}) {
        auto at = err.find(mark);
        if (at != std::string::npos) return err.substr(at, 200);
    }
    return "";
}

// Owns the directory of one runCase: the scenario files and the simulator's state, which outlives
// the single processes. Pass it by reference, as a copy would delete the directory when it goes
// away.
struct TempDir {
    fs::path dir;
    TempDir() {
        dir = test::makeTempDir("orva-faults");
        fs::create_directories(dir / "state");
    }
    ~TempDir() {
        // With an error code the removal does not throw, which would end the whole program from a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Runs the simulator once. Calls with the same TempDir share one state directory and differ in
// scenario and arguments; that is how the checks after the faulty run see what it left behind. The
// bound holds for each call, so a whole case can take several times as long.
test::ProcessResult runSim(const std::string& sim, const TempDir& t, const fs::path& scenario,
                           std::vector<std::string> args, std::chrono::milliseconds bound) {
    test::ProcessOptions o;
    o.args = std::move(args);
    o.env["ORVA_SIM_STATE"] = (t.dir / "state").string();
    o.env["ORVA_SIM_SCENARIO"] = scenario.string();
    o.env["ORVA_SIM_REPORT"] = std::nullopt;
    o.env["NO_COLOR"] = std::string("1");
    o.timeout = bound;
    return test::runProcess(sim, o);
}

}  // namespace

// Adding 1 keeps seed 0 with index 0 from giving zero, which the mixing steps would leave at zero.
// Every step can be undone modulo 2^64, so two indexes under one seed never give the same result.
uint64_t runSeed(uint64_t seed, uint64_t index) {
    // splitmix64 of the pair: neighbouring runs get unrelated cases.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + index + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Turns a seed into a complete case. The command is planned first because the faults need its
// path, its window and its commands, and one Random serves all the draws in turn.
Case makeCase(uint64_t seed) {
    Random r(seed);
    Plan p = planCommand(r);
    Case c;
    c.seed = seed;
    c.label = p.label;
    c.args = p.args;
    c.output = p.output;
    c.count = p.count;
    c.extended = p.extended;
    c.serial = p.serial;
    c.writesUserConfig = p.writesUserConfig;
    c.firmware = p.firmware;

    json climate{{"preset", "climate"}, {"serial", 5001}, {"path", kClimatePath}, {"port", "1-1"},
                 {"conversion_time_ms", 20}, {"pause_time_ms", 0}, {"warmup_ms", 5},
                 {"latency_ms", r.between(0, 3)}};
    if (r.chance(0.3)) climate["events_per_page"] = r.between(1, 4);
    if (r.chance(0.3)) climate["equal_stamps"] = true;
    json vibration{{"preset", "vibration"}, {"serial", 5002}, {"path", kVibrationPath}, {"port", "1-2"},
                   {"warmup_ms", 5}, {"latency_ms", r.between(0, 3)}};
    if (r.chance(0.3)) vibration["events_per_page"] = r.between(1, 4);

    json timeline = json::array();
    std::vector<json> extra;
    // One to four faults, each of which may add a plug, so a timeline has at most eight entries.
    int n = r.between(1, 4);
    for (int i = 0; i < n; ++i) timeline.push_back(makeFault(r, p, extra));
    for (auto& e : extra) timeline.push_back(e);
    // The plugs were appended at the end and belong between the other entries. The stable sort
    // keeps entries with the same time in the order they were drawn, so a seed always yields the
    // same timeline.
    std::stable_sort(timeline.begin(), timeline.end(),
                     [](const json& a, const json& b) { return a["at_ms"].get<int>() < b["at_ms"].get<int>(); });
    c.scenario = {{"sensors", json::array({climate, vibration})}, {"timeline", timeline}};
    return c;
}

// Stores the arguments and the scenario themselves and not just the seed, so a saved case can be
// run again even after the generator has changed.
json Case::toJson() const {
    return {{"seed", seed},     {"label", label},   {"args", args},         {"scenario", scenario},
            {"output", outputNames().at(output)},   {"count", count},       {"extended", extended},
            {"serial", serial}, {"writes_user_config", writesUserConfig}, {"firmware", firmware}};
}

Case Case::fromJson(const json& j) {
    Case c;
    // The seed, the count, the flags and the firmware have defaults and may be absent. The label,
    // the arguments, the scenario, the output and the serial are required, and at() throws without
    // them.
    c.seed = j.value("seed", uint64_t{0});
    c.label = j.at("label").get<std::string>();
    c.args = j.at("args").get<std::vector<std::string>>();
    c.scenario = j.at("scenario");
    std::string out = j.at("output").get<std::string>();
    for (const auto& [k, v] : outputNames())
        if (v == out) c.output = k;
    c.count = j.value("count", 0);
    c.extended = j.value("extended", false);
    c.serial = j.at("serial").get<std::string>();
    c.writesUserConfig = j.value("writes_user_config", false);
    c.firmware = j.value("firmware", std::string());
    return c;
}

// Gives the command and then each fault on one line, such as "... | drop@120 hidraw1 count=2". The
// substr(5) cuts "/dev/" from the path, so every entry needs a path at least that long.
std::string Case::describe() const {
    std::string s = join(args);
    for (const auto& e : scenario["timeline"]) {
        s += " | " + e["event"].get<std::string>() + "@" + std::to_string(e["at_ms"].get<int>()) + " " +
             e["path"].get<std::string>().substr(5);
        for (auto& [k, v] : e.items())
            if (k != "event" && k != "at_ms" && k != "path") s += " " + k + "=" + v.dump();
    }
    return s;
}

// Runs the case with its faults, judges how that run ended, then uses fault-free runs on the same
// state to check what it left: the stored configuration, the firmware, and one more reading. The
// first thing found wrong ends the case.
Verdict runCase(const Case& c, const std::string& sim, std::chrono::milliseconds bound) {
    Verdict v;
    TempDir t;
    fs::path scenario = t.dir / "scenario.json";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the simulator is started.
    std::ofstream(scenario) << c.scenario.dump();

    // A write: the stored configuration before, and the document written (the
    // same with another name).
    std::vector<std::string> args = c.args;
    std::optional<json> before, written;
    // The same sensors with an empty timeline, for all the runs that must not be disturbed.
    json calm = c.scenario;
    calm["timeline"] = json::array();
    fs::path calmScenario = t.dir / "calm.json";
    std::ofstream(calmScenario) << calm.dump();
    // Reads the configuration back through the tool itself. No value means that the read failed,
    // which the caller must report apart from a wrong content.
    auto storedUserConfig = [&]() -> std::optional<json> {
        test::ProcessResult rd = runSim(sim, t, calmScenario, {"--serial", c.serial, "config", "read-user"}, bound);
        auto j = rd.exited(0) ? parseJson(rd.out) : std::nullopt;
        if (!j || !j->contains("config")) return std::nullopt;
        json cfg = (*j)["config"];
        if (cfg.is_object()) cfg.erase("change_date");  // set by the writer
        return cfg;
    };
    if (c.writesUserConfig) {
        test::ProcessResult rd = runSim(sim, t, calmScenario, {"--serial", c.serial, "config", "read-user"}, bound);
        auto doc = rd.exited(0) ? parseJson(rd.out) : std::nullopt;
        if (!doc || !(*doc)["config"].is_object()) {
            v.ok = false;
            v.finding = "the user configuration could not be read before the write: " + lastLine(rd.err);
            return v;
        }
        // The copy has to be taken before the name is changed below, or the old and the new
        // configuration would be the same.
        before = (*doc)["config"];
        before->erase("change_date");
        (*doc)["config"]["name"] = "written by run " + std::to_string(c.seed % 100000);
        // Differs from before only in the name: seed 1234567 writes "written by run 34567". The
        // change date is removed from the two copies used for comparison, while the document given
        // to the command keeps it.
        written = (*doc)["config"];
        written->erase("change_date");
        fs::path input = t.dir / "input.json";
        std::ofstream(input) << doc->dump();
        // Changes the local copy only, so the case keeps its placeholder and can be saved or run
        // again with another directory.
        for (auto& a : args)
            if (a == "{input}") a = input.string();
    }

    auto start = std::chrono::steady_clock::now();
    test::ProcessResult r = runSim(sim, t, scenario, args, bound);
    // Times the faulty run alone, without the preparation before it or the checks after it.
    v.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    v.exitCode = r.exitCode;
    auto fail = [&](std::string why) {
        v.ok = false;
        v.finding = std::move(why);
        return v;
    };
    // How the process ended comes first, since its status and output mean something only if it
    // started, ended in time and was not killed. The crash marks are searched before the status,
    // so a sanitizer report counts even when the status looks normal.
    if (!r.started) return fail("orva-sim could not be started");
    if (r.timedOut) return fail("no end within " + std::to_string(bound.count()) + " ms");
    if (r.signal != 0) return fail("ended by signal " + std::to_string(r.signal));
    if (auto trace = crashTrace(r.err); !trace.empty()) return fail("crash: " + trace);
    if (c.output == Output::Doctor) {
        // Its status is a verdict on the machine, not the run's failure.
        if (r.exitCode != 0 && r.exitCode != 1)
            return fail("exit status " + std::to_string(r.exitCode) + ": " + lastLine(r.err));
        if (std::string why = judgeDoctor(c, r.out, r.exitCode == 1); !why.empty()) return fail(why);
        // What a status 1 says is in its summary.
        if (r.exitCode == 1) v.message = has(join(c.args), "json") ? "needs action" : lastLine(r.out);
    } else if (r.exitCode == 1) {
        // Status 1 is an accepted outcome, as a fault may well make the command fail, but the user
        // must be told why on standard error.
        v.message = lastLine(r.err);
        if (v.message.empty()) return fail("status 1 without a message");
        // What was printed before the failure is whole: no half-written document.
        if (c.output == Output::JsonLines || c.output == Output::Stream) {
            for (const auto& l : test::lines(r.out))
                if (!parseJson(l)) return fail("failed run printed a broken line: " + l.substr(0, 120));
        }
    } else if (r.exitCode == 0) {
        // Success is held to the full output: faults may slow a command down or make it fail, but
        // not let it claim a result it did not deliver.
        if (std::string why = judgeOutput(c, r.out); !why.empty()) return fail(why);
    } else {
        return fail("exit status " + std::to_string(r.exitCode) + ": " + lastLine(r.err));
    }

    // Nothing stored is lost: the user configuration is the old one or the new one
    // (the new one after a write that said it succeeded).
    if (c.writesUserConfig) {
        auto stored = storedUserConfig();
        if (!stored) return fail("the user configuration could not be read after the write");
        // The new configuration passes with either status, because a write can take effect before
        // the command fails. The old one passes only with status 1.
        if (*stored != *written && (r.exitCode == 0 || *stored != *before))
            return fail(r.exitCode == 0 ? "a write that succeeded left another user configuration"
                                        : "the user configuration is neither the old nor the new one");
    }

    // Whatever an upgrade or a restart left (a sensor in its bootloader, an
    // application erased or half written), a later upgrade without faults
    // completes it: the sensor then runs its application at the newest version.
    if (!c.firmware.empty()) {
        // Runs without --force, even for the vibration sensor whose faulty run had it, and must
        // still end with status 0.
        test::ProcessResult up =
            runSim(sim, t, calmScenario, {"--no-progress-bar", "--serial", c.serial, "firmware", "upgrade"}, bound);
        if (!up.exited(0)) return fail("the later upgrade failed (status " + std::to_string(up.exitCode) + "): " + lastLine(up.err));
        test::ProcessResult info = runSim(sim, t, calmScenario, {"--serial", c.serial, "info", "--format", "json"}, bound);
        auto doc = info.exited(0) ? parseJson(info.out) : std::nullopt;
        std::string product, version;
        if (doc && doc->is_object()) {
            // With a JSON pointer, value() gives the default when the path does not exist, so
            // missing members leave the strings empty and end in the finding below.
            product = doc->value("/usb/product"_json_pointer, std::string());
            json d = doc->value("/orva/description"_json_pointer, json::object());
            // dump() writes the numbers as text, so a major of 1 and a minor of 5 give "1.5", the
            // form in which the plan states its firmware.
            if (d.is_object() && d.contains("sw_major") && d.contains("sw_minor"))
                version = d["sw_major"].dump() + "." + d["sw_minor"].dump();
        }
        if (product != "Qz7" || version != c.firmware)
            return fail("after a later upgrade the sensor is \"" + product + "\" " + version + ", not Qz7 " + c.firmware);
    }

    // The sensor answers the next command, without faults, as if nothing had happened.
    auto nextStart = std::chrono::steady_clock::now();
    test::ProcessResult next =
        runSim(sim, t, calmScenario, {"--serial", c.serial, "value", "--format", "json"}, bound);
    double nextSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - nextStart).count();
    std::string why;
    auto n = jsonReadings(next.out, why);
    // No count is passed, so exactly one reading is expected. The test of n must come before *n,
    // which may not be read when a line was broken.
    if (!next.exited(0) || !n || *n != 1)
        return fail("the next reading failed (status " + std::to_string(next.exitCode) + " after " +
                    std::to_string(nextSeconds).substr(0, 4) + " s): " + lastLine(next.err));
    return v;
}

}  // namespace orva::faults
