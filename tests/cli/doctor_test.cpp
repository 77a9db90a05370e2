// The doctor's judgements: access control lists as the kernel keeps them,
// who may open a node, and which udev rules give the sensors to users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/doctor.h"
#include "link/node_access.h"

namespace orva::cli::doctor {
namespace {

namespace fs = std::filesystem;
using link::AclEntry;
using Bytes = std::vector<uint8_t>;

// Builds access control lists byte by byte, node permissions, udev rule texts and an imitation of
// /proc, and checks what the doctor and the link functions conclude from them. Small helpers make
// the input for the list and access tests, and tables of named rows cover the single cases. Two
// tests feed every prefix of a valid input to a parser, to show that a cut text or list is handled
// at any length. Tests that need files work in a temporary folder named after the process id,
// cleared before use and removed at the end.
Bytes entry(uint16_t tag, uint16_t perm, uint32_t id) {
    // Eight bytes, low byte first: tag, permissions, id. An id of 1000 (0x3E8) becomes E8 03 00
    // 00. The high permission byte is fixed at zero, so perm must stay below 256.
    return {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(perm), 0,
            static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 24)};
}

Bytes acl(std::initializer_list<Bytes> entries) {
    // The header is the version, 2, as four bytes with the low one first. Entries follow with no
    // count, so the number of them comes from the length alone.
    Bytes out = {2, 0, 0, 0};
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

TEST(PosixAcl, KeepsNamedEntriesAndTheMask) {
    // What systemd-logind leaves on a node it gives to the seat's user 1000.
    auto r = link::parsePosixAcl(acl({entry(0x01, 6, 0xFFFFFFFF), entry(0x02, 6, 1000), entry(0x04, 6, 0xFFFFFFFF),
                                      entry(0x08, 4, 46), entry(0x10, 6, 0xFFFFFFFF), entry(0x20, 0, 0xFFFFFFFF)}));
    ASSERT_TRUE(r) << r.error().message();
    // Six entries go in and three remain: the named user, the named group and the mask. Those for
    // the owner, the owning group and others are dropped, as the mode bits already tell the same.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].kind, AclEntry::Kind::User);
    EXPECT_EQ((*r)[0].id, 1000u);
    // Permission 6 is read (4) plus write (2), while the group's 4 below is read alone.
    EXPECT_TRUE((*r)[0].read && (*r)[0].write);
    EXPECT_EQ((*r)[1].kind, AclEntry::Kind::Group);
    EXPECT_EQ((*r)[1].id, 46u);
    EXPECT_TRUE((*r)[1].read && !(*r)[1].write);
    EXPECT_EQ((*r)[2].kind, AclEntry::Kind::Mask);
}

TEST(PosixAcl, RefusesWhatIsNotAWholeList) {
    struct Row {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    // A header of 4 and an entry of 8 make 12 bytes, so one less gives the 11 in the expected
    // message.
    Bytes cut = acl({entry(0x02, 6, 1000)});
    cut.pop_back();
    // A header without entries has a valid length, so this row gets past the length check and
    // fails on the version.
    Bytes v1 = acl({});
    v1[0] = 1;
    // Tag 0x03 combines the bits of two known tags, 0x01 and 0x02, and must still be refused: a
    // tag is compared as a whole value, not bit by bit.
    for (const Row& row : std::vector<Row>{
             {"empty", {}, "access control list of 0 bytes: not a whole list"},
             {"cut", cut, "access control list of 11 bytes: not a whole list"},
             {"version", v1, "access control list of version 1"},
             {"unknown tag", acl({entry(0x40, 6, 1)}), "access control list with an entry of unknown kind 0x40"},
             {"two tags", acl({entry(0x03, 6, 1)}), "access control list with an entry of unknown kind 0x3"},
         }) {
        auto r = link::parsePosixAcl(row.bytes);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().message(), row.message) << row.what;
    }
}

// Bytes as the attribute may hold them cut anywhere: a whole list reads, any
// other length is refused, nothing is read beyond the bytes given.
TEST(PosixAcl, EveryCutOfAListIsReadOrRefused) {
    const Bytes whole = acl({entry(0x01, 6, 0xFFFFFFFF), entry(0x02, 6, 1000), entry(0x10, 6, 0xFFFFFFFF)});
    for (size_t n = 0; n <= whole.size(); ++n) {
        auto r = link::parsePosixAcl(std::span<const uint8_t>(whole.data(), n));
        // The whole list is 28 bytes, so only 4, 12, 20 and 28 are accepted. The n >= 4 test comes
        // first because n - 4 is unsigned and would wrap for shorter cuts.
        EXPECT_EQ(r.ok(), n >= 4 && (n - 4) % 8 == 0) << n;
    }
}

// The owner and group names are the same whatever the ids, so a row decided by the owning group
// expects "group plugdev".
link::NodeAccess node(uint32_t mode, uint32_t uid, uint32_t gid, std::vector<AclEntry> a = {}) {
    return {.mode = mode, .uid = uid, .gid = gid, .owner = "root", .group = "plugdev", .acl = std::move(a)};
}

TEST(JudgeAccess, ByTheRulesOfTheSystem) {
    const AclEntry anna{AclEntry::Kind::User, 1000, "anna", true, true};
    // A mask belongs to nobody, so its id and name are left empty, and only its permissions count.
    const AclEntry maskR{AclEntry::Kind::Mask, 0, "", true, false};
    const AclEntry staff{AclEntry::Kind::Group, 50, "staff", true, true};
    struct Row {
        const char* what;
        link::NodeAccess n;
        uint32_t uid;
        std::vector<uint32_t> gids;
        bool read, write;
        // The class of user that decided the outcome, which also tells apart rows that end with
        // the same permissions.
        std::string by;
    };
    // The first class that matches decides, even when a later one would give more: with mode 0066
    // the owner gets nothing, although group and others may read and write. The mask limits named
    // entries, so anna's read and write under a read-only mask leaves read.
    for (const Row& row : std::vector<Row>{
             {"root", node(0000, 0, 0), 0, {0}, true, true, "root"},
             {"owner", node(0600, 1000, 46), 1000, {1000}, true, true, "owner"},
             {"owner bits only", node(0066, 1000, 46), 1000, {1000, 46}, false, false, "owner"},
             {"group", node(0660, 0, 46), 1000, {1000, 46}, true, true, "group plugdev"},
             {"not in group", node(0660, 0, 46), 1000, {1000}, false, false, "others"},
             {"others", node(0664, 0, 46), 1000, {1000}, true, false, "others"},
             {"ACL user", node(0660, 0, 46, {anna}), 1000, {1000}, true, true, "ACL user anna"},
             {"ACL user under mask", node(0640, 0, 46, {anna, maskR}), 1000, {1000}, true, false, "ACL user anna"},
             {"ACL group", node(0660, 0, 46, {staff}), 1000, {1000, 50}, true, true, "ACL group staff"},
         }) {
        // Membership is asked through a callback, so the test can use the row's group ids instead
        // of the accounts of the machine. The group name passed along is not needed here.
        Verdict v = judgeAccess(row.n, row.uid, [&](uint32_t gid, const std::string&) {
            return std::find(row.gids.begin(), row.gids.end(), gid) != row.gids.end();
        });
        EXPECT_EQ(v.read, row.read) << row.what;
        EXPECT_EQ(v.write, row.write) << row.what;
        EXPECT_EQ(v.by, row.by) << row.what;
    }
}

TEST(UdevRules, SensorsRulesAndTheSubsystemTheyMatch) {
    struct Row {
        const char* what;
        std::string text;
        size_t count;
        int line;
        bool hidraw, opens;
        std::string group;
    };
    // A rule for the sensor is counted even if it gives no access, as the power row shows with
    // count 1 and opens false. Product ids match in either case of letters, "0483|04d8" is a
    // choice of values, and a rule naming no subsystem counts for hidraw too. GROUP alone is
    // enough to open the node.
    for (const Row& row : std::vector<Row>{
             {"hidraw", "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", MODE=\"0660\", "
                        "GROUP=\"plugdev\"\n", 1, 1, true, true, "plugdev"},
             {"kernel name", "# c\n\nKERNEL==\"hidraw*\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"A364\", "
                             "TAG+=\"uaccess\"\n", 1, 3, true, true, ""},
             {"usb only", "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", MODE=\"0666\"\n",
              1, 1, false, true, ""},
             {"any subsystem", "ATTRS{idVendor}==\"0483|04d8\", ATTRS{idProduct}==\"a364\", MODE=\"0666\"\n", 1, 1, true,
              true, ""},
             {"continued", "\nSUBSYSTEM==\"hidraw\", \\\n  ATTRS{idVendor}==\"0483\", \\\n  ATTRS{idProduct}==\"a364\", "
                           "GROUP=\"dialout\"\n", 1, 2, true, true, "dialout"},
             {"only power", "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0483\", ATTR{idProduct}==\"a364\", "
                            "ATTR{power/control}=\"auto\"\n", 1, 1, false, false, ""},
             {"other product", "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"5740\", "
                               "MODE=\"0666\"\n", 0, 0, false, false, ""},
             {"commented", "# SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", "
                           "MODE=\"0666\"\n", 0, 0, false, false, ""},
         }) {
        auto rules = rulesInText(row.text, "/etc/udev/rules.d/99-x.rules");
        ASSERT_EQ(rules.size(), row.count) << row.what;
        // Rows without a rule have no first element to look at.
        if (!row.count) continue;
        EXPECT_EQ(rules[0].line, row.line) << row.what;
        EXPECT_EQ(rules[0].hidraw, row.hidraw) << row.what;
        EXPECT_EQ(rules[0].opens, row.opens) << row.what;
        EXPECT_EQ(rules[0].group, row.group) << row.what;
        EXPECT_FALSE(rules[0].package);
    }
}

// A rules file cut anywhere, or ending in a continuation, an open quote or
// an open brace, reads without a fault; the package's rule opens the nodes
// from its first whole assignment of access on.
TEST(UdevRules, EveryCutOfARulesFileReads) {
    // The packaged file itself is read. If it cannot be opened the text is empty and the first
    // assertion below stops the test.
    std::ifstream in(fs::path(ORVA_SOURCE_DIR) / "packaging" / kPackageRuleName);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string_view group = "GROUP=\"plugdev\"";
    const size_t rule = text.find("SUBSYSTEM==\"hidraw\"");
    ASSERT_NE(rule, std::string::npos);
    ASSERT_NE(text.find(group, rule), std::string::npos);
    // Just past the closing quote of the group. One character less leaves the quote open, and the
    // assignment must not count yet.
    const size_t ruleEnd = text.find(group, rule) + group.size();
    for (size_t n = 0; n <= text.size(); ++n) {
        bool hidraw = false;
        // The file may hold several rules, so one that opens hidraw nodes is enough.
        for (const auto& r : rulesInText(text.substr(0, n), kPackageRuleName)) hidraw = hidraw || (r.opens && r.hidraw);
        EXPECT_EQ(hidraw, n >= ruleEnd) << n;
    }
    for (const char* odd : {"ATTRS{idVendor}==\"0483\", \\", "ATTRS{idVendor}==\"0483", "ATTRS{idVendor",
                            "\\\n\\\n\\", "\r\n\r", "GROUP=\"", "ATTRS{}==\"\"", "#\\"})
        EXPECT_TRUE(rulesInText(odd, "x.rules").empty()) << odd;
}

TEST(UdevRules, ThePackagesRuleAndMaskedFiles) {
    // The process id keeps test programs running side by side apart. Clearing the folder first
    // removes what an aborted run with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("orva-doctor-rules-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "etc");
    fs::copy_file(fs::path(ORVA_SOURCE_DIR) / "packaging" / kPackageRuleName, dir / "lib" / kPackageRuleName);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the scan reads it.
    std::ofstream(dir / "lib" / "60-other.rules")
        << "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", MODE=\"0666\"\n";
    // The last folder does not exist and must be passed over without spoiling the results from the
    // others.
    auto scan = scanUdevRules({(dir / "lib").string(), (dir / "etc").string(), (dir / "missing").string()});
    std::vector<UdevRule> opening;
    // Only rules that grant access are compared, so any other rule in the packaged file does not
    // disturb the count.
    for (auto& r : scan.rules)
        if (r.opens) opening.push_back(r);
    ASSERT_EQ(opening.size(), 2u);
    // The order matters here: the usb rule from 60-other.rules is expected before the package's
    // own.
    EXPECT_FALSE(opening[0].hidraw);
    EXPECT_TRUE(opening[1].package);
    EXPECT_TRUE(opening[1].hidraw);
    EXPECT_EQ(opening[1].group, "plugdev");
    EXPECT_TRUE(opening[1].uaccess);
    // A link to /dev/null of the same name takes the package's rule out.
    fs::create_symlink("/dev/null", dir / "etc" / kPackageRuleName);
    // The link lies in the folder listed later, so a later folder must override a file of the same
    // name in an earlier one.
    scan = scanUdevRules({(dir / "lib").string(), (dir / "etc").string()});
    for (auto& r : scan.rules) EXPECT_FALSE(r.package) << r.file;
    fs::remove_all(dir);
}

// A system without udev (no rules folders, as on Windows): a closed node is
// not blamed on a missing rule, and no rule's fix is offered.
TEST(UdevRules, WithoutFoldersNoRuleIsBlamed) {
    const RulesScan scan = scanUdevRules({});
    EXPECT_FALSE(scan.applies);
    EXPECT_TRUE(scan.rules.empty());
    // One folder in the list is enough for udev to apply, even if it does not exist: the list
    // decides, not what is on the disk.
    EXPECT_TRUE(scanUdevRules({"/nonexistent"}).applies);
    // Mode 0600 with root as owner, so the user below has no access by any class.
    const link::NodeAccess closed = node(0600, 0, 0);
    const link::UserAccess anna{.uid = 1000, .name = "anna", .gids = {1000}, .groups = {"anna"}, .accountGroups = {"anna"}};
    // Either the node or the user may be unknown, passed as null, and the explanation has to
    // manage with the other.
    for (const auto& [n, u] : std::vector<std::pair<const link::NodeAccess*, const link::UserAccess*>>{
             {&closed, &anna}, {nullptr, &anna}, {&closed, nullptr}}) {
        const AccessCause why = explainNoAccess(n, u, scan, "orva-cmd");
        EXPECT_EQ(why.cause, "denied");
        for (const auto& f : why.fix) EXPECT_EQ(f.find("udev"), std::string::npos) << f;
    }
}

// Other programs with a sensor's node open, found through a folder laid out as
// /proc is; /dev/null stands for the node, reached through a link of its own.
TEST(NodeHolders, ProcessesWithTheNodeOpen) {
    struct Proc {
        std::string pid;
        std::vector<std::pair<std::string, fs::path>> fds;  // name, link target
        std::string cmdline;                                 // arguments ending in NUL
        std::string comm;
    };
    const fs::path dir = fs::temp_directory_path() / ("orva-doctor-proc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "proc");
    std::ofstream(dir / "log.txt") << "a file of no device\n";
    const std::string self = std::to_string(::getpid());
    // The lengths are given because a string made from the literal alone would end at the first
    // NUL. "orva-cmd", "values" and "--all" with a NUL after each make 8 + 6 + 5 + 3 = 22.
    const std::vector<Proc> procs = {
        {"100", {{"0", "/dev/zero"}, {"3", "/dev/null"}}, std::string("orva-cmd\0values\0--all\0", 22), "orva-cmd"},
        {"200", {{"0", "/dev/zero"}, {"1", dir / "log.txt"}}, std::string("tail\0-f\0", 8), "tail"},
        {"300", {{"5", "/dev/null"}}, "", "kworker/0:1\n"},  // a kernel thread has no command line
        {self, {{"4", "/dev/null"}}, std::string("test\0", 5), "test"},  // this process itself
        {"net", {{"3", "/dev/null"}}, "", ""},                              // not a process
    };
    for (const auto& p : procs) {
        fs::create_directories(dir / "proc" / p.pid / "fd");
        // The links lead to real devices, so a holder is recognised by the device behind its
        // descriptor. Comparing paths would fail, since the node is asked for as hidraw0 and the
        // descriptors point to /dev/null.
        for (const auto& [fd, target] : p.fds) fs::create_symlink(target, dir / "proc" / p.pid / "fd" / fd);
        std::ofstream(dir / "proc" / p.pid / "cmdline", std::ios::binary) << p.cmdline;
        std::ofstream(dir / "proc" / p.pid / "comm") << p.comm;
    }
    fs::create_directories(dir / "proc" / "400");  // ended while the folder was read: no fd any more
    fs::create_symlink("/dev/null", dir / "hidraw0");

    auto held = link::readNodeHolders((dir / "hidraw0").string(), (dir / "proc").string());
    ASSERT_TRUE(held) << held.error().message();
    std::vector<std::pair<int, std::string>> got;
    for (const auto& h : *held) got.emplace_back(h.pid, h.command);
    // NULs between arguments become spaces. Process 300 has no command line, so its comm is shown
    // in brackets without the newline. Process 200 has only other files open, and the test's own
    // process is left out.
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{100, "orva-cmd values --all"}, {300, "[kworker/0:1]"}}));

    // A node that is not there must give an error, as an empty list would read as "nobody has it
    // open".
    auto gone = link::readNodeHolders((dir / "hidraw9").string(), (dir / "proc").string());
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message().find("No such file or directory"), std::string::npos) << gone.error().message();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orva::cli::doctor
