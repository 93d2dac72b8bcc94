#pragma once

#include <string_view>

namespace tarnel::ApplicationGroup {

// The system group, with no members, that the application's executable is
// set-group-ID to (owner root, mode 2755). The kernel runs a program that
// gains a group at its exec in secure-execution mode: the loader takes no
// library from the environment, and the process is not dumpable from its
// first instruction. The helper serves only a caller with this group and
// that mark (ExecProof, platform/exec_proof.hpp).
inline constexpr std::string_view name = "tarnel-direct";

}  // namespace tarnel::ApplicationGroup
