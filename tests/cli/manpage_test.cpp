// The manual page written from a command tree: what it lists, what it leaves
// out, and text that roff would otherwise take for requests.
#include <string>

#include <gtest/gtest.h>

#include "cli/manpage.h"

// The fixture names only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::cli {
namespace {

using K = OptionKind;
using V = Visibility;

CommandSpec fixtureTree() {
    CommandSpec t;
    t.name = "orva-cmd";
    t.usage = "Tarnik Sondrix";
    t.options = {
        {.name = "verbose", .aliases = {"v"}, .kind = K::Count, .usage = "Increase verbosity", .showDefault = false},
        {.name = "internal", .kind = K::Bool, .usage = "Un-hide internal functionality", .category = "INTERNAL",
         .visibility = V::Internal},
        {.name = "serial", .aliases = {"s"}, .kind = K::String, .usage = "Serial number", .category = "USB"},
        {.name = "ft4222", .kind = K::Bool, .usage = "FT4222 adapter", .category = "FT4222", .visibility = V::Hidden},
    };
    CommandSpec value{.name = "value", .usage = "Get current sensor value"};
    value.options = {
        {.name = "count", .aliases = {"c", "cnt"}, .kind = K::Int, .defaultValue = "1", .usage = "Count"},
        {.name = "format", .kind = K::String, .defaultValue = "human", .usage = "Format human|json"},
        {.name = "output", .aliases = {"o"}, .kind = K::Path, .usage = "Write to given file `path`"},
        {.name = "secret", .kind = K::Bool, .usage = "Internal switch", .visibility = V::Internal},
    };
    CommandSpec group{.name = "config", .usage = "Read/write configuration"};
    group.commands = {
        {.name = "write-user", .aliases = {"wu"}, .usage = "Write down user config", .argsUsage = " [json-file]",
         .description = "First line.\n.Second line starts with a dot\n'Third with a quote, and a \\ backslash"},
        {.name = "erase", .usage = "Erase everything", .visibility = V::Internal},
    };
    CommandSpec hiddenGroup{.name = "service", .usage = "Service commands", .visibility = V::Hidden};
    hiddenGroup.commands = {{.name = "calibrate-in-factory", .usage = "Factory calibration"}};
    t.commands = {
        {.name = "discover", .usage = "Send discover", .visibility = V::Internal},
        value,
        group,
        hiddenGroup,
        {.name = "udev", .usage = "Outputs a udev rule", .visibility = V::Hidden},
    };
    return t;
}

ManPage fixturePage() {
    ManPage p;
    p.program = "orva-cmd";
    p.summary = "work with Orva sensors";
    p.version = "v1.1";
    p.date = "2024-09-20";
    p.description = {"First paragraph.", ".dot at the start"};
    p.environment = {{"NO_COLOR", "No colour."}};
    p.seeAlso = {"udev(7)"};
    return p;
}

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST(ManPage, ListsWhatHelpShowsWithUsageTextsAndDefaults) {
    const std::string page = renderManPage(fixtureTree(), fixturePage());
    // Header and name line with the tree's usage line.
    EXPECT_TRUE(has(page, ".TH ORVA\\-CMD 1 \"2024-09-20\" \"orva\\-cmd v1.1\" \"User Commands\"\n"));
    EXPECT_TRUE(has(page, ".SH NAME\norva\\-cmd \\- Tarnik Sondrix: work with Orva sensors\n"));
    // Global options, each category in a subsection of its own.
    EXPECT_TRUE(has(page, ".TP\n\\fB\\-\\-verbose\\fR, \\fB\\-v\\fR\nIncrease verbosity\n"));
    EXPECT_TRUE(has(page, ".SS USB\n.TP\n\\fB\\-\\-serial\\fR \\fIvalue\\fR, \\fB\\-s\\fR \\fIvalue\\fR\nSerial number\n"));
    EXPECT_TRUE(has(page, "\\fB\\-\\-version\\fR\nprint the version and exit\n"));
    // A command: aliases with the value's name, defaults as help shows them,
    // the back-quoted word naming the value.
    EXPECT_TRUE(has(page, ".SS value\n"));
    EXPECT_TRUE(has(page, "\\fB\\-\\-count\\fR \\fIvalue\\fR, \\fB\\-c\\fR \\fIvalue\\fR, \\fB\\-\\-cnt\\fR "
                          "\\fIvalue\\fR\nCount (default: 1)\n"));
    EXPECT_TRUE(has(page, "\\fB\\-\\-format\\fR \\fIvalue\\fR\nFormat human|json (default: \"human\")\n"));
    EXPECT_TRUE(has(page, "\\fB\\-\\-output\\fR \\fIpath\\fR, \\fB\\-o\\fR \\fIpath\\fR\nWrite to given file path\n"));
    // A group lists its commands, and each sub-command has its own section
    // with its aliases, arguments and long description.
    EXPECT_TRUE(has(page, ".SS config\n"));
    EXPECT_TRUE(has(page, ".TP\n\\fBwrite\\-user, wu\\fR\nWrite down user config\n"));
    EXPECT_TRUE(has(page, ".SS config write\\-user, wu\n"));
    EXPECT_TRUE(has(page, "\\fBconfig write\\-user\\fR [json\\-file]\n"));
    EXPECT_TRUE(has(page, ".SH ENVIRONMENT\n.TP\n\\fBNO_COLOR\\fR\nNo colour.\n"));
    EXPECT_TRUE(has(page, ".SH SEE ALSO\n\\fBudev\\fR(7)\n"));
}

TEST(ManPage, LeavesOutWhatHelpHides) {
    const std::string page = renderManPage(fixtureTree(), fixturePage());
    for (const char* hidden : {"discover", ".SS udev", "\\-\\-internal", "INTERNAL", "ft4222", "FT4222", "secret",
                               "erase", "service", "calibrate"})
        EXPECT_FALSE(has(page, hidden)) << hidden;
}

TEST(ManPage, TextThatRoffWouldTakeForRequestsStaysText) {
    const std::string page = renderManPage(fixtureTree(), fixturePage());
    // A line starting with a dot or a quote would be a request; a backslash an escape.
    EXPECT_TRUE(has(page, ".PP\n\\&.Second line starts with a dot\n"));
    EXPECT_TRUE(has(page, ".PP\n\\&'Third with a quote, and a \\e backslash\n"));
    EXPECT_TRUE(has(page, ".PP\n\\&.dot at the start\n"));
    EXPECT_EQ(roffText("a.b\n.c\\d"), "a.b\n\\&.c\\ed");
    // No text line of the page starts with a dot or a quote unless it is a request we wrote.
    size_t start = 0;
    while (start < page.size()) {
        size_t nl = page.find('\n', start);
        std::string line = page.substr(start, nl - start);
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            EXPECT_TRUE(line.starts_with(".TH ") || line.starts_with(".SH ") || line.starts_with(".SS ") ||
                        line == ".PP" || line == ".TP" || line == ".ad l" || line == ".ad" ||
                        line.starts_with(".\\\" "))
                << line;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

}  // namespace
}  // namespace orva::cli
