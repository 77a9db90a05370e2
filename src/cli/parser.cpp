// The command line parser: the command tree on CLI11 (option values, counted
// short options, sub-commands and aliases). The parser learns only the levels
// a command line names; what the words mean is read by the word walker (words.h).
#include <algorithm>
#include <cctype>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "cli/app.h"
#include "cli/words.h"

namespace orva::cli {

namespace {

constexpr std::string_view kDurationForm = "a duration is a number with a unit, ns, us, ms, s, m or h: 500ms, 10s, 1m30s";

// CLI11 name list: "-v,--verbose".
std::string cliNames(const OptionSpec& o) {
    std::string s = dashed(o.name);
    for (const auto& a : o.aliases) s += "," + dashed(a);
    return s;
}

// A CLI11 check from one of our value readers; its text becomes the parse error.
// `quote`: whether the reader's own text leaves out the value.
template <typename F>
CLI::Validator checkWith(F parseFn, bool quote) {
    return CLI::Validator(
        [parseFn, quote](std::string& s) -> std::string {
            auto r = parseFn(s);
            if (r.ok()) return {};
            if (!quote) return r.error().message();
            return fmt::format("invalid value \"{}\": {}", s, r.error().message());
        },
        "");
}

// The value of a counted option given with "=": one of the words the parser
// takes for on or off, or a count from 0 to the largest logger level. Anything
// else, also a count too large for any level, is a mistake on the command line.
Result<int64_t> checkCountValue(std::string_view s) {
    static constexpr std::string_view kWords[] = {"true", "false", "on", "off", "yes", "no", "enable", "disable",
                                                  "t", "f", "y", "n", "+", "-"};
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords)) return int64_t{0};
    auto n = text::parseInt(s);
    if (!n.ok()) return n.error();
    if (*n < 0 || *n > std::numeric_limits<int>::max()) return errorf("value out of range");
    return *n;
}

}  // namespace

size_t ParsedOption::given() const { return opt ? opt->count() : 0; }

int countOf(const ParsedOption& o) {
    return static_cast<int>(std::clamp<int64_t>(o.count, 0, std::numeric_limits<int>::max()));
}

CommandLine::CommandLine(bool hideInternal, std::string version)
    : CommandLine(hideInternal, [v = std::move(version)] { return v; }) {}

CommandLine::CommandLine(bool hideInternal, std::function<std::string()> version, std::string_view program)
    : hideInternal_(hideInternal), version_(std::move(version)), app_(std::make_unique<CLI::App>()) {
    // Options are written with dashes on every system: on Windows a word that
    // starts with '/' is a path as well, not an option (set before the
    // commands, which take it over).
    app_->allow_windows_style_options(false);
    const CommandSpec& tree = commandTree(program);
    app_->name(tree.name);
    app_->description(tree.usage);
    app_->set_help_flag("-h,--help", "show help");
    root_.def = &tree;
    root_.app = app_.get();
    levels(root_);
    attach(root_);
    app_->add_flag("--version", version_flag_, "print the version and exit");
}

CommandLine::~CommandLine() = default;

bool CommandLine::shown(Visibility v) const { return shownInHelp(v, hideInternal_); }

void CommandLine::levels(ParsedLevel& level) {
    for (const auto& def : level.def->options) {
        ParsedOption& po = level.options.emplace_back();
        po.def = &def;
        po.text = def.defaultValue;
    }
    for (const auto& def : level.def->commands) {
        ParsedLevel& child = level.commands.emplace_back();
        child.def = &def;
        child.parent = &level;
        child.path = level.path.empty() ? def.name : level.path + " " + def.name;
        levels(child);
    }
}

void CommandLine::attachPath(ParsedLevel& level) {
    if (level.app) return;
    // Only the levels of the tree are const to the outside; they are ours.
    auto& parent = const_cast<ParsedLevel&>(*level.parent);
    attachPath(parent);
    level.app = parent.app->add_subcommand(level.def->name, level.def->usage);
    for (const auto& a : level.def->aliases) level.app->alias(a);
    attach(level);
}

void CommandLine::attach(ParsedLevel& level) {
    CLI::App& app = *level.app;
    // One command per level: a second command word is an argument or a mistake,
    // never a further command.
    if (!level.def->commands.empty()) app.require_subcommand(0, 1);
    for (ParsedOption& po : level.options) {
        const OptionSpec& def = *po.def;
        const std::string names = cliNames(def);
        CLI::Option* opt = nullptr;
        switch (def.kind) {
            case OptionKind::Bool: opt = app.add_flag(names, po.flag, def.usage); break;
            case OptionKind::Count:
                opt = app.add_flag(names, po.count, def.usage)->check(checkWith(checkCountValue, true));
                break;
            case OptionKind::String:
            case OptionKind::Path: opt = app.add_option(names, po.text, def.usage); break;
            case OptionKind::Int:
                opt = app.add_option(names, po.text, def.usage)
                          ->check(checkWith([](const std::string& s) { return text::parseInt(s); }, true));
                break;
            case OptionKind::Uint:
                opt = app.add_option(names, po.text, def.usage)
                          ->check(checkWith([](const std::string& s) { return text::parseUint(s); }, true));
                break;
            case OptionKind::Duration:
                opt = app.add_option(names, po.text, def.usage)->check(checkWith(
                    [](const std::string& s) -> Result<std::chrono::nanoseconds> {
                        auto d = text::parseDuration(s);
                        if (!d) return errorf("{} ({})", d.error(), kDurationForm);
                        return d;
                    },
                    false));
                break;
            case OptionKind::StringSlice:
                // One value per occurrence; repeat the option for more. Taken
                // as typed: the parser's list syntax ("[a,b]" as two values)
                // belongs to options that take further words, which this one does not.
                opt = app.add_option(names, po.list, def.usage)
                          ->expected(1)
                          ->allow_extra_args(false)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
        }
        if (takesValue(def.kind) && def.kind != OptionKind::StringSlice)
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given wins
        po.opt = opt;
    }
    if (level.def->commands.empty()) {
        // Every positional word, each exactly as typed. Taking further words
        // would make the parser read "[1,2]" as a list of two; instead the
        // option asks for more words than any command line has, and takes them one by one.
        constexpr int kAll = CLI::detail::expected_max_vector_size;
        app.add_option("args", level.args, "arguments")
            ->allow_extra_args(false)
            ->expected(kAll, kAll)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
}

const ParsedLevel* CommandLine::levelOf(const CLI::App* app) const {
    const ParsedLevel* found = nullptr;
    std::function<void(const ParsedLevel&)> walk = [&](const ParsedLevel& l) {
        if (l.app == app) found = &l;
        for (const auto& c : l.commands) walk(c);
    };
    walk(root_);
    return found;
}

void CommandLine::giveImplicitValues(std::vector<std::string>& words) const {
    const ParsedLevel* l = &root_;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") return;
        if (size_t n = optionWords(*l, w)) {
            if (w.starts_with("--") && w.find('=') == std::string::npos)
                if (const OptionSpec* o = findLongOption(*l, w); o && !o->implicitValue.empty())
                    words[i] = w + "=" + o->implicitValue;
            i += n - 1;
            continue;
        }
        if (const ParsedLevel* c = l->command(w)) l = c;
    }
}

ParseOutcome CommandLine::parse(const std::vector<std::string>& given) {
    Walk stop{&root_, {}, 0};
    std::vector<std::string> args = commandBeforeOptionsEnd(root_, given, stop);
    giveImplicitValues(args);
    if (Error u = unknownCommand(stop)) return {ParseOutcome::Kind::Error, nullptr, u};
    // The parser learns only the commands this command line names: building
    // the whole tree would cost more than the rest of a short command.
    attachPath(const_cast<ParsedLevel&>(*walkWords(root_, args).level));
    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
        app_->parse(rev);
    } catch (const CLI::CallForHelp&) {
        // The deepest level whose help option was given.
        const ParsedLevel* helpAt = &root_;
        for (const ParsedLevel* l : parsedPath())
            if (l->app->get_help_ptr() && l->app->get_help_ptr()->count() > 0) helpAt = l;
        return {ParseOutcome::Kind::Help, helpAt, {}};
    } catch (const CLI::ParseError& e) {
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
            if (Error m = missingValue(e.what(), args)) return {ParseOutcome::Kind::Error, nullptr, m};
        }
        if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
            if (Error o = optionMistake(args)) return {ParseOutcome::Kind::Error, nullptr, o};
            if (Error u = unknownCommand(args)) return {ParseOutcome::Kind::Error, nullptr, u};
            // The parser names the words it did not expect last one first; say
            // them in the order they were typed.
            std::vector<std::string> extra = app_->remaining(true);
            if (!extra.empty())
                return {ParseOutcome::Kind::Error, nullptr,
                        errorf("The following argument{} not expected: {}", extra.size() > 1 ? "s were" : " was",
                               joined(extra))};
        }
        return {ParseOutcome::Kind::Error, nullptr, Error::make(e.what())};
    }
    return {ParseOutcome::Kind::Run, parsedPath().back(), {}};
}

std::vector<const ParsedLevel*> CommandLine::parsedPath() const {
    std::vector<const ParsedLevel*> path{&root_};
    for (;;) {
        auto subs = path.back()->app->get_subcommands();
        if (subs.empty()) break;
        const ParsedLevel* next = levelOf(subs.front());
        if (!next) break;
        path.push_back(next);
    }
    return path;
}

}  // namespace orva::cli
