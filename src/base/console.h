// The standard streams as the user's console shows them: whole writes of UTF-8
// text, whether a stream is an interactive console, its width and its colours.
#pragma once

#include <string_view>

namespace orva::console {

// Writes all of `s` to standard output (1) or standard error (2), also when
// the system takes it in parts or the stream was left non-blocking. A Windows
// console is given the text as UTF-16, so that "°C", "µs" and the bars show
// on any code page. Returns 0, or the error number of the write that failed.
int write(int fd, std::string_view s);

// Whether the stream is an interactive console (a terminal), where bars and
// colours are shown.
bool interactive(int fd);

// Prepares an interactive stream for colour escapes; false where they would
// show as text (a Windows console without virtual-terminal processing).
bool enableColours(int fd);

// The console's width in columns, or `fallback` when the stream is none.
int width(int fd, int fallback);

}  // namespace orva::console
