#include "platform/exec_proof.hpp"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/root_only_place.hpp"

namespace tarnel::ExecProof {

namespace {

// The machine this program was built for: a program of another word size or
// machine would keep its auxiliary vector in another form.
#if defined(__x86_64__)
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "the machine of the application's programs is not known"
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

}  // namespace

GroupLookup lookUpGroup(std::string_view name) {
    const std::string text(name);
    const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    // A group with many members needs more room than suggested.
    for (; buffer.size() <= std::size_t{1} << 20; buffer.resize(buffer.size() * 2)) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr) return {};
        if (found->gr_mem != nullptr && found->gr_mem[0] != nullptr) return {std::nullopt, true};
        return {found->gr_gid, false};
    }
    return {};
}

bool isRootsSetGroupProgram(const struct stat& file, gid_t group) {
    return S_ISREG(file.st_mode) && file.st_uid == 0 && file.st_gid == group && (file.st_mode & S_ISGID) != 0 &&
           (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<Gap> judge(const ProcessHandle::RunningImage& image,
                         const std::optional<ProcessCredentials>& credentials, gid_t group) {
    // Its auxiliary vector has the form read only for a program of this
    // machine's word size.
    if (!isNativeProgram(image.file.get())) return Gap::foreignProgram;
    if (!credentials) return Gap::unreadable;
    if (!credentials->secureExecution) return Gap::notSecure;
    if (credentials->effectiveGroup != group || credentials->savedGroup != group) return Gap::groupNotHeld;
    // The file it runs, which gave it the group: root's, in a place only
    // root can change.
    struct stat file {};
    if (::fstat(image.file.get(), &file) != 0) return Gap::unreadable;
    if (!isRootsSetGroupProgram(file, group)) return Gap::notRootsProgram;
    RootOnlyPlace::Directories directories;
    switch (RootOnlyPlace::judge(directories, image.path, file)) {
        case RootOnlyPlace::Verdict::rootOnly: return std::nullopt;
        case RootOnlyPlace::Verdict::directoryChangeable: return Gap::placeChangeable;
        case RootOnlyPlace::Verdict::elsewhere: return Gap::elsewhere;
    }
    return Gap::elsewhere;
}

std::optional<Gap> judge(const ProcessHandle& process, gid_t group) {
    const auto image = process.openExecutable();
    if (!image) return Gap::unreadable;
    return judge(*image, process.credentials(), group);
}

std::optional<Gap> judgeThisProcess(gid_t group) {
    ProcessHandle::RunningImage image;
    image.file = UniqueFd(::open("/proc/self/exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (!image.file || length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return Gap::unreadable;
    image.path.assign(buffer.data(), static_cast<std::size_t>(length));
    std::optional<ProcessCredentials> credentials;
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    errno = 0;
    const unsigned long secure = ::getauxval(AT_SECURE);
    if (errno == 0 && secure <= 1 && ::getresgid(&real, &effective, &saved) == 0) {
        credentials = ProcessCredentials{real, effective, saved, secure == 1};
    }
    return judge(image, credentials, group);
}

}  // namespace tarnel::ExecProof
