#pragma once

#include <sys/types.h>

// How a tool that plays the application becomes the user the application
// runs as: the tests and the demo start these tools as root, or as "nobody"
// when they attack.
namespace tarnel::ApplicationUser {

// The user the tools play the application as, and its group.
inline constexpr uid_t kNobody = 65534;

// Gives up root for `user`, as a program that plays the application run by
// a user: the group a set-group-ID exec gave it (AT_SECURE) becomes its real,
// effective and saved group, as the application keeps it; root that no such
// exec gave a group takes `group` instead. A process that is not root keeps
// its effective group as all three and becomes `user` only if it is that
// user already. False when the kernel refuses a step.
[[nodiscard]] bool dropRootKeepingExecGroup(uid_t user, gid_t group);

}  // namespace tarnel::ApplicationUser
