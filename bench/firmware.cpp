// Firmware upgrade of a 256 KB image through the whole stack (device object,
// session, HID link, virtual bus, simulated bootloader) against the protocol's
// minimum: the exchanges the upgrade needs times one bare exchange at the same
// bus latency.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/bootloader_entry.h"
#include "device/orva_device.h"
#include "link/orvabus_usb.h"
#include "protocol/bootloader.h"
#include "protocol/orvabus.h"
#include "sim/firmware_package.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace {

using namespace orva;
using namespace std::chrono_literals;

constexpr const char* kPath = "/dev/hidraw5";
constexpr size_t kImageSize = 256 * 1024;

// Exchanges of one upgrade: begin, one per chunk and end for each object (the
// image's last chunk is answered "Image_Received", so no empty chunk follows),
// then apply and leave.
int64_t exchangesOf(size_t descSize, size_t imageSize) {
    auto chunks = [](size_t n, bool image) {
        size_t full = n / protocol::kBlChunkSize;
        bool rest = n % protocol::kBlChunkSize != 0;
        return static_cast<int64_t>(full + (rest || !image ? 1 : 0));
    };
    return 2 + chunks(descSize, false) + 2 + chunks(imageSize, true) + 2;
}

// Real time of one bare exchange (write, read on the same thread) with the sensor.
double bareExchangeSeconds(link::HidApi& bus, int n) {
    auto dev = bus.openPath(kPath);
    if (!dev) return 0;
    protocol::OrvaTxPkg req;
    req.Addr = 1;
    req.Cmd = protocol::kCmdDiscover;
    req.Seq = 1;
    std::vector<uint8_t> out{0};
    auto pkt = req.Pack();
    out.insert(out.end(), pkt.begin(), pkt.end());
    std::vector<uint8_t> buf(link::kInputReportSize);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if ((*dev)->write(out)) return 0;
        auto r = (*dev)->read(buf, 500);
        if (!r || *r == 0) return 0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_Upgrade(benchmark::State& state) {
    sim::VirtualBus bus;
    auto cfg = sim::climateSensor(100234);
    cfg.bootloader.waitEvery = 0;          // no flash-page pauses: the exchanges alone
    cfg.bootloader.busy = Duration::zero();  // end and apply answer at once
    cfg.restartDown = 20ms;
    auto sensor = sim::SimSensor::create(cfg);
    if (!sensor || bus.plug(*sensor, kPath, "1-2") || bus.setLatency(kPath, std::chrono::microseconds(state.range(0))))
        return state.SkipWithError("simulated sensor did not start");
    sim::FirmwareRelease release{0x0301, 1, 6, "release", kImageSize};
    auto parts = sim::makePackageParts(release, sim::MakerKey::process());
    const int64_t exchanges = exchangesOf(parts.desc.size(), parts.image.size());

    double upgradeSeconds = 0;
    double minimumSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // One bare exchange, measured just before while nothing else has the
        // device open (every open handle sees every answer, as with hidraw).
        const double bare = bareExchangeSeconds(bus, 500);
        if (bare <= 0) return state.SkipWithError("bare exchanges failed");
        bareSeconds += bare;
        // Into the bootloader.
        auto link = link::openOrvabusUsb(bus, kPath);
        if (!link) return state.SkipWithError(link.error().message().c_str());
        auto app = device::CreateOrvaDevice(protocol::CreateOrvabus(*link));
        if (!app) return state.SkipWithError(app.error().message().c_str());
        auto bl = cli::enterBootloader(Context::background(), bus, **app);
        (*app)->Bus()->Disconnect();
        if (!bl) return state.SkipWithError(bl.error().message().c_str());
        auto dev = device::CreateOrvaDevice(*bl);
        if (!dev) return state.SkipWithError(dev.error().message().c_str());
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        Error err = (*dev)->UpgradeFirmware(Context::background(), parts.desc, parts.image, [](int, int64_t, int64_t) {});
        upgradeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        minimumSeconds += bare * static_cast<double>(exchanges);

        state.PauseTiming();
        (*bl)->Disconnect();
        if (err) return state.SkipWithError(err.message().c_str());
        // Back in the application before the next round.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto ports = bus.ports();
            if (!ports.empty() && ports[0].plugged && ports[0].info.Product == "Qz7") break;
            std::this_thread::sleep_for(5ms);
        }
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["upgrade_s"] = upgradeSeconds / n;
    state.counters["minimum_s"] = minimumSeconds / n;
    state.counters["bare_exchange_us"] = bareSeconds / n * 1e6;
    // The floor the bus itself sets: every exchange waits out the latency once.
    const double floorSeconds = static_cast<double>(exchanges) * static_cast<double>(state.range(0)) * 1e-6;
    state.counters["latency_floor_s"] = floorSeconds;
    state.counters["over_floor_pct"] = 100.0 * (upgradeSeconds / n / floorSeconds - 1.0);
    state.counters["over_minimum_pct"] = 100.0 * (upgradeSeconds / minimumSeconds - 1.0);
    state.SetBytesProcessed(static_cast<int64_t>(kImageSize) * state.iterations());
}

// Argument: bus latency in microseconds.
BENCHMARK(BM_Upgrade)->ArgName("latency_us")->Arg(1000)->Iterations(5)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
