// The command line parser: the command tree on CLI11 (option values, counted
// short options, sub-commands and aliases), plus help, shell completion and
// suggestions for mistyped commands, which follow the tree's own texts.
#include "cli/app.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace orva::cli {

namespace {

constexpr std::string_view kIndent = "   ";

constexpr std::string_view kDurationForm = "a duration is a number with a unit, ns, us, ms, s, m or h: 500ms, 10s, 1m30s";

// What an option's value is, for a message about a missing one.
std::string valueKind(const OptionSpec& o) {
    if (!o.choices.empty()) {
        std::string s;
        for (size_t i = 0; i < o.choices.size(); ++i)
            s += (i == 0 ? "" : i + 1 == o.choices.size() ? " or " : ", ") + o.choices[i];
        return s;
    }
    switch (o.kind) {
        case OptionKind::Int:
        case OptionKind::Uint: return "a number";
        case OptionKind::Duration: return "a duration such as 500ms, 10s or 1m30s";
        case OptionKind::Path: return "a file name";
        default: return "";
    }
}

// CLI11 name list: "-v,--verbose".
std::string cliNames(const OptionSpec& o) {
    std::string s = dashed(o.name);
    for (const auto& a : o.aliases) s += "," + dashed(a);
    return s;
}

bool matchesName(const OptionSpec& o, std::string_view n) {
    if (o.name == n) return true;
    return std::find(o.aliases.begin(), o.aliases.end(), n) != o.aliases.end();
}

std::string helpNames(const OptionSpec& o) {
    std::string value = takesValue(o.kind) ? " " + placeholder(o) : "";
    std::string s = dashed(o.name) + value;
    for (const auto& a : o.aliases) s += ", " + dashed(a) + value;
    return s;
}

using Row = std::pair<std::string, std::string>;

// Rows of a two-column list, the second column aligned.
void appendRows(std::string& out, const std::vector<Row>& rows) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& r : rows) {
        out += kIndent;
        out += r.first;
        out.append(width - r.first.size() + 2, ' ');
        out += r.second;
        out += '\n';
    }
}

// A text of several lines, each indented.
void appendIndented(std::string& out, std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += kIndent;
        out += line;
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

Result<uint64_t> parseMagnitude(std::string_view s, uint64_t limit) {
    std::string_view digits = s;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return errorf("invalid syntax");
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return errorf("invalid syntax");
        if (d >= base) return errorf("invalid syntax");
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return errorf("value out of range");
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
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
    auto n = parseIntOption(s);
    if (!n.ok()) return n.error();
    if (*n < 0 || *n > std::numeric_limits<int>::max()) return errorf("value out of range");
    return *n;
}

}  // namespace

Result<uint64_t> parseUintOption(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    return parseMagnitude(s, std::numeric_limits<uint64_t>::max());
}

Result<int64_t> parseIntOption(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
    auto m = parseMagnitude(s, limit);
    if (!m.ok()) return m.error();
    if (neg) return static_cast<int64_t>(0 - *m);  // two's complement keeps INT64_MIN exact
    return static_cast<int64_t>(*m);
}

size_t ParsedOption::given() const { return opt ? opt->count() : 0; }

int countOf(const ParsedOption& o) {
    return static_cast<int>(std::clamp<int64_t>(o.count, 0, std::numeric_limits<int>::max()));
}

const ParsedOption* ParsedLevel::option(std::string_view name) const {
    for (const auto& o : options)
        if (o.def->name == name) return &o;
    return nullptr;
}

const ParsedLevel* ParsedLevel::command(std::string_view word) const {
    for (const auto& c : commands) {
        if (c.def->name == word) return &c;
        for (const auto& a : c.def->aliases)
            if (a == word) return &c;
    }
    return nullptr;
}

std::string ParsedLevel::fullName() const {
    const ParsedLevel* top = this;
    while (top->parent) top = top->parent;
    std::string n = top->def->name;
    if (!path.empty()) n += " " + path;
    return n;
}

double similarity(std::string_view a, std::string_view b) {
    if (a == b) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> ma(a.size()), mb(b.size());
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t lo = i > range ? i - range : 0;
        size_t hi = std::min(b.size(), i + range + 1);
        for (size_t j = lo; j < hi; ++j) {
            if (mb[j] || a[i] != b[j]) continue;
            ma[i] = mb[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    size_t k = 0, halfTranspositions = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!ma[i]) continue;
        while (!mb[k]) ++k;
        if (a[i] != b[k]) ++halfTranspositions;
        ++k;
    }
    double m = static_cast<double>(matches);
    double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                   (m - static_cast<double>(halfTranspositions) / 2.0) / m) /
                  3.0;
    size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

CommandLine::CommandLine(bool hideInternal, std::string version)
    : CommandLine(hideInternal, [v = std::move(version)] { return v; }) {}

CommandLine::CommandLine(bool hideInternal, std::function<std::string()> version, std::string_view program)
    : hideInternal_(hideInternal), version_(std::move(version)), app_(std::make_unique<CLI::App>()) {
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
                          ->check(checkWith([](const std::string& s) { return parseIntOption(s); }, true));
                break;
            case OptionKind::Uint:
                opt = app.add_option(names, po.text, def.usage)
                          ->check(checkWith([](const std::string& s) { return parseUintOption(s); }, true));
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

// Follows the command words through the tree, stepping over options and their
// values. Stops at the first word that should name a sub-command but does not,
// and at "--", after which only arguments follow.
struct Walk {
    const ParsedLevel* level;
    std::string unknown;  // the mistyped command word, if any
    size_t end = 0;       // index of the word where the walk stopped (size when none)
    bool valueAtEnd = false;  // the last word is the value of the option before it
};

namespace {

const OptionSpec* findOption(const ParsedLevel& l, std::string_view name) {
    for (const auto& o : l.def->options)
        if (matchesName(o, name)) return &o;
    return nullptr;
}

// The option of a word "--name" (never a one-letter name: those take one dash).
const OptionSpec* findLongOption(const ParsedLevel& l, std::string_view word) {
    std::string_view name = word.substr(2);
    return name.size() > 1 ? findOption(l, name) : nullptr;
}

// How many words an option word at level `l` takes: 1, or 2 when its value is
// the next word; 0 when `w` is no option. Combined short options: a letter that
// takes a value takes the rest of the word, or the next word when it is the
// last letter.
size_t optionWords(const ParsedLevel& l, const std::string& w) {
    if (w.size() < 2 || w[0] != '-' || w == "--") return 0;
    if (w[1] == '-') {
        if (w.find('=') != std::string::npos) return 1;
        const OptionSpec* o = findLongOption(l, w);
        return o && takesValue(o->kind) ? 2 : 1;
    }
    for (size_t k = 1; k < w.size(); ++k) {
        const OptionSpec* o = findOption(l, std::string_view(w).substr(k, 1));
        if (o && takesValue(o->kind)) return k + 1 == w.size() ? 2 : 1;
    }
    return 1;
}

Walk walkWords(const ParsedLevel& root, const std::vector<std::string>& words) {
    const ParsedLevel* l = &root;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") return {l, {}, i};
        if (size_t n = optionWords(*l, w)) {
            if (n == 2 && i + 2 == words.size()) return {l, {}, words.size(), true};
            i += n - 1;
            continue;
        }
        if (const ParsedLevel* c = l->command(w)) {
            l = c;
            continue;
        }
        if (!l->def->commands.empty()) return {l, w, i};
    }
    return {l, {}, words.size()};
}

// "--" ends the options. Before the command it cannot turn the command into an
// argument: the command words after it are the command, and the "--" moves
// behind them, where it ends the options of the command itself. `stop` is set
// to the level and word when a word after it names no command there.
std::vector<std::string> commandBeforeOptionsEnd(const ParsedLevel& root, std::vector<std::string> words,
                                                 Walk& stop) {
    Walk w = walkWords(root, words);
    if (w.end == words.size() || words[w.end] != "--") return words;
    const ParsedLevel* l = w.level;
    if (l->def->commands.empty()) return words;  // the command's own "--"
    size_t i = w.end;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    while (i < words.size() && !l->def->commands.empty()) {
        const ParsedLevel* c = l->command(words[i]);
        if (!c) {
            stop = {l, words[i], i};
            return words;
        }
        l = c;
        ++i;
    }
    if (i < words.size()) words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), "--");
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Whether a word is meant as an option: "-x..." or "--name", never a negative number.
bool optionLike(const std::string& w) {
    return w.size() >= 2 && w[0] == '-' && w != "--" && !std::isdigit(static_cast<unsigned char>(w[1])) && w[1] != '.';
}

// The option a word names: "--name=value" and "--name" give "name", "-xyz" gives "x".
std::string optionName(const std::string& w) {
    if (w[1] != '-') return w.substr(1, 1);
    return w.substr(2, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - 2);
}

// Whether level `l` takes the option word `w`, help and version included.
bool takesOption(const ParsedLevel& l, const std::string& w) {
    if (w[1] == '-') {
        const std::string name = optionName(w);
        return name == "help" || (l.parent == nullptr && name == "version") || findLongOption(l, w.substr(0, w.find('=')));
    }
    for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'h') continue;
        const OptionSpec* o = findOption(l, std::string_view(w).substr(k, 1));
        if (!o) return false;
        if (takesValue(o->kind)) return true;  // the rest of the word is its value
    }
    return true;
}

}  // namespace

Error CommandLine::optionMistake(const std::vector<std::string>& args) const {
    // Each level the words lead through, with the index of the word after the
    // command word that leads into it.
    std::vector<std::pair<const ParsedLevel*, size_t>> path{{&root_, 0}};
    size_t at = args.size();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        const ParsedLevel& l = *path.back().first;
        if (w == "--") break;
        if (optionLike(w)) {
            if (!takesOption(l, w)) {
                at = i;
                break;
            }
            i += optionWords(l, w) - 1;
            continue;
        }
        if (l.def->commands.empty()) continue;  // an argument
        const ParsedLevel* c = l.command(w);
        if (!c) return {};
        path.emplace_back(c, i + 1);
    }
    if (at == args.size()) return {};

    const ParsedLevel& l = *path.back().first;
    const std::string& w = args[at];
    const std::string name = optionName(w);
    const std::string shown = w.substr(0, w.find('='));
    const std::string& program = root_.def->name;
    // The words of the option: with its value when that is the next word.
    auto optionSpan = [&](const OptionSpec& o) {
        const bool valueInWord = w[1] == '-' ? w.find('=') != std::string::npos : w.size() > 2;
        return takesValue(o.kind) && !valueInWord && at + 1 < args.size() ? size_t{2} : size_t{1};
    };
    // The command line with the option's words moved to just before word `to`
    // (an index of the line without them).
    auto moved = [&](size_t n, size_t where) {
        std::vector<std::string> rest(args);
        std::vector<std::string> words(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                       rest.begin() + static_cast<std::ptrdiff_t>(at + n));
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.begin() + static_cast<std::ptrdiff_t>(at + n));
        rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(where), words.begin(), words.end());
        return program + " " + joined(rest);
    };

    // An option of a level above, given after the command.
    for (size_t k = path.size() - 1; k-- > 0;) {
        const ParsedLevel& above = *path[k].first;
        const OptionSpec* o = w[1] == '-' ? findLongOption(above, shown) : findOption(above, name);
        if (!o || !this->shown(o->visibility)) continue;
        const std::string line = moved(optionSpan(*o), path[k + 1].second - 1);
        if (above.parent == nullptr)
            return errorf("{} is a global option; put it before the command: {}", shown, line);
        return errorf("{} is an option of \"{}\"; put it before the command: {}", shown, above.path, line);
    }
    // An option of the command that follows it.
    for (size_t j = at + 1; j < args.size() && !l.def->commands.empty(); ++j) {
        const ParsedLevel* c = l.command(args[j]);
        if (!c) continue;
        const OptionSpec* o = w[1] == '-' ? findLongOption(*c, shown) : findOption(*c, name);
        if (!o || !this->shown(o->visibility)) break;
        const size_t n = optionSpan(*o);
        const std::string line = moved(n, j - n + 1);
        return errorf("{} is an option of \"{}\"; put it after the command: {}", shown, c->path, line);
    }
    // A typo: the nearest option of this level or of those above it.
    std::string best;
    double bestScore = 0.7;  // below this a suggestion is more confusing than helpful
    auto consider = [&](const std::string& candidate) {
        if (candidate.size() < 2) return;  // one letter: no typo to mend
        if (double sc = similarity(name, candidate); sc > bestScore) {
            bestScore = sc;
            best = "--" + candidate;
        }
    };
    for (const ParsedLevel* p = &l; p; p = p->parent) {
        for (const auto& o : p->def->options) {
            if (!this->shown(o.visibility)) continue;
            consider(o.name);
            for (const auto& a : o.aliases) consider(a);
        }
    }
    consider("help");
    if (l.parent == nullptr) consider("version");
    std::string msg = fmt::format("unknown option \"{}\" for \"{}\"", shown, l.fullName());
    if (!best.empty()) msg += fmt::format(". Did you mean \"{}\"?", best);
    return Error::make(std::move(msg));
}

Error CommandLine::missingValue(std::string_view what, const std::vector<std::string>& args) const {
    // The parser says "--count: 1 required TEXT missing"; say what the value is.
    const size_t colon = what.find(": ");
    if (colon == std::string_view::npos || what.find(" required ") == std::string_view::npos ||
        !what.ends_with(" missing"))
        return {};
    const std::string shown(what.substr(0, colon));
    for (const ParsedLevel* l = walkWords(root_, args).level; l; l = l->parent) {
        const std::string name = shown.starts_with("--") ? shown.substr(2) : shown.substr(shown.find_first_not_of('-'));
        for (const auto& o : l->def->options) {
            if (!matchesName(o, name)) continue;
            const std::string kind = valueKind(o);
            return kind.empty() ? errorf("{} needs a value", shown) : errorf("{} needs a value: {}", shown, kind);
        }
    }
    return {};
}

Error CommandLine::unknownCommand(const std::vector<std::string>& args) const {
    return unknownCommand(walkWords(root_, args));
}

Error CommandLine::unknownCommand(const Walk& w) const {
    if (w.unknown.empty()) return {};
    std::string best;
    double bestScore = 0.7;  // below this a suggestion is more confusing than helpful
    for (const auto& c : w.level->commands) {
        if (!shown(c.def->visibility)) continue;
        std::vector<std::string> names{c.def->name};
        names.insert(names.end(), c.def->aliases.begin(), c.def->aliases.end());
        for (const auto& n : names) {
            double s = similarity(w.unknown, n);
            if (s > bestScore) {
                bestScore = s;
                best = c.def->name;
            }
        }
    }
    std::string msg = fmt::format("unknown command \"{}\" for \"{}\"", w.unknown, w.level->fullName());
    if (!best.empty()) msg += fmt::format(". Did you mean \"{}\"?", best);
    else if (w.unknown == "help") msg += fmt::format("; for help, run: {} --help", w.level->fullName());
    return Error::make(std::move(msg));
}

ParseOutcome CommandLine::parse(const std::vector<std::string>& given) {
    Walk stop{&root_, {}, 0};
    const std::vector<std::string> args = commandBeforeOptionsEnd(root_, given, stop);
    if (Error u = unknownCommand(stop)) return {ParseOutcome::Kind::Error, nullptr, u};
    // The parser learns only the commands this command line names: building
    // the whole tree would cost more than the rest of a short command.
    attachPath(const_cast<ParsedLevel&>(*walkWords(root_, args).level));
    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
        app_->parse(rev);
    } catch (const CLI::CallForHelp&) {
        // The deepest level whose help option was given.
        const ParsedLevel* l = &root_;
        const ParsedLevel* helpAt = &root_;
        for (;;) {
            if (l->app->get_help_ptr() && l->app->get_help_ptr()->count() > 0) helpAt = l;
            auto subs = l->app->get_subcommands();
            if (subs.empty()) break;
            const ParsedLevel* next = levelOf(subs.front());
            if (!next) break;
            l = next;
        }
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
    const ParsedLevel* l = &root_;
    for (;;) {
        auto subs = l->app->get_subcommands();
        if (subs.empty()) break;
        const ParsedLevel* next = levelOf(subs.front());
        if (!next) break;
        l = next;
    }
    return {ParseOutcome::Kind::Run, l, {}};
}

std::string CommandLine::help(const ParsedLevel& level) const {
    const CommandSpec& def = *level.def;
    const bool isRoot = level.parent == nullptr;
    std::string out;

    out += "NAME:\n";
    out += fmt::format("{}{} - {}\n\n", kIndent, level.fullName(), def.usage);

    out += "USAGE:\n";
    out += kIndent;
    out += level.fullName();
    if (isRoot) out += " [global options]";
    if (!def.commands.empty()) out += " command";
    out += " [command options]";
    out += def.argsUsage.empty() ? std::string(" [arguments...]") : def.argsUsage;
    out += "\n";

    if (const std::string version = isRoot ? version_() : std::string(); !version.empty()) {
        out += "\nVERSION:\n";
        appendIndented(out, version);
    }
    if (!def.description.empty()) {
        out += "\nDESCRIPTION:\n";
        appendIndented(out, def.description);
    }

    std::vector<Row> commandRows;
    for (const auto& c : def.commands) {
        if (!shown(c.visibility)) continue;
        std::string names = c.name;
        for (const auto& a : c.aliases) names += ", " + a;
        commandRows.emplace_back(names, c.usage);
    }
    if (!commandRows.empty()) {
        out += "\nCOMMANDS:\n";
        appendRows(out, commandRows);
    }

    // Uncategorised options first (with help and version), then each category
    // in the order it first appears.
    std::vector<OptionGroup> groups = optionGroups(def, hideInternal_);
    auto rows = [](const OptionGroup& g) {
        std::vector<Row> r;
        for (const OptionSpec* o : g.options) r.emplace_back(helpNames(*o), usageText(*o));
        return r;
    };
    std::vector<Row> plain = rows(groups.front());
    plain.emplace_back("--help, -h", "show help");
    if (isRoot) plain.emplace_back("--version", "print the version and exit");
    out += isRoot ? "\nGLOBAL OPTIONS:\n" : "\nOPTIONS:\n";
    appendRows(out, plain);
    for (size_t i = 1; i < groups.size(); ++i) {
        out += fmt::format("\n{}{}\n\n", kIndent, groups[i].category);
        appendRows(out, rows(groups[i]));
    }

    if (isRoot) {
        out += "\nCOPYRIGHT:\n";
        appendIndented(out, kNoticeLine);
    }
    return out;
}

namespace {

// What the last word of a completion request is, when it is an option.
enum class LastOption {
    None,       // no option, or only the beginning of one
    Finished,   // an option complete in itself (a flag, or one with its value in the word)
    NeedsValue  // an option whose value is the next word
};

LastOption lastOption(const ParsedLevel& l, const std::string& w) {
    const bool root = l.parent == nullptr;
    if (w.size() < 2 || w[0] != '-' || w == "--") return LastOption::None;
    if (w[1] == '-') {
        std::string_view name = std::string_view(w).substr(2);
        if (name == "help" || (root && name == "version")) return LastOption::Finished;
        const OptionSpec* o = findLongOption(l, w);
        if (!o) return LastOption::None;
        return takesValue(o->kind) ? LastOption::NeedsValue : LastOption::Finished;
    }
    for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'h') continue;
        const OptionSpec* o = findOption(l, std::string_view(w).substr(k, 1));
        if (!o) return LastOption::None;
        if (takesValue(o->kind)) return k + 1 == w.size() ? LastOption::NeedsValue : LastOption::Finished;
    }
    return LastOption::Finished;
}

// The option whose value is the next word, for an option word that needs one.
const OptionSpec* valueOption(const ParsedLevel& l, const std::string& w) {
    if (w[1] == '-') return findLongOption(l, w);
    return findOption(l, std::string_view(w).substr(w.size() - 1, 1));
}

}  // namespace

std::string CommandLine::completion(const std::vector<std::string>& words) const {
    Walk w = walkWords(root_, words);
    const ParsedLevel& l = *w.level;
    const std::string current = words.empty() ? std::string() : words.back();
    std::vector<std::string> options;
    for (const auto& o : l.def->options)
        if (shown(o.visibility)) options.push_back("--" + o.name);
    options.emplace_back("--help");
    if (l.parent == nullptr) options.emplace_back("--version");
    std::string out;
    auto commands = [&] {
        for (const auto& c : l.def->commands)
            if (shown(c.visibility)) out += c.name + "\n";
    };

    // The shell sends the word being completed only when it starts with "-",
    // so a last word that is a whole option may still be in the typing or
    // already be done. Offer what may follow it and let the shell's filter by
    // the typed text choose; after an option that wants a value, offer nothing
    // and leave the value to the shell's own completion.
    if (w.valueAtEnd) {  // an option's value, done or in the typing: what follows it
        commands();
        return out;
    }
    // "--format=j": the option's values in that form.
    if (current.starts_with("--") && current.find('=') != std::string::npos) {
        if (const OptionSpec* o = findLongOption(l, current.substr(0, current.find('='))))
            for (const auto& v : o->choices) out += current.substr(0, current.find('=') + 1) + v + "\n";
        return out;
    }
    switch (lastOption(l, current)) {
        case LastOption::NeedsValue:
            // A value from a fixed set; any other value is left to the shell.
            if (const OptionSpec* o = valueOption(l, current))
                for (const auto& v : o->choices) out += v + "\n";
            return out;
        case LastOption::Finished:
            commands();
            for (const auto& n : options) out += n + "\n";
            return out;
        case LastOption::None: break;
    }
    if (!current.empty() && current[0] == '-') {
        for (const auto& n : options)
            if (n.starts_with(current)) out += n + "\n";
        return out;
    }
    commands();
    return out;
}

}  // namespace orva::cli
