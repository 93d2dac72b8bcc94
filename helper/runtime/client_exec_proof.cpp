#include "helper/runtime/client_exec_proof.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/process/runtime_error.hpp"
#include "helper/runtime/client_code_validator.hpp"

namespace tarnel::ClientExecProof {

namespace {

[[noreturn]] void refuse(std::string_view stage) {
    ClientCodeValidator::log(stage, std::nullopt);
    throw PrivilegedRuntimeError(PrivilegedRuntimeError::Case::unauthorizedClient);
}

}  // namespace

std::optional<gid_t> groupNamed(std::string_view name) {
    const std::string text(name);
    const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    // A group with many members needs more room than suggested.
    for (; buffer.size() <= std::size_t{1} << 20; buffer.resize(buffer.size() * 2)) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr) return std::nullopt;
        return found->gr_gid;
    }
    return std::nullopt;
}

void validate(const ProcessHandle& process, gid_t groupAtConnect, std::optional<gid_t> applicationGroup) {
    if (!applicationGroup) refuse("client_exec_group_unknown");
    if (groupAtConnect != *applicationGroup) refuse("client_exec_peer_group");
    const auto credentials = process.credentials();
    if (!credentials) refuse("client_exec_unreadable");
    if (!credentials->secureExecution) refuse("client_exec_not_secure");
    if (credentials->effectiveGroup != *applicationGroup || credentials->savedGroup != *applicationGroup) {
        refuse("client_exec_status_group");
    }
}

}  // namespace tarnel::ClientExecProof
