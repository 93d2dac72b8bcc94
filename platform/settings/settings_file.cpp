#include "platform/settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"

namespace tarnel::SettingsFile {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string unusable(const char* operation, int error) {
    return std::string("unusable error=") + SystemError(operation, error).message();
}

// Why the entry may not be used as the settings file; nothing when it may.
std::optional<std::string> refusalOf(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return "link";
    if (!S_ISREG(status.st_mode)) return "not_regular_file";
    if (status.st_uid != ::geteuid()) return "other_owner uid=" + std::to_string(status.st_uid);
    if ((status.st_mode & 022) != 0) return "writable_by_others mode=" + octal(status.st_mode);
    // A second name outside the folder is a way in for whoever made it.
    if (status.st_nlink != 1) return "hard_linked";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> prepare(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    try {
        files::ensurePrivateDirectory(folder);
    } catch (const std::exception& error) {
        return "folder error=" + errorMessage(error);
    }
    // The folder is the user's and 0700 now: no one else can change its
    // entries between the look below and the reads that follow it.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return unusable("open", errno);
    const std::string name = file.filename().string();
    struct stat status {};
    if (::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return unusable("stat", errno);
        UniqueFd made(::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600));
        // The umask may have narrowed the mode; set it exactly.
        if (!made || ::fchmod(made.get(), 0600) != 0) return unusable("create", errno);
        return std::nullopt;
    }
    if (auto refusal = refusalOf(status)) return refusal;
    if ((status.st_mode & 07777) != 0600) {
        // O_NONBLOCK: nothing at this name can block an open that only sets a mode.
        UniqueFd fd(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return unusable("open", errno);
        if (::fchmod(fd.get(), 0600) != 0) return unusable("chmod", errno);
    }
    return std::nullopt;
}

void keepPrivate(const std::filesystem::path& file) noexcept {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return;
    if ((status.st_mode & 07777) != 0600) static_cast<void>(::fchmod(fd.get(), 0600));
}

}  // namespace tarnel::SettingsFile
