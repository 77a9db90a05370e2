// The standard streams on a terminal (POSIX) or a Windows console.
#include "base/console.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "base/files.h"
#include "base/text.h"
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orva::console {

#ifdef _WIN32

namespace {

HANDLE handleOf(int fd) { return ::GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

// A failed write's error number; one Windows does not name is an I/O error.
int writeError(DWORD err) {
    const int e = files::errnoOf(err);
    return e != 0 ? e : EIO;
}

}  // namespace

int write(int fd, std::string_view s) {
    HANDLE h = handleOf(fd);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return EBADF;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        // The console takes characters, whatever its code page.
        const std::u16string wide = text::toUtf16(s);
        for (size_t done = 0; done < wide.size();) {
            DWORD n = 0;
            const auto chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
            if (!::WriteConsoleW(h, reinterpret_cast<const wchar_t*>(wide.data() + done), chunk, &n, nullptr))
                return writeError(::GetLastError());
            if (n == 0) return EIO;
            done += n;
        }
        return 0;
    }
    // A file or a pipe gets the bytes as they are.
    while (!s.empty()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(s.size(), 1 << 20));
        if (!::WriteFile(h, s.data(), chunk, &n, nullptr)) return writeError(::GetLastError());
        if (n == 0) return EIO;
        s.remove_prefix(n);
    }
    return 0;
}

bool interactive(int fd) {
    DWORD mode = 0;
    return ::GetConsoleMode(handleOf(fd), &mode) != 0;
}

bool enableColours(int fd) {
    HANDLE h = handleOf(fd);
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int width(int fd, int fallback) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handleOf(fd), &info)) return fallback;
    const int w = info.srWindow.Right - info.srWindow.Left + 1;
    return w > 0 ? w : fallback;
}

#else

int write(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stream left non-blocking by whoever gave it to us: wait for room.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) return EIO;
        s.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

bool interactive(int fd) { return ::isatty(fd) == 1; }

bool enableColours(int fd) { return interactive(fd); }

int width(int fd, int fallback) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return fallback;
}

#endif

}  // namespace orva::console
