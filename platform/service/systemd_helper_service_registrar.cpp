#include "platform/service/systemd_helper_service_registrar.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/utf8.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "common/process/system_tools.hpp"

namespace tarnel {

namespace {

namespace fs = std::filesystem;

constexpr double kStatusTimeout = 5.0;
constexpr double kChangeTimeout = 30.0;
constexpr std::int64_t kOutputCap = 65536;
constexpr std::string_view kSystemctlDomain = "systemctl";
constexpr std::string_view kUnitDomain = "systemd-unit";

std::string firstLine(std::string_view text) {
    const auto lines = utf8::nonEmptyPieces(text, utf8::isLineBreak);
    return lines.empty() ? std::string() : std::string(utf8::trimWhiteSpace(lines.front()));
}

// Runs `systemctl ARGUMENTS` within `timeout` seconds; a non-zero exit throws.
BoundedCommandResult systemctl(const std::vector<std::string>& arguments, double timeout, const Clock& clock,
                               bool judgeStatus = true) {
    const double deadline = clock.uptime() + timeout;
    BoundedCommandStreams streams;
    streams.captureStandardError = true;
    BoundedCommandResult result;
    try {
        result = BoundedCommandRunner::run(
            {std::string(SystemTools::systemctl), arguments}, streams, kOutputCap,
            [deadline](double uptime) {
                if (!(uptime < deadline)) {
                    throw HelperServiceRegistrationError(std::string(kSystemctlDomain), -1, "systemctl timed out");
                }
            },
            clock);
    } catch (const BoundedCommandRunnerError& error) {
        throw HelperServiceRegistrationError(std::string(kSystemctlDomain), -1, error.message());
    }
    if (judgeStatus && result.terminationStatus != 0) {
        std::string description = firstLine(utf8::decodeReplacingInvalid(result.standardError));
        if (description.empty()) {
            description = "systemctl " + arguments.front() + " failed with status " +
                          std::to_string(result.terminationStatus);
        }
        throw HelperServiceRegistrationError(std::string(kSystemctlDomain), result.terminationStatus,
                                             std::move(description));
    }
    return result;
}

// systemd 252 and older answer `is-enabled` for a unit without a unit file
// with no state and this line on standard error; its last words are the C
// library's text for ENOENT, in the locale systemctl runs in (ours, or C).
bool isMissingUnitFileState(std::string_view line, std::string_view unit) {
    const std::string prefix = "Failed to get unit file state for " + std::string(unit) + ": ";
    if (!line.starts_with(prefix)) return false;
    const std::string_view reason = line.substr(prefix.size());
    char buffer[256];
    return reason == "No such file or directory" || reason == ::strerror_r(ENOENT, buffer, sizeof buffer);
}

[[noreturn]] void unitFailure(int errorNumber, std::string description) {
    throw HelperServiceRegistrationError(std::string(kUnitDomain), errorNumber, std::move(description));
}

// The kernel's own bound on the links one path may go through.
constexpr int kMaximumLinks = 40;

bool writableByOthers(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether only `owner` can change a directory's entries: it is theirs, and
// nobody else may write to it, or the sticky bit keeps others from removing
// or renaming entries that are not theirs (as in /tmp).
bool onlyOwnerChangesDirectory(const struct stat& status, uid_t owner) {
    return S_ISDIR(status.st_mode) && status.st_uid == owner &&
           (!writableByOthers(status) || (status.st_mode & S_ISVTX) != 0);
}

// The target of the link open at `link` (an O_PATH descriptor of the link
// itself); nothing when it cannot be read, with errno set.
std::optional<std::string> linkTarget(int link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Puts the components of `path` in front of `pending`, whose next component
// is at the back.
void pushComponents(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) components.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    pending.insert(pending.end(), components.rbegin(), components.rend());
}

// Walks `path` from "/" as the kernel resolves it, one component at a time:
// each opened without following it, each link read and its target walked in
// its place (an absolute target from "/", a relative one from the link's
// directory), ".." the parent of the directory actually reached. Every
// directory, link and the program met on the way is judged.
class ProgramPathWalk {
public:
    explicit ProgramPathWalk(uid_t owner) : owner_(owner) {}

    std::optional<SystemdUnit::PathFault> walk(std::string_view path) {
        std::vector<std::string> pending;
        pushComponents(path, pending);
        if (auto fault = restartAtRoot()) return fault;
        int links = 0;
        while (!pending.empty()) {
            const std::string name = std::move(pending.back());
            pending.pop_back();
            if (name == ".") continue;
            if (name == "..") {
                if (reached_.empty()) continue;  // the parent of "/" is "/"
                UniqueFd parent(::openat(current_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!parent) return fault(errno);
                reached_.pop_back();
                current_ = std::move(parent);
                if (auto fault = judgeDirectory()) return fault;
                continue;
            }
            UniqueFd entry(::openat(current_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            reached_.push_back(name);
            if (!entry) return fault(errno);
            struct stat status {};
            if (::fstat(entry.get(), &status) != 0) return fault(errno);
            // Whoever owns an entry can replace what it holds.
            if (status.st_uid != owner_) return fault(EPERM);
            if (S_ISLNK(status.st_mode)) {
                // A link's own mode means nothing: its owner and its
                // directory decide who may change it; its target is walked.
                if (++links > kMaximumLinks) return fault(ELOOP);
                const std::optional<std::string> target = linkTarget(entry.get());
                if (!target) return fault(errno);
                if (target->empty()) return fault(ENOENT);
                reached_.pop_back();
                pushComponents(*target, pending);
                if (target->front() == '/') {
                    if (auto fault = restartAtRoot()) return fault;
                }
                continue;
            }
            if (S_ISDIR(status.st_mode)) {
                current_ = std::move(entry);
                if (auto fault = judgeDirectory()) return fault;
                continue;
            }
            // Something that is not a directory, with more to walk below it.
            if (!pending.empty()) return fault(ENOTDIR);
            if (!S_ISREG(status.st_mode) || writableByOthers(status)) return fault(EPERM);
            return std::nullopt;
        }
        // The path ends at a directory, which is no program.
        return fault(EPERM);
    }

private:
    std::optional<SystemdUnit::PathFault> restartAtRoot() {
        current_ = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        reached_.clear();
        if (!current_) return fault(errno);
        return judgeDirectory();
    }

    std::optional<SystemdUnit::PathFault> judgeDirectory() {
        struct stat status {};
        if (::fstat(current_.get(), &status) != 0) return fault(errno);
        if (!onlyOwnerChangesDirectory(status, owner_)) return fault(EPERM);
        return std::nullopt;
    }

    // A fault at the entry reached last.
    [[nodiscard]] SystemdUnit::PathFault fault(int errorNumber) const {
        fs::path entry("/");
        for (const std::string& name : reached_) entry /= name;
        return {std::move(entry), errorNumber};
    }

    uid_t owner_;
    UniqueFd current_;
    // The names of the directories walked from "/" to the current one, and
    // of the entry being looked at.
    std::vector<std::string> reached_;
};

}  // namespace

namespace SystemdUnit {

std::optional<fs::path> execStartProgram(std::string_view unitText) {
    bool inService = false;
    // The one ExecStart value; empty while there is none (a value is never
    // empty: an empty assignment clears the list).
    std::string_view command;
    for (const std::string_view rawLine : utf8::nonEmptyPieces(unitText, [](char32_t c) { return c == U'\n'; })) {
        const std::string_view line = utf8::trimWhiteSpace(rawLine);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            inService = line == "[Service]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inService || equals == std::string_view::npos) continue;
        if (utf8::trimWhiteSpace(line.substr(0, equals)) != "ExecStart") continue;
        const std::string_view value = utf8::trimWhiteSpace(line.substr(equals + 1));
        if (value.empty()) {
            command = {};
            continue;
        }
        if (!command.empty()) return std::nullopt;
        command = value;
    }
    if (command.empty()) return std::nullopt;
    std::string_view program = command.substr(0, command.find_first_of(" \t"));
    while (!program.empty() && std::string_view("@-:+!").find(program.front()) != std::string_view::npos) {
        program.remove_prefix(1);
    }
    if (program.empty() || program.front() != '/') return std::nullopt;
    // As written: the kernel, not a lexical normalisation, decides where
    // ".." and links lead.
    return fs::path(program);
}

std::optional<PathFault> unprotectedEntry(const fs::path& path, uid_t owner) {
    if (!path.is_absolute()) return PathFault{path, EINVAL};
    return ProgramPathWalk(owner).walk(path.native());
}

}  // namespace SystemdUnit

SystemdHelperServiceRegistrar::SystemdHelperServiceRegistrar(SystemdHelperService service)
    : service_(std::move(service)) {}

SystemdHelperServiceRegistrar::~SystemdHelperServiceRegistrar() {
    const std::lock_guard lock(unregisteringMutex_);
    if (unregistering_.joinable()) unregistering_.join();
}

HelperServiceStatus SystemdHelperServiceRegistrar::unitStatus(const std::string& unit) const {
    try {
        const BoundedCommandResult result = systemctl({"is-enabled", unit}, kStatusTimeout, *service_.clock, false);
        const std::string state = firstLine(result.output);
        if (state == "enabled") return HelperServiceStatus::enabled;
        if (state == "disabled") return HelperServiceStatus::notRegistered;
        if (state == "not-found") return HelperServiceStatus::notFound;
        if (state.empty() && result.terminationStatus != 0 &&
            isMissingUnitFileState(firstLine(utf8::decodeReplacingInvalid(result.standardError)), unit)) {
            return HelperServiceStatus::notFound;
        }
    } catch (const std::exception&) {
        // A status that cannot be read is no status the installer may act on.
    }
    return HelperServiceStatus::unknown;
}

HelperServiceStatus SystemdHelperServiceRegistrar::status() {
    const HelperServiceStatus service = unitStatus(service_.unitName);
    if (service == HelperServiceStatus::unknown) return service;
    const HelperServiceStatus socket = unitStatus(service_.socketUnitName);
    if (socket == HelperServiceStatus::unknown) return socket;
    if (service == HelperServiceStatus::notFound && socket == HelperServiceStatus::notFound) return service;
    if (service == HelperServiceStatus::enabled) return service;
    return HelperServiceStatus::notRegistered;
}

void SystemdHelperServiceRegistrar::registerService() {
    const std::optional<fs::path> program = SystemdUnit::execStartProgram(service_.unitText);
    if (!program) unitFailure(EINVAL, "the helper's unit names no program to start");
    if (const auto fault = SystemdUnit::unprotectedEntry(*program)) {
        const std::string named = "the helper program " + program->string();
        switch (fault->errorNumber) {
            case ENOENT:
            case ENOTDIR:
                unitFailure(fault->errorNumber, named + " is missing (" + fault->entry.string() + ")");
            case ELOOP:
                unitFailure(ELOOP, named + " goes through too many links (" + fault->entry.string() + ")");
            case EPERM:
                unitFailure(EPERM, named + " is not protected from other users (" + fault->entry.string() + ")");
            default:
                unitFailure(fault->errorNumber, named + " cannot be looked at: " +
                                                    SystemError(fault->entry.string(), fault->errorNumber).message());
        }
    }
    // The socket first: a service unit that requires a socket unit no file
    // holds yet would not load.
    for (const auto& [name, text] : {std::pair{&service_.socketUnitName, &service_.socketUnitText},
                                     std::pair{&service_.unitName, &service_.unitText}}) {
        const fs::path unitFile = service_.unitDirectory / *name;
        try {
            if (files::readIfExists(unitFile) != *text) files::writeAtomically(unitFile, *text, 0644);
        } catch (const SystemError& error) {
            unitFailure(error.errnoValue(), error.message());
        }
    }
    systemctl({"daemon-reload"}, kChangeTimeout, *service_.clock);
    systemctl({"enable", "--now", service_.socketUnitName, service_.unitName}, kChangeTimeout, *service_.clock);
}

void SystemdHelperServiceRegistrar::unregisterService(std::function<void(std::exception_ptr)> completion) {
    const std::lock_guard lock(unregisteringMutex_);
    // One unregistration at a time: an earlier one ends within its bound.
    if (unregistering_.joinable()) unregistering_.join();
    unregistering_ = std::jthread([this, completion = std::move(completion)] {
        std::exception_ptr failure;
        try {
            // Both end: the socket would otherwise start the helper again at
            // the next connect. A registration made before the helper had a
            // socket unit has only the service.
            std::vector<std::string> arguments{"disable", "--now"};
            if (unitStatus(service_.socketUnitName) != HelperServiceStatus::notFound) {
                arguments.push_back(service_.socketUnitName);
            }
            arguments.push_back(service_.unitName);
            systemctl(arguments, kChangeTimeout, *service_.clock);
        } catch (...) {
            failure = std::current_exception();
        }
        completion(failure);
    });
}

std::optional<LegacyHelperAuthorizer::Reference> SystemdLegacyHelperAuthorizer::create() {
    const std::lock_guard lock(mutex_);
    return next_++;
}

std::int32_t SystemdLegacyHelperAuthorizer::copyRight(Reference reference, std::string_view right,
                                                      std::uint32_t /*flags*/) {
    if (right != blessRight || ::geteuid() != 0) return authorizationDenied;
    const std::lock_guard lock(mutex_);
    if (reference == 0 || reference >= next_) return authorizationDenied;
    granted_ = reference;
    return 0;
}

std::optional<LegacyHelperAuthorizer::BlessFailure> SystemdLegacyHelperAuthorizer::bless(std::string_view label,
                                                                                         Reference reference) {
    {
        const std::lock_guard lock(mutex_);
        if (granted_ != reference) return BlessFailure{"the authorization does not grant blessing a helper"};
    }
    if (label != "app.tarnel.direct.helper") return BlessFailure{"no helper job named " + std::string(label)};
    try {
        registrar_->registerService();
    } catch (const std::exception& error) {
        return BlessFailure{errorMessage(error)};
    }
    return std::nullopt;
}

void SystemdLegacyHelperAuthorizer::free(Reference reference) {
    const std::lock_guard lock(mutex_);
    if (granted_ == reference) granted_.reset();
}

}  // namespace tarnel
