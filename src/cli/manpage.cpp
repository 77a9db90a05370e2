// The manual page of orva-cmd (and of orva-sim, which shares its commands),
// written from the command tree so that it lists what help lists.
#include "cli/manpage.h"

#include <algorithm>
#include <cctype>

namespace orva::cli {

namespace {

// The page lists what help lists without --internal.
constexpr bool kHideInternal = true;

bool shown(Visibility v) { return shownInHelp(v, kHideInternal); }

// Names as typed (programs, commands, options, arguments): hyphens become minus
// signs, so that what a reader copies from the page types as on the command line.
std::string roffName(std::string_view name) {
    std::string s;
    for (char c : roffText(name)) {
        if (c == '-') s += "\\-";
        else s += c;
    }
    return s;
}

std::string bold(std::string_view name) { return "\\fB" + roffName(name) + "\\fR"; }
std::string italic(std::string_view name) { return "\\fI" + roffName(name) + "\\fR"; }

// A text of several lines ("\n"), one paragraph per line.
void paragraphs(std::string& out, std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty()) out += ".PP\n" + roffText(line) + "\n";
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// A command line, wrapped but not stretched to the full width.
std::string unadjusted(const std::string& line) { return ".ad l\n" + line + "\n.ad\n"; }

// A tagged paragraph: the term on its own line, the text indented below it.
void tagged(std::string& out, const std::string& term, std::string_view text) {
    out += ".TP\n" + term + "\n" + roffText(text) + "\n";
}

// "--count value, -c value, --cnt value", in the order help shows them.
std::string optionTerm(const OptionSpec& o) {
    const std::string value = !takesValue(o.kind)         ? ""
                              : o.implicitValue.empty() ? " " + italic(placeholder(o))
                                                        : "[=" + italic(placeholder(o)) + "]";
    std::string s = bold(dashed(o.name)) + value;
    for (const auto& a : o.aliases) s += ", " + bold(dashed(a)) + value;
    return s;
}

void optionList(std::string& out, const std::vector<const OptionSpec*>& options) {
    for (const OptionSpec* o : options) tagged(out, optionTerm(*o), usageText(*o));
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string namesWithAliases(const CommandSpec& c) {
    std::string s = roffName(c.name);
    for (const auto& a : c.aliases) s += ", " + roffName(a);
    return s;
}

// One command (and, for a group, its sub-commands after it). `parent` holds
// the command words before it.
void commandSection(std::string& out, const std::string& program, const std::string& parent, const CommandSpec& c) {
    const std::string path = parent.empty() ? c.name : parent + " " + c.name;
    std::string heading = roffName(path);
    for (const auto& a : c.aliases) heading += ", " + roffName(a);
    out += ".SS " + heading + "\n";

    std::vector<OptionGroup> groups = optionGroups(c, kHideInternal);
    const bool hasOptions = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return !g.options.empty(); });
    std::string synopsis = bold(program) + " [" + italic("global options") + "] " + bold(path);
    if (!c.commands.empty()) synopsis += " " + italic("command");
    if (hasOptions) synopsis += " [" + italic("command options") + "]";
    if (!trimmed(c.argsUsage).empty()) synopsis += " " + roffName(trimmed(c.argsUsage));
    out += unadjusted(synopsis);
    paragraphs(out, c.usage);
    paragraphs(out, c.description);

    for (const auto& sub : c.commands)
        if (shown(sub.visibility)) tagged(out, "\\fB" + namesWithAliases(sub) + "\\fR", sub.usage);
    for (const auto& g : groups) {
        if (g.options.empty()) continue;
        out += ".PP\n" + (g.category.empty() ? std::string("Options:") : roffText(g.category) + " options:") + "\n";
        optionList(out, g.options);
    }
    for (const auto& sub : c.commands)
        if (shown(sub.visibility)) commandSection(out, program, path, sub);
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return s;
}

}  // namespace

std::string roffText(std::string_view text) {
    std::string s;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) s += "\\&";
        if (c == '\\') s += "\\e";
        else s += c;
        lineStart = c == '\n';
    }
    return s;
}

std::string renderManPage(const CommandSpec& tree, const ManPage& page) {
    std::string out;
    out += ".\\\" Written from the command tree of " + page.program + " at build time; do not edit.\n";
    out += ".TH " + roffName(upper(page.program)) + " 1 \"" + page.date + "\" \"" + roffName(page.program) + " " +
           roffText(page.version) + "\" \"User Commands\"\n";

    out += ".SH NAME\n" + roffName(page.program) + " \\- " + roffText(tree.usage);
    if (!page.summary.empty()) out += ": " + roffText(page.summary);
    out += "\n";

    out += ".SH SYNOPSIS\n" + unadjusted(bold(page.program) + " [" + italic("global options") + "] " +
                                          italic("command") + " [" + italic("command options") + "] [" +
                                          italic("arguments") + " ...]");

    out += ".SH DESCRIPTION\n";
    for (const auto& p : page.description) paragraphs(out, p);

    out += ".SH GLOBAL OPTIONS\n";
    std::vector<OptionGroup> groups = optionGroups(tree, kHideInternal);
    optionList(out, groups.front().options);
    tagged(out, bold("--help") + ", " + bold("-h"), "show help");
    tagged(out, bold("--version"), "print the version and exit");
    for (size_t i = 1; i < groups.size(); ++i) {
        out += ".SS " + roffText(groups[i].category) + "\n";
        optionList(out, groups[i].options);
    }

    out += ".SH COMMANDS\n";
    paragraphs(out, "Each command shows its own help with --help, e.g. " + page.program + " value --help.");
    for (const auto& c : tree.commands)
        if (shown(c.visibility)) commandSection(out, page.program, "", c);

    if (!page.exitStatus.empty()) {
        out += ".SH EXIT STATUS\n";
        for (const auto& [term, text] : page.exitStatus) tagged(out, bold(term), text);
    }
    if (!page.environment.empty()) {
        out += ".SH ENVIRONMENT\n";
        for (const auto& [name, text] : page.environment) tagged(out, bold(name), text);
    }
    for (const auto& [title, texts] : page.sections) {
        out += ".SH " + roffText(upper(title)) + "\n";
        for (const auto& t : texts) paragraphs(out, t);
    }
    out += ".SH COPYRIGHT\n" + roffText(kNoticeLine) + "\n";
    if (!page.seeAlso.empty()) {
        out += ".SH SEE ALSO\n";
        std::string refs;
        for (const auto& ref : page.seeAlso) {
            auto paren = ref.find('(');
            if (!refs.empty()) refs += ",\n";
            refs += bold(ref.substr(0, paren)) + (paren == std::string::npos ? "" : ref.substr(paren));
        }
        out += refs + "\n";
    }
    return out;
}

}  // namespace orva::cli
