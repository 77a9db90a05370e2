// What the parser says about a command line it cannot take: an unknown or
// mistyped command or option with the nearest one the user may have meant, an
// option on the wrong side of the command, a missing value and what it is.
#include <fmt/format.h>

#include "base/text.h"
#include "cli/app.h"
#include "cli/words.h"

namespace orva::cli {

namespace {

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
        return valueIsNextWord(o) && !valueInWord && at + 1 < args.size() ? size_t{2} : size_t{1};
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
        if (double sc = text::similarity(name, candidate); sc > bestScore) {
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
            double s = text::similarity(w.unknown, n);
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

}  // namespace orva::cli
