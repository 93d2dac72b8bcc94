/*
 * Builds the paths of the application's sing-box configuration files, writes those files with mode
 * 0600, and finds the default IPv4 interface the configurations bind to. Each configuration writer
 * first makes the folder, then asks readDefaultInterface, the one place that runs `netstat`,
 * through a runner lambda that fixes the deadline and whether a stop applies. The interface, or
 * none, goes to SingBoxConfig and the result is written whole. The parsing of `netstat` output is
 * a pure function, separate from running the tool.
 */
#include "app/tunnel/tunnel_runtime_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <vector>

#include "app/tunnel/sing_box_config.hpp"
#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/utf8.hpp"
#include "common/contract/tailscale_compatibility_error.hpp"
#include "common/contract/vpn_service_list.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "common/process/cancellation_error.hpp"
#include "common/process/system_tools.hpp"
#include "platform/user_directories.hpp"

namespace tarnel::TunnelRuntimeFiles {

namespace {

[[noreturn]] void fail(const char* operation, const std::filesystem::path& path) {
    // errno is copied before the message is built, since the string concatenation may allocate and
    // change it.
    const int error = errno;
    throw SystemError(std::string(operation) + " " + path.string(), error);
}

// Splits a line at blanks and tabs, dropping empty fields.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Trace for "a  b\t" (size 5): start 0 gives "a"; start 2 finds a blank at 2, an empty field
    // that is skipped; start 3 gives "b"; start 5 ends the loop.
    while (start < line.size()) {
        const std::size_t end = line.find_first_of(" \t", start);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > start) fields.push_back(line.substr(start, stop - start));
        // With no separator left, stop equals the size and start goes one past it, which ends the
        // loop.
        start = stop + 1;
    }
    return fields;
}

using Run = std::function<BoundedCommandResult(const BoundedCommandInvocation&)>;

// Runs `netstat -rn -f inet` through `run` and reads the default interface.
// The runner's cancellation and deadline errors are thrown; any other failure
// and a non-zero exit status give none.
std::optional<std::string> readDefaultInterface(const Run& run) {
    const BoundedCommandInvocation invocation{std::string(SystemTools::netstat), {"-rn", "-f", "inet"}};
    BoundedCommandResult result;
    // The two runner errors are rethrown before the std::exception handler, so that handler cannot
    // turn them into a missing interface.
    try {
        result = run(invocation);
    } catch (const CancellationError&) {
        throw;
    } catch (const TailscaleCompatibilityError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A non-zero exit gives none even when the output holds a default line.
    if (result.terminationStatus != 0) return std::nullopt;
    return defaultIPv4InterfaceFromNetstat(result.output);
}

}  // namespace

std::filesystem::path directoryURL() { return UserDirectories::applicationSupport() / kDirectoryName; }

std::filesystem::path tunnelConfigurationURL() { return directoryURL() / kTunnelConfigurationName; }

std::filesystem::path proxyConfigurationURL() { return directoryURL() / kProxyConfigurationName; }

std::filesystem::path attemptConfigurationURL(const Uuid& attemptID) {
    // Each attempt gets its own file named by its UUID, apart from the fixed tun-config.json.
    return directoryURL() / ("tun-config-" + attemptID.text() + ".json");
}

void createDirectory() {
    // Tightened when the user's, refused when another user's: the files in it
    // are handed to the helper, and whoever may write the folder may swap them.
    files::ensurePrivateDirectory(directoryURL());
}

void writeConfigurationFile(const std::filesystem::path& url, std::string_view contents) {
    files::writeAtomically(url, contents, 0600);
    // The file is private whatever the temporary file's creation gave it; set
    // on the file itself, never through a link put in its place.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting
    // should the path be a FIFO. fail reports the errno of whichever call failed.
    if (!fd || ::fchmod(fd.get(), 0600) != 0) fail("chmod", url);
}

std::filesystem::path writeTunnelConfiguration(const RouteNode& route, std::optional<double> detectInterface,
                                               const Clock& clock) {
    const std::filesystem::path url = tunnelConfigurationURL();
    // The folder is checked before the tool runs, so a refused folder throws without starting
    // `netstat`.
    createDirectory();
    // A given deadline is used as it is; otherwise it is 2.0 s past the current uptime, so an
    // uptime of 100.0 gives 102.0.
    const double deadline = detectInterface.value_or(clock.uptime() + kInterfaceDetectionSeconds);
    // The configuration-file runner takes no stop token. Its deadline error leaves this function
    // before anything is written.
    const std::optional<std::string> interface = readDefaultInterface([&](const BoundedCommandInvocation& invocation) {
        return BoundedCommandRunner::runConfigurationFileCommand(invocation, kNetstatOutputCap, deadline, clock);
    });
    writeConfigurationFile(url, SingBoxConfig::tunnelConfiguration(route, interface));
    return url;
}

std::filesystem::path writeProxyConfiguration(const RouteNode& route, const Clock& clock) {
    createDirectory();
    const double deadline = clock.uptime() + kInterfaceDetectionSeconds;
    std::optional<std::string> interface;
    try {
        // This catch also takes cancellation and deadline errors, so the proxy file is written
        // without an interface.
        interface = readDefaultInterface([&](const BoundedCommandInvocation& invocation) {
            return BoundedCommandRunner::runConfigurationFileCommand(invocation, kNetstatOutputCap, deadline, clock);
        });
    } catch (const std::exception&) {
        // Proxy mode never fails for want of an interface.
    }
    const std::filesystem::path url = proxyConfigurationURL();
    writeConfigurationFile(url, SingBoxConfig::proxyConfiguration(route, interface));
    return url;
}

std::optional<std::string> defaultIPv4Interface(double deadlineUptime, const std::stop_token& stop,
                                                const Clock& clock) {
    // The connection-plan runner is given `stop`, so a stop request surfaces here as
    // CancellationError.
    return readDefaultInterface([&](const BoundedCommandInvocation& invocation) {
        return BoundedCommandRunner::runConnectionPlanCommand(invocation, kNetstatOutputCap, deadlineUptime, stop,
                                                              clock);
    });
}

std::optional<std::string> defaultIPv4InterfaceFromNetstat(std::string_view output) {
    // Bytes that are not UTF-8 are replaced rather than rejected, so odd tool output cannot make
    // the parse throw.
    const std::string text = utf8::decodeReplacingInvalid(output);
    for (const std::string_view line : PrivilegedHelperContract::outputLines(text)) {
        const std::vector<std::string_view> fields = fieldsOf(line);
        // Lines of fewer than four fields, such as headers and blank lines, are skipped.
        if (fields.size() < 4) continue;
        if (fields.front() == "default" && SingBoxConfig::isDottedQuad(fields[1]) && fields.back().starts_with("en")) {
            return std::string(fields.back());
        }
    }
    return std::nullopt;
}

}  // namespace tarnel::TunnelRuntimeFiles
