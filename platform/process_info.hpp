#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/unique_fd.hpp"

namespace tarnel {

// Who a process is, beyond its identifier: the executable the kernel reports
// for it and its start time. The start time is counted from boot (the ticks
// in /proc/<pid>/stat), so it never moves when the wall clock is stepped. A
// process identifier that was reused by another program gives another
// identity.
struct ProcessIdentity {
    std::string executablePath;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

namespace ProcessInfo {

// The executable path of a live process (/proc/<pid>/exe, at most 4095 bytes,
// invalid UTF-8 replaced by U+FFFD); nothing for a process that is gone, a
// zombie, or one whose path cannot be read. A process whose file was removed
// or replaced since it started reports the path it was started from: the
// kernel's " (deleted)" suffix is dropped when the image has no link left.
[[nodiscard]] std::optional<std::string> executablePath(pid_t pid);

// The identity of a live process; nothing for identifiers below 2 and for
// processes that are gone or zombies. Path and start time are read through
// one handle on /proc/<pid>, so they always belong to the same process.
[[nodiscard]] std::optional<ProcessIdentity> identity(pid_t pid);

// A live process found by the place of its executable.
struct RunningExecutable {
    pid_t pid = 0;
    pid_t parent = 0;
    ProcessIdentity identity;
    // The image the process runs, which stays the same file when its path is
    // removed or renamed over.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Every live process whose executable path (as identity reports it) lies
// directly in `directory`, an absolute path without links, compared component
// by component.
// Zombies, and processes that end while they are looked at, are left out.
[[nodiscard]] std::vector<RunningExecutable> processesRunningFrom(const std::filesystem::path& directory);

// One line of /proc/<pid>/maps.
struct MemoryMapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool executable = false;
    // The mapped file's device (as makedev gives it) and inode; both 0 for
    // memory that no file backs.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // What follows the inode: the file as the kernel names it (spaces kept,
    // " (deleted)" kept), a pseudo-name such as "[vdso]", or nothing.
    std::string path;

    // False for anonymous memory, the stack, the heap, the vdso and vsyscall.
    [[nodiscard]] bool mapsFile() const { return device != 0 || inode != 0; }
    friend bool operator==(const MemoryMapping&, const MemoryMapping&) = default;
};

// A line of /proc/<pid>/maps without its newline:
// "start-end perms offset major:minor inode [path]"; nothing when it does not
// have that form.
[[nodiscard]] std::optional<MemoryMapping> parseMapsLine(std::string_view line);

// AT_SECURE of an auxiliary vector as /proc/<pid>/auxv holds it: pairs of
// this machine's words (type, value), the last and only the last an AT_NULL
// of value 0, with one AT_SECURE of 0 or 1. Nothing for any other form: a
// vector without AT_SECURE (a process in the middle of an exec has none yet;
// every program the kernel starts has one), or the narrower pairs of a
// program of another word size, which the kernel keeps as they are.
[[nodiscard]] std::optional<bool> secureExecutionOf(std::string_view auxv);

}  // namespace ProcessInfo

// A file that a process has mapped, as the mapping holds it: whatever its
// path names now, this is the file the process's memory comes from.
struct MappedFile {
    // The mapping it was found at.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Where the kernel placed the file when the maps were read, as this
    // process sees the file system (the maps' text: " (deleted)" once that
    // name was removed, a newline written as "\012"). Only a name: the file
    // itself is `status`, and what stands at this path may be another file.
    std::string path;
    // The file itself.
    struct stat status {};
};

// One mapping of a process that holds code: a line of its maps with "x" in
// its permissions.
struct ExecutableMapping {
    enum class Kind {
        // A file's pages (`mapped` names the file, as MappedFile tells).
        file,
        // The kernel's own code, which it maps into every process and which
        // the process cannot make: the vdso ("[vdso]") and vsyscall
        // ("[vsyscall]"), memory that no file backs by those names.
        kernel,
        // Memory that no file backs: an anonymous mapping ("" or
        // "[anon:<name>]"), the heap, a stack, or any other name.
        anonymous,
    };
    Kind kind = Kind::anonymous;
    // Its range and its name in the maps; for a file, the file too (for the
    // others `status` is all zero).
    MappedFile mapped;
    // For a file or the kernel's code: some page of it is no longer the
    // file's or the kernel's but the process's own, an anonymous copy that
    // only a write into the mapping makes (a debugger's breakpoint, a write
    // through /proc/<pid>/mem, an mprotect and a store), in memory or
    // swapped out (/proc/<pid>/pagemap). Pages that are the file's, shared
    // or not, are not. Always false for anonymous memory, every page of
    // which is the process's own; and for vsyscall, which lies outside the
    // process's memory.
    bool written = false;
};

// The file a process runs, as the kernel holds it open: device, inode and
// status-change time. An exec of another file changes it, and so does a
// change of the file itself (its mode, owner or links).
struct ExecutableFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;

    friend bool operator==(const ExecutableFile&, const ExecutableFile&) = default;
};

// What the kernel holds of a process's groups, and what it decided when it
// started the program the process runs.
struct ProcessCredentials {
    // The groups it acts as now (the "Gid:" line of /proc/<pid>/status).
    gid_t realGroup = 0;
    gid_t effectiveGroup = 0;
    gid_t savedGroup = 0;
    // AT_SECURE of the auxiliary vector the kernel gave the program at its
    // exec (/proc/<pid>/auxv, the kernel's own copy, which the process cannot
    // change): the exec changed its user or group (a set-user-ID or
    // set-group-ID program) or gave it capabilities, so the loader took no
    // library from its environment. Set too for such a program started under
    // a tracer, which keeps its groups as they were.
    bool secureExecution = false;

    friend bool operator==(const ProcessCredentials&, const ProcessCredentials&) = default;
};

// A process that this program did not start, held through a pidfd, so that
// signals reach that process and never another one that later received the
// same identifier, and so that what is read about it in /proc is known to be
// about it: each read goes through a handle on /proc/<pid> taken while the
// pidfd still tells that the process lives.
class ProcessHandle {
public:
    // Opens the process with this identifier when it is alive and its identity
    // equals `expected`; nothing otherwise.
    [[nodiscard]] static std::optional<ProcessHandle> openMatching(pid_t pid, const ProcessIdentity& expected);
    // The process at the other end of a connected Unix socket: the one that
    // connected, held from the socket itself (SO_PEERPIDFD), so that it is
    // that process even when its identifier was reused since. On a kernel
    // without SO_PEERPIDFD it is opened by the identifier that SO_PEERCRED
    // gives. Nothing when it cannot be held.
    [[nodiscard]] static std::optional<ProcessHandle> ofSocketPeer(int socket);

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The pidfd: readable (POLLIN) once the process has exited.
    [[nodiscard]] int descriptor() const noexcept { return pidfd_.get(); }
    [[nodiscard]] bool hasExited() const;

    // The file it runs now; nothing once it has exited or when it cannot be
    // read.
    [[nodiscard]] std::optional<ExecutableFile> executable() const;
    // True when it lives in this process's own pid and user namespaces, so
    // that the identifier this process sees for it is its own and the users
    // it acts as are the ones this process sees; false for any other, and
    // once it has exited.
    [[nodiscard]] bool sharesNamespacesWithThisProcess() const;
    // The identifier of the process that traces it (TracerPid in
    // /proc/<pid>/status), 0 when none; nothing once it has exited or when
    // its status cannot be read.
    [[nodiscard]] std::optional<pid_t> tracer() const;
    // The file it runs, opened for reading through /proc/<pid>/exe (the file
    // the kernel holds as its image, whatever its path names now), and that
    // file's path as the kernel tells it, relative to this process's root:
    // the raw bytes, " (deleted)" kept. Nothing once it has exited or when
    // either cannot be read.
    struct RunningImage {
        UniqueFd file;
        std::string path;
    };
    [[nodiscard]] std::optional<RunningImage> openExecutable() const;
    // Its groups and its exec's secure-execution mark, both read through one
    // handle on its /proc directory; nothing once it has exited, while it is
    // in the middle of an exec (no auxiliary vector yet), and when either
    // cannot be read.
    [[nodiscard]] std::optional<ProcessCredentials> credentials() const;
    // Hands `visit` each of its executable mappings, in the order of its
    // maps (/proc/<pid>/maps), one at a time, until `visit` answers false
    // (stopped): the files, the kernel's code and anonymous memory alike,
    // each with whether its pages were written (ExecutableMapping). A file
    // mapped in several places comes once for each. Every file is looked at
    // through the mapping itself (/proc/<pid>/map_files, which only root may
    // follow), never through the path the maps name, which another file may
    // have taken since. When a mapping changes while they are read, they are
    // read again from the start and mappings already handed over may come
    // again. Unreadable once it has exited, when its maps exceed 16 MiB,
    // when a mapped file cannot be looked at or its pages cannot be told,
    // and when its mappings keep changing.
    enum class MappingsVisit { complete, stopped, unreadable };
    MappingsVisit visitExecutableMappings(const std::function<bool(const ExecutableMapping&)>& visit) const;
    // The file that `file`'s mapping holds, opened for reading through the
    // mapping, when it is still that file; invalid otherwise.
    [[nodiscard]] UniqueFd openMappedFile(const MappedFile& file) const;
    // False once the process has exited.
    bool signal(int signalNumber) const;
    // Waits up to `seconds` on the clock; true once the process has exited.
    bool waitForExit(double seconds, const Clock& clock = SystemClock::shared()) const;

private:
    ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // /proc/<pid> of this very process; invalid once it has exited.
    [[nodiscard]] UniqueFd processDirectory() const;
    pid_t pid_;
    UniqueFd pidfd_;
};

}  // namespace tarnel
