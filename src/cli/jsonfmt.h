// JSON output for the console: re-indenting and colouring, and the colour decision.
#pragma once

#include <string>
#include <string_view>

namespace orva::cli {

// The process-wide no-colour decision: true means JSON output is never coloured.
bool& noColorDecision();

// Takes the colour decision at start-up: NO_COLOR set to a non-empty value means
// no colour; otherwise no colour exactly when standard output is not a terminal.
void decideColor();

// Formats a JSON document (compact or already indented).
// pretty: two blanks per level, keys in their order, objects one member per line,
// an array kept on one line ("[1, 2, 3]") when that form fits within 80 columns
// together with what stands before it on its line; ends with a newline.
// color: ANSI colours for keys, strings, numbers, booleans, null, escapes and
// brackets, applied only when color is set and the no-colour decision is false.
// Neither flag: the text comes back unchanged.
std::string FormatJson(bool pretty, bool color, std::string_view json);

// FormatJson with pretty and colour flags taken from the global options
// (color = !noColor), with every trailing newline removed; callers print the
// result followed by a newline.
std::string formatJsonAsString(bool pretty, bool noColor, std::string_view json);

}  // namespace orva::cli
