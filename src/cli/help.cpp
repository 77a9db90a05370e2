// Help of the command line: the name, usage, commands and options of a level,
// in the tree's own texts.
#include <algorithm>

#include <fmt/format.h>

#include "cli/app.h"

namespace orva::cli {

namespace {

constexpr std::string_view kIndent = "   ";

// Each alias repeats the value form. An option with an implicit value shows it in brackets,
// "[=...]", since the value may be left out.
std::string helpNames(const OptionSpec& o) {
    std::string value = !takesValue(o.kind)         ? ""
                        : o.implicitValue.empty() ? " " + placeholder(o)
                                                  : "[=" + placeholder(o) + "]";
    std::string s = dashed(o.name) + value;
    for (const auto& a : o.aliases) s += ", " + dashed(a) + value;
    return s;
}

using Row = std::pair<std::string, std::string>;

// Rows of a two-column list, the second column aligned.
void appendRows(std::string& out, const std::vector<Row>& rows) {
    // The widest first cell sets the column. With cells of 4 and 8 bytes, the shorter gets 8 - 4 +
    // 2 = 6 spaces and the longer 2, so both second cells start at the same place.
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
    // The bound includes the end, so an empty text still gives one indented line, and a text
    // ending in a newline gives a last line of indentation alone.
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

}  // namespace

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
    // argsUsage is appended as it stands, so it has to bring its own leading space, as the default
    // does.
    out += def.argsUsage.empty() ? std::string(" [arguments...]") : def.argsUsage;
    out += "\n";

    // The version is asked for only at the root, and an empty one drops the section.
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
    // Tested on the rows rather than on def.commands, so a level whose commands are all hidden
    // gets no empty heading.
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
    // front() needs optionGroups to return at least one group even for a level without options;
    // --help is added to that first group.
    std::vector<Row> plain = rows(groups.front());
    plain.emplace_back("--help, -h", "show help");
    if (isRoot) plain.emplace_back("--version", "print the version and exit");
    out += isRoot ? "\nGLOBAL OPTIONS:\n" : "\nOPTIONS:\n";
    appendRows(out, plain);
    // Starts at 1 because the first group is already printed. Each category aligns its own
    // columns.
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

}  // namespace orva::cli
