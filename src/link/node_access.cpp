// Reading a device node's owner, group, mode and access control list, and this process's user and groups.
#include "link/node_access.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace orva::link {

namespace {

// Tags and permission bits of the kernel's ACL attribute.
constexpr uint16_t kTagUser = 0x02;
// Tags 0x02 and 0x08 name one user or group by id, so an entry with either of them has a
// meaningful id field.
constexpr uint16_t kTagGroup = 0x08;
constexpr uint16_t kTagMask = 0x10;
// The kinds a list may hold. 0x01, 0x04 and 0x20 are the entries for owner, owning group and
// others: parsePosixAcl accepts them but does not return them.
constexpr uint16_t kKnownTags = 0x01 | kTagUser | 0x04 | kTagGroup | kTagMask | 0x20;
constexpr uint16_t kPermRead = 0x04;
constexpr uint16_t kPermWrite = 0x02;
constexpr uint32_t kAclVersion = 2;
// A node's list is short; the kernel takes at most a few thousand entries.
constexpr size_t kMaxAclBytes = 64 * 1024;

// Put together byte by byte, so neither the host's byte order nor the pointer's alignment matters.
// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// an int. The bytes 02 00 00 00 give 2.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

#ifndef _WIN32
// An id without an account and a failed lookup both give an empty string, so callers must be ready
// for a nameless id. The name found lies in buf and is copied into the returned string before buf
// goes.
std::string userName(uint32_t uid) {
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return found->pw_name;
}

std::string groupName(uint32_t gid) {
    // Larger than the buffer for a user, because a group's record also carries the names of its
    // members.
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return {};
    return found->gr_name;
}

// A process's command line, arguments joined by spaces; a kernel thread's
// name in brackets.
std::string commandOf(const std::filesystem::path& procDir) {
    constexpr size_t kMaxCommand = 512;
    std::string cmd(kMaxCommand, '\0');
    std::ifstream in(procDir / "cmdline", std::ios::binary);
    in.read(cmd.data(), static_cast<std::streamsize>(cmd.size()));
    // A read shorter than 512 bytes is the normal case, so the count read decides the length, not
    // the stream's state. A file that could not be opened gives 0 and leads on to the name in
    // comm.
    cmd.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    // The kernel ends each argument with a zero byte: "a\0-b\0" becomes "a -b ", and the loop
    // below takes off the last space.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    if (!cmd.empty()) return cmd;
    std::string comm;
    std::getline(std::ifstream(procDir / "comm"), comm);
    return comm.empty() ? std::string() : "[" + comm + "]";
}

bool sameNode(const struct stat& a, const struct stat& b) {
    // Two nodes made for one character device differ in inode but share the device number, so that
    // number is compared. Other files are the same when file system and inode agree.
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif

}  // namespace

Result<std::vector<AclEntry>> parsePosixAcl(std::span<const uint8_t> x) {
    // The length is tested against 4 first, as the unsigned subtraction would wrap below it. 4
    // bytes are a valid list without entries, 28 bytes hold three entries, and 30 are refused.
    if (x.size() < 4 || (x.size() - 4) % 8 != 0)
        return errorf("access control list of {} bytes: not a whole list", x.size());
    if (uint32_t v = le32(x.data()); v != kAclVersion) return errorf("access control list of version {}", v);
    std::vector<AclEntry> out;
    for (size_t off = 4; off < x.size(); off += 8) {
        const uint16_t tag = le16(x.data() + off);
        const uint16_t perm = le16(x.data() + off + 2);
        const uint32_t id = le32(x.data() + off + 4);
        // Both tests are needed: 0x40 is a single bit but not a known one, while 0x03 has only
        // known bits but two of them. A tag of 0 fails the bit count.
        if ((tag & kKnownTags) != tag || std::popcount(tag) != 1)
            return errorf("access control list with an entry of unknown kind {:#x}", tag);
        AclEntry e;
        if (tag == kTagUser) e.kind = AclEntry::Kind::User;
        else if (tag == kTagGroup) e.kind = AclEntry::Kind::Group;
        else if (tag == kTagMask) e.kind = AclEntry::Kind::Mask;
        else continue;
        // The mask belongs to no user or group, so whatever stands in its id field is replaced by
        // 0.
        e.id = tag == kTagMask ? 0 : id;
        e.read = perm & kPermRead;
        e.write = perm & kPermWrite;
        out.push_back(std::move(e));
    }
    return out;
}

#ifdef _WIN32

// Windows has no device nodes with owners and modes: HID devices are open to
// every user who is logged on.
Result<NodeAccess> readNodeAccess(const std::string& path) {
    return errorf("{}: who may open a device is not kept with it on Windows", path);
}

Result<UserAccess> readUserAccess() { return errorf("users and groups of device nodes are a Linux matter"); }

Result<std::vector<NodeHolder>> readNodeHolders(const std::string& path, const std::string&) {
    return errorf("{}: the programs holding a device are not told on Windows", path);
}

#else

Result<NodeAccess> readNodeAccess(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errorf("{}: {}", path, std::strerror(errno));
    NodeAccess a;
    // Drops the file type and keeps the permission, set-id and sticky bits: 020660 becomes 0660.
    a.mode = st.st_mode & 07777;
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.owner = userName(a.uid);
    a.group = groupName(a.gid);
    std::vector<uint8_t> buf(kMaxAclBytes);
    // Follows links as stat does, so mode and list describe the same node. A list larger than the
    // buffer makes the call fail and ends in the error below.
    ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size());
    if (n < 0) {
        // No list, or a file system without lists: the mode says it all.
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return a;
        return errorf("{}: access control list: {}", path, std::strerror(errno));
    }
    auto acl = parsePosixAcl(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!acl) return wrapf(acl.error(), "{}: {}", path, acl.error());
    for (auto& e : *acl) {
        // Names are looked up here, so that parsePosixAcl depends on nothing but its bytes. A mask
        // entry stays nameless.
        if (e.kind == AclEntry::Kind::User) e.name = userName(e.id);
        if (e.kind == AclEntry::Kind::Group) e.name = groupName(e.id);
    }
    a.acl = std::move(*acl);
    return a;
}

Result<UserAccess> readUserAccess() {
    UserAccess u;
    u.uid = ::geteuid();
    u.name = userName(u.uid);
    // The effective group goes in first because getgroups need not report it; the search below
    // keeps it from being entered twice.
    u.gids.push_back(::getegid());
    int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> g(static_cast<size_t>(n));
        // The second call's result replaces n: a failure gives -1, and the loop then adds nothing.
        n = ::getgroups(n, g.data());
        for (int i = 0; i < n; ++i)
            if (std::find(u.gids.begin(), u.gids.end(), g[static_cast<size_t>(i)]) == u.gids.end())
                u.gids.push_back(g[static_cast<size_t>(i)]);
    }
    // Nameless groups are kept as empty strings, so that groups[i] belongs to gids[i].
    // accountGroups below has no such pairing and skips them.
    for (uint32_t gid : u.gids) u.groups.push_back(groupName(gid));
    // The account's groups as the group database has them now.
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        int count = 64;
        std::vector<gid_t> g(static_cast<size_t>(count));
        // count goes in as the room and comes back as the number of groups. With 80 groups the
        // first call fails and sets count to 80, and the second has room for them.
        if (getgrouplist(found->pw_name, found->pw_gid, g.data(), &count) < 0 && count > 64) {
            g.resize(static_cast<size_t>(count));
            getgrouplist(found->pw_name, found->pw_gid, g.data(), &count);
        }
        // Cuts off unused slots, which are zero and would otherwise be looked up as group 0.
        g.resize(static_cast<size_t>(std::max(count, 0)));
        for (gid_t gid : g)
            if (auto name = groupName(gid); !name.empty()) u.accountGroups.push_back(name);
    }
    return u;
}

Result<std::vector<NodeHolder>> readNodeHolders(const std::string& path, const std::string& proc) {
    namespace fs = std::filesystem;
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return errorf("{}: {}", path, std::strerror(errno));
    std::vector<NodeHolder> out;
    const int self = static_cast<int>(::getpid());
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int pid = 0;
        auto [last, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "123" passes, "self" and "12a" do not.
        if (perr != std::errc() || last != name.data() + name.size() || pid <= 0 || pid == self) continue;
        std::error_code fec;
        fs::directory_iterator fds(it->path() / "fd", fec);
        if (fec) continue;  // another user's process, or one that has ended meanwhile
        bool holds = false;
        // Stops at the first match, so a process with several descriptors on the node is listed
        // once.
        for (fs::directory_iterator fend; !fec && !holds && fds != fend; fds.increment(fec)) {
            // Only device files are looked at: a file on a stalled network
            // mount would hold the look up.
            std::error_code lec;
            const std::string target = fs::read_symlink(fds->path(), lec).string();
            if (lec || !target.starts_with("/dev/")) continue;
            struct stat st {};
            holds = ::stat(fds->path().c_str(), &st) == 0 && sameNode(st, node);
        }
        if (holds) out.push_back(NodeHolder{pid, commandOf(it->path())});
    }
    // A listing that broke off is reported as an error instead of returning the holders found so
    // far.
    if (ec) return errorf("{}: {}", proc, ec.message());
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
    return out;
}

#endif

}  // namespace orva::link
