// Many sensors at once through `values`: readings delivered against readings
// expected, peak memory, CPU share and threads for N simulated sensors at a
// given reading rate; and a soak with sensors unplugged and plugged back all
// the time, sampling threads, open files and resident memory for growth.
//
//   bench_values <orva-sim> [--sensors N] [--rate R] [--seconds S] [--latency-ms L]
//                [--fast] [--mqtt] [--broker-down S]
//   bench_values <orva-sim> --soak [--sensors N] [--rate R] [--seconds S] [--sample S]
//                                  [--churn-period S] [--down S]
//
// Prints a Markdown summary on standard output.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "child.h"
#ifdef ORVA_BENCH_MQTT
#include "support/eventually.h"
#include "support/mqtt_broker.h"
#endif

namespace {

namespace fs = std::filesystem;
using bench::SysClock;
using std::chrono::milliseconds;

constexpr uint32_t kFirstSerial = 200001;

struct Options {
    bool soak = false;
    int sensors = 64;
    double rate = 10;  // readings per second and sensor
    int seconds = 30;
    int latencyMs = 1;
    int sampleSeconds = 1;
    double churnPeriod = 6;  // soak: each sensor is unplugged once per period...
    double down = 1;         // ...for this long
    bool fast = false;       // vibration sensors in fast mode, `rate` samples a second each
    bool mqtt = false;       // through a broker on loopback, read by a subscriber (nothing on standard output)
    double brokerDown = 0;   // the broker killed for this long in the middle of the run
};

std::string devPath(int i) { return fmt::format("/dev/hidraw{}", i); }

// Times after the start at which sensor i is unplugged (plugged back `down` later).
std::vector<double> unplugTimes(const Options& o, int i) {
    std::vector<double> at;
    if (!o.soak) return at;
    for (double t = 2.0 + o.churnPeriod * i / o.sensors; t + o.down < o.seconds - 0.5; t += o.churnPeriod) at.push_back(t);
    return at;
}

std::string scenarioText(const Options& o) {
    nlohmann::ordered_json sensors = nlohmann::ordered_json::array(), timeline = nlohmann::ordered_json::array();
    for (int i = 0; i < o.sensors; ++i) {
        nlohmann::ordered_json s;
        s["preset"] = o.fast ? "vibration" : "climate";
        s["serial"] = kFirstSerial + static_cast<uint32_t>(i);
        s["path"] = devPath(i);
        if (o.fast) {
            s["sample_rate"] = o.rate;
            s["buffer_samples"] = 2048;
        } else {
            s["conversion_time_ms"] = 10;
            s["pause_time_ms"] = 0;
        }
        s["latency_ms"] = o.latencyMs;
        sensors.push_back(s);
        for (double t : unplugTimes(o, i)) {
            timeline.push_back({{"at_ms", std::lround(t * 1000)}, {"event", "unplug"}, {"path", devPath(i)}});
            timeline.push_back({{"at_ms", std::lround((t + o.down) * 1000)}, {"event", "plug"}, {"path", devPath(i)}});
        }
    }
    std::sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) { return a["at_ms"] < b["at_ms"]; });
    nlohmann::ordered_json doc;
    doc["sensors"] = sensors;
    doc["timeline"] = timeline;
    return doc.dump();
}

std::optional<uint32_t> lineSerial(std::string_view line) {
    constexpr std::string_view key = "\"serial\":";
    auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    uint32_t v = 0;
    auto s = line.substr(at + key.size());
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return std::nullopt;
    return v;
}

// What came of one sensor.
struct PerSensor {
    uint64_t readings = 0;
    std::optional<SysClock::time_point> first, last;
    uint64_t missed = 0;      // ticks without a reading while served
    double maxGapS = 0;       // longest time between two readings
    uint64_t backwards = 0;   // readings not later than the one before
    std::vector<double> breaks;  // times (after the start) of the readings after gaps of over half a second
};

struct Sample {
    double t = 0;
    long rssKb = 0, threads = 0, fds = 0;
};

Sample sample(pid_t pid, double t) {
    Sample s;
    s.t = t;
    std::ifstream st(fmt::format("/proc/{}/status", pid));
    for (std::string l; std::getline(st, l);) {
        if (l.starts_with("VmRSS:")) s.rssKb = std::atol(l.c_str() + 6);
        if (l.starts_with("Threads:")) s.threads = std::atol(l.c_str() + 8);
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++s.fds;
    return s;
}

// CPU time of each thread of the child as last seen, by thread id: its name and ticks.
using ThreadTimes = std::map<long, std::pair<std::string, long>>;

void sampleThreads(pid_t pid, ThreadTimes& t) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::ifstream f(it->path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; rest >> field; ++i) {  // fields 14 and 15: user and system ticks
            if (i == 14) utime = std::atol(field.c_str());
            if (i == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        t[std::atol(it->path().filename().c_str())] = {line.substr(open + 1, close - open - 1), utime + stime};
    }
}

long processTicks(pid_t pid) {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; rest >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    return ticks;
}

struct Outcome {
    bench::ChildEnd end;
    SysClock::time_point start;
    std::map<uint32_t, PerSensor> sensors;
    std::vector<Sample> samples;
    uint64_t unparsed = 0;
    ThreadTimes threads;
    // Through the broker: from each reading's time to its arrival at the subscriber.
    std::vector<double> latencyMs;
    uint64_t duplicates = 0;
    double brokerCpuSeconds = 0;
    std::string brokerProblem;
    // What the simulation itself took of the child's CPU time (orva-sim's
    // ORVA_SIM_CPU_REPORT); the rest is the program's own.
    std::optional<double> simulationCpuSeconds;
};

// The simulation's CPU time from orva-sim's report, if it wrote one.
std::optional<double> readSimulationCpu(const fs::path& file) {
    std::ifstream f(file);
    const auto doc = nlohmann::json::parse(f, nullptr, false);
    if (!doc.is_object() || !doc.contains("simulation_cpu_s") || !doc["simulation_cpu_s"].is_number())
        return std::nullopt;
    return doc["simulation_cpu_s"].get<double>();
}

Outcome runValues(const std::string& sim, const Options& o) {
    Outcome out;
    const auto period = std::chrono::duration<double>(1.0 / o.rate);
    bench::ChildJob job;
    job.args = {sim, "--exit-after", fmt::format("{}s", o.seconds), "values", "--quiet"};
    const auto every = std::chrono::duration_cast<milliseconds>(period);
    for (int i = 0; i < o.sensors; ++i) {
        const auto serial = kFirstSerial + static_cast<uint32_t>(i);
        job.args.push_back(o.fast ? fmt::format("--sensor={}+F", serial) : fmt::format("--sensor={}+{}ms", serial, every.count()));
    }
    job.dir = fs::temp_directory_path() / fmt::format("orva-bench-values-{}", getpid());
    job.scenario = scenarioText(o);
    job.limit = std::chrono::seconds(o.seconds + 60);
    job.period = std::chrono::seconds(o.sampleSeconds);
    const fs::path cpuReport = fs::temp_directory_path() / fmt::format("orva-bench-values-{}-cpu.json", getpid());
    fs::remove(cpuReport);
    job.env = {"ORVA_SIM_CPU_REPORT=" + cpuReport.string()};
#ifdef ORVA_BENCH_MQTT
    std::unique_ptr<orva::test::Broker> broker;
    std::unique_ptr<orva::test::Subscriber> sub;
    if (o.mqtt) {
        // A broker as a plant runs it: its state saved now and then, not at every message.
        broker = std::make_unique<orva::test::Broker>("", "autosave_on_changes false\nautosave_interval 1800");
        if (!broker->start()) {
            out.brokerProblem = "the broker did not start: " + broker->log();
            return out;
        }
        sub = std::make_unique<orva::test::Subscriber>(broker->port(), "bench/+/reading", "orva-bench-subscriber");
        // The subscriber's session on disk, so that a broker killed and started
        // again still queues for it.
        if (!orva::test::eventually([&] { return sub->subscribed(); }) || !broker->save()) {
            out.brokerProblem = "the subscriber did not subscribe";
            return out;
        }
        const std::vector<std::string> more = {"--no-stdout", "--mqtt",
                                               fmt::format("mqtt://127.0.0.1:{}/bench", broker->port()),
                                               "--mqtt-host-id", "bench"};
        job.args.insert(job.args.end(), more.begin(), more.end());
    }
#endif
    auto account = [&](std::string_view line) {
        auto serial = lineSerial(line);
        auto t = bench::lineTime(line);
        if (!serial || !t) {
            ++out.unparsed;
            return;
        }
        PerSensor& p = out.sensors[*serial];
        ++p.readings;
        if (p.last) {
            double gap = std::chrono::duration<double>(*t - *p.last).count();
            if (gap <= 0) ++p.backwards;
            auto ticks = std::lround(gap / period.count());
            if (ticks > 1) p.missed += static_cast<uint64_t>(ticks - 1);
            p.maxGapS = std::max(p.maxGapS, gap);
            if (gap > 0.5) p.breaks.push_back(std::chrono::duration<double>(*t - out.start).count());
        } else {
            p.first = *t;
        }
        p.last = *t;
    };
    job.onLine = [&](std::string_view line, SysClock::time_point) { account(line); };
    const auto steadyStart = bench::SteadyClock::now();
    bool brokerKilled = false, brokerBack = false;
    job.every = [&](pid_t pid) {
        const double t = std::chrono::duration<double>(bench::SteadyClock::now() - steadyStart).count();
        out.samples.push_back(sample(pid, t));
        sampleThreads(pid, out.threads);
#ifdef ORVA_BENCH_MQTT
        if (broker && o.brokerDown > 0) {
            const double downAt = (o.seconds - o.brokerDown) / 2;
            if (!brokerKilled && t >= downAt) {
                out.brokerCpuSeconds += static_cast<double>(processTicks(broker->pid())) / static_cast<double>(sysconf(_SC_CLK_TCK));
                broker->kill();
                brokerKilled = true;
            } else if (brokerKilled && !brokerBack && t >= downAt + o.brokerDown) {
                brokerBack = true;
                if (!broker->start()) out.brokerProblem = "the broker did not start again";
            }
        }
#endif
    };
    out.start = SysClock::now();
    out.end = bench::runChild(job);
    out.simulationCpuSeconds = readSimulationCpu(cpuReport);
    fs::remove(cpuReport);
#ifdef ORVA_BENCH_MQTT
    if (sub) {
        // Everything the program handed over before it ended arrives now, or never.
        size_t seen = 0;
        orva::test::eventually(
            [&] {
                size_t n = sub->messages().size();
                bool still = n != seen;
                seen = n;
                return !still && n > 0;
            },
            std::chrono::seconds(20));
        if (broker->pid() > 0)
            out.brokerCpuSeconds += static_cast<double>(processTicks(broker->pid())) / static_cast<double>(sysconf(_SC_CLK_TCK));
        std::set<std::pair<uint32_t, std::string>> once;
        for (const auto& m : sub->messages()) {
            auto serial = lineSerial(m.payload);
            auto t = bench::lineTime(m.payload);
            if (serial && t && !once.insert({*serial, m.payload}).second) {
                ++out.duplicates;  // QoS 1 delivers at least once
                continue;
            }
            account(m.payload);
            if (t) out.latencyMs.push_back(std::chrono::duration<double, std::milli>(m.arrived - *t).count());
        }
    }
#endif
    std::error_code ec;
    fs::remove_all(job.dir, ec);
    return out;
}

template <typename F>
long maxOf(const std::vector<Sample>& s, F f) {
    long m = 0;
    for (const auto& x : s) m = std::max(m, f(x));
    return m;
}

std::string failure(const Outcome& r) {
    if (!r.end.started || r.end.killed || r.end.exitStatus != 0)
        return fmt::format("failed: {} exit status {}: {}", r.end.problem, r.end.exitStatus, bench::cell(r.end.err));
    // The program raises an interval its sensors cannot keep: the load would
    // then be another than the one asked for.
    if (const auto at = r.end.err.find("is too small, adjusting it to"); at != std::string::npos)
        return fmt::format("failed: the sensors cannot keep the interval: {}",
                           bench::cell(r.end.err.substr(r.end.err.rfind('\n', at) + 1, 120)));
    return {};
}

int reportLoad(const Options& o, const Outcome& r) {
    std::string how = o.fast ? "fast mode" : "readings/s each";
    std::string through = !o.mqtt ? "printed" : o.brokerDown > 0 ? fmt::format("through the broker, down {:g} s in the middle", o.brokerDown)
                                                                   : "through the broker";
    std::printf("### values: %d sensors at %g %s%s, %d s, %s (bus latency %d ms)\n\n", o.sensors, o.rate,
                o.fast ? "samples/s in " : "", how.c_str(), o.seconds, through.c_str(), o.latencyMs);
    if (!r.brokerProblem.empty()) {
        std::printf("failed: %s\n", r.brokerProblem.c_str());
        return 1;
    }
    if (auto f = failure(r); !f.empty()) {
        std::printf("%s\n", f.c_str());
        return 1;
    }
    uint64_t delivered = 0, missed = 0, sinceFirst = 0;
    double firstMax = 0, endAgeMax = 0, gapMax = 0;
    int starved = 0;
    const auto stop = r.start + std::chrono::seconds(o.seconds);
    for (int i = 0; i < o.sensors; ++i) {
        auto it = r.sensors.find(kFirstSerial + static_cast<uint32_t>(i));
        if (it == r.sensors.end()) {
            ++starved;
            continue;
        }
        const PerSensor& p = it->second;
        delivered += p.readings;
        missed += p.missed;
        // Reading times are rounded to a tenth of the interval: the first may seem to precede the start.
        double first = std::max(0.0, std::chrono::duration<double>(*p.first - r.start).count());
        double age = std::chrono::duration<double>(stop - *p.last).count();
        // Ticks from the first reading up to the stop (the stop is counted from
        // the spawn, a few milliseconds before the program's own timer starts).
        sinceFirst += static_cast<uint64_t>(std::ceil((o.seconds - first) * o.rate - 1e-9));
        firstMax = std::max(firstMax, first);
        endAgeMax = std::max(endAgeMax, age);
        gapMax = std::max(gapMax, p.maxGapS);
        // Starved: a reading more than a tick late, none near the end, or a late start.
        if (p.maxGapS > 2.0 / o.rate + 0.05 || age > 1.0 / o.rate + 1.0 || first > 2.0) ++starved;
    }
    const double cpu = 100.0 * r.end.cpuSeconds / r.end.wallSeconds;
    // The program's own share: the process less what the simulation took.
    const double own = r.simulationCpuSeconds ? 100.0 * (r.end.cpuSeconds - *r.simulationCpuSeconds) / r.end.wallSeconds
                                              : cpu;
    std::printf("| expected (rate × run) | expected from each sensor's first reading | delivered | missed ticks | "
                "starved sensors | first reading after (slowest sensor) | longest gap | peak RSS | CPU / wall | "
                "the program's own CPU / wall | threads (max) | open fds (max) |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| %.0f | %llu | %llu | %llu | %d | %.2f s | %.2f s | %.1f MB | %.1f %% | %s | %ld | %ld |\n\n",
                o.sensors * o.rate * o.seconds, static_cast<unsigned long long>(sinceFirst),
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(missed), starved, firstMax,
                gapMax, static_cast<double>(r.end.maxRssKb) / 1024.0, cpu,
                r.simulationCpuSeconds ? fmt::format("{:.1f} %", own).c_str() : "-",
                maxOf(r.samples, [](const Sample& s) { return s.threads; }),
                maxOf(r.samples, [](const Sample& s) { return s.fds; }));
    // CPU by thread: the publisher's own thread apart; the rest runs the
    // program's loops and, on the same threads, the simulated sensors.
    const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
    double mqttS = 0, otherS = 0;
    for (const auto& [tid, v] : r.threads) {
        double sec = static_cast<double>(v.second) / tck;
        if (v.first == "orva-mqtt") mqttS += sec;
        else otherS += sec;
    }
    std::printf("CPU by thread (sampled every %d s): publisher thread %.1f %% of one core, the other threads (the "
                "program's loops with the simulated sensors they call) %.1f %%.",
                o.sampleSeconds, 100.0 * mqttS / r.end.wallSeconds, 100.0 * otherS / r.end.wallSeconds);
    if (r.simulationCpuSeconds)
        std::printf(" The simulation (its set-up, the sensors' answers on the program's threads, the bus's timer) "
                    "took %.1f %% of the process's %.1f %%.",
                    100.0 * *r.simulationCpuSeconds / r.end.wallSeconds, cpu);
    if (o.mqtt) {
        std::vector<double> l = r.latencyMs;
        std::sort(l.begin(), l.end());
        auto q = [&](double p) { return l.empty() ? 0.0 : l[static_cast<size_t>(p * static_cast<double>(l.size() - 1))]; };
        std::printf(" Broker: %.1f %% of one core. Latency from the reading's time (rounded to a tenth of the "
                    "interval) to the subscriber: median %.1f ms, p99 %.1f ms, max %.1f ms; repeats (QoS 1) %llu.",
                    100.0 * r.brokerCpuSeconds / r.end.wallSeconds, q(0.5), q(0.99), l.empty() ? 0.0 : l.back(),
                    static_cast<unsigned long long>(r.duplicates));
    }
    std::printf("\n\n");
    // The plant's load (more than 64 sensors, or through the broker) has goals of its own.
    const bool plant = o.sensors > 64 || o.mqtt;
    const long rssGoalMb = plant ? 20 : 16;
    const double cpuGoal = o.mqtt ? 15.0 : 10.0;
    const char* lossGoal = missed == 0 && starved == 0 && r.unparsed == 0 ? "met" : "**not met**";
    if (o.fast || o.brokerDown > 0) {  // the load's goal is that nothing is lost
        std::printf("Goal: none lost (%s).\n", lossGoal);
        return 0;
    }
    std::printf("Goals: none lost and no sensor starved (%s), peak RSS at most %ld MB (%s), the program's own CPU at "
                "most %.0f %% of one core (%s).\n",
                lossGoal, rssGoalMb,
                r.end.maxRssKb <= rssGoalMb * 1024 ? "met" : "**not met**", cpuGoal, own <= cpuGoal ? "met" : "**not met**");
    return 0;
}

// Least-squares slope of f over the samples, per minute.
template <typename F>
double slopePerMinute(const std::vector<Sample>& s, F f) {
    if (s.size() < 2) return 0;
    double n = static_cast<double>(s.size()), st = 0, sv = 0, stt = 0, stv = 0;
    for (const auto& x : s) {
        double v = static_cast<double>(f(x));
        st += x.t;
        sv += v;
        stt += x.t * x.t;
        stv += x.t * v;
    }
    double d = n * stt - st * st;
    return d == 0 ? 0 : 60.0 * (n * stv - st * sv) / d;
}

int reportSoak(const Options& o, const Outcome& r) {
    std::printf("### values soak: %d sensors at %g readings/s, each unplugged for %g s every %g s, %d s\n\n",
                o.sensors, o.rate, o.down, o.churnPeriod, o.seconds);
    if (auto f = failure(r); !f.empty()) {
        std::printf("%s\n", f.c_str());
        return 1;
    }
    // Each unplug should end that sensor's thread with one error line and
    // the sensor should be served again after it is plugged back.
    size_t unplugs = 0, resumed = 0;
    std::vector<double> resumeDelay;
    for (int i = 0; i < o.sensors; ++i) {
        auto times = unplugTimes(o, i);
        unplugs += times.size();
        auto it = r.sensors.find(kFirstSerial + static_cast<uint32_t>(i));
        if (it == r.sensors.end()) continue;
        for (double t : times) {
            // The first reading after the plug-back.
            auto b = std::find_if(it->second.breaks.begin(), it->second.breaks.end(),
                                  [&](double at) { return at > t + o.down - 0.05; });
            if (b == it->second.breaks.end()) continue;
            ++resumed;
            resumeDelay.push_back(*b - (t + o.down));
        }
    }
    size_t errorLines = 0;
    for (size_t at = 0; (at = r.end.err.find('\n', at)) != std::string::npos; ++at) ++errorLines;
    std::sort(resumeDelay.begin(), resumeDelay.end());
    auto pct = [&](double q) {
        return resumeDelay.empty() ? 0.0 : resumeDelay[static_cast<size_t>(q * static_cast<double>(resumeDelay.size() - 1))];
    };
    uint64_t delivered = 0;
    for (const auto& [serial, p] : r.sensors) delivered += p.readings;

    std::printf("| t | threads | open fds | RSS |\n|---|---|---|---|\n");
    for (size_t i = 0; i < r.samples.size(); ++i) {
        const auto& s = r.samples[i];
        // Every sample of the first minute, then one a minute.
        if (s.t > 61 && i % std::max<size_t>(1, static_cast<size_t>(60 / o.sampleSeconds)) != 0 && i + 1 != r.samples.size())
            continue;
        std::printf("| %.0f s | %ld | %ld | %.1f MB |\n", s.t, s.threads, s.fds, static_cast<double>(s.rssKb) / 1024);
    }
    // Growth: the last third of the run against the first third after the
    // first minute, leaving out the last seconds (the end of the churn and the
    // shutdown). Threads come and go with the churn: two per sensor served, so
    // a maximum one pair higher is the churn's chance, not growth.
    std::vector<Sample> early, late;
    const double span = o.seconds - 2 - 60;
    for (const auto& s : r.samples) {
        if (s.t >= 60 && s.t < 60 + span / 3) early.push_back(s);
        if (s.t >= o.seconds - 2 - span / 3 && s.t < o.seconds - 2) late.push_back(s);
    }
    auto th = [](const Sample& s) { return s.threads; };
    auto fd = [](const Sample& s) { return s.fds; };
    auto rss = [](const Sample& s) { return s.rssKb; };
    bool grows = !early.empty() && !late.empty() &&
                 (maxOf(late, th) > maxOf(early, th) + 2 || maxOf(late, fd) > maxOf(early, fd) ||
                  maxOf(late, rss) > maxOf(early, rss) * 21 / 20);
    std::printf("\n%zu samples every %d s. Maxima in the first and last thirds after the first minute: threads %ld / "
                "%ld, open fds %ld / %ld, RSS %.1f / %.1f MB; slopes over the whole run: threads %+.2f, fds %+.2f, "
                "RSS %+.1f kB per minute. Growth (threads beyond one sensor's pair, any fd, RSS over 5 %%): **%s**.\n\n",
                r.samples.size(), o.sampleSeconds, maxOf(early, th), maxOf(late, th), maxOf(early, fd), maxOf(late, fd),
                static_cast<double>(maxOf(early, rss)) / 1024, static_cast<double>(maxOf(late, rss)) / 1024,
                slopePerMinute(r.samples, th), slopePerMinute(r.samples, fd), slopePerMinute(r.samples, rss),
                grows ? "yes" : "none");
    std::printf("Unplugs %zu, lines on standard error %zu, sensors served again after being plugged back %zu "
                "(first reading after the plug: median %.2f s, slowest %.2f s); readings %llu; peak RSS %.1f MB; "
                "CPU / wall %.1f %%.\n",
                unplugs, errorLines, resumed, pct(0.5), resumeDelay.empty() ? 0.0 : resumeDelay.back(),
                static_cast<unsigned long long>(delivered), static_cast<double>(r.end.maxRssKb) / 1024,
                100.0 * r.end.cpuSeconds / r.end.wallSeconds);
    return grows || resumed < unplugs ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <orva-sim> [--soak] [--sensors N] [--rate R] [--seconds S] [--latency-ms L] "
                     "[--sample S] [--churn-period S] [--down S]\n",
                     argv[0]);
        return 2;
    }
    Options o;
    bool secondsGiven = false, sensorsGiven = false, sampleGiven = false;
    bool ok = bench::readOptions(argc, argv, 2, [&](const std::string& a, const auto& value) {
        if (a == "--soak") o.soak = true;
        else if (a == "--sensors") o.sensors = std::stoi(value()), sensorsGiven = true;
        else if (a == "--rate") o.rate = std::stod(value());
        else if (a == "--seconds") o.seconds = std::stoi(value()), secondsGiven = true;
        else if (a == "--latency-ms") o.latencyMs = std::stoi(value());
        else if (a == "--sample") o.sampleSeconds = std::stoi(value()), sampleGiven = true;
        else if (a == "--churn-period") o.churnPeriod = std::stod(value());
        else if (a == "--down") o.down = std::stod(value());
        else if (a == "--fast") o.fast = true;
        else if (a == "--mqtt") o.mqtt = true;
        else if (a == "--broker-down") o.brokerDown = std::stod(value()), o.mqtt = true;
        else return false;
        return true;
    });
    if (!ok) return 2;
    if (o.soak) {
        if (!sensorsGiven) o.sensors = 16;
        if (!secondsGiven) o.seconds = 600;
        if (!sampleGiven) o.sampleSeconds = 10;
    }
    if (o.sensors < 1 || o.rate <= 0 || o.rate > (o.fast ? 10000 : 1000) || o.seconds < 1 || o.sampleSeconds < 1 || o.latencyMs < 0 ||
        o.down <= 0 || o.churnPeriod <= o.down) {
        std::fprintf(stderr, "bad options\n");
        return 2;
    }
#ifndef ORVA_BENCH_MQTT
    if (o.mqtt) {
        std::fprintf(stderr, "--mqtt needs the tests' broker support: configure with ORVA_TESTS on\n");
        return 2;
    }
#endif
    Outcome r = runValues(argv[1], o);
    return o.soak ? reportSoak(o, r) : reportLoad(o, r);
}
