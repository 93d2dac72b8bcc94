#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/process_info.hpp"

// The kernel's proof that a process is the application as its exec made it.
// The application's executable is set-group-ID to a group of its own that no
// user is a member of (ApplicationGroup::name), so only that exec gives a
// process the group; the kernel then starts it in secure-execution mode (the
// loader takes no library from the environment) and not dumpable (no process
// of the user attaches to it or writes into its memory), and a traced exec
// does not get the group. The helper requires the proof of every caller; the
// application looks at its own at start, with the same judge, to say why the
// helper will refuse it.
namespace tarnel::ExecProof {

// The group named `name` (getgrnam_r): its identifier, or nothing when there
// is no such group or it cannot be looked up; `withMembers` when it has
// members, which makes it prove nothing (a member could make set-group-ID
// programs of its own).
struct GroupLookup {
    std::optional<gid_t> group;
    bool withMembers = false;
};
[[nodiscard]] GroupLookup lookUpGroup(std::string_view name);

// What a process lacks of the proof, in the order it is judged.
enum class Gap {
    // The file it runs is not an ELF program of this machine's word size and
    // machine, so its auxiliary vector has another form.
    foreignProgram,
    // Its running image, groups or auxiliary vector cannot be read.
    unreadable,
    // The kernel did not start its program in secure-execution mode
    // (AT_SECURE 0): its exec changed no id, as for a process that merely
    // inherited the group (every program the application starts), a program
    // without the bit, or one on a file system mounted nosuid.
    notSecure,
    // The group is not its effective and saved group now (a secure exec
    // under a tracer keeps the tracee's groups).
    groupNotHeld,
    // The file it runs (the image itself) is not what only root can have
    // made: a regular file owned by root and the group, set-group-ID,
    // writable by neither group nor others. A process that holds the group
    // can give its user's own file that group and mode, and the exec of that
    // file is as secure as the application's.
    notRootsProgram,
    // A directory from "/" down to the file's own may be changed by a user
    // other than root (RootOnlyPlace), so that a file of a user could lie
    // beside it (a qt.conf naming plugins).
    placeChangeable,
    // The path the kernel names for the image does not lead to it without a
    // link: a link on the way, or its name removed or replaced since.
    elsewhere,
};

// Judges whether a process carries the proof that root's set-group-ID
// program gave it `group` at its exec, and lies where only root can change
// it, from what was read of it: its running image (the file it runs and the
// path the kernel names for it, relative to this process's root) and its
// groups and secure-execution mark (none when they could not be read).
// Nothing when it does, else the first gap found, in the order above.
[[nodiscard]] std::optional<Gap> judge(const ProcessHandle::RunningImage& image,
                                       const std::optional<ProcessCredentials>& credentials, gid_t group);

// The same of another process, read through its handle (/proc/<pid>: exe,
// auxv and status), as the helper reads its caller.
[[nodiscard]] std::optional<Gap> judge(const ProcessHandle& process, gid_t group);

// The same of this very process: its image through /proc/self/exe, and its
// groups and mark as it holds them (getresgid, getauxval), since a process
// that is not dumpable (every set-group-ID one) cannot read its own
// /proc/self/auxv unless it is root.
[[nodiscard]] std::optional<Gap> judgeThisProcess(gid_t group);

// What only root may have made: `file` a regular file owned by root and
// `group`, set-group-ID, that neither group nor others may write.
[[nodiscard]] bool isRootsSetGroupProgram(const struct stat& file, gid_t group);

}  // namespace tarnel::ExecProof
