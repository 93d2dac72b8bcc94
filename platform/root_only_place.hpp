#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/unique_fd.hpp"

// Whether a file lies where only root can change what its path names: the
// test of a place shared by the helper's checks of a client's executable and
// of the files mapped into it, and by the application's look at its own
// start. Whoever can write a directory on the way can put a tree of their own
// in its place; in a sticky directory such as /tmp others may add entries of
// their own but cannot rename or remove root's, which holds for root's file
// only while they cannot add a hard link to it either (fs.protected_hardlinks
// 1: a user may link only a file they own or may read and write).
namespace tarnel::RootOnlyPlace {

// Where the kernel tells whether users may link only their own files.
inline constexpr std::string_view kHardLinkProtectionSetting = "/proc/sys/fs/protected_hardlinks";

// Whether the setting's text says hard links are protected: "1", with or
// without the line's end. Anything else (0, nothing, another value) says not.
[[nodiscard]] bool hardLinksProtectedBy(std::string_view settingText);

// The kernel's fs.protected_hardlinks, read from `setting`: false when it
// cannot be read, so that a sticky directory is then refused.
[[nodiscard]] bool hardLinksProtected(const std::filesystem::path& setting = kHardLinkProtectionSetting);

// A directory whose entries only root can change: owned by root and writable
// by no one else, or sticky while others cannot link root's files into it
// (`stickyTrusted`).
[[nodiscard]] bool entriesChangeOnlyByRoot(const struct stat& status, bool stickyTrusted);

// An absolute path of plain names (no ".", "..", "" or trailing "/").
[[nodiscard]] bool isPlainAbsolutePath(std::string_view path);

// The directories that one check looks at, each opened once, from "/" down,
// one component at a time, never through a link.
class Directories {
public:
    // Tells whether hard links are protected; asked at most once, and only
    // when a sticky directory is met on the way.
    using HardLinkProtection = std::function<bool()>;

    Directories() : Directories([] { return hardLinksProtected(); }) {}
    explicit Directories(HardLinkProtection hardLinkProtection)
        : hardLinkProtection_(std::move(hardLinkProtection)) {}

    struct Directory {
        UniqueFd handle;  // invalid when a component is missing, a link or not a directory
        // This directory and every one above it change only by root.
        bool changedOnlyByRoot = false;
    };

    // `path` is absolute, made of plain names.
    const Directory& open(const std::string& path);

private:
    [[nodiscard]] bool changesOnlyByRoot(const struct stat& status);

    HardLinkProtection hardLinkProtection_;
    std::optional<bool> stickyTrusted_;
    std::map<std::string, Directory, std::less<>> opened_;
};

enum class Verdict {
    // The path leads, without a link, to the very file, through directories
    // only root can change.
    rootOnly,
    // Some directory from "/" down to the file's may be changed by another
    // user than root.
    directoryChangeable,
    // The path is not a plain absolute path, or does not lead to that file
    // (a component missing or a link, another file there now).
    elsewhere,
};

// Judges `path` as the place of the file whose status is `file`.
[[nodiscard]] Verdict judge(Directories& directories, const std::string& path, const struct stat& file);

}  // namespace tarnel::RootOnlyPlace
