// Runs orva-sim against a scenario in a state directory of the test's own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

// At the start of a test that runs pipelines or redirections through a POSIX
// shell: on Windows the test is skipped with the reason.
#ifdef _WIN32
#define ORVA_NEEDS_POSIX_SHELL() \
    GTEST_SKIP() << "Windows has no POSIX shell for pipelines and redirections: this is checked on Linux"
#else
#define ORVA_NEEDS_POSIX_SHELL() static_cast<void>(0)
#endif

namespace orva::test {

class SimRun {
public:
    // A fresh state directory; `scenario` (JSON text) when not empty.
    explicit SimRun(const std::string& scenario = "");
    ~SimRun();
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    ProcessResult run(std::vector<std::string> args) const;
    ProcessResult run(ProcessOptions opts) const;
    // Runs a bash script with the same environment, orva-sim's path in
    // $ORVA_SIM (for pipelines: "$ORVA_SIM" value | head -2).
    ProcessResult shell(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path scenario_;
};

// Lines of a text, without their newlines.
std::vector<std::string> lines(const std::string& text);
// Whether `text` holds `part`, and how many times (overlapping ones too).
bool has(const std::string& text, const std::string& part);
int countOf(const std::string& text, const std::string& part);

}  // namespace orva::test
