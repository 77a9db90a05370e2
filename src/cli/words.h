// The shape of a command line: how its words lead through the command tree,
// which of them are options and which values. The parser, its messages and
// shell completion all read the words through these; a test checks that they
// agree with the parser itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.h"

namespace orva::cli {

// Follows the command words through the tree, stepping over options and their
// values. Stops at the first word that should name a sub-command but does not,
// and at "--", after which only arguments follow.
struct Walk {
    const ParsedLevel* level;
    std::string unknown;  // the mistyped command word, if any
    size_t end = 0;       // index of the word where the walk stopped (size when none)
    bool valueAtEnd = false;  // the last word is the value of the option before it
};

// The option of a level by its name or alias (without dashes).
const OptionSpec* findOption(const ParsedLevel& l, std::string_view name);
// The option of a word "--name" (never a one-letter name: those take one dash).
const OptionSpec* findLongOption(const ParsedLevel& l, std::string_view word);
bool matchesName(const OptionSpec& o, std::string_view n);

// How many words an option word at level `l` takes: 1, or 2 when its value is
// the next word; 0 when `w` is no option. Combined short options: a letter that
// takes a value takes the rest of the word, or the next word when it is the
// last letter.
size_t optionWords(const ParsedLevel& l, const std::string& w);

// Follows the command words from `root`.
Walk walkWords(const ParsedLevel& root, const std::vector<std::string>& words);

// "--" ends the options. Before the command it cannot turn the command into an
// argument: the command words after it are the command, and the "--" moves
// behind them, where it ends the options of the command itself. `stop` is set
// to the level and word when a word after it names no command there.
std::vector<std::string> commandBeforeOptionsEnd(const ParsedLevel& root, std::vector<std::string> words,
                                                 Walk& stop);

// Whether a word is meant as an option: "-x..." or "--name", never a negative number.
bool optionLike(const std::string& w);
// The option a word names: "--name=value" and "--name" give "name", "-xyz" gives "x".
std::string optionName(const std::string& w);
// Whether level `l` takes the option word `w`, help and version included.
bool takesOption(const ParsedLevel& l, const std::string& w);

// What the last word of a completion request is, when it is an option.
enum class LastOption {
    None,       // no option, or only the beginning of one
    Finished,   // an option complete in itself (a flag, or one with its value in the word)
    NeedsValue  // an option whose value is the next word
};
LastOption lastOption(const ParsedLevel& l, const std::string& w);
// The option whose value is the next word, for an option word that needs one.
const OptionSpec* valueOption(const ParsedLevel& l, const std::string& w);

// The words joined by blanks.
std::string joined(const std::vector<std::string>& words);

}  // namespace orva::cli
