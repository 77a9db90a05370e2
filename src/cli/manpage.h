// The manual page (section 1) of a program built on the command tree, written
// in roff with the man macros.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/tree.h"

namespace orva::cli {

// What a page says besides the command tree.
struct ManPage {
    std::string program;  // name of the program and of the page, e.g. "orva-cmd"
    std::string summary;  // the NAME line after the tree's usage line
    std::string version;  // e.g. "v1.1"
    std::string date;     // e.g. "2024-09-20"
    std::vector<std::string> description;  // paragraphs of DESCRIPTION
    using Entry = std::pair<std::string, std::string>;  // term, paragraph
    std::vector<Entry> exitStatus;
    std::vector<Entry> environment;
    // Further sections after ENVIRONMENT: title, paragraphs.
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
    std::vector<std::string> seeAlso;  // e.g. "udev(7)"
};

// The page: name, synopsis, description, the global options, then every
// command and sub-command with its aliases, arguments, long description and
// options, each with its usage text and its default as help shows them; then
// exit status, environment, the further sections and see also. What help
// leaves out (hidden and internal entries) the page leaves out too.
std::string renderManPage(const CommandSpec& tree, const ManPage& page);

// Text for a roff text line: backslashes escaped, and a control character
// ('.' or '\'') at the start of a line made plain.
std::string roffText(std::string_view text);

}  // namespace orva::cli
