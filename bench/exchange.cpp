// Exchange rate and CPU cost of one request/answer through the whole stack
// (session, HID link, virtual bus, simulated sensor) against
// a bare write-and-read loop on the same virtual device.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "link/orvabus_usb.h"
#include "protocol/orvabus.h"
#include "protocol/packet.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace {

using namespace orva;

constexpr const char* kPath = "/dev/hidraw4";

// CPU time of the whole process (every thread, the links' I/O watch included).
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A bus with one simulated sensor whose answers reach the host after `latency`.
struct Rig {
    sim::VirtualBus bus;
    std::shared_ptr<sim::SimSensor> sensor;

    explicit Rig(std::chrono::microseconds latency) {
        auto s = sim::SimSensor::create(sim::vibrationSensor(100517));
        if (!s) return;
        sensor = *s;
        if (bus.plug(sensor, kPath, "1-3") || bus.setLatency(kPath, latency)) sensor.reset();
    }
};

protocol::OrvaTxPkg discoverRequest() {
    protocol::OrvaTxPkg req;
    req.Addr = 1;
    req.Cmd = protocol::kCmdDiscover;
    return req;
}

// The slowest single exchange: a lost wake-up of the exchange's read would show
// here as one exchange waiting out a whole read poll. Only timed with latency,
// where two clock readings per exchange do not weigh.
class Slowest {
public:
    explicit Slowest(bool on) : on_(on) {}
    void start() {
        if (on_) t0_ = std::chrono::steady_clock::now();
    }
    void stop() {
        if (on_) max_ = std::max(max_, std::chrono::steady_clock::now() - t0_);
    }
    double micros() const { return std::chrono::duration<double, std::micro>(max_).count(); }

private:
    bool on_;
    std::chrono::steady_clock::time_point t0_{};
    std::chrono::steady_clock::duration max_{};
};

void report(benchmark::State& state, double cpu, const Slowest& slowest) {
    const auto n = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu_us_per_exchange"] = n > 0 ? cpu * 1e6 / n : 0.0;
    if (state.range(0) > 0) state.counters["max_us"] = slowest.micros();
}

// protocol::Orvabus::transfer of a Discover request over link::OrvabusUsb.
void BM_Stack(benchmark::State& state) {
    Rig rig(std::chrono::microseconds(state.range(0)));
    if (!rig.sensor) return state.SkipWithError("simulated sensor did not start");
    auto link = link::openOrvabusUsb(rig.bus, kPath);
    if (!link) return state.SkipWithError(link.error().message().c_str());
    auto session = protocol::CreateOrvabus(*link);

    Slowest slowest(state.range(0) > 0);
    double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        auto req = discoverRequest();
        slowest.start();
        auto r = session->transfer(req);
        slowest.stop();
        if (r.Err) {
            state.SkipWithError(r.Err.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(r.Pkg);
    }
    report(state, processCpuSeconds() - cpu0, slowest);
    session->Disconnect();
}

// The same request bytes written and the answer read straight on the device.
void BM_Bare(benchmark::State& state) {
    Rig rig(std::chrono::microseconds(state.range(0)));
    if (!rig.sensor) return state.SkipWithError("simulated sensor did not start");
    auto dev = rig.bus.openPath(kPath);
    if (!dev) return state.SkipWithError(dev.error().message().c_str());
    auto req = discoverRequest();
    req.Seq = 1;
    std::vector<uint8_t> out{0};  // report number 0, then the packet
    auto pkt = req.Pack();
    out.insert(out.end(), pkt.begin(), pkt.end());
    std::vector<uint8_t> buf(link::kInputReportSize);

    Slowest slowest(state.range(0) > 0);
    double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        slowest.start();
        if (Error e = (*dev)->write(out)) {
            state.SkipWithError(e.message().c_str());
            break;
        }
        auto n = (*dev)->read(buf, 500);
        slowest.stop();
        if (!n || *n == 0) {
            state.SkipWithError(n ? "no answer" : n.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    report(state, processCpuSeconds() - cpu0, slowest);
}

// Argument: bus latency in microseconds. Real time, as the exchange waits on other threads.
void configure(benchmark::internal::Benchmark* b) {
    b->ArgName("latency_us")->Arg(0)->Arg(1000)->UseRealTime()->MinTime(1.0)->Repetitions(3);
    b->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Bare)->Apply(configure);
BENCHMARK(BM_Stack)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
