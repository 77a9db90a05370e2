// Replacing files atomically: permissions from the start, and the old file kept on any failure.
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
    EXPECT_EQ(*readFile(p), "one");
    ASSERT_FALSE(writeFileAtomic(path("k.pem"), "secret", 0600));
    EXPECT_EQ(modeOf(path("k.pem")), 0600u);
}

TEST_F(AtomicFiles, ReplacingKeepsOrTightensThePermissions) {
    const std::string p = path("a.json");
    std::ofstream(p) << "a much longer earlier content";
    ::chmod(p.c_str(), 0640);
    ASSERT_FALSE(writeFileAtomic(p, "new", 0666, Mode::KeepOrNew));
    EXPECT_EQ(modeOf(p), 0640u);
    EXPECT_EQ(*readFile(p), "new");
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
    EXPECT_EQ(*readFile(p), "earlier");
    EXPECT_EQ(entries(), 1u);

    // A directory in the way, and a directory that does not exist.
    fs::create_directories(dir_ / "d");
    EXPECT_TRUE(writeFileAtomic(path("d"), "x", 0666));
    EXPECT_TRUE(fs::is_directory(dir_ / "d"));
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(writeFileAtomic(path("none/x.json"), "x", 0666).message(),
              "open " + path("none/x.json") + ": no such file or directory");
}

}  // namespace
}  // namespace orva::files
