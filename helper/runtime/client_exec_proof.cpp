#include "helper/runtime/client_exec_proof.hpp"

#include <elf.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/process/runtime_error.hpp"
#include "helper/runtime/client_code_validator.hpp"
#include "helper/runtime/root_only_place.hpp"

namespace tarnel::ClientExecProof {

namespace {

[[noreturn]] void refuse(std::string_view stage) {
    ClientCodeValidator::log(stage, std::nullopt);
    throw PrivilegedRuntimeError(PrivilegedRuntimeError::Case::unauthorizedClient);
}

// The machine this helper was built for: a program of another word size or
// machine would keep its auxiliary vector in another form.
#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "the machine of the helper's clients is not known"
#endif

// Whether the open file begins as an ELF program of this machine's word
// size, byte order and machine.
bool isNativeProgram(int file) {
    Elf64_Ehdr header{};
    if (::pread(file, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
           header.e_ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) &&
           header.e_machine == kMachine;
}

// What only root may have made: the file owned by root and the group,
// set-group-ID, a regular file no one else may write.
bool isRootsSetGroupProgram(const struct stat& file, gid_t group) {
    return S_ISREG(file.st_mode) && file.st_uid == 0 && file.st_gid == group && (file.st_mode & S_ISGID) != 0 &&
           (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file the process runs, which gave it the group: root's, in a place
// only root can change.
void validateExecutable(const ProcessHandle::RunningImage& image, gid_t group) {
    struct stat file {};
    if (::fstat(image.file.get(), &file) != 0) refuse("client_exec_unreadable");
    if (!isRootsSetGroupProgram(file, group)) refuse("client_exec_file");
    RootOnlyPlace::Directories directories;
    switch (RootOnlyPlace::judge(directories, image.path, file)) {
        case RootOnlyPlace::Verdict::rootOnly: return;
        case RootOnlyPlace::Verdict::directoryChangeable: refuse("client_exec_directory");
        case RootOnlyPlace::Verdict::elsewhere: refuse("client_exec_path");
    }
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
        // A member could make set-group-ID programs of its own.
        if (found->gr_mem != nullptr && found->gr_mem[0] != nullptr) {
            ClientCodeValidator::log("client_exec_group_members", std::nullopt);
            return std::nullopt;
        }
        return found->gr_gid;
    }
    return std::nullopt;
}

void validate(const ProcessHandle& process, gid_t groupAtConnect, std::optional<gid_t> applicationGroup) {
    if (!applicationGroup) refuse("client_exec_group_unknown");
    if (groupAtConnect != *applicationGroup) refuse("client_exec_peer_group");
    // Its auxiliary vector has the form read only for a program of this
    // machine's word size.
    const auto image = process.openExecutable();
    if (!image) refuse("client_exec_unreadable");
    if (!isNativeProgram(image->file.get())) refuse("client_exec_foreign_program");
    const auto credentials = process.credentials();
    if (!credentials) refuse("client_exec_unreadable");
    if (!credentials->secureExecution) refuse("client_exec_not_secure");
    if (credentials->effectiveGroup != *applicationGroup || credentials->savedGroup != *applicationGroup) {
        refuse("client_exec_status_group");
    }
    validateExecutable(*image, *applicationGroup);
}

}  // namespace tarnel::ClientExecProof
