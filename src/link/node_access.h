// Who may open a device node on this system: its owner, group, mode and POSIX
// access control list, and the user and groups the program runs with. Only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "link/hid.h"

namespace orva::link {

// The named user, named group and mask entries of an access control list in
// the form the kernel keeps it in the extended attribute
// "system.posix_acl_access": a 4-byte version (2), then 8-byte entries of tag
// (16 bits), permissions (16 bits) and id (32 bits), little-endian. The entries
// of owner, owning group and others repeat the mode and are left out. Names
// stay empty (readNodeAccess fills them in).
Result<std::vector<AclEntry>> parsePosixAcl(std::span<const uint8_t> xattr);

// The node at `path` (links followed) as stat and its extended attribute show it.
Result<NodeAccess> readNodeAccess(const std::string& path);

// The user of this process (effective ids) with its groups now and its
// account's groups in the group database.
Result<UserAccess> readUserAccess();

// The processes other than this one with an open file on the node at `path`,
// by process id, from the links of /proc/PID/fd: a file is the node when it is
// the same character device (or the same file), however it was reached.
// Processes whose open files this user may not see are left out.
Result<std::vector<NodeHolder>> readNodeHolders(const std::string& path, const std::string& proc = "/proc");

}  // namespace orva::link
