/*
 * Turns the kernel's exec proof into the helper's client refusals: groupNamed finds the
 * application's group, and validate checks in turn that the group is known, that the peer
 * connected with it as its effective group, and then ExecProof::judge. Each failure is logged as
 * its stage and thrown as unauthorizedClient.
 */
#include "helper/runtime/client_exec_proof.hpp"

#include "common/process/runtime_error.hpp"
#include "helper/runtime/client_code_validator.hpp"
#include "platform/exec_proof.hpp"

namespace tarnel::ClientExecProof {

namespace {

// Logging comes before the throw, so every refusal leaves its stage behind; no caller continues
// past it.
[[noreturn]] void refuse(std::string_view stage) {
    ClientCodeValidator::log(stage, std::nullopt);
    throw PrivilegedRuntimeError(PrivilegedRuntimeError::Case::unauthorizedClient);
}

// The client-validation stage each gap is refused as.
std::string_view stageOf(ExecProof::Gap gap) {
    switch (gap) {
        case ExecProof::Gap::foreignProgram: return "client_exec_foreign_program";
        case ExecProof::Gap::unreadable: return "client_exec_unreadable";
        case ExecProof::Gap::notSecure: return "client_exec_not_secure";
        case ExecProof::Gap::groupNotHeld: return "client_exec_status_group";
        case ExecProof::Gap::notRootsProgram: return "client_exec_file";
        case ExecProof::Gap::placeChangeable: return "client_exec_directory";
        case ExecProof::Gap::elsewhere: return "client_exec_path";
    }
    // Reached only for a gap value outside the listed cases.
    return "client_exec_unreadable";
}

}  // namespace

std::optional<gid_t> groupNamed(std::string_view name) {
    const ExecProof::GroupLookup found = ExecProof::lookUpGroup(name);
    // Only logged here; what is answered is lookUpGroup's group as found.
    if (found.withMembers) ClientCodeValidator::log("client_exec_group_members", std::nullopt);
    return found.group;
}

void validate(const ProcessHandle& process, gid_t groupAtConnect, std::optional<gid_t> applicationGroup) {
    if (!applicationGroup) refuse("client_exec_group_unknown");
    if (groupAtConnect != *applicationGroup) refuse("client_exec_peer_group");
    // Runs only after both group checks passed.
    if (const auto gap = ExecProof::judge(process, *applicationGroup)) refuse(stageOf(*gap));
}

}  // namespace tarnel::ClientExecProof
