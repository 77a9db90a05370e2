// Runs orva-sim against a scenario in a state directory of the test's own.
#include "support/sim_run.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orva::test {

namespace fs = std::filesystem;

SimRun::SimRun(const std::string& scenario) {
    std::string tmpl = fs::temp_directory_path().string();
    tmpl += "/orva-e2e-XXXXXX";
    if (char* d = mkdtemp(tmpl.data())) dir_ = d;
    fs::create_directories(dir_ / "state");
    if (!scenario.empty()) {
        scenario_ = dir_ / "scenario.json";
        std::ofstream(scenario_) << scenario;
    }
}

SimRun::~SimRun() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

ProcessResult SimRun::run(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    return run(std::move(o));
}

ProcessResult SimRun::run(ProcessOptions opts) const {
    std::string state = dir_.string();
    state.append("/state");
    opts.env["ORVA_SIM_STATE"] = std::move(state);
    if (scenario_.empty()) opts.env["ORVA_SIM_SCENARIO"] = std::nullopt;
    else opts.env["ORVA_SIM_SCENARIO"] = scenario_.string();
    opts.env["NO_COLOR"] = std::string("1");
    return runProcess(ORVA_SIM_BIN, opts);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace orva::test
