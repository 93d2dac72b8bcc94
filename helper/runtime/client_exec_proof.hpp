#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/process_info.hpp"

// The helper's first line: proof from the kernel that its caller is the
// application as its exec made it (ExecProof, platform/exec_proof.hpp, which
// the application also runs on itself at start). A caller must show all of
// it before anything else about it is looked at.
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
// - then ExecProof::judge, each gap refused as its stage: the file it runs
//   an ELF program of this machine's word size and machine
//   ("client_exec_foreign_program"); its running image, groups and auxiliary
//   vector readable ("client_exec_unreadable"); started in secure-execution
//   mode ("client_exec_not_secure"); the group its effective and saved group
//   now ("client_exec_status_group"); the image root's and the group's,
//   set-group-ID, writable by neither group nor others ("client_exec_file");
//   every directory from "/" down to its own root's alone
//   ("client_exec_directory"); the path the kernel names for it leading to
//   it without a link ("client_exec_path").
// A refusal is logged as that client-validation stage and thrown as
// PrivilegedRuntimeError unauthorizedClient.
void validate(const ProcessHandle& process, gid_t groupAtConnect, std::optional<gid_t> applicationGroup);

}  // namespace tarnel::ClientExecProof
