// orva-sim: the console program wired to simulated sensors on a virtual USB bus.
#include <cstdio>

#include <fmt/format.h>

#include "cli/platform.h"
#include "sim/nv_store.h"
#include "sim/scenario.h"
#include "sim/virtual_bus.h"

int main(int argc, char** argv) {
    auto scenario = orva::sim::scenarioFromEnvironment();
    if (!scenario) {
        fmt::print(stderr, "orva-sim: {}\n", scenario.error().message());
        return 1;
    }
    orva::sim::VirtualBus bus;
    if (auto err = orva::sim::startScenario(bus, *scenario, orva::sim::defaultStateDir())) {
        fmt::print(stderr, "orva-sim: {}\n", err.message());
        return 1;
    }
    orva::cli::Platform platform;
    platform.hid = &bus;
    return orva::cli::run(argc, argv, platform);
}
