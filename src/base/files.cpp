// Reading whole files within a bound, and replacing files atomically.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace orva::files {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

namespace {

Error osError(std::string_view op, std::string_view path, int err) {
    return errorf("{} {}: {}", op, path, errnoText(err));
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// "4 MiB", "64 KiB" or "1000 bytes".
std::string sizeText(size_t n) {
    if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
    if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
    return fmt::format("{} bytes", n);
}

Error tooLarge(std::string_view name, ReadLimit limit) {
    return errorf("read {}: more than {}, too large for {}", name, sizeText(limit.bytes), limit.what);
}

}  // namespace

Result<std::string> readAll(int fd, std::string_view name, ReadLimit limit) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A regular file tells its size: a large (or sparse) one is refused unread.
        const off_t at = std::max<off_t>(::lseek(fd, 0, SEEK_CUR), 0);
        const auto left = static_cast<unsigned long long>(std::max<off_t>(st.st_size - at, 0));
        if (left > limit.bytes) return tooLarge(name, limit);
        out.reserve(static_cast<size_t>(left));
    }
    char buf[65536];
    for (;;) {
        // Never more than one byte beyond the limit: /dev/zero has no end.
        const size_t want = std::min(sizeof buf, limit.bytes + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("read", name, errno);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit.bytes) return tooLarge(name, limit);
    }
}

Result<std::string> readFile(const std::string& path, ReadLimit limit) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return osError("open", path, errno);
    return readAll(f.fd, path, limit);
}

Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode, Mode how) {
    bool keep = false;
    if (how == Mode::KeepOrNew) {
        struct stat st {};
        keep = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (keep) mode = st.st_mode & 07777;
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device rd;
    std::string tmp;
    Fd f;
    for (int attempt = 0; f.fd < 0; ++attempt) {
        tmp = fmt::format("{}.{}.{:08x}.tmp", dir, base, rd());
        // The permission mask applies here: the file is created as restricted as it will stay.
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && (errno != EEXIST || attempt >= 8)) return osError("open", path, errno);
    }
    auto fail = [&](std::string_view op, int err) {
        ::unlink(tmp.c_str());
        return osError(op, path, err);
    };
    // An existing file's permissions are kept as they were, mask or not.
    if (keep && ::fchmod(f.fd, mode) != 0) return fail("chmod", errno);
    for (std::string_view rest = content; !rest.empty();) {
        ssize_t n = ::write(f.fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write", n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(f.fd) != 0) return fail("sync", errno);
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return fail("close", errno);
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    return {};
}

}  // namespace orva::files
