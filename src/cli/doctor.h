// The doctor's judgements: whether this user may open a sensor's node and why
// not, and which udev rules give the sensors to users. Plain logic over what
// the system shows; the doctor command gathers it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "link/hid.h"

namespace orva::cli::doctor {

// The udev rules folders the system reads, as the check looks at them.
std::vector<std::string> defaultRulesDirs();

// The name of the package's rules file.
inline constexpr const char* kPackageRuleName = "70-orva-sensors.rules";

// One rule for the sensors' ids (0483:a364) in a rules file.
struct UdevRule {
    std::string file;  // path of the rules file
    int line = 0;      // its first line, from 1
    bool package = false;     // in the package's rules file
    bool hidraw = false;      // matches the hidraw subsystem (or any subsystem)
    bool opens = false;       // gives access: MODE, GROUP, OWNER or the uaccess tag
    std::string group;        // GROUP="..." it sets, empty: none
    bool uaccess = false;     // TAG+="uaccess"
};

// The rules for the sensors in `dirs`, in the order of the folders and of the
// files' names in each; a file masked by a file of the same name that is empty
// or a link to /dev/null is left out, as udev leaves it out. Folders that do
// not exist are skipped; unreadable files go to `unreadable` with the reason.
struct RulesScan {
    std::vector<UdevRule> rules;
    std::vector<std::string> unreadable;
    bool applies = true;  // false without folders: a system without udev (Windows)
};
RulesScan scanUdevRules(const std::vector<std::string>& dirs);

// The rules of one file's text (for scanUdevRules and tests).
std::vector<UdevRule> rulesInText(const std::string& text, const std::string& file);

// Whether the user may read and write a node, by the rules of the system:
// root may; the owner by the owner's bits; a named user of the access control
// list by its entry; else the owning group and the named groups the user is
// in (any that allows it), bounded by the mask; else the others' bits.
struct Verdict {
    bool read = false;
    bool write = false;
    std::string by;  // what decided: "root", "owner", "group plugdev", "ACL user anna", "others"
};
using InGroup = std::function<bool(uint32_t gid, const std::string& name)>;
Verdict judgeAccess(const link::NodeAccess& node, uint32_t uid, const InGroup& inGroup);
// The same for the groups of this login, and for the groups of the account.
Verdict judgeNow(const link::NodeAccess& node, const link::UserAccess& user);
Verdict judgeAccount(const link::NodeAccess& node, const link::UserAccess& user);

// "rw-rw----"
std::string modeText(uint32_t mode);
// "user:anna:rw-", "group:plugdev:r--", "mask::rw-"
std::string aclText(const link::AclEntry& e);
// "0660 rw-rw---- owner root group plugdev, ACL user:anna:rw- mask::rw-"
std::string nodeText(const link::NodeAccess& node);

// Why a node that cannot be opened is closed to this user, with the fix; the
// cause is one of the stable words below.
struct AccessCause {
    std::string cause;  // "no-rule", "usb-only-rule", "not-reconnected", "not-in-group", "login-again", "denied"
    std::string message;
    std::vector<std::string> fix;
};
AccessCause explainNoAccess(const link::NodeAccess* node, const link::UserAccess* user, const RulesScan& rules,
                            const std::string& program);

// What to do to install the package's rule.
std::vector<std::string> installRuleFix();

void to_json(json::Json& j, const link::NodeAccess& n);

}  // namespace orva::cli::doctor
