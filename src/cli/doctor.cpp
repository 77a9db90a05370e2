// The doctor's judgements of node access and udev rules.
#include "cli/doctor.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"

namespace orva::cli::doctor {

namespace fs = std::filesystem;

namespace {

// A rules file is a few kilobytes; anything far beyond is not one.
constexpr size_t kMaxRulesFile = 1024 * 1024;

// A match or an assignment of a rule: KEY{attr}=="value", KEY="value", KEY+="value".
struct Term {
    std::string key;
    std::string attr;
    std::string op;
    std::string value;
};

// Splits a rule into its terms in the order written. ATTRS{idVendor}=="0483" gives key ATTRS, attr
// idVendor, op == and value 0483; capture 2 is the attribute with its braces, so it is passed over
// for capture 3. A term without braces has an empty attr.
std::vector<Term> terms(const std::string& rule) {
    static const std::regex re(R"re(([A-Za-z_]+)(\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)")re");
    std::vector<Term> out;
    for (std::sregex_iterator it(rule.begin(), rule.end(), re), end; it != end; ++it)
        out.push_back(Term{(*it)[1].str(), (*it)[3].str(), (*it)[4].str(), (*it)[5].str()});
    return out;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Whether a match of an id names `id` (udev's alternatives "a|b" included).
bool namesId(const std::string& value, std::string_view id) {
    // Only the rule's value is lowered, so `id` must be passed in lower case. Whole alternatives
    // are compared: "1234|0483" is cut into "1234" and "0483", and the second names 0483, while
    // "04830" would not.
    size_t start = 0;
    const std::string v = lower(value);
    while (true) {
        size_t bar = v.find('|', start);
        if (v.substr(start, bar == std::string::npos ? std::string::npos : bar - start) == id) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

// The third place is a fixed dash: execute permission is not shown for list entries.
std::string perm(bool r, bool w) { return fmt::format("{}{}-", r ? 'r' : '-', w ? 'w' : '-'); }

// The error_code overloads keep a file that vanishes or cannot be examined from throwing.
// is_regular_file and file_size follow links, so a link to an empty file counts as masked too.
bool masked(const fs::path& p) {
    std::error_code ec;
    if (fs::is_symlink(p, ec)) {
        auto target = fs::read_symlink(p, ec);
        if (!ec && target == "/dev/null") return true;
    }
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) == 0;
}

// An empty name is never found, so a group whose name could not be told does not match by
// accident.
bool has(const std::vector<std::string>& v, const std::string& s) {
    return !s.empty() && std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::vector<std::string> defaultRulesDirs() {
#ifdef _WIN32
    return {};  // Windows gives HID devices to every user: no rules to look at
#else
    // An empty list has a meaning of its own: scanUdevRules takes it as a system without udev
    // rules.
    return {"/lib/udev/rules.d", "/usr/lib/udev/rules.d", "/etc/udev/rules.d", "/run/udev/rules.d"};
#endif
}

// Joins lines ending in a backslash into one rule, splits it with terms() and keeps it only if it
// matches both the vendor and the product id. Rules that give no access are returned too, with
// `opens` false; explainNoAccess passes over them.
std::vector<UdevRule> rulesInText(const std::string& text, const std::string& file) {
    std::vector<UdevRule> out;
    const bool package = fs::path(file).filename() == kPackageRuleName;
    std::string rule;
    int first = 0, lineNo = 0;
    size_t pos = 0;
    // The bound includes the end of the text, so a rule continued on the final line is still
    // completed: after a closing newline one more, empty line is read. Without a closing newline
    // pos becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        // The carriage return must go before the test for a trailing backslash, or continued lines
        // in files with Windows line ends would not be joined.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t lead = line.find_first_not_of(" \t");
        // Blank lines and comments are skipped only between rules; once a rule has begun, the line
        // is joined to it.
        if (rule.empty() && (lead == std::string::npos || line[lead] == '#')) continue;
        // A rule of several lines is reported by the number of its first line.
        if (rule.empty()) first = lineNo;
        const bool more = !line.empty() && line.back() == '\\';
        rule += more ? line.substr(0, line.size() - 1) : line;
        // A backslash on the last line has nothing to continue with, so the rule is judged as it
        // stands.
        if (more && pos <= text.size()) continue;
        bool vendor = false, product = false, hidraw = false, anySubsystem = true;
        UdevRule r;
        r.file = file;
        r.line = first;
        r.package = package;
        for (const Term& t : terms(rule)) {
            const std::string key = t.key, attr = t.attr;
            if (t.op == "==") {
                if ((key == "ATTRS" || key == "ATTR" || key == "SYSFS") && attr == "idVendor") vendor = namesId(t.value, "0483");
                if ((key == "ATTRS" || key == "ATTR" || key == "SYSFS") && attr == "idProduct") product = namesId(t.value, "a364");
                if (key == "ENV" && attr == "ID_VENDOR_ID") vendor = namesId(t.value, "0483");
                if (key == "ENV" && attr == "ID_MODEL_ID") product = namesId(t.value, "a364");
                // SUBSYSTEM=="usb" clears anySubsystem and leaves hidraw false, which marks the
                // rule as one for the USB device only. SUBSYSTEMS, which looks at parent devices,
                // is another key and does not narrow the rule.
                if (key == "SUBSYSTEM") {
                    anySubsystem = false;
                    hidraw = hidraw || namesId(t.value, "hidraw");
                }
                // A kernel name such as "hidraw*" picks the hidraw nodes just as the subsystem
                // match does.
                if (key == "KERNEL" && lower(t.value).starts_with("hidraw")) {
                    anySubsystem = false;
                    hidraw = true;
                }
            } else if (t.op != "!=") {
                // Setting a mode or an owner counts as giving access whatever the value; whether
                // it suffices for a user is judged from the node itself.
                if (key == "MODE" || key == "OWNER") r.opens = true;
                if (key == "GROUP") {
                    r.opens = true;
                    // With several GROUP assignments in a rule the last one stays.
                    r.group = t.value;
                }
                // Both = and += set the tag; -= takes it away and so gives nothing.
                if (key == "TAG" && t.value == "uaccess" && t.op != "-=") {
                    r.opens = true;
                    r.uaccess = true;
                }
            }
        }
        // Cleared before the id test, since the `continue` there would otherwise carry this rule's
        // text into the next one.
        rule.clear();
        if (!vendor || !product) continue;
        // A rule that names no subsystem applies to the hidraw node as well.
        r.hidraw = hidraw || anySubsystem;
        out.push_back(std::move(r));
    }
    return out;
}

// Works in two passes: the first lists the files of every folder and collects the masked names,
// the second reads the files. A mask in /etc/udev/rules.d can thus hide a file of
// /usr/lib/udev/rules.d, which comes earlier in the list.
RulesScan scanUdevRules(const std::vector<std::string>& dirs) {
    RulesScan scan;
    scan.applies = !dirs.empty();
    std::set<std::string> maskedNames;
    std::vector<std::vector<fs::path>> files(dirs.size());
    for (size_t i = 0; i < dirs.size(); ++i) {
        std::error_code ec;
        // A folder that cannot be opened sets ec, so the loop does not start; an error while
        // stepping ends this folder and keeps the files found so far.
        for (fs::directory_iterator it(dirs[i], ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() != ".rules") continue;
            if (masked(p)) maskedNames.insert(p.filename().string());
            else files[i].push_back(p);
        }
        // Directory iteration has no defined order; sorting makes the order of the rules, and so
        // the rule named in messages, the same on each run.
        std::sort(files[i].begin(), files[i].end());
    }
    for (const auto& dir : files) {
        for (const auto& p : dir) {
            if (maskedNames.count(p.filename().string())) continue;
            auto text = files::readFile(p.string(), {kMaxRulesFile, "a udev rules file"});
            // One unreadable file does not end the scan: its reason is kept and the next file is
            // read.
            if (!text) {
                scan.unreadable.push_back(text.error().message());
                continue;
            }
            for (auto& r : rulesInText(*text, p.string())) scan.rules.push_back(std::move(r));
        }
    }
    return scan;
}

// The first class the user falls into decides, even when it gives less than a later one: with mode
// 0066 the owner is refused though everyone else may read and write. The caller supplies group
// membership through inGroup.
Verdict judgeAccess(const link::NodeAccess& node, uint32_t uid, const InGroup& inGroup) {
    // Shift 6 picks the owner's bits, 3 the group's and 0 the others'. For mode 0640, bits(3) sees
    // 4: read yes, write no.
    auto bits = [&](int shift) { return std::pair<bool, bool>{(node.mode >> shift) & 4, (node.mode >> shift) & 2}; };
    if (uid == 0) return {true, true, "root"};
    if (uid == node.uid) {
        auto [r, w] = bits(6);
        return {r, w, "owner"};
    }
    // With a list, the group bits of the mode are its mask.
    bool maskR = true, maskW = true;
    for (const auto& e : node.acl)
        if (e.kind == link::AclEntry::Kind::Mask) {
            maskR = e.read;
            maskW = e.write;
        }
    // A named user's entry is decided before any group and is cut by the mask: rw- under a mask of
    // r-- leaves read only.
    for (const auto& e : node.acl)
        if (e.kind == link::AclEntry::Kind::User && e.id == uid)
            return {e.read && maskR, e.write && maskW, fmt::format("ACL user {}", e.name.empty() ? std::to_string(e.id) : e.name)};
    bool member = false, r = false, w = false;
    std::string by;
    // Adds up what the user's groups give. `by` names the first of them until read and write are
    // both there, then the one that was taken last: r-- from one group followed by rw- from
    // another names the second.
    auto take = [&](bool er, bool ew, const std::string& what) {
        member = true;
        if (er && maskR) r = true;
        if (ew && maskW) w = true;
        if (by.empty() || (r && w)) by = what;
    };
    if (inGroup(node.gid, node.group)) {
        // With a list the group bits are its mask, which bounds the owning
        // group's entry: they stand for it here.
        auto [gr, gw] = bits(3);
        take(gr, gw, fmt::format("group {}", node.group.empty() ? std::to_string(node.gid) : node.group));
    }
    for (const auto& e : node.acl)
        if (e.kind == link::AclEntry::Kind::Group && inGroup(e.id, e.name))
            take(e.read, e.write, fmt::format("ACL group {}", e.name.empty() ? std::to_string(e.id) : e.name));
    // A member of any matching group never reaches the others' bits: with mode 0606 the owning
    // group's members are refused.
    if (member) return {r, w, by};
    auto [o_r, o_w] = bits(0);
    return {o_r, o_w, "others"};
}

// Compares numeric ids only, as the running login holds them.
Verdict judgeNow(const link::NodeAccess& node, const link::UserAccess& user) {
    return judgeAccess(node, user.uid, [&](uint32_t gid, const std::string&) {
        return std::find(user.gids.begin(), user.gids.end(), gid) != user.gids.end();
    });
}

// Also accepts the groups listed for the account by name, so it allows at least what judgeNow
// allows. The difference between the two is access that a new login would bring.
Verdict judgeAccount(const link::NodeAccess& node, const link::UserAccess& user) {
    return judgeAccess(node, user.uid, [&](uint32_t gid, const std::string& name) {
        return has(user.accountGroups, name) ||
               std::find(user.gids.begin(), user.gids.end(), gid) != user.gids.end();
    });
}

// Reads the nine permission bits, three for each shift; higher bits such as setuid are not shown.
std::string modeText(uint32_t mode) {
    std::string s;
    for (int shift : {6, 3, 0}) {
        s += (mode >> shift) & 4 ? 'r' : '-';
        s += (mode >> shift) & 2 ? 'w' : '-';
        s += (mode >> shift) & 1 ? 'x' : '-';
    }
    return s;
}

// An entry without a name is shown by its number, as in "user:1000:rw-".
std::string aclText(const link::AclEntry& e) {
    switch (e.kind) {
        case link::AclEntry::Kind::User:
            return fmt::format("user:{}:{}", e.name.empty() ? std::to_string(e.id) : e.name, perm(e.read, e.write));
        case link::AclEntry::Kind::Group:
            return fmt::format("group:{}:{}", e.name.empty() ? std::to_string(e.id) : e.name, perm(e.read, e.write));
        case link::AclEntry::Kind::Mask: return fmt::format("mask::{}", perm(e.read, e.write));
    }
    return {};
}

// The mode is printed in octal with at least four digits, so 432 reads 0660. Owner and group fall
// back to their numbers when they have no name.
std::string nodeText(const link::NodeAccess& n) {
    std::string s = fmt::format("{:04o} {} owner {} group {}", n.mode, modeText(n.mode),
                                n.owner.empty() ? std::to_string(n.uid) : n.owner,
                                n.group.empty() ? std::to_string(n.gid) : n.group);
    if (n.acl.empty()) return s + ", no ACL";
    s += ", ACL";
    for (const auto& e : n.acl) s += " " + aclText(e);
    return s;
}

// The order matters: the rule file has to be in place before udev reloads its rules, and plugging
// in again makes udev apply them to a new node.
std::vector<std::string> installRuleFix() {
    return {fmt::format("install the package's udev rule: sudo apt install orva-cmd (it brings "
                        "/usr/lib/udev/rules.d/{0}), or from the sources: sudo cp packaging/{0} /etc/udev/rules.d/",
                        kPackageRuleName),
            "sudo udevadm control --reload", "unplug the sensor and plug it in again"};
}

// Tests the causes in a fixed order and returns the first that fits: the rules, then the login,
// then the state of the node, then the account's groups. It takes for granted that access failed.
// Either pointer may be null; the causes that rest on the rules alone are still found.
AccessCause explainNoAccess(const link::NodeAccess* node, const link::UserAccess* user, const RulesScan& rules,
                            const std::string& program) {
    // The pointers refer into rules.rules and are used only during this call.
    std::vector<const UdevRule*> hidraw, usbOnly;
    for (const auto& r : rules.rules) {
        if (!r.opens) continue;
        (r.hidraw ? hidraw : usbOnly).push_back(&r);
    }
    const std::string userName = user && !user->name.empty() ? user->name : "USER";
    // Has to come before the no-rule test, whose condition also holds when only USB rules were
    // found.
    if (rules.applies && hidraw.empty() && !usbOnly.empty()) {
        const UdevRule& r = *usbOnly.front();
        auto fix = installRuleFix();
        fix.insert(fix.begin(), fmt::format("the rule in {} line {} stays for the USB device; the hidraw node needs "
                                            "a rule of its own", r.file, r.line));
        return {"usb-only-rule",
                fmt::format("the udev rule in {} line {} matches only the usb subsystem: it opens the USB device, "
                            "not the hidraw node {} talks through",
                            r.file, r.line, program),
                fix};
    }
    if (rules.applies && hidraw.empty())
        return {"no-rule", "no udev rule gives the sensors' hidraw nodes to users", installRuleFix()};
    if (!node || !user) return {"denied", "the node is closed to this user", {"unplug the sensor and plug it in again"}};
    const AccessCause closed = {"denied", fmt::format("the node ({}) is closed to {}", nodeText(*node), userName),
                                {"unplug the sensor and plug it in again"}};
    // Without udev the advice about rules, logins and groups below has no meaning.
    if (!rules.applies) return closed;
    // Both read and write are needed: a login with read only counts as closed, and the account
    // must bring both for a new login to help.
    const Verdict now = judgeNow(*node, *user), account = judgeAccount(*node, *user);
    if ((!now.read || !now.write) && account.read && account.write)
        return {"login-again",
                fmt::format("{} has the {} since this login began: the login does not have it yet", userName,
                            account.by),
                {"log out and log in again"}};
    // The group a rule gives the node, and whether the node has it.
    std::string group;
    // The first group set by an opening hidraw rule is the one compared with the node; a uaccess
    // tag on any of these rules counts.
    bool uaccess = false;
    for (const auto* r : hidraw) {
        if (group.empty()) group = r->group;
        uaccess = uaccess || r->uaccess;
    }
    // The node shows a rule by belonging to its group or by carrying an access control list, which
    // is how the uaccess tag takes effect.
    const bool ruleApplied = (!group.empty() && node->group == group) || !node->acl.empty();
    if (!ruleApplied)
        return {"not-reconnected",
                fmt::format("the node does not show the rule of {} line {}: the sensor was plugged in before the "
                            "rule was installed",
                            hidraw.front()->file, hidraw.front()->line),
                {"unplug the sensor and plug it in again"}};
    // The group is suggested only if the node really belongs to it; joining it would not open a
    // node that shows the rule by its list alone.
    if (!group.empty() && node->group == group && !has(user->accountGroups, group)) {
        std::vector<std::string> fix = {fmt::format("sudo adduser {} {}", userName, group), "log out and log in again"};
        if (uaccess) fix.push_back("or work at the machine's own seat, whose user the rule gives the sensors to");
        return {"not-in-group", fmt::format("{} is not in the group {}, which the node belongs to", userName, group),
                fix};
    }
    return closed;
}

// The mode is written as octal text, since a JSON number would show 0660 as 432. "acl" is an array
// even when the node has no list.
void to_json(json::Json& j, const link::NodeAccess& n) {
    j = json::Json{{"mode", fmt::format("{:04o}", n.mode)},
                   {"owner", n.owner.empty() ? std::to_string(n.uid) : n.owner},
                   {"group", n.group.empty() ? std::to_string(n.gid) : n.group}};
    json::Json acl = json::Json::array();
    for (const auto& e : n.acl) acl.push_back(aclText(e));
    j["acl"] = std::move(acl);
}

}  // namespace orva::cli::doctor
