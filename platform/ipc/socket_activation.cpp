/*
 * Takes the one listening socket a service manager passed through the LISTEN_* environment
 * variables. takeListeningSocket checks that LISTEN_PID names this process, reads LISTEN_FDS
 * through decimal and makes each passed descriptor close-on-exec. It returns descriptor 3 only
 * when exactly one was passed. An Unset guard clears the variables on every return or throw.
 */
#include "platform/ipc/socket_activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

namespace tarnel::ipc::SocketActivation {

namespace {

constexpr const char* kPidVariable = "LISTEN_PID";
constexpr const char* kCountVariable = "LISTEN_FDS";
constexpr const char* kNamesVariable = "LISTEN_FDNAMES";

// A decimal number of at most `maximum`, written with digits only.
long long decimal(std::string_view name, std::string_view text, long long maximum) {
    long long value = 0;
    // Nineteen digits are refused before any arithmetic, and empty text is refused too.
    if (text.empty() || text.size() > 19) throw SystemError(std::string(name) + "=" + std::string(text), EINVAL);
    for (const char c : text) {
        if (c < '0' || c > '9') throw SystemError(std::string(name) + "=" + std::string(text), EINVAL);
        value = value * 10 + (c - '0');
        // The bound is checked after each digit, so LISTEN_FDS=12 passes through 1 and then 12.
        if (value > maximum) throw SystemError(std::string(name) + "=" + std::string(text), EINVAL);
    }
    return value;
}

// Removes the protocol's variables when the function returns, however it
// returns.
struct Unset {
    ~Unset() {
        ::unsetenv(kPidVariable);
        ::unsetenv(kCountVariable);
        ::unsetenv(kNamesVariable);
    }
};

}  // namespace

std::optional<UniqueFd> takeListeningSocket() {
    // Made first, so the variables go even when decimal throws or LISTEN_PID names another
    // process.
    const Unset unset;
    const char* pid = std::getenv(kPidVariable);
    if (pid == nullptr) return std::nullopt;
    if (decimal(kPidVariable, pid, std::numeric_limits<pid_t>::max()) != ::getpid()) return std::nullopt;
    const char* count = std::getenv(kCountVariable);
    if (count == nullptr) return std::nullopt;
    // The bound keeps firstPassedDescriptor + passed within int for the loops below.
    const long long passed = decimal(kCountVariable, count, std::numeric_limits<int>::max() - firstPassedDescriptor);

    // None of them may reach a program this process starts.
    for (int fd = firstPassedDescriptor; fd < firstPassedDescriptor + passed; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            throw SystemError("take passed descriptor " + std::to_string(fd), errno);
        }
    }
    // Zero is checked only after the loop, so every passed descriptor is already close-on-exec.
    if (passed == 0) return std::nullopt;
    if (passed > 1) {
        for (int fd = firstPassedDescriptor; fd < firstPassedDescriptor + passed; ++fd) ::close(fd);
        throw SystemError(std::string(kCountVariable) + "=" + count + ": the service listens on one socket", EINVAL);
    }
    return UniqueFd(firstPassedDescriptor);
}

}  // namespace tarnel::ipc::SocketActivation
