// The command context handed to handlers, exit errors and the handler table.
#include "cli/command.h"

#include <mutex>

#include "base/console.h"
#include "base/text.h"
#include "cli/app.h"
#include "cli/jsonfmt.h"

namespace orva::cli {

namespace {

// A text is written whole before the next one on the same stream starts, also
// when the system takes it in parts: the threads of one command never mix
// their lines. Returns 0, or the error number of the write that failed.
int writeFd(int fd, std::string_view s) {
    static std::mutex streams[2];  // standard output, standard error
    std::lock_guard lk(streams[fd == 1 ? 0 : 1]);
    return console::write(fd, s);
}

// One marker error per exit code; an exit error wraps the marker of its code.
struct ExitMarker {
    int code;
    Error marker;
};

std::mutex markersMu;
std::vector<ExitMarker>& markers() {
    static std::vector<ExitMarker> m;
    return m;
}

Error markerFor(int code) {
    std::lock_guard lk(markersMu);
    for (const auto& m : markers())
        if (m.code == code) return m.marker;
    Error e = Error::make(fmt::format("exit status {}", code));
    markers().push_back({code, e});
    return e;
}

}  // namespace

Error exitError(std::string message, int code) { return Error::wrapping(std::move(message), {markerFor(code)}); }

Error exitError(std::string message, int code, const Error& cause) {
    return Error::wrapping(std::move(message), {markerFor(code), cause});
}

Error exitError(const Error& cause, int code) { return exitError(cause.message(), code, cause); }

std::optional<int> exitCode(const Error& err) {
    if (!err) return std::nullopt;
    std::lock_guard lk(markersMu);
    for (const auto& c : err.causes())
        for (const auto& m : markers())
            if (c.same(m.marker)) return m.code;
    return std::nullopt;
}

const Handler* HandlerTable::find(std::string_view path) const {
    auto it = handlers_.find(path);
    return it == handlers_.end() ? nullptr : &it->second;
}

void HandlerTable::remove(std::string_view path) {
    auto it = handlers_.find(path);
    if (it != handlers_.end()) handlers_.erase(it);
}

std::vector<std::string> HandlerTable::paths() const {
    std::vector<std::string> out;
    for (const auto& [path, h] : handlers_) out.push_back(path);
    return out;
}

HandlerTable& handlers() {
    static HandlerTable* table = [] {
        auto* t = new HandlerTable;  // lives for the whole process, also during exit
        registerAllCommands(*t);
        return t;
    }();
    return *table;
}

Command::Command(const ParsedLevel& level, Context ctx, Platform& platform, std::function<void()> watch)
    : level_(level), ctx_(std::move(ctx)), platform_(platform), watch_(std::move(watch)) {}

const std::string& Command::path() const { return level_.path; }

const ParsedOption* Command::find(std::string_view name) const {
    for (const ParsedLevel* l = &level_; l; l = l->parent)
        if (const ParsedOption* o = l->option(name)) return o;
    // A handler asking for an option its command does not have is a fault in
    // the program, not in the command line; say so plainly.
    err(fmt::format("{}: option \"{}\" is not defined for \"{}\"\n", platform_.program, name, level_.fullName()));
    return nullptr;
}

bool Command::Bool(std::string_view name) const {
    const ParsedOption* o = find(name);
    if (!o) return false;
    return o->def->kind == OptionKind::Count ? o->count > 0 : o->flag;
}

int Command::Count(std::string_view name) const {
    const ParsedOption* o = find(name);
    if (!o) return 0;
    if (o->def->kind == OptionKind::Count) return countOf(*o);
    return o->flag ? 1 : 0;
}

std::string Command::String(std::string_view name) const {
    const ParsedOption* o = find(name);
    return o ? o->text : std::string();
}

std::string Command::Path(std::string_view name) const { return String(name); }

int64_t Command::Int(std::string_view name) const {
    const ParsedOption* o = find(name);
    if (!o || o->text.empty()) return 0;
    auto r = text::parseInt(o->text);
    return r.ok() ? *r : 0;
}

uint64_t Command::Uint(std::string_view name) const {
    const ParsedOption* o = find(name);
    if (!o || o->text.empty()) return 0;
    auto r = text::parseUint(o->text);
    return r.ok() ? *r : 0;
}

std::chrono::nanoseconds Command::Duration(std::string_view name) const {
    const ParsedOption* o = find(name);
    if (!o || o->text.empty()) return std::chrono::nanoseconds{0};
    auto r = text::parseDuration(o->text);
    return r.ok() ? *r : std::chrono::nanoseconds{0};
}

std::vector<std::string> Command::StringSlice(std::string_view name) const {
    const ParsedOption* o = find(name);
    return o ? o->list : std::vector<std::string>{};
}

bool Command::IsSet(std::string_view name) const {
    const ParsedOption* o = find(name);
    return o && o->given() > 0;
}

bool Command::Has(std::string_view name) const {
    for (const ParsedLevel* l = &level_; l; l = l->parent)
        if (l->option(name)) return true;
    return false;
}

const std::vector<std::string>& Command::args() const { return level_.args; }

std::string Command::arg(size_t i) const { return i < level_.args.size() ? level_.args[i] : std::string(); }

void writeOut(const Platform& p, std::string_view text) {
    if (p.wrote) p.wrote();
    if (p.out) {
        p.out(text);
        return;
    }
    if (int e = writeFd(1, text); e != 0 && p.outFailed) p.outFailed(e);
}

void writeProgress(const Platform& p, std::string_view text) {
    if (p.out) {
        p.out(text);
        return;
    }
    if (int e = writeFd(1, text); e != 0 && p.outLost) p.outLost(e);
}

void writeErr(const Platform& p, std::string_view text) {
    // Messages quote sensors, downloads and files: their control characters
    // are shown, not obeyed by the terminal.
    const std::string safe = text::terminalSafe(text, true);
    if (p.wrote) p.wrote();
    if (p.err) p.err(safe);
    else (void)writeFd(2, safe);  // nowhere left to say that this failed
}

const Error& ErrFT4222NotEnabled() {
    static const Error e = Error::make("FT4222 backend is not enabled");
    return e;
}

void Command::out(std::string_view text) const { writeOut(platform_, text); }

void Command::err(std::string_view text) const { writeErr(platform_, text); }

std::string formatJsonAsString(const Command& c, std::string_view json) {
    return formatJsonAsString(c.Bool("pretty"), c.platform().colour && !c.Bool("no-color"), json);
}

}  // namespace orva::cli
