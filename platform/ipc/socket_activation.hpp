#pragma once

#include <optional>

#include "common/base/unique_fd.hpp"

// The listening socket a service manager hands the service it starts for a
// connection (systemd's socket activation, as launchd hands a daemon its Mach
// service): the manager listens, starts the service once a caller connects,
// and passes the listening socket on. The protocol: the descriptors start at
// 3 (firstPassedDescriptor), LISTEN_FDS counts them and LISTEN_PID names the
// process they are for, in decimal; LISTEN_FDNAMES may name them.
namespace tarnel::ipc::SocketActivation {

inline constexpr int firstPassedDescriptor = 3;

// The one socket passed to this process. Nothing when none was: no
// LISTEN_PID, one that names another process (the variables were inherited
// from a parent that was started so), or LISTEN_FDS 0. The three variables
// are removed in every case, so that no program this process starts takes
// them for its own, and every passed descriptor is made close-on-exec.
// Throws SystemError EINVAL for variables that are not decimal numbers, and
// for more than one descriptor (all are closed then): the service listens on
// one socket. What the socket is, is judged by whoever takes it
// (Server::adopt).
[[nodiscard]] std::optional<UniqueFd> takeListeningSocket();

}  // namespace tarnel::ipc::SocketActivation
