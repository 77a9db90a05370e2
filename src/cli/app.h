// The command line of orva-cmd: the parser on CLI11 (parser.cpp), what it says
// about mistakes (mistakes.cpp), help (help.cpp) and shell completion
// (completion.cpp), all reading the words through the word walker (words.h).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/tree.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace orva::cli {

// One option of a parsed level with the value the parser stored.
struct ParsedOption {
    const OptionSpec* def = nullptr;
    CLI::Option* opt = nullptr;
    bool flag = false;             // Bool
    int64_t count = 0;             // Count
    std::string text;              // String, Path, Int, Uint, Duration (as typed, or the default)
    std::vector<std::string> list;  // StringSlice

    // Times the option was given on the command line.
    size_t given() const;
};

// The count of a counted option, within 0 and the largest int (values given
// with "=" add up, and a "false" takes one away).
int countOf(const ParsedOption& o);

// One level of the command line: the application, a command or a sub-command.
struct ParsedLevel {
    const CommandSpec* def = nullptr;
    const ParsedLevel* parent = nullptr;
    std::string path;  // command words from the application on; empty for the application
    CLI::App* app = nullptr;
    std::deque<ParsedOption> options;
    std::deque<ParsedLevel> commands;
    std::vector<std::string> args;  // positional arguments (commands without sub-commands)

    const ParsedOption* option(std::string_view name) const;
    // The sub-command named (or aliased) `word`, if any.
    const ParsedLevel* command(std::string_view word) const;
    // The program's name ("orva-cmd") followed by the path.
    std::string fullName() const;
};

// What a parse of the command line came to.
struct ParseOutcome {
    enum class Kind {
        Run,    // run the command at `level`
        Help,   // help was asked for at `level`
        Error,  // the command line is wrong: `err`
    };
    Kind kind = Kind::Error;
    const ParsedLevel* level = nullptr;
    Error err;
};

// How far the command words of a command line lead through the tree.
struct Walk;

class CommandLine {
public:
    // Builds the parser from the command tree; internal entries are left out
    // of help while `hideInternal` is true.
    CommandLine(bool hideInternal, std::string version);
    // The same with the version made when help first shows it, for the
    // program of that name (help, messages and completion say it).
    CommandLine(bool hideInternal, std::function<std::string()> version, std::string_view program = "orva-cmd");
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Parses the arguments after the program name.
    ParseOutcome parse(const std::vector<std::string>& args);
    // An option with an implicit value given alone ("--name") gets it written
    // into its word ("--name=VALUE"), for the parser, which takes "=" values.
    void giveImplicitValues(std::vector<std::string>& words) const;

    // The help text of a level.
    std::string help(const ParsedLevel& level) const;

    // Shell completion: the candidates for the words typed so far (the words
    // before the completion request), one per line.
    std::string completion(const std::vector<std::string>& words) const;

    const ParsedLevel& root() const { return root_; }
    // Whether --version was given (before the command).
    bool versionRequested() const { return version_flag_; }

private:
    // Every level of the tree below `level`, with its options at their defaults.
    void levels(ParsedLevel& level);
    // The parser's entries of a level (its options, and its arguments or
    // commands), and of the levels above it that the parser does not know yet.
    void attach(ParsedLevel& level);
    void attachPath(ParsedLevel& level);
    bool shown(Visibility v) const;
    const ParsedLevel* levelOf(const CLI::App* app) const;
    // The levels the last parse went through, from the application on.
    std::vector<const ParsedLevel*> parsedPath() const;
    Error unknownCommand(const std::vector<std::string>& args) const;
    Error unknownCommand(const Walk& w) const;
    // An option given where it does not belong (a global option after the
    // command, a command's option before it) or mistyped; none when every option fits.
    Error optionMistake(const std::vector<std::string>& args) const;
    // The parser's "--count: 1 required TEXT missing" as what the value is.
    Error missingValue(std::string_view what, const std::vector<std::string>& args) const;

    bool hideInternal_;
    std::function<std::string()> version_;
    std::unique_ptr<CLI::App> app_;
    ParsedLevel root_;
    bool version_flag_ = false;
};

}  // namespace orva::cli
