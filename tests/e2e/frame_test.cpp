// orva-cmd run as a process: help and hidden entries, verbosity, version,
// command-line mistakes, the udev and ft4222 commands, and shell completion
// through the real bash and zsh.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

const std::string kCmd = ORVA_CMD_BIN;
const std::string kSim = ORVA_SIM_BIN;

// Whether a help text lists an entry: a line starting (after the indent) with it.
bool lists(const std::string& help, const std::string& entry) {
    return has(help, "\n   " + entry + " ") || has(help, "\n   " + entry + ",") || has(help, "\n   " + entry + "\n");
}

// Whether a help text has the row "names   usage" (any run of blanks between).
bool row(const std::string& help, const std::string& names, const std::string& usage) {
    size_t at = help.find("\n   " + names + "  ");
    if (at == std::string::npos) return false;
    size_t u = help.find_first_not_of(' ', at + 4 + names.size());
    return help.compare(u, usage.size() + 1, usage + "\n") == 0;
}

TEST(Help, HidesInternalEntriesUnlessAskedAndNeverShowsHiddenOnes) {
    ProcessResult plain = runProcess(kCmd, {"--help"});
    ASSERT_TRUE(plain.exited(0)) << plain.err;
    ProcessResult internal = runProcess(kCmd, {"--internal", "--help"});
    ASSERT_TRUE(internal.exited(0)) << internal.err;

    for (const char* shown : {"reset", "list", "info", "doctor", "value", "values", "config", "firmware", "signature",
                              "completion", "--verbose, -v", "--pretty", "--path value, -p value", "--version"}) {
        EXPECT_TRUE(lists(plain.out, shown)) << shown;
        EXPECT_TRUE(lists(internal.out, shown)) << shown;
    }
    for (const char* inner : {"discover", "ft4222", "evbuf", "--internal", "--exit-after value"}) {
        EXPECT_FALSE(lists(plain.out, inner)) << inner;
        EXPECT_TRUE(lists(internal.out, inner)) << inner;
    }
    EXPECT_TRUE(has(internal.out, "(default: unset)"));
    for (const auto* out : {&plain.out, &internal.out}) {
        EXPECT_FALSE(lists(*out, "udev"));
        EXPECT_FALSE(has(*out, "--ft4222"));
        EXPECT_TRUE(has(*out, "Tarnik Sondrix"));
    }

    ProcessResult fw = runProcess(kCmd, {"firmware", "--help"});
    ProcessResult fwInternal = runProcess(kCmd, {"--internal", "firmware", "--help"});
    EXPECT_FALSE(lists(fw.out, "bootloader"));
    EXPECT_TRUE(lists(fwInternal.out, "bootloader"));
    ProcessResult up = runProcess(kCmd, {"firmware", "upgrade", "-h"});
    ProcessResult upInternal = runProcess(kCmd, {"--internal", "firmware", "upgrade", "-h"});
    EXPECT_FALSE(lists(up.out, "--force"));
    EXPECT_TRUE(lists(upInternal.out, "--force"));
}

TEST(Help, CommandHelpShowsAliasesDefaultsAndDescriptions) {
    ProcessResult value = runProcess(kCmd, {"value", "--help"});
    ASSERT_TRUE(value.exited(0));
    EXPECT_TRUE(row(value.out, "--count value, -c value, --cnt value", "Count, use '-1' for forever (default: 1)"));
    EXPECT_TRUE(row(value.out, "--interval value, -i value, --every value",
                    "Get sensor value every x second (default: 1s)"));
    EXPECT_TRUE(row(value.out, "--format value", "Format human|json (default: \"human\")"));
    EXPECT_TRUE(row(value.out, "--raw", "Raw mode"));  // no default shown
    EXPECT_TRUE(row(value.out, "--ct value, --delay value", "Conversion time (only with --raw) (default: 1s)"));

    ProcessResult ru = runProcess(kCmd, {"config", "ru", "--help"});
    EXPECT_TRUE(row(ru.out, "--output path, -o path", "Write user-configuration to given file path"));

    ProcessResult wu = runProcess(kCmd, {"config", "write-user", "--help"});
    EXPECT_TRUE(has(wu.out, "orva-cmd config write-user [command options] [json-file]"));
    EXPECT_TRUE(has(wu.out, "The user configuration can be passed by file or through stdin."));
    EXPECT_TRUE(row(wu.out, "--force", "Force writing configuration (default: false)"));

    // A group without a command shows its commands.
    ProcessResult config = runProcess(kCmd, {"config"});
    EXPECT_TRUE(config.exited(0));
    EXPECT_TRUE(lists(config.out, "read-user, ru"));
    EXPECT_TRUE(lists(config.out, "write-calibration, wc"));
}

TEST(Verbosity, CountsCombinedAndSeparateShortOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"-vvv", "udev"}, "log level 3\n"},
        {{"-v", "-v", "udev"}, "log level 2\n"},
        {{"-vv", "-v", "udev"}, "log level 3\n"},
    };
    for (const auto& tc : cases) {
        ProcessResult r = runProcess(kCmd, tc.args);
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_TRUE(has(r.err, tc.line)) << r.err;
        EXPECT_TRUE(r.err.starts_with("INFO: orva-cmd ")) << r.err;
    }
    // Once or not at all: no information lines.
    EXPECT_EQ(runProcess(kCmd, {"-v", "udev"}).err, "");
    EXPECT_EQ(runProcess(kCmd, {"udev"}).err, "");
}

TEST(Version, PrintsNameAndVersionOnStandardOutput) {
    ProcessResult r = runProcess(kCmd, {"--version"});
    ASSERT_TRUE(r.exited(0));
    EXPECT_TRUE(r.out.starts_with("orva-cmd version v")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.err, "");
}

// orva-sim is a program of its own: its help, version, messages and
// completion scripts name it.
TEST(Version, OrvaSimNamesItself) {
    SimRun sim;
    ProcessResult v = sim.run({"--version"});
    EXPECT_TRUE(v.out.starts_with("orva-sim version v")) << v.out;

    ProcessResult help = sim.run({"--help"});
    EXPECT_TRUE(has(help.out, "orva-sim - Tarnik Sondrix")) << help.out;
    EXPECT_TRUE(has(help.out, "\n   orva-sim [global options] command")) << help.out;
    ProcessResult completionHelp = sim.run({"completion", "--help"});
    EXPECT_TRUE(has(completionHelp.out, "source <(orva-sim completion --bash)")) << completionHelp.out;

    ProcessResult typo = sim.run({"config", "rw"});
    EXPECT_TRUE(has(typo.err, "for \"orva-sim config\"")) << typo.err;
    ProcessResult verbose = sim.run({"-vv", "udev"});
    EXPECT_TRUE(verbose.err.starts_with("INFO: orva-sim ")) << verbose.err;

    for (const char* shell : {"--bash", "--zsh", "--powershell"}) {
        ProcessResult script = sim.run({"completion", shell});
        EXPECT_TRUE(has(script.out, "orva-sim")) << shell;
        for (const auto* out : {&v.out, &help.out, &completionHelp.out, &typo.err, &verbose.err, &script.out})
            EXPECT_FALSE(has(*out, "orva-cmd")) << shell << ": " << *out;
    }
}

TEST(Mistakes, ArePrintedOnStandardErrorWithStatusOne) {
    ProcessResult unknown = runProcess(kCmd, {"--no-such-option", "list"});
    EXPECT_TRUE(unknown.exited(1));
    EXPECT_TRUE(has(unknown.err, "--no-such-option")) << unknown.err;
    EXPECT_EQ(unknown.out, "");

    ProcessResult typo = runProcess(kCmd, {"valeu"});
    EXPECT_TRUE(typo.exited(1));
    EXPECT_TRUE(has(typo.err, "Did you mean \"value\"?")) << typo.err;

    // No option value ends the program other than with a message and status 1.
    for (const char* v : {"--verbose=99999999999999999999", "--verbose=-99999999999999999999", "--verbose=4294967296"}) {
        ProcessResult r = runProcess(kCmd, {v, "udev"});
        EXPECT_TRUE(r.exited(1)) << v << ": signal " << r.signal << " " << r.err;
        EXPECT_TRUE(has(r.err, "--verbose: invalid value")) << r.err;
    }

    // orva-sim says its own name in the line to type.
    ProcessResult late = runProcess(ORVA_SIM_BIN, {"value", "--serial", "100517"});
    EXPECT_TRUE(late.exited(1));
    EXPECT_EQ(late.err, "--serial is a global option; put it before the command: orva-sim --serial 100517 value\n");

    // A command after "--" runs.
    ProcessResult dashed = runProcess(kCmd, {"--", "udev"});
    EXPECT_TRUE(dashed.exited(0));
    EXPECT_TRUE(dashed.out.starts_with("SUBSYSTEM==")) << dashed.out;
}

TEST(Commands, UdevPrintsTheRulesAndFt4222Fails) {
    ProcessResult udev = runProcess(kCmd, {"udev"});
    ASSERT_TRUE(udev.exited(0));
    EXPECT_EQ(udev.out,
              "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", "
              "ATTR{power/control}=\"auto\", MODE=\"0666\"\n"
              "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0483\", "
              "ATTRS{idProduct}==\"a364\", MODE=\"0666\"\n");

    ProcessResult ft = runProcess(kCmd, {"--internal", "ft4222"});
    EXPECT_TRUE(ft.exited(1));
    EXPECT_EQ(ft.err, "FT4222 backend is not enabled\n");

    ProcessResult none = runProcess(kCmd, {"completion"});
    EXPECT_TRUE(none.exited(1));
    EXPECT_EQ(none.err, "no shell type specified\n");
}

// How many lines of a text start with `start`.
size_t lines(const std::string& text, const std::string& start) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, start.size(), start) == 0) ++n;
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

// The simulated sensors keep their state in a folder of the test's own.
ProcessOptions simRun(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env["ORVA_SIM_STATE"] = ::testing::TempDir() + "orva-sim-frame-state";
    o.env["ORVA_SIM_SCENARIO"] = std::nullopt;
    o.timeout = std::chrono::milliseconds(60000);
    return o;
}

TEST(Cancellation, ExitAfterEndsAnEndlessReading) {
    ProcessResult r = runProcess(ORVA_SIM_BIN, simRun({"--exit-after", "1500ms", "value", "--count", "-1"}));
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(has(r.out, "1: ")) << r.out;  // at least one reading came before the end
    EXPECT_EQ(r.err, "");  // a reading loop ends normally when it is cancelled
}

// The longest duration the command line takes.
const std::string kLongest = "2562047h47m16.854775807s";

TEST(Cancellation, TheLongestDurationsNeverEndAWaitEarly) {
    // A far deadline does not cancel at once: both readings come.
    ProcessResult exitLate = runProcess(
        ORVA_SIM_BIN, simRun({"--internal", "--exit-after", kLongest, "value", "--count", "2", "--interval", "100ms"}));
    EXPECT_TRUE(exitLate.exited(0)) << exitLate.err;
    EXPECT_EQ(lines(exitLate.out, "Orva"), 2u) << exitLate.out;

    // A far interval waits for the next tick until the run is ended.
    ProcessResult slow = runProcess(
        ORVA_SIM_BIN, simRun({"--internal", "--exit-after", "1500ms", "value", "--count", "2", "--interval", kLongest}));
    EXPECT_TRUE(slow.exited(0)) << slow.err;
    EXPECT_EQ(lines(slow.out, "Orva"), 1u) << slow.out;

    // A far conversion time: no reading before the run is ended.
    ProcessResult raw = runProcess(ORVA_SIM_BIN,
                                   simRun({"--internal", "--exit-after", "1500ms", "value", "--raw", "--ct", kLongest}));
    EXPECT_TRUE(raw.exited(0)) << raw.err;
    EXPECT_EQ(raw.out, "");
}

TEST(Cancellation, InterruptEndsAnEndlessReading) {
    ORVA_NEEDS_INTERRUPTS();
    ProcessOptions o = simRun({"value", "--count", "-1"});
    o.interruptOnOutput = "1: ";
    ProcessResult r = runProcess(ORVA_SIM_BIN, o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
}

// A shell with the binary's folder first on PATH.
ProcessResult shell(const std::string& sh, const std::string& script) {
    ProcessOptions o;
    o.args = {"-c", script};
    std::string dir = std::filesystem::path(kCmd).parent_path().string();
    o.env["PATH"] = dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    o.env["HOME"] = ::testing::TempDir();
    o.timeout = std::chrono::milliseconds(60000);
    return runProcess(sh, o);
}

// Completes `line` (cursor at its end) with the script the program prints.
std::string bashComplete(const std::string& line) {
    std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "source <(orva-cmd completion --bash)\n"
        "COMP_LINE='" + line + "'; COMP_POINT=${#COMP_LINE}\n"
        "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
        "if [[ \"$COMP_LINE\" == *' ' ]]; then COMP_WORDS+=(''); fi\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "_cli_bash_autocomplete\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ProcessResult r = shell("/bin/bash", script);
    EXPECT_TRUE(r.exited(0)) << r.err;
    return r.out;
}

TEST(ShellCompletion, BashCompletesCommandsAndOptions) {
    ORVA_NEEDS_POSIX_SHELL();
    if (!std::filesystem::exists("/usr/share/bash-completion/bash_completion")) GTEST_SKIP() << "no bash-completion";
    EXPECT_EQ(bashComplete("orva-cmd con"), "config\n");
    EXPECT_EQ(bashComplete("orva-cmd config "), "read-user\nwrite-user\nread-calibration\nwrite-calibration\n");
    EXPECT_EQ(bashComplete("orva-cmd value --fo"), "--format\n");
    EXPECT_EQ(bashComplete("orva-cmd dis"), "\n");  // internal: not offered

    // After an option that is done: the commands and options, filtered by
    // the word being typed; after one that wants a value: nothing of ours.
    std::string afterPretty = bashComplete("orva-cmd --pretty ");
    EXPECT_TRUE(afterPretty.starts_with("reset\nlist\n")) << afterPretty;
    EXPECT_TRUE(has(afterPretty, "\n--serial\n")) << afterPretty;
    EXPECT_EQ(bashComplete("orva-cmd --pretty"), "--pretty\n");
    EXPECT_EQ(bashComplete("orva-cmd --no-color con"), "config\n");
    EXPECT_EQ(bashComplete("orva-cmd -vv val"), "value\nvalues\n");
    EXPECT_EQ(bashComplete("orva-cmd --serial "), "\n");
    EXPECT_EQ(bashComplete("orva-cmd --serial 100517 val"), "value\nvalues\n");
    EXPECT_EQ(bashComplete("orva-cmd value --fast --co"), "--count\n");
    EXPECT_EQ(bashComplete("orva-cmd list --format "), "human\njson\n");
    EXPECT_EQ(bashComplete("orva-cmd list --format j"), "json\n");
}

// Runs the zsh function with a faked command line; _describe and _files are
// replaced by stand-ins that print what would be offered.
std::string zshComplete(const std::string& wordsArray) {
    std::string script =
        "compdef() { }\n"
        "source <(orva-cmd completion --zsh)\n"
        "_describe() { print -l -- ${(P)2} }\n"
        "_files() { print FILES }\n"
        "words=(" + wordsArray + ")\n"
        "_cli_zsh_autocomplete\n";
    ProcessResult r = shell("/usr/bin/zsh", script);
    EXPECT_TRUE(r.exited(0)) << r.err;
    return r.out;
}

TEST(ShellCompletion, ZshOffersTheProgramsCandidates) {
    ORVA_NEEDS_POSIX_SHELL();
    if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "no zsh";
    std::string top = zshComplete("orva-cmd con");
    EXPECT_TRUE(has(top, "\nconfig\n")) << top;
    EXPECT_FALSE(has(top, "discover"));
    EXPECT_EQ(zshComplete("orva-cmd config ''"), "read-user\nwrite-user\nread-calibration\nwrite-calibration\n");
    EXPECT_EQ(zshComplete("orva-cmd completion --"), "--bash\n--powershell\n--zsh\n--help\n");
    EXPECT_EQ(zshComplete("orva-cmd value ''"), "FILES\n");
    // After an option that is done: what may follow it; after one that wants
    // a value: file names.
    std::string afterColour = zshComplete("orva-cmd --no-color con");
    EXPECT_TRUE(has(afterColour, "\nconfig\n")) << afterColour;
    EXPECT_TRUE(has(afterColour, "\n--pretty\n")) << afterColour;
    EXPECT_EQ(zshComplete("orva-cmd --serial ''"), "FILES\n");
    EXPECT_EQ(zshComplete("orva-cmd -s ''"), "FILES\n");
}

TEST(ShellCompletion, PowershellFiltersByTheWordBeingCompleted) {
    ProcessResult r = runProcess(kCmd, {"completion", "--powershell"});
    ASSERT_TRUE(r.exited(0));
    EXPECT_TRUE(has(r.out, "--generate-bash-completion | Where-Object {")) << r.out;
    EXPECT_TRUE(has(r.out, "$_.StartsWith($wordToComplete, [System.StringComparison]::OrdinalIgnoreCase)")) << r.out;
}

TEST(ShellCompletion, ZshScriptRegistersWithCompinit) {
    ORVA_NEEDS_POSIX_SHELL();
    if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "no zsh";
    ProcessResult r = shell("/usr/bin/zsh",
                            "autoload -Uz compinit && compinit -u -d " + ::testing::TempDir() +
                                "/zcompdump\nsource <(orva-cmd completion --zsh)\nprint ${_comps[orva-cmd]}\n");
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "_cli_zsh_autocomplete\n");
}

}  // namespace
}  // namespace orva::test
