// Many sensors at once through `values`: readings delivered against readings
// expected, peak memory, CPU share and threads for N simulated sensors at a
// given reading rate; and a soak with sensors unplugged and plugged back all
// the time, sampling threads, open files and resident memory for growth.
//
//   bench_values <orva-sim> [--sensors N] [--rate R] [--seconds S] [--latency-ms L]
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
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "child.h"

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
        s["preset"] = "climate";
        s["serial"] = kFirstSerial + static_cast<uint32_t>(i);
        s["path"] = devPath(i);
        s["conversion_time_ms"] = 10;
        s["pause_time_ms"] = 0;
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

struct Outcome {
    bench::ChildEnd end;
    SysClock::time_point start;
    std::map<uint32_t, PerSensor> sensors;
    std::vector<Sample> samples;
    uint64_t unparsed = 0;
};

Outcome runValues(const std::string& sim, const Options& o) {
    Outcome out;
    const auto period = std::chrono::duration<double>(1.0 / o.rate);
    bench::ChildJob job;
    job.args = {sim, "--exit-after", fmt::format("{}s", o.seconds), "values", "--quiet"};
    const auto every = std::chrono::duration_cast<milliseconds>(period);
    for (int i = 0; i < o.sensors; ++i)
        job.args.push_back(fmt::format("--sensor={}+{}ms", kFirstSerial + static_cast<uint32_t>(i), every.count()));
    job.dir = fs::temp_directory_path() / fmt::format("orva-bench-values-{}", getpid());
    job.scenario = scenarioText(o);
    job.limit = std::chrono::seconds(o.seconds + 60);
    job.period = std::chrono::seconds(o.sampleSeconds);
    job.onLine = [&](std::string_view line, SysClock::time_point) {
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
    const auto steadyStart = bench::SteadyClock::now();
    job.every = [&](pid_t pid) {
        out.samples.push_back(sample(pid, std::chrono::duration<double>(bench::SteadyClock::now() - steadyStart).count()));
    };
    out.start = SysClock::now();
    out.end = bench::runChild(job);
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
    return {};
}

int reportLoad(const Options& o, const Outcome& r) {
    std::printf("### values: %d sensors at %g readings/s each, %d s (bus latency %d ms)\n\n", o.sensors, o.rate,
                o.seconds, o.latencyMs);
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
    std::printf("| expected (rate × run) | expected from each sensor's first reading | delivered | missed ticks | "
                "starved sensors | first reading after (slowest sensor) | longest gap | peak RSS | CPU / wall | "
                "threads (max) | open fds (max) |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| %.0f | %llu | %llu | %llu | %d | %.2f s | %.2f s | %.1f MB | %.1f %% | %ld | %ld |\n\n",
                o.sensors * o.rate * o.seconds, static_cast<unsigned long long>(sinceFirst),
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(missed), starved, firstMax,
                gapMax, static_cast<double>(r.end.maxRssKb) / 1024.0, cpu,
                maxOf(r.samples, [](const Sample& s) { return s.threads; }),
                maxOf(r.samples, [](const Sample& s) { return s.fds; }));
    std::printf("Goals: none lost and no sensor starved (%s), peak RSS at most 16 MB (%s), CPU at most 10 %% of one "
                "core (%s).\n",
                missed == 0 && starved == 0 && r.unparsed == 0 ? "met" : "**not met**",
                r.end.maxRssKb <= 16 * 1024 ? "met" : "**not met**", cpu <= 10.0 ? "met" : "**not met**");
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
        else return false;
        return true;
    });
    if (!ok) return 2;
    if (o.soak) {
        if (!sensorsGiven) o.sensors = 16;
        if (!secondsGiven) o.seconds = 600;
        if (!sampleGiven) o.sampleSeconds = 10;
    }
    if (o.sensors < 1 || o.rate <= 0 || o.rate > 1000 || o.seconds < 1 || o.sampleSeconds < 1 || o.latencyMs < 0 ||
        o.down <= 0 || o.churnPeriod <= o.down) {
        std::fprintf(stderr, "bad options\n");
        return 2;
    }
    Outcome r = runValues(argv[1], o);
    return o.soak ? reportSoak(o, r) : reportLoad(o, r);
}
