// Writing files: permissions from the start, the old file kept on any failure, and
// whatever the path names (link, FIFO, device, hard link, another's file) keeping
// what it is; reading within a bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"

namespace orva::files {
namespace {

namespace fs = std::filesystem;

// Reads through the standard streams, independently of readFile. Links are followed, a file that
// cannot be opened gives an empty string, and on a FIFO the call waits for a writer and then reads
// until that writer closes.
std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test a folder named after the process id and a fixed mask of 022, so that the modes
// expected below do not depend on the caller's mask. The mask belongs to the whole process, which
// is why TearDown puts it back.
class AtomicFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("orva-files-{}", ::getpid());
        fs::create_directories(dir_);
        oldMask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask_);
        fs::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Follows links, so for a link this is the mode of the file it leads to. The mask 07777 drops
    // the file type bits, and a missing path gives 0 because the structure starts zeroed.
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Looks at the name itself and not through a link, so a link replaced by a regular file is
    // noticed. For a missing path the zeroed mode matches no file type.
    static struct stat statOf(const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st;
    }
    // writeFile with the file size limit at `limit` bytes (and SIGXFSZ ignored,
    // so that a write beyond it fails instead of ending the process).
    static Error writeUnderSizeLimit(rlim_t limit, const std::string& p, const std::string& content) {
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit goes down. An unprivileged process can raise that again up to the
        // hard limit, but could never regain a lowered hard limit.
        small.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &small);
        Error e = writeFile(p, content, 0666, Mode::KeepOrNew);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldHandler);
        return e;
    }
    // Counts the direct entries, hidden ones included, so a temporary file left beside the target
    // makes the number one too high. A subfolder counts as one, whatever it holds.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
    // Temporary files left behind anywhere below the folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.path().extension() == ".tmp") out.push_back(e.path().string());
        return out;
    }

    fs::path dir_;
    mode_t oldMask_ = 0;
};

// A failure names the temporary file beside the target: ".<name>.<8 hex digits>.tmp".
bool namesTemporary(const std::string& message, const std::string& op, const std::string& dir, const std::string& name,
                    const std::string& reason) {
    // The name and the reason are inserted as regex text, so callers escape the dot, as in
    // a\.json. The pattern has to cover the whole message: op "write" with that name accepts
    // "write <dir>/.a.json.0123abcd.tmp: file too large".
    const std::regex re(op + " " + dir + "/\\." + name + "\\.[0-9a-f]{8}\\.tmp: " + reason);
    return std::regex_match(message, re);
}

TEST_F(AtomicFiles, NewFilesTakeTheModeLessTheMask) {
    const std::string p = path("a.json");
    ASSERT_FALSE(writeFile(p, "one", 0666, Mode::KeepOrNew));
    // 0666 less the mask 022 is 0644, while 0600 shares no bit with the mask and comes out
    // unchanged.
    EXPECT_EQ(modeOf(p), 0644u);
    EXPECT_EQ(*readFile(p, {100, "a test file"}), "one");
    ASSERT_FALSE(writeFile(path("k.pem"), "secret", 0600));
    EXPECT_EQ(modeOf(path("k.pem")), 0600u);
}

TEST_F(AtomicFiles, ReplacingKeepsOrTightensThePermissions) {
    const std::string p = path("a.json");
    // Longer than the text that replaces it, so bytes left over from the old content would show as
    // a tail.
    std::ofstream(p) << "a much longer earlier content";
    ::chmod(p.c_str(), 0640);
    ASSERT_FALSE(writeFile(p, "new", 0666, Mode::KeepOrNew));
    // The file's own 0640 wins over the 0666 passed in, which would have given 0644 for a new
    // file.
    EXPECT_EQ(modeOf(p), 0640u);
    EXPECT_EQ(contentOf(p), "new");
    // A key that replaces a file others could read is private at once.
    ::chmod(p.c_str(), 0644);
    ASSERT_FALSE(writeFile(p, "key", 0600));
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFiles, AFailureLeavesTheEarlierFileAndNoLeftovers) {
    const std::string p = path("a.json");
    std::ofstream(p) << "earlier";
    // A write that the file size limit cuts short.
    Error e = writeUnderSizeLimit(4, p, "a longer new content");
    ASSERT_TRUE(e);
    // The limit of 4 bytes is below the 20 of the new content. Since the failure hits the
    // temporary file, the target still holds its earlier text.
    EXPECT_TRUE(namesTemporary(e.message(), "write", dir_.string(), "a\\.json", "file too large")) << e.message();
    EXPECT_EQ(contentOf(p), "earlier");
    EXPECT_EQ(entries(), 1u);

    // A directory in the way, and a directory that does not exist: the message
    // names the file that could not be opened.
    fs::create_directories(dir_ / "d");
    EXPECT_EQ(writeFile(path("d"), "x", 0666).message(), "open " + path("d") + ": is a directory");
    EXPECT_TRUE(fs::is_directory(dir_ / "d"));
    EXPECT_EQ(entries(), 2u);
    // Here the temporary file is the first thing that cannot be opened. Its eight digits are not
    // known beforehand, so a pattern is matched where the directory case above compares the exact
    // text.
    const std::string msg = writeFile(path("none/x.json"), "x", 0666).message();
    EXPECT_TRUE(namesTemporary(msg, "open", path("none"), "x\\.json", "no such file or directory")) << msg;
}

// What the user named, and what it must still be after the write.
struct Target {
    const char* what;
    // An empty path means that the case cannot be set up on this system, and the loop then skips
    // it.
    std::function<std::string(const fs::path& dir)> make;  // sets it up; gives the path to write
    std::function<void(const fs::path& dir)> check;         // what stands there afterwards
    mode_t mode = 0666;
    Mode how = Mode::KeepOrNew;
    // For cases whose setup needs root: making a device node or giving a file to another user.
    bool rootOnly = false;
};

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the caller goes on.
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Compares the text stored in the link without resolving it, so "../f" must still read "../f".
// This works for a dangling link as well.
bool isLinkTo(const fs::path& link, const std::string& to) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(link)) && fs::read_symlink(link, ec).string() == to;
}

// Two names with the same number on one file system are one file; a number that changed means
// another file has taken the name. Links are followed.
ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// These 13 bytes are shorter than the long old contents below, so a file written in place must
// also be cut to its new length.
const char* kNew = "{\n  \"id\": 2\n}";

// Each row sets up one kind of target, has writeFile write to it, and then looks at what stands
// under the name. A new kind of target needs only a new row; the loop at the end does the writing
// and the check for leftovers.
TEST_F(AtomicFiles, WhatThePathNamesKeepsWhatItIs) {
    // Carries the inode number from a row's make to the check of the same row. Being static, it
    // can be used by the lambdas without a capture.
    static ino_t before = 0;
    const Target targets[] = {
        {"a plain file is replaced whole",
         [](const fs::path& d) {
             put(d / "f", "old content, longer than the new");
             before = inodeOf(d / "f");
             return (d / "f").string();
         },
         [](const fs::path& d) {
             EXPECT_EQ(contentOf(d / "f"), kNew);
             // A replacement made beside the old file exists at the same time as it, so the two
             // cannot share a number.
             EXPECT_NE(inodeOf(d / "f"), before) << "a new file took the name";
         }},
        {"a symbolic link leads to the file written",
         [](const fs::path& d) {
             put(d / "f", "old");
             fs::create_symlink("f", d / "l");
             return (d / "l").string();
         },
         [](const fs::path& d) {
             EXPECT_TRUE(isLinkTo(d / "l", "f"));
             EXPECT_EQ(contentOf(d / "f"), kNew);
         }},
        {"relative links across folders are followed from where each one stands",
         [](const fs::path& d) {
             fs::create_directories(d / "sub");
             put(d / "f", "old");
             // Followed from the folder, l1 leads to sub/l2, whose "../f" counts from sub and so
             // reaches f in the folder. Taken from the folder itself, "../f" would point outside
             // it.
             fs::create_symlink("../f", d / "sub" / "l2");
             fs::create_symlink("sub/l2", d / "l1");
             return (d / "l1").string();
         },
         [](const fs::path& d) {
             EXPECT_TRUE(isLinkTo(d / "l1", "sub/l2"));
             EXPECT_TRUE(isLinkTo(d / "sub" / "l2", "../f"));
             EXPECT_EQ(contentOf(d / "f"), kNew);
         }},
        {"a dangling link gets the file it names",
         [](const fs::path& d) {
             fs::create_directories(d / "out");
             fs::create_symlink("out/made.json", d / "l");
             return (d / "l").string();
         },
         [](const fs::path& d) {
             EXPECT_TRUE(isLinkTo(d / "l", "out/made.json"));
             EXPECT_EQ(contentOf(d / "out" / "made.json"), kNew);
             // There was no earlier file whose mode could be kept, so 0666 less the mask applies.
             EXPECT_EQ(modeOf((d / "out" / "made.json").string()), 0644u);
         }},
        {"a hard-linked file stays one file under both names",
         [](const fs::path& d) {
             put(d / "f", "old content, longer than the new one");
             fs::create_hard_link(d / "f", d / "h");
             before = inodeOf(d / "f");
             return (d / "h").string();
         },
         [](const fs::path& d) {
             // Renaming a new file onto h would split the pair: h would get a new inode and f
             // would keep the old content. The unchanged number under both names shows that the
             // write went into the existing file.
             EXPECT_EQ(inodeOf(d / "h"), before);
             EXPECT_EQ(inodeOf(d / "f"), before);
             EXPECT_EQ(fs::hard_link_count(d / "f"), 2u);
             EXPECT_EQ(contentOf(d / "f"), kNew) << "written over and cut to the new length";
         }},
        {"a hard-linked file written in place as a private key loses what others could read",
         [](const fs::path& d) {
             put(d / "f", "old");
             ::chmod((d / "f").c_str(), 0644);
             fs::create_hard_link(d / "f", d / "h");
             return (d / "h").string();
         },
         [](const fs::path& d) {
             EXPECT_EQ(contentOf(d / "f"), kNew);
             // No new file brings its own mode here, so the 0644 of the existing inode has to be
             // tightened to 0600. It is checked through the other name, since both share one mode.
             EXPECT_EQ(modeOf((d / "f").string()), 0600u);
         },
         0600, Mode::Create},
        {"a FIFO is written to its reader",
         [](const fs::path& d) {
             ::mkfifo((d / "p").c_str(), 0644);
             return (d / "p").string();
         },
         [](const fs::path& d) { EXPECT_TRUE(S_ISFIFO(statOf((d / "p").string()).st_mode)); }},
        {"a link to /dev/null writes to the device",
         [](const fs::path& d) {
             fs::create_symlink("/dev/null", d / "null");
             return (d / "null").string();
         },
         [](const fs::path& d) {
             EXPECT_TRUE(isLinkTo(d / "null", "/dev/null"));
             // Checks the device itself, because a replacement that followed the link would have
             // left a regular file at /dev/null.
             EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
         }},
        {"a character device node stays one",
         [](const fs::path& d) {
             // A node of our own with the numbers of /dev/null.
             if (::mknod((d / "c").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) return std::string();
             return (d / "c").string();
         },
         [](const fs::path& d) { EXPECT_TRUE(S_ISCHR(statOf((d / "c").string()).st_mode)); },
         0666, Mode::KeepOrNew, true},
        {"another user's file keeps its owner, group and permissions",
         [](const fs::path& d) {
             put(d / "f", "old");
             if (::chown((d / "f").c_str(), 4321, 4322) != 0) return std::string();
             ::chmod((d / "f").c_str(), 0640);
             return (d / "f").string();
         },
         [](const fs::path& d) {
             const struct stat st = statOf((d / "f").string());
             // This row runs as root, so a new file would belong to root unless its owner and
             // group were set to those of the old one.
             EXPECT_EQ(st.st_uid, 4321u);
             EXPECT_EQ(st.st_gid, 4322u);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             EXPECT_EQ(contentOf(d / "f"), kNew);
         },
         0666, Mode::KeepOrNew, true},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        if (t.rootOnly && ::geteuid() != 0) continue;
        const fs::path d = dir_ / "t";
        // Every row starts in an empty folder, so the rows can reuse names such as f and l, and a
        // leftover belongs to the row that made it.
        fs::remove_all(d);
        fs::create_directories(d);
        const std::string p = t.make(d);
        if (p.empty()) continue;  // no device nodes here
        // A FIFO's reader takes what comes.
        std::string read;
        std::thread reader;
        // Opening a FIFO waits for the other end, so the reader has to run beside writeFile. The
        // join that follows makes its text complete before it is compared.
        if (S_ISFIFO(statOf(p).st_mode)) reader = std::thread([&] { read = contentOf(p); });
        Error e = writeFile(p, kNew, t.mode, t.how);
        if (reader.joinable()) reader.join();
        EXPECT_FALSE(e) << e.message();
        if (S_ISFIFO(statOf(p).st_mode)) {
            EXPECT_EQ(read, kNew);
        }
        t.check(d);
        EXPECT_EQ(leftovers(), std::vector<std::string>());
    }
}

TEST_F(AtomicFiles, InPlaceTheOldContentIsRefusedRatherThanLost) {
    // The file size limit refuses the content before a byte of the old one is overwritten.
    const std::string f = path("f"), h = path("h");
    std::ofstream(f) << "earlier";
    fs::create_hard_link(f, h);
    // The second name forces a write in place. A limit of 10 bytes would let a plain write destroy
    // all 7 bytes of "earlier" before failing on the 31 of the new content, so the refusal has to
    // come first.
    Error e = writeUnderSizeLimit(10, h, "a content longer than the limit");
    // The message names the target itself, since no temporary file takes part in a write in place.
    EXPECT_EQ(e.message(), "write " + h + ": file too large");
    EXPECT_EQ(contentOf(f), "earlier");
    EXPECT_EQ(fs::hard_link_count(f), 2u);
    EXPECT_EQ(entries(), 2u);
}

// Runs `body` in a child process; its status is the child's exit status.
int inChild(const std::function<int()>& body) {
    // The bodies give up their user id or install a system call filter, neither of which a process
    // can take back, so they run in a process of their own.
    const pid_t pid = ::fork();
    // _exit leaves without the exit handlers and static destructors inherited from the parent, so
    // the child cannot run the test program's own cleanup.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 100 plus its number, for example 109 for signal 9, which
    // stays apart from the small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(AtomicFiles, AFileThatCannotBeGivenToItsOwnerIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's file";
    const std::string f = path("theirs.json");
    std::ofstream(f) << "old content, longer than the new";
    ASSERT_EQ(::chown(f.c_str(), 4321, 4321), 0);
    ::chmod(f.c_str(), 0666);
    ::chmod(dir_.c_str(), 0777);
    // A user that may write the file and the folder, but not give a new file away.
    const int status = inChild([&] {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Status 2 stands for this setup failing, 1 for a failed write and 0 for success.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        return writeFile(f, kNew, 0666, Mode::KeepOrNew) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    const struct stat st = statOf(f);
    // A file newly made by the child would belong to 65534, so the old owner shows that the
    // existing file was written.
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(contentOf(f), kNew);
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

TEST_F(AtomicFiles, ANewFileNeverReplacesOneThatAppearedMeanwhile) {
    const std::string p = path("k.pem");
    auto pending = prepareWrite(p, "new", 0600, Mode::Create, Replace::Never);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    // The name was still free when prepareWrite looked, so only the commit can notice this file.
    std::ofstream(p) << "theirs";
    Error e = pending->commit();
    EXPECT_TRUE(is(e, errExists())) << e.message();
    EXPECT_EQ(e.message(), "create " + p + ": file exists");
    EXPECT_EQ(contentOf(p), "theirs");
    // Its temporary file goes with it.
    pending = prepareWrite(path("other.pem"), "x", 0600, Mode::Create, Replace::Never);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    EXPECT_FALSE(pending->commit());
    EXPECT_EQ(contentOf(path("other.pem")), "x");
    EXPECT_EQ(leftovers(), std::vector<std::string>());

    // Something at the name already, a dangling link too: refused before anything is written.
    fs::create_symlink("nowhere", dir_ / "l.pem");
    // A check that follows the link finds nothing at "nowhere" and would take the name for free;
    // the link itself has to count as something that exists.
    auto refused = prepareWrite(path("l.pem"), "x", 0600, Mode::Create, Replace::Never);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is(refused.error(), errExists()));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    // Dropped uncommitted, a pending file leaves nothing.
    { auto dropped = prepareWrite(path("n.pem"), "x", 0600, Mode::Create, Replace::Never); }
    EXPECT_FALSE(fs::exists(dir_ / "n.pem"));
    EXPECT_EQ(leftovers(), std::vector<std::string>());
}

#if defined(__x86_64__)
// Makes renameat2 fail as on a file system that cannot rename without
// replacing, and with `noLinks` hard links fail as on one without them.
bool refuseRenameWithoutReplace(bool noLinks) {
    // The two numbers of a jump say how many instructions to skip when the test holds and when it
    // fails. Another architecture than x86-64 falls into the first ALLOW. Otherwise the call
    // number is loaded, and each pair after it works alike: a match falls into the error return,
    // anything else skips it.
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    };
    if (noLinks) {
        // The accumulator still holds the call number, so these pairs need no new load. EPERM is
        // what Linux reports for a file system without hard links, as EINVAL is for a rename flag
        // it does not support.
        for (long nr : {SYS_link, SYS_linkat}) {
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
            f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
        }
    }
    // A filter has to end in a return, and this one lets every other call through, plain rename
    // included.
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    // Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
    // order. The filter then stays for the life of the process, so this may be called only in a
    // child.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(AtomicFiles, WhereRenameCannotRefuseToReplaceTheFallbacksRefuseToo) {
    // The first round refuses renameat2 alone and leaves hard links usable; the second refuses
    // link and linkat as well.
    for (bool noLinks : {false, true}) {
        SCOPED_TRACE(noLinks ? "no hard links either" : "hard links");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const std::string taken = path("taken.pem"), fresh = path("fresh.pem");
        const int status = inChild([&] {
            if (!refuseRenameWithoutReplace(noLinks)) return 2;
            // Both pending files are locals of the body, so they are destroyed before the child
            // calls _exit. The check for leftovers in the parent relies on that, as _exit itself
            // would not destroy them.
            auto a = prepareWrite(taken, "new", 0600, Mode::Create, Replace::Never);
            auto b = prepareWrite(fresh, "new", 0600, Mode::Create, Replace::Never);
            if (!a.ok() || !b.ok()) return 3;
            std::ofstream(taken) << "theirs";
            // The exit code tells the parent which step failed: 2 the filter, 3 the preparation, 4
            // a commit that did not refuse the taken name, 5 a commit that failed on the free one.
            if (!is(a->commit(), errExists())) return 4;
            if (Error e = b->commit()) return 5;
            return 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(contentOf(taken), "theirs");
        EXPECT_EQ(contentOf(fresh), "new");
        EXPECT_EQ(modeOf(fresh), 0600u);
        EXPECT_EQ(leftovers(), std::vector<std::string>());
    }
}
#endif

// ---- Reading within a bound

TEST_F(AtomicFiles, ReadingStopsAtTheLimit) {
    const ReadLimit limit{1024, "a test document"};
    const std::string tooLarge = "more than 1 KiB, too large for a test document";
    const std::string exact = path("exact"), over = path("over"), sparse = path("sparse");
    std::ofstream(exact) << std::string(1024, 'x');
    std::ofstream(over) << std::string(1025, 'x');
    // 200 MB that take no room: refused by their size, unread.
    {
        // Opening the stream creates the empty file, which truncate then extends; truncate does
        // not create a missing one.
        std::ofstream s(sparse);
    }
    ASSERT_EQ(::truncate(sparse.c_str(), 200'000'000), 0);
    struct Case {
        std::string file;
        std::string error;  // empty: read whole
    };
    // The first two rows sit on either side of the bound: 1024 bytes are read whole and 1025 are
    // refused. For /dev/zero no size helps, so the read has to stop by its own count.
    const Case cases[] = {
        {exact, ""},
        {over, "read " + over + ": " + tooLarge},
        {sparse, "read " + sparse + ": " + tooLarge},
        {"/dev/zero", "read /dev/zero: " + tooLarge},  // no end at all
    };
    for (const auto& c : cases) {
        auto r = readFile(c.file, limit);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->size(), 1024u);
        } else {
            ASSERT_FALSE(r.ok()) << c.file;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // A pipe tells no size: what arrives is counted.
    for (size_t n : {size_t{1024}, size_t{1025}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Nobody reads yet, so the bytes have to fit into the pipe's buffer, which they do by far
        // with Linux's usual 64 KiB.
        ASSERT_EQ(::write(fds[1], std::string(n, 'y').data(), n), static_cast<ssize_t>(n));
        ::close(fds[1]);
        // The write end is closed by now. While it stayed open, a reader that had taken all 1024
        // bytes would wait for more instead of seeing the end.
        auto r = readAll(fds[0], "standard input", limit);
        ::close(fds[0]);
        if (n == 1024) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r->size(), 1024u);
        } else {
            EXPECT_EQ(r.error().message(), "read standard input: " + tooLarge);
        }
    }
}

}  // namespace
}  // namespace orva::files
