// Files the program reads and writes whole: reading within a bound, and replacing a file atomically.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orva::files {

// The operating system's text for an error number, as "open x: no such file or directory" shows it.
std::string errnoText(int err);

// The most that is read of one input, and what kind of input it is, for the
// message that refuses more ("read x: more than 1 MiB, too large for a key file").
struct ReadLimit {
    size_t bytes;
    std::string_view what;
};

// The whole file, refused when it holds more than `limit` bytes.
Result<std::string> readFile(const std::string& path, ReadLimit limit);

// The whole of an open file descriptor (standard input), up to its end,
// refused when more than `limit` bytes arrive.
Result<std::string> readAll(int fd, std::string_view name, ReadLimit limit);

enum class Mode {
    Create,     // `mode` for the new file (less the process's permission mask)
    KeepOrNew,  // an existing file's permissions, else `mode` less the mask
};

// Replaces `path` with `content`: written to a new file beside it, flushed and
// renamed over it, so a reader sees either the old or the new content and a
// failure leaves the old file as it was. The new file never has more
// permissions than `mode` asks, not even for a moment.
Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode, Mode how = Mode::Create);

}  // namespace orva::files
