/*
 * Gives up root for a user, keeping the group a set-group-ID exec gave.
 */
#include "tools/support/application_user.hpp"

#include <grp.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace tarnel::ApplicationUser {

bool dropRootKeepingExecGroup(uid_t user, gid_t group) {
    const bool root = ::geteuid() == 0;
    const gid_t kept = root && ::getauxval(AT_SECURE) == 0 ? group : ::getegid();
    if (root && ::setgroups(0, nullptr) != 0) return false;
    // The group is set before the user, because once the user is no longer root, setresgid would
    // be refused.
    return ::setresgid(kept, kept, kept) == 0 && ::setresuid(user, user, user) == 0;
}

}  // namespace tarnel::ApplicationUser
