// orva-sim: the console program wired to simulated sensors on a virtual USB bus.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/text.h"
#include "build_settings.h"
#include "cli/platform.h"
#include "sim/maker_server.h"
#include "sim/nv_store.h"
#include "sim/replay.h"
#include "sim/scenario.h"
#include "sim/sensor.h"
#include "sim/usb_tree.h"
#include "sim/virtual_bus.h"

namespace {

// Environment variable naming the file that receives, at exit, one JSON line
// per simulated sensor with its autonomous-mode sample counts and the mode it
// was left in (for measuring what a stream delivered against what the sensor
// took, and whether it was told to stop).
constexpr const char* kReportEnv = "ORVA_SIM_REPORT";
// Environment variable naming the file that receives, at exit, the processor
// time the simulation itself took (for measuring the program's share apart).
constexpr const char* kCpuReportEnv = "ORVA_SIM_CPU_REPORT";

std::string sampleReport(orva::sim::VirtualBus& bus) {
    std::string out;
    for (const auto& port : bus.ports()) {
        auto sensor = std::dynamic_pointer_cast<orva::sim::SimSensor>(bus.device(port.path));
        if (!sensor) continue;
        nlohmann::ordered_json j;
        j["serial"] = sensor->config().serial;
        j["produced"] = sensor->producedSamples();
        j["lost"] = sensor->lostSamples();
        j["buffered"] = sensor->bufferedSamples();
        j["mode"] = sensor->mode() == orva::sim::SensorMode::Autonomous ? "autonomous" : "normal";
        out += j.dump() + "\n";
    }
    return out;
}

bool writeReport(const char* file, const std::string& text) {
    std::FILE* f = std::fopen(file, "w");
    if (!f) {
        fmt::print(stderr, "orva-sim: report {}: {}\n", file, std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) fmt::print(stderr, "orva-sim: report {}: write failed\n", file);
    return ok;
}

// The exit status of a replay that did not go as recorded.
constexpr int kReplayFailed = 3;

// orva-sim --replay FILE COMMAND...: the command runs against the recorded
// sensors, tree and machine, and ends by a recorded interrupt; downloads come
// from the recording, else from the simulated maker.
int replay(int argc, char** argv, const orva::sim::Scenario& scenario) {
    const std::string file = argv[2];
    auto rec = orva::sim::Replay::load(file);
    if (!rec) {
        fmt::print(stderr, "orva-sim: replay: {}\n", orva::text::terminalSafe(rec.error().message(), true));
        return 1;
    }
    orva::sim::MakerServer maker(orva::settings::kCatalogueUrl, scenario.maker);
    orva::cli::Platform platform;
    platform.program = "orva-sim";
    platform.hid = rec->get();
    platform.usb = &(*rec)->tree();
    // Recorded downloads are found by the addresses the recorded run used.
    const bool recorded = (*rec)->downloads() != nullptr;
    platform.http = recorded ? (*rec)->downloads() : &maker;
    platform.catalogueUrl = recorded ? (*rec)->catalogueUrl().value_or(orva::settings::kCatalogueUrl)
                                     : orva::settings::kCatalogueUrl;
    // The recorded packages verify with the key of the run that fetched them.
    platform.firmwareKeyPem = (*rec)->firmwareKey() ? (*rec)->firmwareKey() : orva::sim::MakerKey::process().publicPem();
    // A recorded Ctrl-C ends the command as an interrupt does: it cancels the
    // run's context, at the recorded point.
    auto [context, interrupt] = orva::withCancel(orva::Context::background());
    platform.context = context;
    platform.wrote = [r = rec->get()] { r->wrote(); };
    if (auto err = (*rec)->deliverInterruptTo(interrupt)) {
        fmt::print(stderr, "orva-sim: replay: {}\n", orva::text::terminalSafe(err.message(), true));
        return 1;
    }
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 3, argv + argc);
    const int status = orva::cli::run(static_cast<int>(args.size()), args.data(), platform);
    const std::string verdict = (*rec)->verdict(status);
    if (verdict.empty()) return status;
    fmt::print(stderr, "orva-sim: replay failed: {}\norva-sim: replay: the command ended with status {}\n",
               orva::text::terminalSafe(verdict, true), status);
    return kReplayFailed;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Its own messages end in "\n" as the program's do, not in the C runtime's "\r\n".
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    orva::cli::ProcessArguments args(argc, argv);
    argc = args.argc();
    argv = args.argv();
    auto scenario = orva::sim::scenarioFromEnvironment();
    if (!scenario) {
        fmt::print(stderr, "orva-sim: {}\n", orva::text::terminalSafe(scenario.error().message(), true));
        return 1;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--replay") == 0) {
        if (argc < 3) {
            fmt::print(stderr, "orva-sim: --replay needs a recording: orva-sim --replay FILE COMMAND...\n");
            return 1;
        }
        return replay(argc, argv, *scenario);
    }
    orva::sim::VirtualBus bus;
    bus.keepWritten(0);  // only tests look at what the host wrote
    const char* cpuReport = std::getenv(kCpuReportEnv);
    if (cpuReport && !*cpuReport) cpuReport = nullptr;
    if (cpuReport) bus.countDeviceCpu();
    // The main thread's share: setting up and ending the scenario.
    orva::Duration mainCpu = orva::sim::threadCpu();
    if (auto err = orva::sim::startScenario(bus, *scenario, orva::sim::defaultStateDir())) {
        fmt::print(stderr, "orva-sim: {}\n", orva::text::terminalSafe(err.message(), true));
        return 1;
    }
    orva::sim::VirtualUsbTree tree(bus);
    // The maker's server at the address orva-cmd uses, its packages signed with
    // the simulator's key, which is the key orva-sim verifies them with.
    orva::sim::MakerServer maker(orva::settings::kCatalogueUrl, scenario->maker);
    orva::cli::Platform platform;
    platform.program = "orva-sim";
    platform.hid = &bus;
    platform.usb = &tree;
    platform.http = &maker;
    platform.catalogueUrl = orva::settings::kCatalogueUrl;
    platform.firmwareKeyPem = orva::sim::MakerKey::process().publicPem();
    mainCpu = orva::sim::threadCpu() - mainCpu;
    int status = orva::cli::run(argc, argv, platform);
    const orva::Duration endsAt = orva::sim::threadCpu();
    orva::sim::endScenario(bus);
    mainCpu += orva::sim::threadCpu() - endsAt;
    if (const char* file = std::getenv(kReportEnv); file && *file) {
        if (!writeReport(file, sampleReport(bus)) && status == 0) status = 1;
    }
    if (cpuReport) {
        const auto cpu = std::chrono::duration<double>(bus.simulationCpu() + mainCpu).count();
        if (!writeReport(cpuReport, fmt::format("{{\"simulation_cpu_s\":{:.6f}}}\n", cpu)) && status == 0) status = 1;
    }
    return status;
}
