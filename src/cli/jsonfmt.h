// JSON output for the console: re-indenting and colouring, and the colour decision.
#pragma once

#include <string>
#include <string_view>

namespace orva::cli {

// The colour decision of a run, taken at start-up: NO_COLOR set to a non-empty
// value means no colour; otherwise colour exactly when standard output is a terminal.
bool colourAllowed();

// Formats a JSON document (compact or already indented).
// pretty: two blanks per level, keys in their order, objects one member per line,
// an array kept on one line ("[1, 2, 3]") when that form fits within 80 columns
// together with what stands before it on its line; ends with a newline.
// color: ANSI colours for keys, strings, numbers, booleans, null, escapes and
// brackets.
// Neither flag: the text comes back unchanged.
std::string FormatJson(bool pretty, bool color, std::string_view json);

// FormatJson with every trailing newline removed; callers print the result
// followed by a newline.
std::string formatJsonAsString(bool pretty, bool color, std::string_view json);

}  // namespace orva::cli
