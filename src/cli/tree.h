// The program's option and command tree as plain data: names, aliases, kinds,
// defaults, usage texts, categories and visibility of every entry.
#pragma once

#include <string>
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
};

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

// The whole tree: the application (name "orva-cmd", its global options) with
// every command and sub-command, in help order.
const CommandSpec& commandTree();

// Line naming the maker, shown at the end of the application's help.
extern const char* const kNoticeLine;

}  // namespace orva::cli
