#include "platform/process_info.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/utf8.hpp"
#include "common/process/child_process.hpp"

namespace tarnel {

namespace {

constexpr std::size_t kPathBufferSize = 4096;
// The maps of a process with the kernel's default limit of 65530 mappings,
// each naming a long path, stay well below this.
constexpr std::size_t kMaximumMapsSize = 16 * 1024 * 1024;
// How often the mappings are read again when they changed under the read.
constexpr int kMappingReadAttempts = 3;

// Linux 6.5; older C library headers do not name it yet.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// Reads what is left of an open file in pieces, handing each to `take`;
// false when a read fails or more than `limit` bytes arrive.
template <typename Take>
bool readPieces(int file, std::size_t limit, Take&& take) {
    std::array<char, 64 * 1024> chunk{};
    std::size_t total = 0;
    for (;;) {
        const ssize_t count = ::read(file, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (count == 0) return true;
        total += static_cast<std::size_t>(count);
        if (total > limit) return false;
        take(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
    }
}

// The whole of the entry `name` of the /proc directory open as `directory`;
// nothing when it cannot be opened or read, or holds more than `limit` bytes.
std::optional<std::string> readProcessFile(int directory, const char* name, std::size_t limit) {
    const UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file || !readPieces(file.get(), limit, [&](std::string_view piece) { text.append(piece); })) {
        return std::nullopt;
    }
    return text;
}

// Whether two paths name the same namespace (they are links into nsfs).
bool sameNamespace(int directory, const char* inDirectory, const char* ownPath) {
    struct stat theirs {};
    struct stat ours {};
    return ::fstatat(directory, inDirectory, &theirs, 0) == 0 && ::stat(ownPath, &ours) == 0 &&
           theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

UniqueFd openProcessDirectory(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> readExecutablePath(int directory) {
    std::array<char, kPathBufferSize> buffer{};
    const ssize_t length = ::readlinkat(directory, "exe", buffer.data(), buffer.size());
    // A result filling the whole buffer may be cut short: not an identity.
    if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    std::string_view path(buffer.data(), static_cast<std::size_t>(length));
    path = path.substr(0, path.find('\0'));
    // The kernel marks the path of an image whose file was removed or renamed
    // over with this suffix. The process still runs from the path it was
    // started as, so that is the path it reports: only when the image has no
    // link left, so a file really named so keeps its name.
    constexpr std::string_view deletedSuffix = " (deleted)";
    if (path.ends_with(deletedSuffix)) {
        struct stat image {};
        if (::fstatat(directory, "exe", &image, 0) == 0 && image.st_nlink == 0) {
            path.remove_suffix(deletedSuffix.size());
        }
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return utf8::decodeReplacingInvalid(path);
}

// Numeric fields of /proc/<pid>/stat, counted as proc(5) counts them (4 is
// the parent's identifier, 22 the start time in clock ticks since boot), in
// increasing order, read at one time; nothing when one is missing or not a
// number.
template <std::size_t Count>
std::optional<std::array<std::uint64_t, Count>> readStatFields(int directory, const std::array<int, Count>& wanted) {
    const auto contents = readProcessFile(directory, "stat", 64 * 1024);
    if (!contents) return std::nullopt;
    const std::string& text = *contents;
    // The command name in parentheses may hold spaces and parentheses; the
    // fields after the last ')' start with the state (field 3).
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::array<std::uint64_t, Count> values{};
    std::size_t found = 0;
    int field = 2;
    std::size_t position = close + 1;
    while (position < text.size() && found < Count) {
        while (position < text.size() && text[position] == ' ') ++position;
        const std::size_t end = text.find_first_of(" \n", position);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop == position) break;
        ++field;
        if (field == wanted[found]) {
            const auto [next, error] = std::from_chars(text.data() + position, text.data() + stop, values[found]);
            if (error != std::errc{} || next != text.data() + stop) return std::nullopt;
            ++found;
        }
        position = stop;
    }
    if (found != Count) return std::nullopt;
    return values;
}

// One numeric field of /proc/<pid>/stat.
std::optional<std::uint64_t> readStatField(int directory, int wanted) {
    const auto fields = readStatFields<1>(directory, {wanted});
    if (!fields) return std::nullopt;
    return (*fields)[0];
}

constexpr int kParentField = 4;
constexpr int kStartTimeField = 22;

// The identity of the process whose /proc directory is open as `directory`.
std::optional<ProcessIdentity> identityAt(int directory) {
    auto path = readExecutablePath(directory);
    if (!path) {
        return std::nullopt;
    }
    const auto ticks = readStatField(directory, kStartTimeField);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || ticksPerSecond <= 0) {
        return std::nullopt;
    }
    const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
    ProcessIdentity identity;
    identity.executablePath = std::move(*path);
    identity.startSeconds = *ticks / perSecond;
    identity.startMicroseconds = (*ticks % perSecond) * 1'000'000 / perSecond;
    return identity;
}

// A number of a maps line in base 16 or 10, the whole of `text`.
template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base) {
    if (text.empty()) return false;
    const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && next == text.data() + text.size();
}

enum class MappingRead { complete, changed, failed };

// The name of a mapping's entry in /proc/<pid>, "map_files/<start>-<end>".
std::string mappingEntry(std::uint64_t start, std::uint64_t end) {
    std::array<char, 64> name{};
    std::snprintf(name.data(), name.size(), "map_files/%llx-%llx", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(end));
    return name.data();
}

// The file mapped at [start, end), looked at through the mapping itself, when
// it is still the file with `inode`. The device is not compared: stat
// reports the device of a subvolume (btrfs) where the maps report the file
// system's.
MappingRead statMappedFile(int directory, const ProcessInfo::MemoryMapping& mapping, MappedFile& mapped) {
    mapped.start = mapping.start;
    mapped.end = mapping.end;
    if (::fstatat(directory, mappingEntry(mapping.start, mapping.end).c_str(), &mapped.status, 0) != 0) {
        return errno == ENOENT ? MappingRead::changed : MappingRead::failed;
    }
    if (static_cast<std::uint64_t>(mapped.status.st_ino) != mapping.inode) return MappingRead::changed;
    mapped.path = mapping.path;
    return MappingRead::complete;
}

// The kernel's own code, by the names it gives it in the maps.
bool isKernelCode(const ProcessInfo::MemoryMapping& mapping) {
    return !mapping.mapsFile() && (mapping.path == "[vdso]" || mapping.path == "[vsyscall]");
}

// Bits of an entry of /proc/<pid>/pagemap (the kernel's
// Documentation/admin-guide/mm/pagemap.rst).
constexpr std::uint64_t kPagePresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kPageSwapped = std::uint64_t{1} << 62;
// A page of a file's (or shared anonymous memory); for a swap entry, one
// whose page is not anonymous (a file's page being migrated).
constexpr std::uint64_t kPageOfFile = std::uint64_t{1} << 61;
// Entries read at once: 32 KiB, 16 MiB of memory.
constexpr std::size_t kPagemapEntries = 4096;

enum class PagesRead { clean, written, failed };

// Whether a page of [start, end), page-aligned, is anonymous, in memory or
// swapped out: a copy that a write into a private mapping made. The
// entries are read from `pagemap`, /proc/<pid>/pagemap open; pages never
// touched have no entry and are the file's when they come.
PagesRead readWrittenPages(int pagemap, std::uint64_t start, std::uint64_t end, std::vector<std::uint64_t>& entries) {
    static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    entries.resize(kPagemapEntries);
    std::uint64_t address = start;
    while (address < end) {
        const std::uint64_t wanted = std::min<std::uint64_t>((end - address) / pageSize, entries.size());
        if (wanted == 0) break;
        const ssize_t count = ::pread(pagemap, entries.data(), wanted * sizeof(std::uint64_t),
                                      static_cast<off_t>(address / pageSize * sizeof(std::uint64_t)));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || count % sizeof(std::uint64_t) != 0) return PagesRead::failed;
        const std::size_t read = static_cast<std::size_t>(count) / sizeof(std::uint64_t);
        for (std::size_t index = 0; index < read; ++index) {
            const std::uint64_t entry = entries[index];
            if ((entry & (kPagePresent | kPageSwapped)) != 0 && (entry & kPageOfFile) == 0) return PagesRead::written;
        }
        address += read * pageSize;
    }
    return PagesRead::clean;
}

// One reading of the executable mappings of the process whose /proc
// directory is open as `directory`, each handed to `visit`; `stopped` tells
// whether `visit` ended it.
MappingRead readExecutableMappings(int directory, const std::function<bool(const ExecutableMapping&)>& visit,
                                   bool& stopped) {
    const auto maps = readProcessFile(directory, "maps", kMaximumMapsSize);
    if (!maps) return MappingRead::failed;
    const std::string& text = *maps;
    UniqueFd pagemap;
    std::vector<std::uint64_t> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto mapping = ProcessInfo::parseMapsLine(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!mapping) return MappingRead::failed;
        if (!mapping->executable) continue;
        ExecutableMapping found;
        found.mapped.start = mapping->start;
        found.mapped.end = mapping->end;
        if (mapping->mapsFile()) {
            found.kind = ExecutableMapping::Kind::file;
            if (const MappingRead read = statMappedFile(directory, *mapping, found.mapped);
                read != MappingRead::complete) {
                return read;
            }
        } else {
            found.kind = isKernelCode(*mapping) ? ExecutableMapping::Kind::kernel : ExecutableMapping::Kind::anonymous;
            found.mapped.path = mapping->path;
        }
        // Anonymous memory is all the process's own, and vsyscall lies
        // beyond the memory that pagemap tells of.
        if (found.kind != ExecutableMapping::Kind::anonymous && mapping->path != "[vsyscall]") {
            if (!pagemap) pagemap = UniqueFd(::openat(directory, "pagemap", O_RDONLY | O_CLOEXEC));
            if (!pagemap) return MappingRead::failed;
            switch (readWrittenPages(pagemap.get(), mapping->start, mapping->end, entries)) {
                case PagesRead::clean: break;
                case PagesRead::written: found.written = true; break;
                case PagesRead::failed: return MappingRead::failed;
            }
            // The range may hold other memory since the maps were read:
            // written only while the file is still mapped there.
            if (found.written && found.kind == ExecutableMapping::Kind::file) {
                MappedFile again;
                if (const MappingRead read = statMappedFile(directory, *mapping, again);
                    read != MappingRead::complete) {
                    return read;
                }
                if (again.status.st_dev != found.mapped.status.st_dev ||
                    again.status.st_ino != found.mapped.status.st_ino) {
                    return MappingRead::changed;
                }
            }
        }
        if (!visit(found)) {
            stopped = true;
            return MappingRead::complete;
        }
    }
    return MappingRead::complete;
}

// The `Count` decimal numbers of the status line that begins with `label`
// ("TracerPid:", "Gid:"), separated by tabs or spaces and nothing else on
// the line; nothing when the line is missing or has another form.
template <std::size_t Count>
std::optional<std::array<std::uint64_t, Count>> statusFields(std::string_view text, std::string_view label) {
    std::size_t start = 0;
    while (!text.substr(start).starts_with(label)) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) return std::nullopt;
        start = newline + 1;
    }
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(start + label.size(), end - start - label.size());
    std::array<std::uint64_t, Count> values{};
    for (std::uint64_t& value : values) {
        const std::size_t digits = rest.find_first_not_of("\t ");
        if (digits == std::string_view::npos || digits == 0) return std::nullopt;
        rest.remove_prefix(digits);
        const auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc{}) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(next - rest.data()));
    }
    if (rest.find_first_not_of("\t ") != std::string_view::npos) return std::nullopt;
    return values;
}

}  // namespace

namespace ProcessInfo {

std::optional<MemoryMapping> parseMapsLine(std::string_view line) {
    // Five fields, one space after each; the path follows the padding.
    std::array<std::string_view, 5> fields;
    std::size_t position = 0;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        const std::size_t space = line.find(' ', position);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        fields[index] = line.substr(position, end - position);
        if (fields[index].empty()) return std::nullopt;
        position = end == line.size() ? end : end + 1;
    }
    MemoryMapping mapping;
    const std::size_t dash = fields[0].find('-');
    const std::size_t colon = fields[3].find(':');
    std::uint64_t offset = 0;
    unsigned major = 0;
    unsigned minor = 0;
    if (dash == std::string_view::npos || colon == std::string_view::npos || fields[1].size() != 4 ||
        !parseNumber(fields[0].substr(0, dash), mapping.start, 16) ||
        !parseNumber(fields[0].substr(dash + 1), mapping.end, 16) || !parseNumber(fields[2], offset, 16) ||
        !parseNumber(fields[3].substr(0, colon), major, 16) || !parseNumber(fields[3].substr(colon + 1), minor, 16) ||
        !parseNumber(fields[4], mapping.inode, 10) || mapping.end < mapping.start) {
        return std::nullopt;
    }
    mapping.executable = fields[1][2] == 'x';
    mapping.device = static_cast<std::uint64_t>(::makedev(major, minor));
    while (position < line.size() && line[position] == ' ') ++position;
    mapping.path = std::string(line.substr(position));
    return mapping;
}

std::optional<bool> secureExecutionOf(std::string_view auxv) {
    constexpr std::size_t entrySize = 2 * sizeof(unsigned long);
    if (auxv.empty() || auxv.size() % entrySize != 0) return std::nullopt;
    std::optional<bool> secure;
    for (std::size_t offset = 0; offset < auxv.size(); offset += entrySize) {
        unsigned long type = 0;
        unsigned long value = 0;
        std::memcpy(&type, auxv.data() + offset, sizeof type);
        std::memcpy(&value, auxv.data() + offset + sizeof type, sizeof value);
        if (type == AT_NULL) {
            if (offset + entrySize != auxv.size() || value != 0) return std::nullopt;
            return secure;
        }
        if (type == AT_SECURE) {
            if (secure || value > 1) return std::nullopt;
            secure = value == 1;
        }
    }
    return std::nullopt;
}

std::optional<std::string> executablePath(pid_t pid) {
    if (pid < 1) return std::nullopt;
    const UniqueFd directory = openProcessDirectory(pid);
    if (!directory) return std::nullopt;
    return readExecutablePath(directory.get());
}

std::optional<ProcessIdentity> identity(pid_t pid) {
    if (pid < 2) {
        return std::nullopt;
    }
    const UniqueFd directory = openProcessDirectory(pid);
    if (!directory) {
        return std::nullopt;
    }
    return identityAt(directory.get());
}

std::vector<RunningExecutable> processesRunningFrom(const std::filesystem::path& directory) {
    std::vector<RunningExecutable> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        pid_t pid = 0;
        const auto [next, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc{} || next != name.data() + name.size() || pid < 2) continue;
        // Path, parent, start time and image all through one handle on the
        // process's directory, so that they belong to one process.
        const UniqueFd process = openProcessDirectory(pid);
        if (!process) continue;
        const auto path = readExecutablePath(process.get());
        if (!path || std::filesystem::path(*path).parent_path() != directory) continue;
        auto identity = identityAt(process.get());
        const auto parent = readStatField(process.get(), kParentField);
        struct stat image {};
        if (!identity || !parent || ::fstatat(process.get(), "exe", &image, 0) != 0) continue;
        found.push_back(RunningExecutable{pid, static_cast<pid_t>(*parent), std::move(*identity),
                                          static_cast<std::uint64_t>(image.st_dev),
                                          static_cast<std::uint64_t>(image.st_ino)});
    }
    return found;
}

}  // namespace ProcessInfo

std::optional<ProcessHandle> ProcessHandle::openMatching(pid_t pid, const ProcessIdentity& expected) {
    if (pid < 2) {
        return std::nullopt;
    }
    UniqueFd descriptor = pidfd::open(pid);
    if (!descriptor) {
        return std::nullopt;
    }
    // The pidfd was opened first: if the identity read afterwards matches and
    // the process it names is still alive, the pidfd names that process.
    ProcessHandle handle(pid, std::move(descriptor));
    if (ProcessInfo::identity(pid) != expected || handle.hasExited()) {
        return std::nullopt;
    }
    return handle;
}

std::optional<ProcessHandle> ProcessHandle::ofSocketPeer(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid < 1) {
        return std::nullopt;
    }
    int descriptor = -1;
    size = sizeof descriptor;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &descriptor, &size) == 0) {
        UniqueFd held(descriptor);
        if (::fcntl(held.get(), F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
        return ProcessHandle(credentials.pid, std::move(held));
    }
    // Only a kernel that does not know the option is given the identifier's
    // process: a peer that has gone is not held at all.
    if (errno != ENOPROTOOPT) return std::nullopt;
    UniqueFd opened = pidfd::open(credentials.pid);
    if (!opened) return std::nullopt;
    return ProcessHandle(credentials.pid, std::move(opened));
}

bool ProcessHandle::hasExited() const { return pidfd::hasExited(pidfd_.get()); }

UniqueFd ProcessHandle::processDirectory() const {
    UniqueFd directory = openProcessDirectory(pid_);
    // Alive after the open: the identifier still named this process when
    // the directory was opened, and the directory stays bound to it.
    if (!directory || hasExited()) return UniqueFd();
    return directory;
}

std::optional<ExecutableFile> ProcessHandle::executable() const {
    const UniqueFd directory = processDirectory();
    struct stat status {};
    if (!directory || ::fstatat(directory.get(), "exe", &status, 0) != 0) return std::nullopt;
    ExecutableFile file;
    file.device = static_cast<std::uint64_t>(status.st_dev);
    file.inode = static_cast<std::uint64_t>(status.st_ino);
    file.changeSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    file.changeNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    return file;
}

bool ProcessHandle::sharesNamespacesWithThisProcess() const {
    const UniqueFd directory = processDirectory();
    return directory && sameNamespace(directory.get(), "ns/pid", "/proc/self/ns/pid") &&
           sameNamespace(directory.get(), "ns/user", "/proc/self/ns/user");
}

std::optional<pid_t> ProcessHandle::tracer() const {
    const UniqueFd directory = processDirectory();
    if (!directory) return std::nullopt;
    const auto status = readProcessFile(directory.get(), "status", 64 * 1024);
    if (!status) return std::nullopt;
    const auto fields = statusFields<1>(*status, "TracerPid:");
    if (!fields || (*fields)[0] > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>((*fields)[0]);
}

std::optional<ProcessHandle::RunningImage> ProcessHandle::openExecutable() const {
    const UniqueFd directory = processDirectory();
    if (!directory) return std::nullopt;
    RunningImage image;
    // O_NONBLOCK: whatever it is, opening it never waits.
    image.file = UniqueFd(::openat(directory.get(), "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    std::array<char, kPathBufferSize> buffer{};
    const ssize_t length = ::readlinkat(directory.get(), "exe", buffer.data(), buffer.size());
    if (!image.file || length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    image.path.assign(buffer.data(), static_cast<std::size_t>(length));
    // Read after it ended, both name nothing.
    if (hasExited()) return std::nullopt;
    return image;
}

std::optional<ProcessCredentials> ProcessHandle::credentials() const {
    const UniqueFd directory = processDirectory();
    if (!directory) return std::nullopt;
    // The kernel keeps a few dozen entries in the auxiliary vector.
    const auto auxv = readProcessFile(directory.get(), "auxv", 64 * 1024);
    const auto secure = auxv ? ProcessInfo::secureExecutionOf(*auxv) : std::nullopt;
    const auto status = readProcessFile(directory.get(), "status", 64 * 1024);
    if (!secure || !status) return std::nullopt;
    // Real, effective, saved and file-system group.
    const auto groups = statusFields<4>(*status, "Gid:");
    if (!groups) return std::nullopt;
    for (const std::uint64_t group : *groups) {
        if (group > std::numeric_limits<gid_t>::max()) return std::nullopt;
    }
    ProcessCredentials credentials;
    credentials.realGroup = static_cast<gid_t>((*groups)[0]);
    credentials.effectiveGroup = static_cast<gid_t>((*groups)[1]);
    credentials.savedGroup = static_cast<gid_t>((*groups)[2]);
    credentials.secureExecution = *secure;
    // Read after it ended, both come back empty.
    if (hasExited()) return std::nullopt;
    return credentials;
}

ProcessHandle::MappingsVisit ProcessHandle::visitExecutableMappings(
    const std::function<bool(const ExecutableMapping&)>& visit) const {
    const UniqueFd directory = processDirectory();
    if (!directory) return MappingsVisit::unreadable;
    for (int attempt = 0; attempt < kMappingReadAttempts; ++attempt) {
        bool stopped = false;
        switch (readExecutableMappings(directory.get(), visit, stopped)) {
            case MappingRead::complete:
                if (stopped) return MappingsVisit::stopped;
                // The maps of a process that ended while they were read are empty.
                return hasExited() ? MappingsVisit::unreadable : MappingsVisit::complete;
            case MappingRead::failed: return MappingsVisit::unreadable;
            case MappingRead::changed: break;
        }
    }
    return MappingsVisit::unreadable;
}

UniqueFd ProcessHandle::openMappedFile(const MappedFile& file) const {
    const UniqueFd directory = processDirectory();
    if (!directory) return UniqueFd();
    // O_NONBLOCK: whatever it is, opening it never waits.
    UniqueFd opened(::openat(directory.get(), mappingEntry(file.start, file.end).c_str(),
                             O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!opened || ::fstat(opened.get(), &status) != 0 || status.st_dev != file.status.st_dev ||
        status.st_ino != file.status.st_ino) {
        return UniqueFd();
    }
    return opened;
}

bool ProcessHandle::signal(int signalNumber) const {
    return !hasExited() && pidfd::sendSignal(pidfd_.get(), signalNumber);
}

bool ProcessHandle::waitForExit(double seconds, const Clock& clock) const {
    return pidfd::waitForExit(pidfd_.get(), seconds, clock);
}

}  // namespace tarnel
