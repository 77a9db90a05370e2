// What a command handler sees: its options and arguments, the root cancellation
// context, the platform and the output streams; plus exit errors and the table
// through which each command group registers its handlers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "cli/platform.h"

namespace orva::cli {

struct ParsedLevel;  // one parsed level of the command line (application, command, sub-command)

// The parsed command context handed to a handler.
//
// Options are read by their long names. A name is looked up at the command's own
// level first, then at each enclosing level up to the application, so the global
// options ("path", "serial", "pretty", "no-color", "ft4222", ...) are readable from
// every command. An option that was not given reads as its default.
class Command {
public:
    // `watch` starts the interrupt watch; it is called once, on the first use
    // of ctx() or watchInterrupts().
    Command(const ParsedLevel& level, Context ctx, Platform& platform, std::function<void()> watch = nullptr);

    // The command's words from the application on, e.g. "config read-user";
    // empty for the application itself.
    const std::string& path() const;

    bool Bool(std::string_view name) const;      // boolean options; a counted one is true when given
    int Count(std::string_view name) const;      // times a counted option was given (0 or 1 for a plain one)
    std::string String(std::string_view name) const;
    int64_t Int(std::string_view name) const;
    uint64_t Uint(std::string_view name) const;
    std::chrono::nanoseconds Duration(std::string_view name) const;  // 0 for an unset option without default
    std::vector<std::string> StringSlice(std::string_view name) const;
    std::string Path(std::string_view name) const;
    // Whether the option was given on the command line.
    bool IsSet(std::string_view name) const;
    // Whether the command (or a level above it) has the option at all; asking
    // is no fault, so nothing is printed when it has not.
    bool Has(std::string_view name) const;

    // The positional arguments after the command's options.
    const std::vector<std::string>& args() const;
    // The positional argument at `i`, empty when there is none.
    std::string arg(size_t i) const;

    // The root context: cancelled by an interrupt (Ctrl-C) or by --exit-after.
    // Until a command first takes it (or opens a sensor, see watchInterrupts),
    // Ctrl-C keeps its default effect and ends the program at once: up to then
    // nothing needs an orderly end, and a run that never waits (discover with
    // no sensor plugged in) does not pay for the watch's thread.
    const Context& ctx() const {
        watchInterrupts();
        return ctx_;
    }
    // The same command with another context (one that ends sooner than the root).
    Command withContext(Context ctx) const {
        Command c = *this;
        c.ctx_ = std::move(ctx);
        return c;
    }
    // From now on Ctrl-C cancels the root context instead of ending the program.
    void watchInterrupts() const {
        if (watch_) std::call_once(*watchOnce_, watch_);
    }
    Platform& platform() { return platform_; }
    const Platform& platform() const { return platform_; }

    // Standard output and standard error; each call is one write.
    void out(std::string_view text) const;
    void err(std::string_view text) const;
    template <typename... A>
    void print(fmt::format_string<A...> f, A&&... a) const {
        out(fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void eprint(fmt::format_string<A...> f, A&&... a) const {
        err(fmt::format(f, std::forward<A>(a)...));
    }

private:
    const struct ParsedOption* find(std::string_view name) const;

    const ParsedLevel& level_;
    Context ctx_;
    Platform& platform_;
    std::function<void()> watch_;
    std::shared_ptr<std::once_flag> watchOnce_ = std::make_shared<std::once_flag>();
};

// A command handler: returns no error, an exit error (below) or a plain error.
using Handler = std::function<Error(Command&)>;

// An error that ends the process with `code` after printing `message` and a
// newline on standard error (nothing when the message is empty). Codes: 1 for
// failures, 2 for rejected passwords and signatures, 0 for informational ends.
Error exitError(std::string message, int code);
// The same, keeping `cause` recognisable for is(); the message is given whole.
Error exitError(std::string message, int code, const Error& cause);
// An exit error whose message is the cause's own text.
Error exitError(const Error& cause, int code);
// An exit error with a formatted message wrapping `cause` (put the cause's text
// in with "{}" where it belongs, as with wrapf).
template <typename... A>
Error exitErrorf(int code, const Error& cause, fmt::format_string<A...> f, A&&... args) {
    return exitError(fmt::format(f, std::forward<A>(args)...), code, cause);
}
// The exit status of an exit error; nothing for any other error (also for an
// exit error wrapped inside another error).
std::optional<int> exitCode(const Error& err);

// The error of everything that would need the FT4222 adapter backend, which
// this program does not have: "FT4222 backend is not enabled".
const Error& ErrFT4222NotEnabled();

// Writes to the platform's standard output / standard error (the process's own
// when the platform leaves them unset), in one write.
void writeOut(const Platform& p, std::string_view text);
// The same for progress whose reader may go away without ending the run (a
// firmware upgrade under way is finished all the same): a failed write is
// reported when the run has ended, unless the reader just went away.
void writeProgress(const Platform& p, std::string_view text);
void writeErr(const Platform& p, std::string_view text);

// The text a command gives for JSON output: re-indented with --pretty, coloured
// when the run's colour decision allows it and --no-color is not given, without
// trailing newlines. Print it followed by "\n".
std::string formatJsonAsString(const Command& c, std::string_view json);

// Handlers by command path ("value", "config read-user", ...).
class HandlerTable {
public:
    void add(std::string path, Handler h) { handlers_[std::move(path)] = std::move(h); }
    const Handler* find(std::string_view path) const;
    void remove(std::string_view path);
    // The paths that have a handler.
    std::vector<std::string> paths() const;

private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

// The process-wide table, filled on first use by every command group.
HandlerTable& handlers();

// The handlers of each command group, in src/cli/cmd_<group>.cpp.
void addListCommands(HandlerTable& table);        // list, info
void addDiscoverCommands(HandlerTable& table);    // discover, reset
void addDoctorCommands(HandlerTable& table);      // doctor
void addValueCommands(HandlerTable& table);       // value
void addValuesCommands(HandlerTable& table);      // values
void addEvbufCommands(HandlerTable& table);       // evbuf
void addConfigCommands(HandlerTable& table);      // config ...
void addFirmwareCommands(HandlerTable& table);    // firmware ...
void addSignatureCommands(HandlerTable& table);   // signature create
void addCompletionCommands(HandlerTable& table);  // completion
void addUdevCommands(HandlerTable& table);        // udev
void addFt4222Commands(HandlerTable& table);      // ft4222

// Every group's handlers (commands.cpp).
void registerAllCommands(HandlerTable& table);

}  // namespace orva::cli
