// The program's option and command tree as plain data: names, aliases, kinds,
// defaults, usage texts, categories and visibility of every entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orva::cli {

// What an option holds; decides how it is parsed and how handlers read it.
enum class OptionKind { Bool, Count, String, Int, Uint, Duration, StringSlice, Path };

// When an entry is left out of help (and shell completion). Hidden entries
// still work when typed.
enum class Visibility {
    Shown,
    Internal,  // shown only when the command line carries "--internal"
    Hidden,    // never shown
};

struct OptionSpec {
    std::string name;                  // long name, without dashes
    std::vector<std::string> aliases;  // without dashes; typed as "-x" (one letter) or "--xyz"
    OptionKind kind = OptionKind::Bool;
    std::string defaultValue;  // as typed on the command line; empty: none
    std::string usage;
    std::string category;  // empty: listed with the uncategorised options
    Visibility visibility = Visibility::Shown;
    // Whether help shows the default; empty defaults are never shown.
    bool showDefault = true;
    // What help shows as the default when it is not the value itself.
    std::string defaultText;
    // The values the option takes, when they are a fixed set (completion offers them).
    std::vector<std::string> choices;
    // Set for an option whose value is optional: given alone ("--name") it has
    // this value; another is given only in the same word ("--name=VALUE"),
    // never as the next word.
    std::string implicitValue;
};

// Whether the option's value is the next word when not given after "=".
inline bool valueIsNextWord(const OptionSpec& o) { return o.kind != OptionKind::Bool && o.kind != OptionKind::Count && o.implicitValue.empty(); }

struct CommandSpec {
    std::string name;
    std::vector<std::string> aliases;
    std::string usage;
    std::string argsUsage;    // e.g. " [json-file]"
    std::string description;  // long text of the command's own help; "\n" breaks lines
    Visibility visibility = Visibility::Shown;
    std::vector<OptionSpec> options;
    std::vector<CommandSpec> commands;
};

// The whole tree: the application (named `program`, with its global options)
// with every command and sub-command, in help order. orva-sim has the same
// tree under its own name.
const CommandSpec& commandTree(std::string_view program = "orva-cmd");

// Line naming the maker, shown at the end of the application's help.
extern const char* const kNoticeLine;

// How help shows an entry; the manual page shows them the same way.

// Whether an option of this kind takes a value (all but the booleans do).
bool takesValue(OptionKind k);
// An option name as typed: "-v" for one letter, "--verbose" otherwise.
std::string dashed(const std::string& name);
// The name of an option's value: the word in back quotes of its usage text,
// else "value".
std::string placeholder(const OptionSpec& o);
// The usage text without its back quotes, followed by the default where help
// shows one, e.g. "Reset code (default: 10)".
std::string usageText(const OptionSpec& o);

// Whether help shows an entry: hidden ones never, internal ones only while
// `hideInternal` is false.
bool shownInHelp(Visibility v, bool hideInternal);

// A command's options in the order help lists them: the uncategorised ones in
// the first group (category empty, always there), then one group per category
// in the order the category first appears. Only the options help shows.
struct OptionGroup {
    std::string category;
    std::vector<const OptionSpec*> options;
};
std::vector<OptionGroup> optionGroups(const CommandSpec& c, bool hideInternal);

}  // namespace orva::cli
