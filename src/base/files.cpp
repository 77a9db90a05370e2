// Reading whole files within a bound; writing files by replacing them atomically,
// in place, or through the name of an open descriptor, as the target requires.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
// sddl.h needs what windows.h declares first.
#include <sddl.h>
#else
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace orva::files {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

const Error& errExists() {
    static const Error e = Error::make("file exists");
    return e;
}

namespace {

Error osError(std::string_view op, std::string_view path, int err) {
    return errorf("{} {}: {}", op, path, errnoText(err));
}

Error existsError(std::string_view path) { return wrapf(errExists(), "create {}: file exists", path); }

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

#ifndef _WIN32
Error writeAll(int fd, std::string_view content, std::string_view name) {
    for (std::string_view rest = content; !rest.empty();) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return osError("write", name, n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

#endif

// The directory part of a path with its separator, or nothing. Windows
// separates with a backslash as well as '/', and "C:name" is in drive C's folder.
std::string dirOf(const std::string& p) {
#ifdef _WIN32
    const size_t slash = p.find_last_of("/\\:");
#else
    const size_t slash = p.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

#ifndef _WIN32

// The links of /proc (/dev/stdout leads to one) name open descriptors, not
// paths: what readlink tells of them ("pipe:[4711]", a deleted file) is no name
// to rename onto.
bool inProc(const std::string& dir) {
    struct statfs s {};
    return ::statfs(dir.empty() ? "." : dir.c_str(), &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

struct Followed {
    std::string name;         // where the links lead, existing or not
    bool descriptor = false;  // they lead to an open descriptor's name in /proc
};

// Follows the symbolic links that `path` names, one after the other, to the
// name of what they lead to. Directories on the way are left to the kernel.
Result<Followed> follow(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Followed{path};
        const std::string dir = dirOf(path);
        if (inProc(dir)) return Followed{path, true};
        if (hops >= 40) return osError("open", path, ELOOP);
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) return osError("readlink", path, errno);
        if (n == 0 || static_cast<size_t>(n) == sizeof buf) return osError("readlink", path, ENAMETOOLONG);
        std::string to(buf, static_cast<size_t>(n));
        path = to.front() == '/' ? std::move(to) : dir + to;
    }
}

#endif

}  // namespace

Result<std::string> readAll(int fd, std::string_view name, ReadLimit limit) {
    std::string out;
#ifdef _WIN32
    // The bytes as they are: no line ends translated, no end at a Ctrl-Z.
    ::_setmode(fd, _O_BINARY);
#endif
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
        const auto want = static_cast<unsigned>(std::min(sizeof buf, limit.bytes + 1 - out.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("read", name, errno);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit.bytes) return tooLarge(name, limit);
    }
}

Result<std::string> readFile(const std::string& path, ReadLimit limit) {
#ifdef _WIN32
    const std::u16string name = text::toUtf16(path);
    Fd f{::_wopen(reinterpret_cast<const wchar_t*>(name.c_str()), _O_RDONLY | _O_BINARY | _O_NOINHERIT)};
#else
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
#endif
    if (f.fd < 0) return osError("open", path, errno);
    return readAll(f.fd, path, limit);
}

// ---- Writing

PendingFile::PendingFile(PendingFile&& o) noexcept { *this = std::move(o); }

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
    if (this != &o) {
        drop();
        route_ = o.route_;
        path_ = std::move(o.path_);
        target_ = std::move(o.target_);
        tmp_ = std::exchange(o.tmp_, std::string());
        content_ = std::move(o.content_);
        mode_ = o.mode_;
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

PendingFile::~PendingFile() { drop(); }

void PendingFile::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#ifdef _WIN32
    if (!tmp_.empty()) ::DeleteFileW(reinterpret_cast<const wchar_t*>(text::toUtf16(tmp_).c_str()));
#else
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
#endif
    tmp_.clear();
}

#ifdef _WIN32

int errnoOf(unsigned long err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return 0;
    }
}

namespace {

std::wstring wide(const std::string& s) {
    const std::u16string u = text::toUtf16(s);
    return std::wstring(u.begin(), u.end());
}

Error winError(std::string_view op, std::string_view path, DWORD err) {
    if (int e = errnoOf(err)) return osError(op, path, e);
    return errorf("{} {}: Windows error 0x{:08X}", op, path, static_cast<uint32_t>(err));
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

Error writeAll(HANDLE h, std::string_view content, std::string_view name) {
    for (std::string_view rest = content; !rest.empty();) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), size_t{1} << 24));
        if (!::WriteFile(h, rest.data(), chunk, &n, nullptr)) return winError("write", name, ::GetLastError());
        if (n == 0) return osError("write", name, EIO);
        rest.remove_prefix(n);
    }
    return {};
}

// A security descriptor that lets the user running the program, and nobody
// else, at the file: what a mode without group and other bits means here.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buf(size, '\0');
        wchar_t* sid = nullptr;
        if (size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
            ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
            // Protected: nothing inherited from the folder; full access for the user alone.
            const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
            ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
            ::LocalFree(sid);
        }
        ::CloseHandle(token);
    }
    ~OwnerOnly() {
        if (sd_) ::LocalFree(sd_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    PSECURITY_DESCRIPTOR get() const { return sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Writes `content` to a new file beside `target`, held in `tmp` from its
// creation so that its owner removes it on any failure. A mode without group
// and other bits gives the file an owner-only access list from the start.
Error stage(const std::string& target, std::string_view content, mode_t mode, std::string& tmp) {
    const std::string dir = dirOf(target);
    const std::string base = target.substr(dir.size());
    std::optional<OwnerOnly> owner;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if ((mode & 077) == 0) {
        owner.emplace();
        if (!owner->get()) return winError("open", target, ::GetLastError());
        sa.lpSecurityDescriptor = owner->get();
    }
    std::random_device rd;
    Handle f;
    for (int attempt = 0; f.h == INVALID_HANDLE_VALUE; ++attempt) {
        std::string name = fmt::format("{}.{}.{:08x}.tmp", dir, base, rd());
        f.h = ::CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f.h == INVALID_HANDLE_VALUE) {
            const DWORD err = ::GetLastError();
            if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 8)
                return winError("open", name, err);
        } else {
            tmp = std::move(name);
        }
    }
    if (Error e = writeAll(f.h, content, tmp)) return e;
    if (!::FlushFileBuffers(f.h)) return winError("sync", tmp, ::GetLastError());
    const HANDLE h = std::exchange(f.h, INVALID_HANDLE_VALUE);
    if (!::CloseHandle(h)) return winError("close", tmp, ::GetLastError());
    return {};
}

// The names Windows keeps for devices in every folder ("NUL", "con.txt"), and
// the device namespace (\\.\pipe\x): written to, never replaced.
bool isDevice(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
    std::string base = path.substr(dirOf(path).size());
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "NUL" || base == "PRN" || base == "AUX" || base == "CONIN$" || base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

}  // namespace

// On Windows: a new file under a temporary name beside the target, put in
// place by a rename that replaces (or, for Replace::Never, one that does not);
// a device is written to. Symbolic links and further hard links are not
// followed: the rename puts the new file in the place of the name given.
Result<PendingFile> prepareWrite(const std::string& path, std::string content, mode_t mode, Mode,
                                 Replace replace) {
    PendingFile p;
    p.path_ = path;
    p.target_ = path;
    p.mode_ = mode;
    if (isDevice(path)) {
        p.route_ = PendingFile::Route::Stream;
        p.content_ = std::move(content);
        return p;
    }
    const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (replace == Replace::Never) return existsError(path);
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return osError("open", path, EISDIR);
    }
    p.route_ = replace == Replace::Never ? PendingFile::Route::NoReplace : PendingFile::Route::Replace;
    if (Error e = stage(path, content, mode, p.tmp_)) return e;
    return p;
}

Error PendingFile::commit() {
    switch (route_) {
    case Route::Replace:
    case Route::NoReplace: {
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (route_ == Route::Replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!::MoveFileExW(wide(tmp_).c_str(), wide(target_).c_str(), flags)) {
            const DWORD err = ::GetLastError();
            if (route_ == Route::NoReplace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
                return existsError(target_);
            return winError(fmt::format("rename {}", tmp_), target_, err);
        }
        tmp_.clear();
        return {};
    }
    case Route::Stream:
    case Route::Append:
    case Route::InPlace: {
        Handle f{::CreateFileW(wide(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (f.h == INVALID_HANDLE_VALUE) return winError("open", path_, ::GetLastError());
        if (Error e = writeAll(f.h, content_, path_)) return e;
        const HANDLE h = std::exchange(f.h, INVALID_HANDLE_VALUE);
        if (!::CloseHandle(h)) return winError("close", path_, ::GetLastError());
        return {};
    }
    }
    return {};
}

#else

namespace {

// Why a temporary file could not stand in for the target.
enum class Staged { Done, OwnerNotKept };

// Writes `content` to a new file beside `target` (held in `tmp` from its
// creation, so that its owner removes it on any failure). `owner`, when given,
// is the file it replaces: the new file gets its owner and group, or is given
// up (OwnerNotKept) where this process may not give them.
Result<Staged> stage(const std::string& target, std::string_view content, mode_t mode, bool keepMode,
                     const struct stat* owner, std::string& tmp) {
    const std::string dir = dirOf(target);
    const std::string base = target.substr(dir.size());
    std::random_device rd;
    Fd f;
    for (int attempt = 0; f.fd < 0; ++attempt) {
        std::string name = fmt::format("{}.{}.{:08x}.tmp", dir, base, rd());
        // The permission mask applies here: the file is created as restricted as it will stay.
        f.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && (errno != EEXIST || attempt >= 8)) return osError("open", name, errno);
        if (f.fd >= 0) tmp = std::move(name);
    }
    if (owner) {
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return osError("stat", tmp, errno);
        // Only root, or an owner giving a group of its own, may give the file away.
        if ((st.st_uid != owner->st_uid || st.st_gid != owner->st_gid) &&
            ::fchown(f.fd, owner->st_uid, owner->st_gid) != 0)
            return Staged::OwnerNotKept;
    }
    // An existing file's permissions are kept as they were, mask or not (and
    // after the change of owner, which clears the set-id bits).
    if (keepMode && ::fchmod(f.fd, mode) != 0) return osError("chmod", tmp, errno);
    if (Error e = writeAll(f.fd, content, tmp)) return e;
    if (::fsync(f.fd) != 0) return osError("sync", tmp, errno);
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return osError("close", tmp, errno);
    return Staged::Done;
}

// Room for `size` bytes in an open regular file before any of it is written,
// so that a full disk, a quota or the file size limit refuse the content while
// the old one is still whole.
Error reserve(int fd, size_t size, std::string_view path) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && size > lim.rlim_cur)
        return osError("write", path, EFBIG);
    if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return {};
    const int err = errno;
    // A file system that cannot reserve leaves the question to the write.
    if (err == ENOSPC || err == EDQUOT || err == EFBIG || err == EIO) return osError("write", path, err);
    return {};
}

}  // namespace

Result<PendingFile> prepareWrite(const std::string& path, std::string content, mode_t mode, Mode how,
                                 Replace replace) {
    PendingFile p;
    p.path_ = path;
    p.target_ = path;
    p.mode_ = mode;
    if (replace == Replace::Never) {
        // Anything at the name, a dangling link too, is someone else's.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return existsError(path);
        p.route_ = PendingFile::Route::NoReplace;
        auto staged = stage(path, content, mode, false, nullptr, p.tmp_);
        if (!staged) return staged.error();
        p.content_ = std::move(content);  // for a file system without a rename that never replaces
        return p;
    }

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return osError("open", path, errno);
        // Nothing there, or a symbolic link to where nothing is yet: a new file
        // under the name the links lead to, so that they lead to it.
        auto f = follow(path);
        if (!f) return f.error();
        // /dev/fd/9 of a descriptor not open: no file can be made there.
        if (f->descriptor || inProc(dirOf(f->name))) return osError("open", path, ENOENT);
        p.target_ = f->name;
        auto staged = stage(p.target_, content, mode, false, nullptr, p.tmp_);
        if (!staged) return staged.error();
        return p;
    }
    if (S_ISDIR(st.st_mode)) return osError("open", path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
        // A FIFO, a device or a socket is what the user writes to; a new
        // regular file in its place would take it away.
        p.route_ = PendingFile::Route::Stream;
        p.content_ = std::move(content);
        return p;
    }
    auto f = follow(path);
    if (!f) return f.error();
    if (f->descriptor) {
        // /dev/stdout and the like: the content goes where that descriptor's
        // output goes, after what is there (">>" keeps a log, ">" starts empty).
        p.route_ = PendingFile::Route::Append;
        p.content_ = std::move(content);
        return p;
    }
    struct stat at {};
    const bool named = ::stat(f->name.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
    if (named && st.st_nlink == 1) {
        // The plain case: a new file renamed over the old one. Nothing but the
        // one name leads to the file, so the new one can take its place whole.
        // Another user's file stays theirs where this process may give the new
        // one to them (root): that keeps the replace atomic, losing nothing.
        p.target_ = f->name;
        const bool keep = how == Mode::KeepOrNew;
        auto staged = stage(p.target_, content, keep ? st.st_mode & 07777 : mode, keep, &st, p.tmp_);
        if (!staged) return staged.error();
        if (*staged == Staged::Done) return p;
        ::unlink(p.tmp_.c_str());
        p.tmp_.clear();
        p.target_ = path;
    }
    // In place: a file with further hard links (a new file would leave them
    // behind with the old content), or one whose owner this process cannot
    // give to a new file. The content is complete and the room reserved
    // before the first byte is written, so the old content is refused rather
    // than lost when the disk, a quota or a size limit run out. What is left
    // is a crash, a kill or a failing device while writing: then the file
    // holds the new content's first part and the old one's rest.
    p.route_ = PendingFile::Route::InPlace;
    Fd t{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)};
    if (t.fd < 0) return osError("open", path, errno);
    struct stat ot {};
    if (::fstat(t.fd, &ot) != 0) return osError("stat", path, errno);
    if (!S_ISREG(ot.st_mode)) {  // it changed while we looked
        p.route_ = PendingFile::Route::Stream;
        p.content_ = std::move(content);
        return p;
    }
    // A private key never lands in a file others may read, in place or not.
    if (how == Mode::Create && (ot.st_mode & 07777 & ~mode) != 0 && ::fchmod(t.fd, ot.st_mode & 07777 & mode) != 0)
        return osError("chmod", path, errno);
    if (Error e = reserve(t.fd, content.size(), path)) return e;
    p.fd_ = std::exchange(t.fd, -1);
    p.content_ = std::move(content);
    return p;
}

Error PendingFile::commit() {
    switch (route_) {
    case Route::Replace:
        if (::rename(tmp_.c_str(), target_.c_str()) != 0) return errorf("rename {} {}: {}", tmp_, target_, errnoText(errno));
        tmp_.clear();
        return {};
    case Route::NoReplace: {
        if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
            tmp_.clear();
            return {};
        }
        int err = errno;
        if (err == EEXIST) return existsError(target_);
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
            return errorf("rename {} {}: {}", tmp_, target_, errnoText(err));
        // A file system that cannot rename without replacing: a new hard link
        // never replaces either.
        if (::link(tmp_.c_str(), target_.c_str()) == 0) {
            drop();
            return {};
        }
        err = errno;
        if (err == EEXIST) return existsError(target_);
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS)
            return errorf("link {} {}: {}", tmp_, target_, errnoText(err));
        // Nor hard links (FAT): the file is made under its own name, only if
        // none is there; a failure removes what was made of it.
        Fd f{::open(target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_)};
        if (f.fd < 0) return errno == EEXIST ? existsError(target_) : osError("open", target_, errno);
        Error e = writeAll(f.fd, content_, target_);
        if (!e && ::fsync(f.fd) != 0) e = osError("sync", target_, errno);
        if (!e && ::close(std::exchange(f.fd, -1)) != 0) e = osError("close", target_, errno);
        if (e) ::unlink(target_.c_str());
        drop();
        return e;
    }
    case Route::InPlace: {
        Fd f{std::exchange(fd_, -1)};
        if (Error e = writeAll(f.fd, content_, path_)) return e;
        if (::ftruncate(f.fd, static_cast<off_t>(content_.size())) != 0) return osError("truncate", path_, errno);
        if (::fsync(f.fd) != 0) return osError("sync", path_, errno);
        if (::close(std::exchange(f.fd, -1)) != 0) return osError("close", path_, errno);
        return {};
    }
    case Route::Stream:
    case Route::Append: {
        // Opened only now: a FIFO waits here for its reader.
        const int append = route_ == Route::Append ? O_APPEND : 0;
        Fd f{::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | append)};
        if (f.fd < 0) return osError("open", path_, errno);
        if (Error e = writeAll(f.fd, content_, path_)) return e;
        struct stat st {};
        if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(f.fd) != 0) return osError("sync", path_, errno);
        if (::close(std::exchange(f.fd, -1)) != 0) return osError("close", path_, errno);
        return {};
    }
    }
    return {};
}

#endif

Error writeFile(const std::string& path, std::string content, mode_t mode, Mode how) {
    auto p = prepareWrite(path, std::move(content), mode, how);
    if (!p) return p.error();
    return p->commit();
}

}  // namespace orva::files
