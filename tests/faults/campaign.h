// The fault campaign: runs of orva-sim commands with faults injected at random
// moments (unplug, late, corrupted, dropped and replaced answers, "Not ready",
// internal bus errors), each judged from outside: no crash, no hang, a failure
// ends with status 1 and a message, a success printed all it promised, and the
// sensor still answers the next command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orva::faults {

// What a complete output of the command looks like.
enum class Output {
    Nothing,     // discover, reset: nothing on standard output
    Readings,    // value in human form: `count` readings (header line and value lines)
    Average,     // value --avg in human form: "Average over <count> values"
    JsonLines,   // value --format json, --fast, --raw --format json: `count` documents with "values"
    JsonAverage, // value --avg --format json: one document with "values"
    Events,      // evbuf in human form: numbered events
    EventsJson,  // evbuf --format json: one array
    Document,    // info/list in human form: a YAML document
    DocumentJson,// info/list --format json: a JSON object
    Stream,      // values until --exit-after: every line a document with "serial" and "values"
    ConfigJson,  // config read-user/read-calibration: one JSON document with "id" and "config"
    Progress,    // firmware upgrade --no-progress-bar: "step/3;done/total" lines up to "3/3;1/1"
    Doctor,      // doctor: its findings (a JSON document with --format json, else text ending in the
                 // summary line), status 1 exactly when the summary says something needs action
};

// One run: the command line, the simulated sensors with their fault timeline,
// what a complete output is, and the sensor the command talks to.
struct Case {
    uint64_t seed = 0;
    std::string label;              // the command's family, for the summary
    std::vector<std::string> args;  // orva-sim arguments
    nlohmann::json scenario;        // sensors and timeline
    Output output = Output::Nothing;
    int count = 0;                  // readings or documents promised
    bool extended = false;          // list -e: every sensor has an "orva" member
    std::string serial;             // the sensor of the follow-up reading
    // config write-user: the stored user configuration afterwards is the one
    // before or the one written ("{input}" in args names the written document).
    bool writesUserConfig = false;
    // firmware upgrade/bootloader: the version ("major.minor") the sensor runs
    // once a later upgrade without faults has completed whatever this run left.
    std::string firmware;

    nlohmann::json toJson() const;
    static Case fromJson(const nlohmann::json& j);
    // The command line and the faults in one line, for reports.
    std::string describe() const;
};

// The case of a seed: the same seed always gives the same case.
Case makeCase(uint64_t seed);

// The seed of run `index` of a campaign started from `seed`.
uint64_t runSeed(uint64_t seed, uint64_t index);

struct Verdict {
    bool ok = true;
    std::string finding;  // what went wrong, when not ok
    int exitCode = -1;
    std::string message;  // last line on standard error of a failed run
    double seconds = 0;
};

// Runs the case with orva-sim `sim` in a state directory of its own and judges it.
// `bound` is the longest a run may take before it counts as a hang.
Verdict runCase(const Case& c, const std::string& sim, std::chrono::milliseconds bound);

}  // namespace orva::faults
