/*
 * Wraps POSIX file calls for crash-safe replacement, bounded reads, exclusive copies and checks on
 * directories and files that must be private to root. Each failure goes through fail, which turns
 * errno into a SystemError naming the operation and path. The try blocks around writing unlink the
 * half-made file before rethrowing. writeAtomically and copyToNewFile share writeAll, and
 * readIfExists and readRootPrivateFile share readAll and its size limit.
 * inspectRootPrivateDirectory judges by lstat, and prepareRootPrivateDirectory adds creation or
 * tightening, working through a descriptor opened with O_NOFOLLOW.
 */
#include "common/base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/error.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/uuid.hpp"

namespace tarnel::files {

namespace {

// The message is the operation, a space and the path, as in "fsync /var/x"; the saved errno goes
// into the SystemError beside it.
[[noreturn]] void fail(const char* operation, const std::filesystem::path& path) {
    // Taken before the message is built: its allocations may change errno.
    const int error = errno;
    throw SystemError(std::string(operation) + " " + path.string(), error);
}

// write may take fewer bytes than offered, so the view is trimmed by what was written and the rest
// is retried: with 10 bytes and 4 written, the next call gets the last 6. An EINTR is retried
// without progress.
void writeAll(int fd, std::string_view contents, const std::filesystem::path& path) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Reads 64 KiB at a time until read returns 0. The limit is tested before appending, so the result
// never exceeds maximumSize: a file of exactly that size passes.
std::string readAll(int fd, std::size_t maximumSize, const std::filesystem::path& path) {
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            fail("read", path);
        }
        if (count == 0) break;
        // With maximumSize 100, 90 bytes held and 20 just read, 110 > 100 fails with EFBIG and
        // discards what was read.
        if (contents.size() + static_cast<std::size_t>(count) > maximumSize) {
            errno = EFBIG;
            fail("read", path);
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

// Owner uid 0 and no group or other bits: mode 0700 or 0600 passes, 0750 fails. The file type is
// not looked at; each caller tests it separately.
bool isPrivateToRoot(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & 077) == 0; }

}  // namespace

void syncDirectory(const std::filesystem::path& directory) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed open and a failed fsync are both reported as "fsync".
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("fsync", directory);
}

void writeAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    // A bare file name has no parent, so the temporary file and the directory sync use the current
    // directory.
    const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary name is hidden, has a random suffix, and lives in the target's own directory
    // so the rename stays within one directory and O_EXCL does not meet a leftover file.
    const auto temporary = directory / ("." + path.filename().string() + ".tmp-" + Uuid::random().text());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) fail("create", temporary);
    try {
        // The umask may have narrowed the mode; set it exactly.
        if (::fchmod(fd.get(), mode) != 0) fail("chmod", temporary);
        writeAll(fd.get(), contents, temporary);
        if (::fsync(fd.get()) != 0) fail("fsync", temporary);
        // release hands the descriptor to close so UniqueFd does not close it a second time; an
        // error from close is reported as well.
        if (::close(fd.release()) != 0) fail("close", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail("rename", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename is synced only after it succeeded; a failure here throws although the new file is
    // already in place.
    syncDirectory(directory);
}

void ensurePrivateDirectory(const std::filesystem::path& path) {
    // A root path is its own parent, which ends the recursion. Only parents that stat cannot see
    // are created, each through this same function, so each gets the owner check and mode 0700.
    if (path.has_parent_path() && path.parent_path() != path) {
        struct stat parent {};
        if (::stat(path.parent_path().c_str(), &parent) != 0) {
            ensurePrivateDirectory(path.parent_path());
        }
    }
    // EEXIST is accepted: whatever stands there is judged through the descriptor below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir", path);
    // Judged and tightened through a descriptor opened without following a
    // link: a link or a file at the path fails here (ENOTDIR).
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("open", path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail("stat", path);
    if (status.st_uid != ::geteuid()) {
        throw SystemError("use the folder " + path.string() + " (owned by user " + std::to_string(status.st_uid) + ")",
                          EPERM);
    }
    // Masking with 07777 also catches setuid, setgid and sticky bits, so 01700 is tightened to
    // 0700 just as 0755 is.
    if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) fail("chmod", path);
}

std::optional<std::string> readIfExists(const std::filesystem::path& path, std::size_t maximumSize) {
    // O_NONBLOCK: opening a FIFO put in a file's place must not hang the reader;
    // it is refused below as not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Only a missing file gives nullopt; any other open failure, such as EACCES, throws.
        if (errno == ENOENT) return std::nullopt;
        fail("open", path);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) fail("stat", path);
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        fail("read", path);
    }
    return readAll(fd.get(), maximumSize, path);
}

void removeIfExists(const std::filesystem::path& path) {
    // unlink does not remove directories, so a directory at the path throws.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("remove", path);
}

bool entryExists(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow a link, so a dangling link counts as present; any error other than
    // ENOENT also answers true.
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

void copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& destination, mode_t mode) {
    // O_NONBLOCK: a FIFO put in the source's place must not hang the copy; it
    // is refused below as not a regular file.
    UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!input) fail("open", source);
    struct stat status {};
    if (::fstat(input.get(), &status) != 0) fail("stat", source);
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        fail("copy", source);
    }
    // O_EXCL makes an existing destination fail with EEXIST before anything is written, and
    // O_NOFOLLOW refuses a link at the destination.
    UniqueFd output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!output) fail("create", destination);
    try {
        // The umask may have narrowed the mode; set it exactly.
        if (::fchmod(output.get(), mode) != 0) fail("chmod", destination);
        // A 1 MiB heap buffer is reused for every read.
        std::string buffer(1 << 20, '\0');
        for (;;) {
            const ssize_t count = ::read(input.get(), buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                fail("read", source);
            }
            if (count == 0) break;
            writeAll(output.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)), destination);
        }
        if (::fsync(output.get()) != 0) fail("fsync", destination);
        if (::close(output.release()) != 0) fail("close", destination);
    } catch (...) {
        ::unlink(destination.c_str());
        throw;
    }
}

void renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the kernel refuse an existing `to` in the same call, with no gap
    // between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) fail("rename", to);
}

RootPrivateDirectory inspectRootPrivateDirectory(const std::filesystem::path& path) {
    struct stat status {};
    // lstat judges a link itself, so a link to a good directory is not S_ISDIR and comes out
    // unsafe.
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT ? RootPrivateDirectory::missing : RootPrivateDirectory::unreadable;
    }
    return S_ISDIR(status.st_mode) && isPrivateToRoot(status) ? RootPrivateDirectory::safe
                                                                : RootPrivateDirectory::unsafe;
}

namespace detail {

RootPrivateDirectory prepareRootPrivateDirectory(const std::filesystem::path& path,
                                                 RootPrivateDirectoryOptions options) {
    RootPrivateDirectory state = inspectRootPrivateDirectory(path);
    if (state == RootPrivateDirectory::missing && options.createWhenMissing) {
        // ensurePrivateDirectory throws SystemError on failure; a directory it made that is not
        // owned by root is then judged unsafe by the second inspection.
        ensurePrivateDirectory(path);
        // Whatever now stands there is judged like an existing entry.
        state = inspectRootPrivateDirectory(path);
    } else if (state == RootPrivateDirectory::safe && options.tighten) {
        // The mode is set on the directory that is judged here: opened without
        // following a link, and checked again through the same descriptor.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        // Anything that replaced the inspected directory before this open, a link included, fails
        // O_NOFOLLOW or the second check and gives unsafe without changing any mode.
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !isPrivateToRoot(opened)) return RootPrivateDirectory::unsafe;
        if ((opened.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) fail("chmod", path);
    }
    return state;
}

}  // namespace detail

std::optional<std::string> readRootPrivateFile(const std::filesystem::path& path, std::size_t maximumSize) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    // Every refusal here, a failed open included, gives nullopt rather than an error.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || !isPrivateToRoot(status)) {
        return std::nullopt;
    }
    try {
        // A file over maximumSize or a failed read surfaces from readAll as SystemError and
        // becomes nullopt too.
        return readAll(fd.get(), maximumSize, path);
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

}  // namespace tarnel::files
