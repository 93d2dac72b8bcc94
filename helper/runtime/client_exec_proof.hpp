#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/process_info.hpp"

// The helper's first line: proof from the kernel that its caller is the
// application as its exec made it. The application's executable is
// set-group-ID to a group of its own that no user is a member of
// (ApplicationGroup::name), so only that exec gives a process the group; the
// kernel then starts it in secure-execution mode (the loader takes no library
// from the environment) and not dumpable (no process of the user attaches to
// it or writes into its memory), and a traced exec does not get the group. A
// caller must show all of it before anything else about it is looked at.
namespace tarnel::ClientExecProof {

// The identifier of the group named `name` (getgrnam_r); nothing when there
// is no such group, it cannot be looked up, or it has members (logged as
// "client_exec_group_members"): a member could make set-group-ID programs of
// its own.
[[nodiscard]] std::optional<gid_t> groupNamed(std::string_view name);

// Requires of the process that connected with effective group
// `groupAtConnect` (SO_PEERCRED), in this order:
// - that the application's group is known ("client_exec_group_unknown": with
//   no such group every caller is refused);
// - that it connected with the application's group as its effective group
//   ("client_exec_peer_group");
// - that the file it runs is an ELF program of this machine's word size and
//   machine ("client_exec_foreign_program"), so that its auxiliary vector has
//   the form read (a program of another word size keeps narrower pairs);
// - that its running image, groups and auxiliary vector can be read
//   ("client_exec_unreadable");
// - that the kernel started its program in secure-execution mode (AT_SECURE,
//   "client_exec_not_secure"): a process that merely inherited the group
//   from the application, as the web engine's helper processes do, has not;
// - that the application's group is its effective and saved group now
//   ("client_exec_status_group");
// - that the file it runs (/proc/<pid>/exe, the image itself) is what only
//   root can have made: a regular file owned by root and the application's
//   group, set-group-ID, writable by neither group nor others
//   ("client_exec_file"; a process that holds the group, as every program the
//   application starts does, can give its user's own file that group and
//   mode, and the exec of that file is as secure as the application's);
// - that it lies where only root can change it: every directory from "/"
//   down to its own root's and writable by no one else unless sticky
//   ("client_exec_directory"), so that no file of its user lies beside it
//   (a qt.conf naming plugins), and the path the kernel names for it leads
//   to it without a link ("client_exec_path").
// A refusal is logged as that client-validation stage and thrown as
// PrivilegedRuntimeError unauthorizedClient.
void validate(const ProcessHandle& process, gid_t groupAtConnect, std::optional<gid_t> applicationGroup);

}  // namespace tarnel::ClientExecProof
