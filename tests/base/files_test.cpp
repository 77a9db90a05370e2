// Replacing files atomically: permissions from the start, and the old file kept on any failure;
// reading within a bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace orva::files {
namespace {

namespace fs = std::filesystem;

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
    static mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

    fs::path dir_;
    mode_t oldMask_ = 0;
};

TEST_F(AtomicFiles, NewFilesTakeTheModeLessTheMask) {
    const std::string p = path("a.json");
    ASSERT_FALSE(writeFileAtomic(p, "one", 0666, Mode::KeepOrNew));
    EXPECT_EQ(modeOf(p), 0644u);
    EXPECT_EQ(*readFile(p, {100, "a test file"}), "one");
    ASSERT_FALSE(writeFileAtomic(path("k.pem"), "secret", 0600));
    EXPECT_EQ(modeOf(path("k.pem")), 0600u);
}

TEST_F(AtomicFiles, ReplacingKeepsOrTightensThePermissions) {
    const std::string p = path("a.json");
    std::ofstream(p) << "a much longer earlier content";
    ::chmod(p.c_str(), 0640);
    ASSERT_FALSE(writeFileAtomic(p, "new", 0666, Mode::KeepOrNew));
    EXPECT_EQ(modeOf(p), 0640u);
    EXPECT_EQ(*readFile(p, {100, "a test file"}), "new");
    // A key that replaces a file others could read is private at once.
    ::chmod(p.c_str(), 0644);
    ASSERT_FALSE(writeFileAtomic(p, "key", 0600));
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFiles, AFailureLeavesTheEarlierFileAndNoLeftovers) {
    const std::string p = path("a.json");
    std::ofstream(p) << "earlier";
    // A write that the file size limit cuts short.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    Error e = writeFileAtomic(p, "a longer new content", 0666, Mode::KeepOrNew);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "write " + p + ": file too large");
    EXPECT_EQ(*readFile(p, {100, "a test file"}), "earlier");
    EXPECT_EQ(entries(), 1u);

    // A directory in the way, and a directory that does not exist.
    fs::create_directories(dir_ / "d");
    EXPECT_TRUE(writeFileAtomic(path("d"), "x", 0666));
    EXPECT_TRUE(fs::is_directory(dir_ / "d"));
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(writeFileAtomic(path("none/x.json"), "x", 0666).message(),
              "open " + path("none/x.json") + ": no such file or directory");
}

// ---- Reading within a bound

TEST_F(AtomicFiles, ReadingStopsAtTheLimit) {
    const ReadLimit limit{1024, "a test document"};
    const std::string tooLarge = "more than 1 KiB, too large for a test document";
    const std::string exact = path("exact"), over = path("over"), sparse = path("sparse");
    std::ofstream(exact) << std::string(1024, 'x');
    std::ofstream(over) << std::string(1025, 'x');
    // 200 MB that take no room: refused by their size, unread.
    {
        std::ofstream s(sparse);
    }
    ASSERT_EQ(::truncate(sparse.c_str(), 200'000'000), 0);
    struct Case {
        std::string file;
        std::string error;  // empty: read whole
    };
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
        ASSERT_EQ(::write(fds[1], std::string(n, 'y').data(), n), static_cast<ssize_t>(n));
        ::close(fds[1]);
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
