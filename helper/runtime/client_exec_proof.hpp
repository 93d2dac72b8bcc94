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
// is no such group or it cannot be looked up.
[[nodiscard]] std::optional<gid_t> groupNamed(std::string_view name);

// Requires of the process that connected with effective group
// `groupAtConnect` (SO_PEERCRED), in this order:
// - that the application's group is known ("client_exec_group_unknown": with
//   no such group every caller is refused);
// - that it connected with the application's group as its effective group
//   ("client_exec_peer_group");
// - that its groups and auxiliary vector can be read
//   ("client_exec_unreadable");
// - that the kernel started its program in secure-execution mode (AT_SECURE,
//   "client_exec_not_secure"): a process that merely inherited the group
//   from the application, as the web engine's helper processes do, has not;
// - that the application's group is its effective and saved group now
//   ("client_exec_status_group").
// A refusal is logged as that client-validation stage and thrown as
// PrivilegedRuntimeError unauthorizedClient.
void validate(const ProcessHandle& process, gid_t groupAtConnect, std::optional<gid_t> applicationGroup);

}  // namespace tarnel::ClientExecProof
