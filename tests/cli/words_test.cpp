// The word walker and the parser read a command line alike: for command lines
// made from the whole command tree, wherever the parser runs a command the
// walker reaches the same level and finds every option in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/words.h"

namespace orva::cli {
namespace {

using Words = std::vector<std::string>;

// A value the option takes.
std::string valueFor(const OptionSpec& o) {
    if (!o.choices.empty()) return o.choices.back();
    switch (o.kind) {
        case OptionKind::Int:
        case OptionKind::Uint: return "3";
        case OptionKind::Duration: return "10ms";
        default: return "x";
    }
}

// The ways an option is written: its long name with the value as the next word
// and after "=", and each one-letter alias, alone and with the value joined.
std::vector<Words> spellings(const OptionSpec& o) {
    std::vector<Words> out;
    const bool value = takesValue(o.kind);
    std::vector<std::string> names{o.name};
    names.insert(names.end(), o.aliases.begin(), o.aliases.end());
    for (const auto& n : names) {
        const std::string word = dashed(n);
        if (!value) {
            out.push_back({word});
            continue;
        }
        if (!o.implicitValue.empty()) {  // its value only after "="
            out.push_back({word});
            out.push_back({word + "=" + valueFor(o)});
            continue;
        }
        out.push_back({word, valueFor(o)});
        if (n.size() > 1) out.push_back({word + "=" + valueFor(o)});
        else out.push_back({word + valueFor(o)});
    }
    return out;
}

struct Line {
    Words words;
    const CommandSpec* command;  // the level the parser should reach
};

// Every command path with each of its own options and each global option in
// front, alone and together with an argument.
std::vector<Line> commandLines() {
    std::vector<Line> lines;
    const CommandSpec& root = commandTree();
    std::function<void(const CommandSpec&, Words)> visit = [&](const CommandSpec& c, Words path) {
        lines.push_back({path, &c});
        for (const auto& o : c.options) {
            if (o.visibility == Visibility::Hidden) continue;
            for (const auto& sp : spellings(o)) {
                Words w = path;
                w.insert(w.end(), sp.begin(), sp.end());
                lines.push_back({w, &c});
                if (c.commands.empty()) {
                    w.emplace_back("{}");
                    lines.push_back({w, &c});
                }
            }
        }
        for (const auto& sub : c.commands) {
            Words p = path;
            p.push_back(sub.name);
            visit(sub, p);
            for (const auto& a : sub.aliases) {
                Words pa = path;
                pa.push_back(a);
                lines.push_back({pa, &sub});
            }
        }
    };
    visit(root, {});
    // Global options before a command of every group.
    const size_t commandsOnly = lines.size();
    for (const auto& o : root.options) {
        if (o.visibility == Visibility::Hidden) continue;
        for (const auto& sp : spellings(o)) {
            for (size_t i = 0; i < commandsOnly; ++i) {
                if (lines[i].words.empty() || lines[i].command == &root) continue;
                Words w = sp;
                w.insert(w.end(), lines[i].words.begin(), lines[i].words.end());
                lines.push_back({w, lines[i].command});
            }
        }
    }
    // Combined short options, and "--" before the command.
    lines.push_back({{"-vv", "list"}, nullptr});
    lines.push_back({{"-vs", "7", "value"}, nullptr});
    lines.push_back({{"-vs7", "value"}, nullptr});
    lines.push_back({{"--", "config", "write-user", "--force"}, nullptr});
    return lines;
}

TEST(CommandLineWords, TheWalkerReadsEveryCommandLineAsTheParserDoes) {
    size_t ran = 0;
    for (const auto& line : commandLines()) {
        SCOPED_TRACE(joined(line.words));
        CommandLine cl(false, "v1.0");
        ParseOutcome p = cl.parse(line.words);
        if (p.kind == ParseOutcome::Kind::Help) continue;
        ASSERT_EQ(p.kind, ParseOutcome::Kind::Run) << p.err.message();
        ++ran;
        if (line.command) {
            EXPECT_EQ(p.level->def, line.command);
        }
        Walk stop{&cl.root(), {}, 0};
        const Words moved = commandBeforeOptionsEnd(cl.root(), line.words, stop);
        EXPECT_TRUE(stop.unknown.empty());
        const Walk w = walkWords(cl.root(), moved);
        EXPECT_EQ(w.level, p.level) << "walker at \"" << w.level->fullName() << "\", parser at \""
                                    << p.level->fullName() << "\"";
        EXPECT_TRUE(w.unknown.empty()) << w.unknown;
    }
    EXPECT_GT(ran, 100u);
}

// An option whose value is optional takes it only after "=": alone it has its
// implicit value and leaves the next word to what follows.
TEST(CommandLineWords, AnOptionalValueIsGivenOnlyAfterTheEqualsSign) {
    const std::pair<Words, std::string> cases[] = {
        {{"values", "--mqtt-discovery", "--all"}, "homeassistant"},
        {{"values", "--mqtt-discovery=plant/ha", "--all"}, "plant/ha"},
        {{"values", "--all", "--mqtt-discovery"}, "homeassistant"},
    };
    for (const auto& [words, value] : cases) {
        SCOPED_TRACE(joined(words));
        CommandLine cl(false, "v1.0");
        ParseOutcome p = cl.parse(words);
        ASSERT_EQ(p.kind, ParseOutcome::Kind::Run) << p.err.message();
        EXPECT_EQ(p.level->option("mqtt-discovery")->text, value);
        EXPECT_TRUE(p.level->option("all")->flag);
        EXPECT_TRUE(p.level->args.empty());
    }
    // The next word is no value: values takes no arguments, so it stays an argument.
    CommandLine cl(false, "v1.0");
    ParseOutcome p = cl.parse({"values", "--mqtt-discovery", "ha"});
    ASSERT_EQ(p.kind, ParseOutcome::Kind::Run) << p.err.message();
    EXPECT_EQ(p.level->option("mqtt-discovery")->text, "homeassistant");
    EXPECT_EQ(p.level->args, Words{"ha"});
}

// Where the parser refuses an option, the walker finds the same word.
TEST(CommandLineWords, TheWalkerFindsTheOptionsTheParserRefuses) {
    const Words refused[] = {
        {"value", "--serial", "1"}, {"list", "--pretty"},          {"--format", "json", "list"},
        {"--serail", "1", "value"}, {"list", "--formt", "json"}, {"config", "read-user", "--force"},
        {"value", "-Z"},
    };
    for (const auto& words : refused) {
        SCOPED_TRACE(joined(words));
        CommandLine cl(false, "v1.0");
        ParseOutcome p = cl.parse(words);
        ASSERT_EQ(p.kind, ParseOutcome::Kind::Error);
        const std::string& m = p.err.message();
        EXPECT_TRUE(m.find("option") != std::string::npos) << m;
        EXPECT_EQ(m.find("not expected"), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace orva::cli

namespace orva::cli {
namespace {

// Every command of the tree runs a handler, and every handler belongs to a command.
TEST(CommandWiring, EveryCommandHasAHandlerAndEveryHandlerACommand) {
    HandlerTable table;
    registerAllCommands(table);
    std::vector<std::string> commands;
    std::function<void(const CommandSpec&, const std::string&)> visit = [&](const CommandSpec& c,
                                                                             const std::string& path) {
        if (c.commands.empty() && !path.empty()) commands.push_back(path);
        for (const auto& sub : c.commands) visit(sub, path.empty() ? sub.name : path + " " + sub.name);
    };
    visit(commandTree(), "");
    for (const auto& path : commands) EXPECT_NE(table.find(path), nullptr) << "no handler for \"" << path << "\"";
    for (const auto& path : table.paths())
        EXPECT_NE(std::find(commands.begin(), commands.end(), path), commands.end())
            << "handler \"" << path << "\" has no command";
    EXPECT_FALSE(commands.empty());
}

}  // namespace
}  // namespace orva::cli
