// Runs orva-sim against a scenario in a state directory of the test's own.
#include "support/sim_run.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace orva::test {

namespace fs = std::filesystem;

// Gives each object a temporary folder holding a state directory and, if one is given, a scenario
// file, and runs orva-sim or a bash script with environment variables that point there. Both ways
// go through simEnvironment and then runProcess, so successive runs of one object see the same
// state directory. The destructor removes the folder with all it holds.
SimRun::SimRun(const std::string& scenario) {
    dir_ = makeTempDir("orva-e2e");
    fs::create_directories(dir_ / "state");
    if (!scenario.empty()) {
        scenario_ = dir_ / "scenario.json";
        std::ofstream(scenario_) << scenario;
    }
}

SimRun::~SimRun() {
    // With an error code remove_all reports a failure here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

ProcessResult SimRun::run(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    return run(std::move(o));
}

namespace {

void simEnvironment(ProcessOptions& opts, const fs::path& dir, const fs::path& scenario) {
    opts.env["ORVA_SIM_STATE"] = (dir / "state").string();
    // nullopt takes away a scenario variable inherited from the test's own environment.
    if (scenario.empty()) opts.env["ORVA_SIM_SCENARIO"] = std::nullopt;
    else opts.env["ORVA_SIM_SCENARIO"] = scenario.string();
    opts.env["NO_COLOR"] = std::string("1");
}

}  // namespace

ProcessResult SimRun::run(ProcessOptions opts) const {
    simEnvironment(opts, dir_, scenario_);
    return runProcess(ORVA_SIM_BIN, opts);
}

ProcessResult SimRun::shell(const std::string& script, std::chrono::milliseconds timeout) const {
    ProcessOptions opts;
    opts.args = {"-c", script};
    opts.timeout = timeout;
    simEnvironment(opts, dir_, scenario_);
    opts.env["ORVA_SIM"] = std::string(ORVA_SIM_BIN);
    return runProcess("/bin/bash", opts);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // Moving on by one character counts overlaps: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace orva::test
