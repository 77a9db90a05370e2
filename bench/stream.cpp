// Fast-mode streaming of a simulated sensor into a pipe: samples delivered
// against samples taken, delay from sampling to arrival, the program's CPU
// share, and the highest sample rate streamed without loss.
//
//   bench_stream <orva-sim> [--seconds N] [--search-seconds N] [--rates r1,r2,...] [--no-search]
//
// Prints a Markdown summary on standard output.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "child.h"

namespace {

namespace fs = std::filesystem;
using bench::SysClock;

// Ties three places together: the scenario gives the simulated sensor this serial, the command
// line selects it with --serial, and runOnce accepts only report lines that carry it.
constexpr uint32_t kSerial = 100517;
constexpr const char* kDevPath = "/dev/hidraw4";
constexpr size_t kBufferSamples = 2048;  // the sensor's autonomous-mode buffer (the scenario default)

// Outcome of one run. The counts and delays mean something only when ok is true; otherwise row
// prints just the problem text.
struct RunResult {
    double rate = 0;
    int seconds = 0;
    bool ok = false;  // the program ran and its report was read
    std::string problem;
    uint64_t delivered = 0;  // JSON lines on the pipe
    uint64_t unparsed = 0;   // lines without a readable "time"
    uint64_t produced = 0, lost = 0, buffered = 0;
    double maxGapMs = 0, p50GapMs = 0, p99GapMs = 0;
    double cpuSeconds = 0, wallSeconds = 0;
    int exitStatus = -1;

    // Read from the sensor but not printed: still in the program's queue when it stopped.
    int64_t inFlight() const {
        // The difference is taken signed, so that a report accounting for fewer samples than the
        // lines received shows as a negative number instead of a huge unsigned one. Example: 10000
        // produced, 0 lost, 40 buffered and 9950 delivered leave 10.
        return static_cast<int64_t>(produced) - static_cast<int64_t>(lost + buffered + delivered);
    }
};

std::string scenarioText(double rate) {
    nlohmann::ordered_json s;
    s["preset"] = "vibration";
    s["serial"] = kSerial;
    s["path"] = kDevPath;
    s["port"] = "1-3";
    s["sample_rate"] = rate;
    s["buffer_samples"] = kBufferSamples;
    nlohmann::ordered_json doc;
    doc["sensors"] = nlohmann::ordered_json::array({s});
    return doc.dump();
}

// Reorders v in place, which is enough for one rank and cheaper than a full sort. The rank is
// rounded down: for 10000 values, q = 0.99 gives 9899.01 and so index 9899.
double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

// Runs the program once at the given rate and combines two sources: lines counted and timed here
// as they arrive, and the totals the simulator writes to its report. runChild empties dir first,
// so a report from an earlier run cannot be read by mistake, and nothing worth keeping may lie
// there.
RunResult runOnce(const std::string& sim, double rate, int seconds, const fs::path& dir) {
    RunResult r;
    r.rate = rate;
    r.seconds = seconds;
    const fs::path reportFile = dir / "report.jsonl";

    // Every complete line is stamped with the moment the read that brought it returned.
    std::vector<double> gaps;
    // Reserved ahead because onLine runs inside the loop that drains the pipe; growing the vector
    // there would hold up reading and inflate the delays being measured. For 1000 samples/s over
    // 10 s this is room for 11024 values.
    gaps.reserve(static_cast<size_t>(rate * seconds) + 1024);
    bench::ChildJob job;
    job.args = {sim, "--exit-after", fmt::format("{}s", seconds), "--serial", std::to_string(kSerial), "value",
                 "--fast", "--count", "-1"};
    job.dir = dir;
    job.scenario = scenarioText(rate);
    job.env = {"ORVA_SIM_REPORT=" + reportFile.string()};
    // The program is told to stop by itself after the run time; the extra 30 s only catch one that
    // hangs, which runChild then kills.
    job.limit = std::chrono::seconds(seconds + 30);
    // Capturing by reference is fine, as runChild calls this on its own thread and only before it
    // returns. Lines brought by one read share an arrival time, so a sample's delay includes its
    // wait in the pipe.
    job.onLine = [&](std::string_view line, SysClock::time_point arrival) {
        ++r.delivered;
        if (auto t = bench::lineTime(line))
            gaps.push_back(std::chrono::duration<double, std::milli>(arrival - *t).count());
        else
            ++r.unparsed;
    };
    bench::ChildEnd end = bench::runChild(job);
    if (!end.started) {
        r.problem = end.problem;
        return r;
    }
    // Set here only when the child was killed for overrunning its limit; its exit status is then
    // 137 (128 + SIGKILL), so the check below marks the run as failed.
    r.problem = end.problem;
    r.wallSeconds = end.wallSeconds;
    r.cpuSeconds = end.cpuSeconds;
    r.exitStatus = end.exitStatus;

    if (!gaps.empty()) {
        r.maxGapMs = *std::max_element(gaps.begin(), gaps.end());
        r.p99GapMs = percentile(gaps, 0.99);
        r.p50GapMs = percentile(gaps, 0.50);
    }
    std::ifstream rep(reportFile);
    // Parsing without exceptions lets a damaged line be skipped. When several lines match the
    // serial, the last one wins.
    for (std::string line; std::getline(rep, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("serial", 0u) != kSerial) continue;
        r.produced = j.value("produced", uint64_t{0});
        r.lost = j.value("lost", uint64_t{0});
        r.buffered = j.value("buffered", uint64_t{0});
        r.ok = true;
    }
    // A readable report is not enough: a nonzero exit status fails the run too. The text passes
    // through cell because it ends up inside a Markdown table row, where a newline or a bar would
    // break the layout.
    if (r.exitStatus != 0 || !r.ok) {
        if (!r.problem.empty()) r.problem += ", ";
        r.problem = bench::cell(r.problem + fmt::format("exit status {}, {}: {}", r.exitStatus,
                                                        r.ok ? "report read" : "no report", end.err));
        r.ok = false;
    }
    return r;
}

// A failed run counts as not lossless, so it ends the climb through the rates just as a lossy one
// does.
bool lossless(const RunResult& r) { return r.ok && r.lost == 0; }

std::string row(const RunResult& r) {
    // The trailing bars fill the row up to the ten columns of kHeader; a column added there has to
    // be added in both formats here.
    if (!r.ok) return fmt::format("| {:.0f} | {} s | failed: {} ||||||||\n", r.rate, r.seconds, r.problem);
    // Delivered per second divides by the requested run time, the CPU share by the measured wall
    // time. The share is relative to one core, so several busy threads can take it above 100 %.
    return fmt::format("| {:.0f} | {} s | {} | {} | {:.0f} | {} | {} | {} | {:.1f} / {:.1f} / {:.1f} | {:.1f} % |\n",
                       r.rate, r.seconds, r.produced, r.delivered, static_cast<double>(r.delivered) / r.seconds, r.lost,
                       r.buffered, r.inFlight(), r.p50GapMs, r.p99GapMs, r.maxGapMs,
                       100.0 * r.cpuSeconds / r.wallSeconds);
}

constexpr const char* kHeader =
    "| samples/s | run | produced | delivered | delivered/s | lost | left in sensor | in program at stop "
    "| delay ms p50 / p99 / max | CPU / wall |\n|---|---|---|---|---|---|---|---|---|---|\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <orva-sim> [--seconds N] [--search-seconds N] [--rates r1,r2,...] [--no-search]\n",
                     argv[0]);
        return 2;
    }
    const std::string sim = argv[1];
    int seconds = 10, searchSeconds = 5;
    bool search = true;
    std::vector<double> rates = {1000, 2000, 4000, 8000, 16000, 32000};
    // A value that stoi or stod cannot read throws, and readOptions turns that into its error
    // message.
    bool ok = bench::readOptions(argc, argv, 2, [&](const std::string& a, const auto& value) {
        if (a == "--seconds") seconds = std::stoi(value());
        else if (a == "--search-seconds") searchSeconds = std::stoi(value());
        else if (a == "--no-search") search = false;
        else if (a == "--rates") {
            // The given list replaces the default one. It should rise, since the search climbs it
            // in order and stops at the first rate that is not clean.
            rates.clear();
            std::stringstream ss(value());
            for (std::string t; std::getline(ss, t, ',');) rates.push_back(std::stod(t));
        } else {
            return false;
        }
        return true;
    });
    if (!ok) return 2;
    if (seconds < 1 || searchSeconds < 1 || rates.empty()) {
        std::fprintf(stderr, "durations must be at least 1 s and the rate list not empty\n");
        return 2;
    }
    // The process id keeps benchmarks running side by side apart; the runs of this process reuse
    // the directory one after another.
    const fs::path dir = fs::temp_directory_path() / fmt::format("orva-bench-stream-{}", getpid());

    std::printf("### Fast stream, 4 channels at 1000 samples/s, %d s into a pipe\n\n%s", seconds, kHeader);
    // Flushed after each part, so that the table grows run by run even when standard output is a
    // file or a pipe.
    std::fflush(stdout);
    RunResult first = runOnce(sim, 1000, seconds, dir);
    std::printf("%s\n", row(first).c_str());
    std::fflush(stdout);

    // Losing samples is a result and leaves the status at 0; a run that fails here or in the climb
    // makes it 1.
    int status = first.ok ? 0 : 1;
    if (search) {
        std::printf("### Highest rate without loss (%d s runs)\n\n%s", searchSeconds, kHeader);
        std::fflush(stdout);
        std::optional<double> good, bad;
        double ceiling = 0;  // the highest delivered rate seen
        double keptUp = 0;   // the highest rate without loss and with a small backlog at the stop
        auto note = [&](const RunResult& r) {
            if (!r.ok) return;
            ceiling = std::max(ceiling, static_cast<double>(r.delivered) / r.seconds);
            // A short run can be free of loss merely because the sensor's buffer soaks up the
            // backlog, so less than a tenth of it may be in use at the stop: 204 samples pass, 205
            // do not.
            if (r.lost == 0 && r.buffered * 10 < kBufferSamples) keptUp = std::max(keptUp, r.rate);
        };
        for (double rate : rates) {
            auto r = runOnce(sim, rate, searchSeconds, dir);
            note(r);
            std::printf("%s", row(r).c_str());
            std::fflush(stdout);
            if (!r.ok) status = 1;
            if (lossless(r)) {
                good = rate;
            } else {
                bad = rate;
                break;
            }
        }
        // Narrow the step between the last clean rate and the first lossy one.
        for (int k = 0; good && bad && k < 3 && *bad - *good > 200; ++k) {
            // Rounded to whole hundreds. With more than 200 between the two rates the result still
            // lies strictly between them, so each run narrows the step.
            double mid = std::round((*good + *bad) / 2 / 100) * 100;
            auto r = runOnce(sim, mid, searchSeconds, dir);
            note(r);
            std::printf("%s", row(r).c_str());
            std::fflush(stdout);
            if (lossless(r)) good = mid;
            else bad = mid;
        }
        if (good)
            std::printf("\nHighest rate without loss: **%.0f samples/s**%s\n", *good,
                        bad ? fmt::format(" (losses at {:.0f})", *bad).c_str() : " (the highest tried)");
        else
            std::printf("\nHighest rate without loss: none of the rates tried\n");
        std::printf("\nHighest rate kept up with (no loss, under %zu samples left in the sensor at the stop): %.0f "
                    "samples/s\n\nHighest delivered rate seen: %.0f samples/s\n",
                    kBufferSamples / 10, keptUp, ceiling);
    }
    // The error code overload keeps a failed cleanup from throwing and from changing the exit
    // status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
