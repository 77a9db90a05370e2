// Files the program reads and writes whole: reading within a bound, and writing
// a file so that whatever the user named keeps what it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orva::files {

// The separators of a path's elements: '/', and on Windows a backslash too.
#ifdef _WIN32
inline constexpr std::string_view kSeparators = "/\\";
#else
inline constexpr std::string_view kSeparators = "/";
#endif

// A path as the program holds it (UTF-8) for the file system calls, and back:
// Windows' own paths are UTF-16, not the narrow code page.
std::filesystem::path pathOf(const std::string& utf8);
std::string utf8Of(const std::filesystem::path& p);

// The operating system's text for an error number, as "open x: no such file or directory" shows it.
std::string errnoText(int err);

#ifdef _WIN32
// The error number that says what a Windows error code means for a file or a
// stream, or 0 for a code without one.
int errnoOf(unsigned long windowsError);
#endif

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
    Create,     // `mode` for the new file (less the process's permission mask); a file written in place loses any permission beyond `mode`
    KeepOrNew,  // an existing file's permissions, else `mode` less the mask
};

enum class Replace {
    Allow,  // whatever stands at the path is written (see writeFile)
    Never,  // only a new file: something that stands at the path, also when it appears while writing, is left alone
};

// The error that a file written with Replace::Never found in its way; the
// message names the file. Compare with is().
const Error& errExists();

// Content on its way to a path, prepared so that putting it in place is one
// last step that can hardly fail: a temporary file beside the target, written
// and flushed, or the target opened with room reserved. Dropped without
// commit(), it leaves nothing behind and the target untouched.
class PendingFile {
public:
    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&& o) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Puts the content in place.
    Error commit();

private:
    friend Result<PendingFile> prepareWrite(const std::string&, std::string, mode_t, Mode, Replace);
    enum class Route { Replace, NoReplace, InPlace, Stream, Append };
    PendingFile() = default;
    void drop();

    Route route_ = Route::Replace;
    std::string path_;    // as the user named it
    std::string target_;  // the name renamed onto (symbolic links followed)
    std::string tmp_;     // the temporary file beside the target, while it stands
    std::string content_; // kept for the routes that write at commit
    mode_t mode_ = 0;
    int fd_ = -1;         // the target, opened at preparation (InPlace)
};

// Prepares writing `content` to `path`:
// - nothing there yet, or a symbolic link to where nothing is yet: a new file
//   (for a link, the file it names), made under a temporary name and renamed;
// - a regular file that only this name leads to: replaced the same way (a
//   reader sees the old or the new content, a failure leaves the old one);
//   a file of another owner or group keeps them (the temporary file is given
//   them), or is written in place where this process may not give them;
// - a regular file with further hard links: written in place, so that every
//   name keeps leading to it;
// - a symbolic link to an existing file: that file, by the rules here;
// - /dev/stdout and other names of an open descriptor: added to what that
//   descriptor leads to, as when writing to it;
// - a FIFO, a character or block device, a socket: written in place.
// The new file never has more permissions than `mode` and `how` allow, not
// even for a moment. Errors name the file whose operation failed.
Result<PendingFile> prepareWrite(const std::string& path, std::string content, mode_t mode, Mode how,
                                 Replace replace = Replace::Allow);

// prepareWrite, then commit.
Error writeFile(const std::string& path, std::string content, mode_t mode, Mode how = Mode::Create);

}  // namespace orva::files
