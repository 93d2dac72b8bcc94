#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>

#include "common/base/unique_fd.hpp"

// Whether a file lies where only root can change what its path names: the
// helper's test of a place, shared by the check of a client's executable and
// of the files mapped into it. Whoever can write a directory on the way can
// put a tree of their own in its place; in a sticky directory such as /tmp
// others may add entries of their own but cannot rename or remove root's.
namespace tarnel::RootOnlyPlace {

// A directory whose entries only root can change: owned by root and writable
// by no one else, or sticky.
[[nodiscard]] bool entriesChangeOnlyByRoot(const struct stat& status);

// An absolute path of plain names (no ".", "..", "" or trailing "/").
[[nodiscard]] bool isPlainAbsolutePath(std::string_view path);

// The directories that one check looks at, each opened once, from "/" down,
// one component at a time, never through a link.
class Directories {
public:
    struct Directory {
        UniqueFd handle;  // invalid when a component is missing, a link or not a directory
        // This directory and every one above it change only by root.
        bool changedOnlyByRoot = false;
    };

    // `path` is absolute, made of plain names.
    const Directory& open(const std::string& path);

private:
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
