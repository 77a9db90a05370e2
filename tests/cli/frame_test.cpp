// The command frame run in-process: option reading, option actions, exit
// statuses, cancellation, completion candidates and suggestions.
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/jsonfmt.h"
#include "cli/platform.h"
#include "build_settings.h"
#include "protocol/firmware_package.h"
#include "sim/firmware_package.h"
#include "sim/host_limits.h"
#include "support/env.h"

namespace orva::cli {
namespace {

using namespace std::chrono_literals;

struct RunOut {
    int rc = -1;
    std::string out, err;
};

// `firmwareKey`: the verification key the platform gives (none by default);
// `context`: the context the run belongs to.
RunOut runCli(const std::vector<std::string>& args, std::optional<std::string> firmwareKey = std::nullopt,
              Context context = Context::background()) {
    std::vector<std::string> all{"orva-cmd"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunOut r;
    Platform p;
    p.out = [&r](std::string_view s) { r.out += s; };
    p.err = [&r](std::string_view s) { r.err += s; };
    p.firmwareKeyPem = std::move(firmwareKey);
    p.context = std::move(context);
    r.rc = run(static_cast<int>(all.size()), argv.data(), p);
    return r;
}

// Puts a handler in place of a command (or takes it away) for one test and
// gives the command its own handler back afterwards.
class FrameTest : public ::testing::Test {
protected:
    void handle(const std::string& path, Handler h) {
        save(path);
        handlers().add(path, std::move(h));
    }
    void without(const std::string& path) {
        save(path);
        handlers().remove(path);
    }
    void TearDown() override {
        for (auto& [path, h] : saved_) {
            if (h) handlers().add(path, *h);
            else handlers().remove(path);
        }
    }

private:
    void save(const std::string& path) {
        if (saved_.count(path)) return;
        const Handler* h = handlers().find(path);
        saved_[path] = h ? std::optional<Handler>(*h) : std::nullopt;
    }
    std::map<std::string, std::optional<Handler>> saved_;
};

TEST_F(FrameTest, HandlersReadOptionsByLongNameAtTheirLevelAndAbove) {
    struct Seen {
        int verbose = -1;
        int64_t count = 0;
        std::chrono::nanoseconds interval{}, ct{};
        std::string format, serial, path;
        bool countSet = false, quiet = false;
        std::vector<std::string> args;
    };
    Seen seen;
    handle("value", [&](Command& c) {
        seen = {c.Count("verbose"), c.Int("count"), c.Duration("interval"), c.Duration("ct"), c.String("format"),
                c.String("serial"), c.Path("path"), c.IsSet("count"), c.Bool("quiet"), c.args()};
        return Error{};
    });
    struct Case {
        std::vector<std::string> args;
        int verbose;
        int64_t count;
        std::chrono::nanoseconds interval;
        std::string format, serial;
        bool countSet, quiet;
    };
    const Case cases[] = {
        {{"value"}, 0, 1, 1s, "human", "", false, false},
        {{"-vvv", "value"}, 3, 1, 1s, "human", "", false, false},
        {{"-v", "-v", "value"}, 2, 1, 1s, "human", "", false, false},
        {{"--verbose", "value", "-q"}, 1, 1, 1s, "human", "", false, true},
        {{"value", "-c", "-1", "--every", "250ms", "--format", "json"}, 0, -1, 250ms, "json", "", true, false},
        {{"-s", "720052", "value", "--cnt=0x10", "-i", "1m30s"}, 0, 16, 90s, "human", "720052", true, false},
        {{"value", "--format", "json", "--format", "human"}, 0, 1, 1s, "human", "", false, false},
        {{"--verbose=2", "value"}, 2, 1, 1s, "human", "", false, false},
        {{"--verbose=2147483647", "-vv", "value"}, 2147483647, 1, 1s, "human", "", false, false},  // no wrap-round
        {{"--verbose=false", "value"}, 0, 1, 1s, "human", "", false, false},
        // "--" ends the options before the command: the command still runs.
        {{"--", "value"}, 0, 1, 1s, "human", "", false, false},
        {{"-s", "7", "--", "value", "-c", "2"}, 0, 1, 1s, "human", "7", false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.args));
        seen = {};
        RunOut r = runCli(tc.args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(seen.verbose, tc.verbose);
        EXPECT_EQ(seen.count, tc.count);
        EXPECT_EQ(seen.interval, tc.interval);
        EXPECT_EQ(seen.ct, 1s);
        EXPECT_EQ(seen.format, tc.format);
        EXPECT_EQ(seen.serial, tc.serial);
        EXPECT_EQ(seen.countSet, tc.countSet);
        EXPECT_EQ(seen.quiet, tc.quiet);
    }
    // Words after the command's own "--" are arguments, also when they look like options.
    ASSERT_EQ(runCli({"--", "value", "-c", "2", "--", "-q"}).rc, 0);
    EXPECT_EQ(seen.args, (std::vector<std::string>{"-c", "2", "--", "-q"}));
    ASSERT_EQ(runCli({"value", "--", "-q"}).rc, 0);
    EXPECT_EQ(seen.args, std::vector<std::string>{"-q"});
    EXPECT_FALSE(seen.quiet);
}

TEST_F(FrameTest, ListsUnsignedValuesAndPositionalArguments) {
    std::vector<std::string> sensors, args;
    bool all = false;
    handle("values", [&](Command& c) {
        sensors = c.StringSlice("sensor");
        args = c.args();
        all = c.Bool("all");
        return Error{};
    });
    RunOut r = runCli({"values", "-s", "720052+10s", "--sensor", "/dev/hidraw3+F", "-a", "extra"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(sensors, (std::vector<std::string>{"720052+10s", "/dev/hidraw3+F"}));
    EXPECT_EQ(args, std::vector<std::string>{"extra"});
    EXPECT_TRUE(all);

    uint64_t code = 0;
    handle("reset", [&](Command& c) {
        code = c.Uint("code");
        return Error{};
    });
    ASSERT_EQ(runCli({"reset"}).rc, 0);
    EXPECT_EQ(code, 10u);
    ASSERT_EQ(runCli({"reset", "-c", "266"}).rc, 0);
    EXPECT_EQ(code, 266u);

    // A command word after a command is an argument of it, not a second command.
    std::vector<std::string> listArgs;
    handle("list", [&](Command& c) {
        listArgs = c.args();
        return Error{};
    });
    ASSERT_EQ(runCli({"list", "value"}).rc, 0);
    EXPECT_EQ(listArgs, std::vector<std::string>{"value"});
}

TEST_F(FrameTest, ArgumentsAndListValuesReachTheCommandAsTyped) {
    std::vector<std::string> sensors, args;
    handle("values", [&](Command& c) {
        sensors = c.StringSlice("sensor");
        args = c.args();
        return Error{};
    });
    using Words = std::vector<std::string>;
    struct Case {
        Words line;
        Words sensors, args;
    };
    const Case cases[] = {
        // The parser's own list syntax is not applied: brackets and commas are text.
        {{"values", "[1,2]"}, {}, {"[1,2]"}},
        {{"values", "a", "[b,c]", "d", "[]", "[,]"}, {}, {"a", "[b,c]", "d", "[]", "[,]"}},
        {{"values", "-s", "[100234,100517]", "--sensor=[a]", "-s[b,c]"}, {"[100234,100517]", "[a]", "[b,c]"}, {}},
        {{"values", "--", "[1,2]", "-x"}, {}, {"[1,2]", "-x"}},
        // "--" after the first argument still ends the options.
        {{"values", "x", "--", "-q", "[y]"}, {}, {"x", "-q", "[y]"}},
        // One value per occurrence of a list option; the next word is an argument.
        {{"values", "-s", "a", "b"}, {"a"}, {"b"}},
        // Words starting with '/' are paths, on Windows too: options are written with dashes alone.
        {{"values", "-s", "/dev/hidraw2", "/data/x.json", "/s"}, {"/dev/hidraw2"}, {"/data/x.json", "/s"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.line));
        sensors.clear();
        args.clear();
        RunOut r = runCli(tc.line);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(sensors, tc.sensors);
        EXPECT_EQ(args, tc.args);
    }
}

TEST_F(FrameTest, MessagesShowControlCharactersInsteadOfObeyingThem) {
    handle("value", [&](Command& c) {
        c.eprint("sensor {}: {}\n", "Qz7\x1b[2J", "gone\x07");
        return exitError("error: \xc2\x9b" "31m\ttwo\nlines", 1);
    });
    RunOut r = runCli({"value"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "sensor Qz7\\x1b[2J: gone\\x07\nerror: \\u009b31m\ttwo\nlines\n");
}

TEST_F(FrameTest, HandlerOutcomeDecidesMessageAndExitStatus) {
    Error result;
    handle("value", [&](Command&) { return result; });
    struct Case {
        Error err;
        int rc;
        std::string stderrText;
    };
    const Error cause = errorf("disconnected");
    const Case cases[] = {
        {Error{}, 0, ""},
        {exitError("no shell type specified", 1), 1, "no shell type specified\n"},
        {exitError("signature verification failed", 2), 2, "signature verification failed\n"},
        {exitError("firmware already up to date", 0), 0, "firmware already up to date\n"},
        {exitError("", 1), 1, ""},
        {exitErrorf(1, cause, "error discovering device: {}", cause.message()), 1,
         "error discovering device: disconnected\n"},
        // The cancellation itself only ends the line after the echoed ^C ...
        {ErrCanceled(), 0, "\n"},
        // ... but wrapped, it is a failure like any other plain error.
        {wrap(ErrCanceled(), "rx"), 1, "rx: context canceled\n"},
        {errorf("no data given"), 1, "no data given\n"},
        // An exit error inside another error no longer decides the status.
        {wrap(exitError("inner", 2), "outer"), 1, "outer: inner\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.stderrText);
        result = tc.err;
        RunOut r = runCli({"value"});
        EXPECT_EQ(r.rc, tc.rc);
        EXPECT_EQ(r.err, tc.stderrText);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ExitError, KeepsItsCauseAndCode) {
    Error cause = errorf("wrong password");
    Error e = exitErrorf(2, cause, "error writing configuration: {}", cause.message());
    EXPECT_TRUE(is(e, cause));
    EXPECT_EQ(exitCode(e), 2);
    EXPECT_EQ(e.message(), "error writing configuration: wrong password");
    EXPECT_EQ(exitCode(exitError(cause, 1)), 1);
    EXPECT_EQ(exitError(cause, 1).message(), "wrong password");
    EXPECT_EQ(exitCode(cause), std::nullopt);
    EXPECT_EQ(exitCode(Error{}), std::nullopt);
}

TEST_F(FrameTest, CommandsWithoutHandlerAreNotAvailable) {
    for (std::string cmd : {"value", "discover", "evbuf"}) {
        without(cmd);
        RunOut r = runCli({cmd});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "command \"" + cmd + "\" is not available in this build\n");
    }
    without("config write-calibration");
    RunOut r = runCli({"config", "wc"});
    EXPECT_EQ(r.err, "command \"config write-calibration\" is not available in this build\n");
}

// On a machine at its limit on threads the timer cannot be started: the run
// ends before the command, which would otherwise never end.
TEST_F(FrameTest, ExitAfterCancelsTheRootContext) {
    struct Row {
        bool threadRefused;
        bool cancelled;
        int rc;
        std::string err;
    };
    for (const Row& row : std::vector<Row>{
             {false, true, 0, "\n"},
             {true, false, 1, "exit-after: cannot start a timer: Resource temporarily unavailable\n"},
         }) {
        SCOPED_TRACE(row.threadRefused);
        bool cancelled = false;
        handle("value", [&](Command& c) {
            // Generous bound: the wait ends by the option, long before this.
            cancelled = c.ctx().done().waitFor(30s);
            return c.ctx().err();
        });
        if (row.threadRefused) sim::refuseNextThreadStarts(1);
        RunOut r = runCli({"--exit-after", "100ms", "value"});
        EXPECT_EQ(cancelled, row.cancelled);
        EXPECT_EQ(r.rc, row.rc);
        EXPECT_EQ(r.err, row.err);
    }
}

// A program that runs commands in-process bounds them with the platform's
// context: cancelling it ends the command as an interrupt does.
TEST_F(FrameTest, ThePlatformsContextEndsTheRunAsAnInterruptDoes) {
    bool cancelled = false;
    handle("value", [&](Command& c) {
        cancelled = c.ctx().done().waitFor(30s);
        return c.ctx().err();
    });
    auto [bound, cancel] = withCancel(Context::background());
    AfterFunc deadline(100ms, cancel);
    RunOut r = runCli({"value"}, std::nullopt, bound);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "\n");
}

#ifdef _WIN32
constexpr const char* kNoSignalDispositions =
    "Windows has no signal dispositions to look at: Ctrl-C goes to a console control handler, "
    "which the end-to-end tests interrupt";
#endif

// Until a command takes the root context Ctrl-C ends the program at once
// (nothing needs an orderly end yet); from then on it cancels the context.
TEST_F(FrameTest, InterruptCancelsTheRootContextOnceTheCommandTakesIt) {
#ifdef _WIN32
    GTEST_SKIP() << kNoSignalDispositions;
#else
    bool cancelled = false;
    sighandler_t before = nullptr, after = nullptr;
    handle("value", [&](Command& c) {
        struct sigaction now {};
        ::sigaction(SIGINT, nullptr, &now);
        before = now.sa_handler;
        const Context& ctx = c.ctx();
        ::sigaction(SIGINT, nullptr, &now);
        after = now.sa_handler;
        ::raise(SIGINT);
        cancelled = ctx.done().waitFor(30s);
        return c.ctx().err();
    });
    RunOut r = runCli({"value"});
    EXPECT_EQ(before, SIG_DFL);
    EXPECT_NE(after, SIG_DFL);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "\n");
    // The watch is gone with the run: the default action is back.
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
#endif
}

// Without a thread for the interrupt watch Ctrl-C keeps its default effect,
// and the command runs all the same.
TEST_F(FrameTest, InterruptWatchThatCannotStartLeavesCtrlCAsItIs) {
#ifdef _WIN32
    GTEST_SKIP() << kNoSignalDispositions;
#else
    sighandler_t during = nullptr;
    bool ran = false;
    handle("value", [&](Command& c) {
        sim::refuseNextThreadStarts(1);
        const Context& ctx = c.ctx();
        struct sigaction now {};
        ::sigaction(SIGINT, nullptr, &now);
        during = now.sa_handler;
        ran = !ctx.cancelled();
        return Error{};
    });
    RunOut r = runCli({"value"});
    EXPECT_TRUE(ran);
    EXPECT_EQ(during, SIG_DFL);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
#endif
}

TEST_F(FrameTest, EachFt4222OptionFailsBeforeTheCommand) {
    bool ran = false;
    handle("udev", [&](Command&) {
        ran = true;
        return Error{};
    });
    const std::vector<std::vector<std::string>> cases = {
        {"--ft4222", "udev"},
        {"--ft4222-desc", "x", "udev"},
        {"--ft4222-serial", "x", "udev"},
        {"--ft4222-loc", "1", "udev"},
        {"--ft4222-speed", "400", "udev"},
        {"ft4222"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        RunOut r = runCli(args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, "FT4222 backend is not enabled\n");
    }
    EXPECT_FALSE(ran);
}

TEST_F(FrameTest, ColourOptionsAndPrettyReachJsonOutput) {
    orva::test::setEnv("NO_COLOR", "1");
    std::string json;
    bool noColour = false;
    handle("value", [&](Command& c) {
        noColour = !c.platform().colour;
        c.print("{}\n", formatJsonAsString(c, R"({"a":[1,2],"b":"x"})"));
        return Error{};
    });
    RunOut r = runCli({"value"});
    EXPECT_TRUE(noColour);
    EXPECT_EQ(r.out, "{\"a\":[1,2],\"b\":\"x\"}\n");

    r = runCli({"--pretty", "value"});
    EXPECT_EQ(r.out, "{\n  \"a\": [1, 2],\n  \"b\": \"x\"\n}\n");

    r = runCli({"--force-color", "value"});
    EXPECT_FALSE(noColour);
    EXPECT_NE(r.out.find("\x1b["), std::string::npos);

    r = runCli({"--force-color", "--no-color", "value"});
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);

    r = runCli({"--force-color=false", "value"});
    EXPECT_TRUE(noColour);
    orva::test::unsetEnv("NO_COLOR");
}

TEST_F(FrameTest, CommandLineMistakesAreFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string stderrHas;
    };
    const Case cases[] = {
        {{"--foo"}, "--foo"},
        {{"value", "--pretty"}, "--pretty"},  // a global option after the command
        {{"conifg"}, "unknown command \"conifg\" for \"orva-cmd\". Did you mean \"config\"?"},
        {{"config", "raed-user"}, "Did you mean \"read-user\"?"},
        {{"--exit-after", "soon", "value"}, "time: invalid duration \"soon\""},
        {{"reset", "-c", "-1"}, "invalid value \"-1\""},
        {{"value", "--count", "many"}, "invalid value \"many\""},
        {{"value", "--count"}, "--count"},
        // Counts beyond any logger level, or not counts at all.
        {{"--verbose=99999999999999999999", "value"}, "--verbose: invalid value \"99999999999999999999\": value out of range"},
        {{"--verbose=-99999999999999999999", "value"}, "value out of range"},
        {{"--verbose=4294967296", "value"}, "value out of range"},
        {{"--verbose=9223372036854775807", "value"}, "value out of range"},
        {{"--verbose=-3", "value"}, "value out of range"},
        {{"--verbose=lots", "value"}, "invalid value \"lots\""},
        // After "--" only a command may come before the command's options.
        {{"--", "--pretty", "value"}, "unknown command \"--pretty\" for \"orva-cmd\""},
        {{"--", "conifg"}, "Did you mean \"config\"?"},
        {{"config", "--", "rw"}, "unknown command \"rw\" for \"orva-cmd config\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.args));
        RunOut r = runCli(tc.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find(tc.stderrHas), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    RunOut far = runCli({"xyzzy"});
    EXPECT_EQ(far.err, "unknown command \"xyzzy\" for \"orva-cmd\"\n");
}

// The message names what went wrong and says what to type instead.
TEST_F(FrameTest, MistakesSayWhatToTypeInstead) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        // A global option after the command, with its value when that is the next word.
        {{"value", "--serial", "100517"}, "--serial is a global option; put it before the command: orva-cmd --serial 100517 value"},
        {{"value", "--serial=100517"}, "--serial is a global option; put it before the command: orva-cmd --serial=100517 value"},
        {{"value", "-v"}, "-v is a global option; put it before the command: orva-cmd -v value"},
        {{"list", "--pretty"}, "--pretty is a global option; put it before the command: orva-cmd --pretty list"},
        {{"-v", "config", "write-user", "-s", "7", "{}"},
         "-s is a global option; put it before the command: orva-cmd -v -s 7 config write-user {}"},
        // A command's option before the command.
        {{"--format", "json", "list"}, "--format is an option of \"list\"; put it after the command: orva-cmd list --format json"},
        {{"-v", "--count", "3", "value", "--fast"},
         "--count is an option of \"value\"; put it after the command: orva-cmd -v value --count 3 --fast"},
        // Typos, before and after the command; a global option is offered after it too.
        {{"--serail", "1", "value"}, "unknown option \"--serail\" for \"orva-cmd\". Did you mean \"--serial\"?"},
        {{"list", "--formt", "json"}, "unknown option \"--formt\" for \"orva-cmd list\". Did you mean \"--format\"?"},
        {{"value", "--prety"}, "unknown option \"--prety\" for \"orva-cmd value\". Did you mean \"--pretty\"?"},
        {{"--foo", "--bar", "value"}, "unknown option \"--foo\" for \"orva-cmd\""},
        {{"value", "-Z"}, "unknown option \"-Z\" for \"orva-cmd value\""},
        // Help is an option.
        {{"help"}, "unknown command \"help\" for \"orva-cmd\"; for help, run: orva-cmd --help"},
        {{"config", "help"}, "unknown command \"help\" for \"orva-cmd config\"; for help, run: orva-cmd config --help"},
        // A missing value says what it is.
        {{"value", "--count"}, "--count needs a value: a number"},
        {{"list", "--format"}, "--format needs a value: human or json"},
        {{"--exit-after"}, "--exit-after needs a value: a duration such as 500ms, 10s or 1m30s"},
        {{"config", "read-user", "-o"}, "--output needs a value: a file name"},
        {{"--serial"}, "--serial needs a value"},
        {{"value", "--interval", "5"},
         "--interval: time: missing unit in duration \"5\" (a duration is a number with a unit, ns, us, ms, s, m or h: "
         "500ms, 10s, 1m30s)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.args));
        RunOut r = runCli(tc.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, tc.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    // A negative number is an argument, not an option.
    EXPECT_EQ(runCli({"--", "config", "write-user", "-1"}).err.find("option"), std::string::npos);
}

TEST(Completion, CandidatesFollowTheTypedWords) {
    CommandLine cl(true, "v1.0");
    const std::string kRootCommands = "reset\nlist\ninfo\ndoctor\nvalue\nvalues\nconfig\nfirmware\nsignature\ncompletion\n";
    const std::string kRootAll = kRootCommands +
                                 "--verbose\n--pretty\n--no-color\n--force-color\n--no-progress-bar\n--path\n"
                                 "--serial\n--record\n--help\n--version\n";
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    const Case cases[] = {
        {{}, "reset\nlist\ninfo\ndoctor\nvalue\nvalues\nconfig\nfirmware\nsignature\ncompletion\n"},
        {{"config"}, "read-user\nwrite-user\nread-calibration\nwrite-calibration\n"},
        {{"firmware"}, "check\nupgrade\n"},
        {{"-s", "config", "signature"}, "create\n"},  // "config" is the serial here
        {{"value"}, ""},
        {{"value", "--f"}, "--format\n--fast\n"},
        {{"completion", "-"}, "--bash\n--powershell\n--zsh\n--help\n"},
        {{"--p"}, "--pretty\n--path\n"},
        {{"--ft"}, ""},
        // A whole option may still be in the typing or already be done: what
        // may follow it, for the shell to filter by the typed text.
        {{"--pretty"}, kRootAll},
        {{"--no-color"}, kRootAll},
        {{"-vv"}, kRootAll},
        {{"-h"}, kRootAll},
        {{"value", "--fast"}, "--count\n--interval\n--format\n--avg\n--fast\n--raw\n--ct\n--quiet\n--help\n"},
        // An option that wants a value: nothing, so the shell offers file names.
        {{"--serial"}, ""},
        {{"-s"}, ""},
        {{"-vs"}, ""},
        // ... unless its values are a fixed set.
        {{"value", "--format"}, "human\njson\n"},
        {{"list", "--format=j"}, "--format=human\n--format=json\n"},
        {{"list", "--serial=1"}, ""},
        // After a value, done or in the typing, the commands.
        {{"--serial", "12"}, kRootCommands},
        {{"--serial", "--pretty"}, kRootCommands},
        {{"-s12"}, kRootAll},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::PrintToString(tc.words));
        EXPECT_EQ(cl.completion(tc.words), tc.want);
    }
    CommandLine internal(false, "v1.0");
    EXPECT_EQ(internal.completion({"firmware"}), "check\nupgrade\nbootloader\n");
    EXPECT_EQ(internal.completion({"--i"}), "--internal\n");
}

TEST(Completion, ModeRunsNothing) {
    RunOut r = runCli({"config", "--generate-bash-completion"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "read-user\nwrite-user\nread-calibration\nwrite-calibration\n");
    EXPECT_EQ(r.err, "");
}

TEST(CompletionCommand, FirstShellInOrderWins) {
    RunOut both = runCli({"completion", "--zsh", "--bash"});
    EXPECT_EQ(both.rc, 0);
    EXPECT_TRUE(both.out.starts_with("#!/bin/bash\n"));
    EXPECT_EQ(both.out.find("compdef"), std::string::npos);
    RunOut zsh = runCli({"completion", "--zsh", "--powershell"});
    EXPECT_NE(zsh.out.find("Register-ArgumentCompleter"), std::string::npos);
    RunOut none = runCli({"completion"});
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.err, "no shell type specified\n");
    EXPECT_EQ(none.out, "");
}

// ---- The firmware verification key: decoded when a command needs it; a broken
// one stops a firmware upgrade before any sensor is touched.
TEST(FirmwareKey, BrokenKeyStopsAnUpgradeAndNothingElse) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "failed to parse PEM block containing the public key\n"},
        {"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", "failed to parse PEM block containing the public key\n"},
        {"-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n", "failed to parse DER encoded public key: "},
        // An Ed25519 key (the configuration signing kind), not an ECDSA one.
        {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n",
         "public key is of wrong type\n"},
    };
    for (const auto& [pem, msg] : rows) {
        auto r = runCli({"firmware", "upgrade"}, pem);
        EXPECT_EQ(r.rc, 1) << pem;
        EXPECT_EQ(r.err.rfind(msg, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        auto other = runCli({"udev"}, pem);
        EXPECT_EQ(other.rc, 0) << other.err;
        EXPECT_NE(other.out, "");
    }
}

// The key is the run's own: a good one lets the upgrade go on (here to the
// catalogue, which this wiring cannot download), and a later run without one
// verifies nothing, whatever key ran before it.
TEST(FirmwareKey, EachRunVerifiesWithItsOwnKey) {
    auto good = runCli({"firmware", "upgrade"}, sim::MakerKey::process().publicPem());
    EXPECT_EQ(good.rc, 1);
    EXPECT_EQ(good.err, "error downloading sensors list: no downloads in this build\n");
    auto none = runCli({"firmware", "upgrade"});
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.err, "no firmware verification key\n");
}

// The key built into orva-cmd (a build setting) decodes.
TEST(FirmwareKey, BuiltInKeyDecodes) {
    auto k = protocol::FirmwarePublicKey::parse(settings::kFirmwarePublicKey);
    EXPECT_TRUE(k.ok()) << k.error().message();
}

}  // namespace
}  // namespace orva::cli
