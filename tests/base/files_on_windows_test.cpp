// Writing files on Windows: the replace by Windows' own rename, a private file
// open to its owner alone, the names Windows keeps for devices, and paths as
// Windows users type them (drive letters, backslashes, names outside the code page).
#include <gtest/gtest.h>

#include <windows.h>
// aclapi.h and sddl.h need what windows.h declares first.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orva::files {
namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::makeTempDir("orva-files");
        ASSERT_FALSE(dir_.empty());
        // The folder as Windows gives it: "C:\users\...\Temp\orva-files-xxxxxx".
        base_ = utf8Of(dir_);
        ASSERT_TRUE(std::regex_match(base_, std::regex(R"([A-Za-z]:\\.*)"))) << base_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return base_ + "\\" + name; }
    // What the folder holds, by name (UTF-8).
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(utf8Of(e.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const std::string& p) {
        auto r = readFile(p, {1 << 20, "test file"});
        return r.ok() ? *r : "<" + r.error().message() + ">";
    }

    fs::path dir_;
    std::string base_;
};

TEST_F(WindowsFiles, AReplaceLeavesTheNewContentUnderTheNameAndNothingElse) {
    // Backslashes, forward slashes and a name outside every code page.
    const std::string written[] = {"a.json", "b c.json", "Messwert °C µ Ω.json"};
    for (const auto& n : written) {
        SCOPED_TRACE(n);
        ASSERT_FALSE(writeFile(path(n), "old", 0644));
        ASSERT_FALSE(writeFile(path(n), "new", 0644));
        EXPECT_EQ(read(path(n)), "new");
    }
    std::string slashed = base_ + "/a.json";
    ASSERT_FALSE(writeFile(slashed, "newer", 0644));
    EXPECT_EQ(read(path("a.json")), "newer");
    EXPECT_EQ(names(), (std::vector<std::string>{"Messwert °C µ Ω.json", "a.json", "b c.json"}));
}

TEST_F(WindowsFiles, AFailureNamesTheFileThatFailedAndLeavesNothing) {
    fs::create_directory(dir_ / "d");
    EXPECT_EQ(writeFile(path("d"), "x", 0644).message(), "open " + path("d") + ": is a directory");
    // The folder does not exist: the temporary file beside the target could not be made.
    const std::string msg = writeFile(path("none\\x.json"), "x", 0644).message();
    const std::regex temporary("open " + std::regex_replace(path("none\\"), std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                               R"(\.x\.json\.[0-9a-f]{8}\.tmp: no such file or directory)");
    EXPECT_TRUE(std::regex_match(msg, temporary)) << msg;
    // Dropped without commit: the target untouched, no temporary file left.
    ASSERT_FALSE(writeFile(path("kept.json"), "kept", 0644));
    {
        auto pending = prepareWrite(path("kept.json"), "new", 0644, Mode::Create);
        ASSERT_TRUE(pending.ok()) << pending.error().message();
    }
    EXPECT_EQ(read(path("kept.json")), "kept");
    EXPECT_EQ(names(), (std::vector<std::string>{"d", "kept.json"}));
}

TEST_F(WindowsFiles, ANewFileNeverReplacesOneThatIsThereOrAppearsMeanwhile) {
    ASSERT_FALSE(writeFile(path("there.pem"), "theirs", 0644));
    auto refused = prepareWrite(path("there.pem"), "x", 0600, Mode::Create, Replace::Never);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is(refused.error(), errExists()));
    EXPECT_EQ(refused.error().message(), "create " + path("there.pem") + ": file exists");

    auto pending = prepareWrite(path("k.pem"), "new", 0600, Mode::Create, Replace::Never);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    ASSERT_FALSE(writeFile(path("k.pem"), "theirs", 0644));
    Error e = pending->commit();
    EXPECT_TRUE(is(e, errExists())) << e.message();
    EXPECT_EQ(read(path("k.pem")), "theirs");
    pending = prepareWrite(path("fresh.pem"), "new", 0600, Mode::Create, Replace::Never);
    ASSERT_TRUE(pending.ok());
    EXPECT_FALSE(pending->commit());
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh.pem", "k.pem", "there.pem"}));
}

// The file's access list as SDDL, with the current user's SID written "ME".
std::string accessList(const std::string& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::u16string w = text::toUtf16(p);
    if (::GetNamedSecurityInfoW(reinterpret_cast<const wchar_t*>(w.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "<no security information>";
    wchar_t* text = nullptr;
    std::string out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                               nullptr)) {
        out = utf8Of(fs::path(text));
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buf(size, '\0');
        wchar_t* sid = nullptr;
        if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
            ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
            const std::string me = utf8Of(fs::path(sid));
            for (size_t at; (at = out.find(me)) != std::string::npos;) out.replace(at, me.size(), "ME");
            ::LocalFree(sid);
        }
        ::CloseHandle(token);
    }
    return out;
}

// The access list's entries that let in others than the user and the system:
// everyone (WD), users (BU), authenticated users (AU), guests, other accounts.
std::vector<std::string> othersLetIn(const std::string& sddl) {
    std::vector<std::string> out;
    static const std::regex ace(R"(\((A|OA);[^;]*;[^;]*;[^;]*;[^;]*;([^)]*)\))");
    for (std::sregex_iterator it(sddl.begin(), sddl.end(), ace), end; it != end; ++it)
        if ((*it)[2] != "ME" && (*it)[2] != "SY") out.push_back((*it)[0]);
    return out;
}

TEST_F(WindowsFiles, APrivateFileIsOpenToItsOwnerAloneFromTheStart) {
    // Protected (nothing inherited from the folder), full access for the user
    // alone: what mode 0600 means on a POSIX system. Wine keeps no access list
    // of its own: it turns one into the POSIX mode and gives back a list made
    // from that mode, with the system in it; what holds on both is that nobody
    // else is let in.
    const std::string ownerOnly = "D:P(A;;FA;;;ME)";
    auto expectPrivate = [&](const std::string& p) {
        const std::string list = accessList(p);
        if (test::underWine()) {
            EXPECT_NE(list.find("(A;;FA;;;ME)"), std::string::npos) << list;
            EXPECT_EQ(othersLetIn(list), std::vector<std::string>()) << list;
        } else {
            EXPECT_EQ(list, ownerOnly);
        }
    };
    auto created = prepareWrite(path("key.pem"), "secret", 0600, Mode::Create, Replace::Never);
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_FALSE(created->commit());
    expectPrivate(path("key.pem"));
    // --force replaces it with a file that is private from its creation too.
    ASSERT_FALSE(writeFile(path("key.pem"), "secret 2", 0600));
    expectPrivate(path("key.pem"));
    EXPECT_EQ(read(path("key.pem")), "secret 2");
    // A public file takes what its folder hands down, which lets others read it.
    ASSERT_FALSE(writeFile(path("pub.pem"), "public", 0644));
    EXPECT_NE(othersLetIn(accessList(path("pub.pem"))), std::vector<std::string>()) << accessList(path("pub.pem"));
}

TEST_F(WindowsFiles, DeviceNamesAreWrittenToNeverReplaced) {
    // "NUL" names the null device in every folder; \\.\ is the device namespace.
    EXPECT_FALSE(writeFile(path("NUL"), "x", 0644));
    EXPECT_FALSE(writeFile("\\\\.\\NUL", "x", 0644));
    EXPECT_EQ(names(), std::vector<std::string>());
}

TEST_F(WindowsFiles, ReadingStopsAtTheLimit) {
    const ReadLimit limit{1024, "a test document"};
    ASSERT_FALSE(writeFile(path("exact"), std::string(1024, 'x'), 0644));
    ASSERT_FALSE(writeFile(path("over"), std::string(1025, 'x'), 0644));
    EXPECT_EQ(readFile(path("exact"), limit)->size(), 1024u);
    EXPECT_EQ(readFile(path("over"), limit).error().message(),
              "read " + path("over") + ": more than 1 KiB, too large for a test document");
    // Bytes as they are: no line ends translated, no end at Ctrl-Z.
    const std::string binary = std::string("a\r\nb\x1a" "c\n", 7);
    ASSERT_FALSE(writeFile(path("bin"), binary, 0644));
    EXPECT_EQ(read(path("bin")), binary);
}

}  // namespace
}  // namespace orva::files
