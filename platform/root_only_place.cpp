#include "platform/root_only_place.hpp"

#include <fcntl.h>

#include <algorithm>
#include <exception>

#include "common/base/files.hpp"

namespace tarnel::RootOnlyPlace {

bool hardLinksProtectedBy(std::string_view settingText) { return settingText == "1" || settingText == "1\n"; }

bool hardLinksProtected(const std::filesystem::path& setting) {
    try {
        const auto text = files::readIfExists(setting, 64);
        return text && hardLinksProtectedBy(*text);
    } catch (const std::exception&) {
        return false;
    }
}

bool entriesChangeOnlyByRoot(const struct stat& status, bool stickyTrusted) {
    if (status.st_uid != 0) return false;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return stickyTrusted && (status.st_mode & S_ISVTX) != 0;
}

bool isPlainAbsolutePath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, slash - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = slash + 1;
    }
    return true;
}

const Directories::Directory& Directories::open(const std::string& path) {
    if (const auto found = opened_.find(path); found != opened_.end()) return found->second;
    Directory directory;
    struct stat status {};
    if (path == "/") {
        directory.handle = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        directory.changedOnlyByRoot = true;
    } else {
        const std::size_t slash = path.rfind('/');
        const Directory& parent = open(slash == 0 ? std::string("/") : path.substr(0, slash));
        if (parent.handle) {
            directory.handle = UniqueFd(::openat(parent.handle.get(), path.c_str() + slash + 1,
                                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        directory.changedOnlyByRoot = parent.changedOnlyByRoot;
    }
    if (directory.handle && ::fstat(directory.handle.get(), &status) != 0) directory.handle.reset();
    directory.changedOnlyByRoot = directory.handle && directory.changedOnlyByRoot && changesOnlyByRoot(status);
    return opened_.emplace(path, std::move(directory)).first->second;
}

bool Directories::changesOnlyByRoot(const struct stat& status) {
    // The setting is read only for a directory that others may write.
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return entriesChangeOnlyByRoot(status, false);
    if (!stickyTrusted_) stickyTrusted_ = hardLinkProtection_ && hardLinkProtection_();
    return entriesChangeOnlyByRoot(status, *stickyTrusted_);
}

Verdict judge(Directories& directories, const std::string& path, const struct stat& file) {
    if (!isPlainAbsolutePath(path)) return Verdict::elsewhere;
    const std::size_t slash = path.rfind('/');
    const auto& directory = directories.open(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (!directory.handle) return Verdict::elsewhere;
    if (!directory.changedOnlyByRoot) return Verdict::directoryChangeable;
    struct stat found {};
    if (::fstatat(directory.handle.get(), path.c_str() + slash + 1, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        found.st_dev != file.st_dev || found.st_ino != file.st_ino) {
        return Verdict::elsewhere;
    }
    return Verdict::rootOnly;
}

}  // namespace tarnel::RootOnlyPlace
