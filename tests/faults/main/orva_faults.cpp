// orva-faults: the fault campaign over orva-sim (make faults SEED=... RUNS=...).
//
//   orva-faults [--seed N] [--runs N] [--jobs N] [--bound-ms N] [--keep DIR]
//   orva-faults --case FILE...      run kept cases again
//   orva-faults --show SEED         print the case of one run seed
//
// Every run gets its own case from the campaign seed and its number; a finding
// prints the run seed and keeps the case as JSON in the --keep folder, from where
// it can be run again (--case) or added to tests/faults/cases as a regression.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "faults/campaign.h"

using namespace orva::faults;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    Case c;
    Verdict v;
};

// A failure message with its numbers taken out, to count messages of one kind together.
std::string messageKind(const std::string& m) {
    static const std::regex num(R"(\d+)");
    return std::regex_replace(m, num, "N");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Fault campaign: orva-sim commands with injected sensor and link faults"};
    uint64_t seed = 1;
    uint64_t runs = 1000;
    unsigned jobs = 2;
    int boundMs = 20000;
    std::string keep;
    std::string sim = ORVA_SIM_BIN;
    std::vector<std::string> caseFiles;
    std::optional<uint64_t> show;
    std::string only;
    app.add_option("--seed", seed, "Campaign seed");
    app.add_option("--runs", runs, "Number of runs");
    app.add_option("--jobs,-j", jobs, "Runs at a time")->check(CLI::Range(1u, 64u));
    app.add_option("--bound-ms", boundMs, "A run longer than this is a hang")->check(CLI::Range(1000, 600000));
    app.add_option("--keep", keep, "Folder for the cases of findings");
    app.add_option("--sim", sim, "orva-sim program");
    app.add_option("--case", caseFiles, "Run these kept cases instead");
    app.add_option("--show", show, "Print the case of this run seed and exit");
    app.add_option("--only", only, "Only runs of commands whose label starts with this (\"firmware\", \"config\", ...)");
    CLI11_PARSE(app, argc, argv);

    if (show) {
        std::printf("%s\n", makeCase(*show).toJson().dump(2).c_str());
        return 0;
    }

    std::vector<Case> cases;
    for (const auto& f : caseFiles) {
        std::ifstream in(f);
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded()) {
            std::fprintf(stderr, "orva-faults: %s is not a case file\n", f.c_str());
            return 1;
        }
        cases.push_back(Case::fromJson(j));
    }
    // With --only the campaign's own sequence is kept and filtered, so a run
    // seed names the same case either way.
    for (uint64_t i = 0; caseFiles.empty() && cases.size() < runs && i < runs * 100; ++i) {
        Case c = makeCase(runSeed(seed, i));
        if (c.label.rfind(only, 0) == 0) cases.push_back(std::move(c));
    }
    if (cases.empty()) {
        std::fprintf(stderr, "orva-faults: no runs%s\n", only.empty() ? "" : (" of commands starting with " + only).c_str());
        return 1;
    }

    std::vector<Outcome> outcomes(cases.size());
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex printLock;
    auto started = std::chrono::steady_clock::now();
    auto worker = [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= cases.size()) return;
            outcomes[i] = {cases[i], runCase(cases[i], sim, std::chrono::milliseconds(boundMs))};
            size_t d = done.fetch_add(1) + 1;
            std::lock_guard lk(printLock);
            if (!outcomes[i].v.ok)
                std::fprintf(stderr, "FINDING run seed %llu: %s\n  %s\n", static_cast<unsigned long long>(cases[i].seed),
                             outcomes[i].v.finding.c_str(), cases[i].describe().c_str());
            if (d % 50 == 0 || d == cases.size()) std::fprintf(stderr, "%zu/%zu runs\n", d, cases.size());
        }
    };
    std::vector<std::thread> pool;
    for (unsigned j = 0; j < jobs; ++j) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Summary per command family.
    struct Row {
        int runs = 0, completed = 0, failed = 0, findings = 0;
        double maxSeconds = 0;
        std::vector<double> seconds;
    };
    std::map<std::string, Row> rows;
    std::map<std::string, int> messages;
    std::vector<const Outcome*> findings;
    for (const auto& o : outcomes) {
        Row& r = rows[o.c.label];
        ++r.runs;
        r.seconds.push_back(o.v.seconds);
        r.maxSeconds = std::max(r.maxSeconds, o.v.seconds);
        if (!o.v.ok) {
            ++r.findings;
            findings.push_back(&o);
        } else if (o.v.exitCode == 0) {
            ++r.completed;
        } else {
            ++r.failed;
            ++messages[o.c.label + ": " + messageKind(o.v.message)];
        }
    }
    if (caseFiles.empty())
        std::printf("Fault campaign: seed %llu, %zu runs, %u at a time, %.0f s\n\n", static_cast<unsigned long long>(seed),
                    cases.size(), jobs, wall);
    else
        std::printf("Kept cases: %zu runs, %.0f s\n\n", cases.size(), wall);
    std::printf("| command | runs | completed (status 0) | failed with a message (status 1) | findings | median s | max s |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (auto& [label, r] : rows) {
        std::sort(r.seconds.begin(), r.seconds.end());
        std::printf("| %s | %d | %d | %d | %d | %.2f | %.2f |\n", label.c_str(), r.runs, r.completed, r.failed,
                    r.findings, r.seconds[r.seconds.size() / 2], r.maxSeconds);
    }
    std::vector<std::pair<int, std::string>> byCount;
    for (const auto& [m, n] : messages) byCount.emplace_back(n, m);
    std::sort(byCount.rbegin(), byCount.rend());
    std::printf("\nMessages of the failed runs, by command (numbers as N):\n\n");
    for (const auto& [n, m] : byCount) std::printf("%5d  %s\n", n, m.c_str());

    if (!findings.empty()) {
        std::printf("\nFindings: %zu\n", findings.size());
        if (!keep.empty()) fs::create_directories(keep);
        for (const auto* o : findings) {
            std::printf("- run seed %llu: %s\n  %s\n", static_cast<unsigned long long>(o->c.seed), o->v.finding.c_str(),
                        o->c.describe().c_str());
            if (!keep.empty()) {
                fs::path f = fs::path(keep) / ("case-" + std::to_string(o->c.seed) + ".json");
                std::ofstream(f) << o->c.toJson().dump(2) << "\n";
                std::printf("  kept: %s\n", f.c_str());
            }
        }
        return 1;
    }
    std::printf("\nNo findings.\n");
    return 0;
}
