/*
 * Wraps the operating-system queries the tunnel helper needs. Process identity and numeric
 * addresses pass straight through to ProcessInfo and NetworkInterfaces, tunnel interfaces are
 * picked out of the interface address list, and a free utun name is taken from the kernel's
 * interface index. waitForTunnelInterfacesToDisappear polls a listing function on a clock until
 * the list is empty or a deadline passes. runRoute runs the route tool through the bounded runner
 * and turns its failures into PrivilegedRuntimeError.
 */
#include "platform/runtime_host.hpp"

#include <net/if.h>

#include <memory>

#include "common/base/utf8.hpp"
#include "common/contract/interface_names.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "common/process/runtime_error.hpp"
#include "common/process/system_tools.hpp"

namespace tarnel::RuntimeHost {

std::optional<ProcessIdentity> processIdentity(std::int32_t processIdentifier) {
    return ProcessInfo::identity(static_cast<pid_t>(processIdentifier));
}

std::optional<std::string> numericHostAddress(const sockaddr* address) {
    return NetworkInterfaces::numericHostAddress(address);
}

bool isTunnelInterfaceName(std::string_view name) noexcept { return InterfaceNames::isTunnel(name); }

std::set<std::string> tunnelInterfaces(const std::vector<NetworkInterfaces::InterfaceAddress>& addresses) {
    std::set<std::string> names;
    for (const auto& entry : addresses) {
        // All three must hold: a utun that is down or carries another address is left out.
        if (isTunnelInterfaceName(entry.name) && entry.isUp() && entry.address == tunnelInterfaceAddress) {
            names.insert(entry.name);
        }
    }
    return names;
}

std::optional<std::string> freeTunnelInterfaceName() {
    // The unique_ptr hands the if_nameindex array to if_freenameindex on every return path,
    // including the early one below.
    const std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> list(::if_nameindex(), &::if_freenameindex);
    if (!list) return std::nullopt;
    std::set<std::string> names;
    // The array ends with an entry whose index is 0 and whose name is null.
    for (const struct if_nameindex* entry = list.get(); entry->if_index != 0 || entry->if_name != nullptr; ++entry) {
        names.emplace(entry->if_name);
    }
    // Counts up from utun0: with utun0 and utun2 present it returns "utun1". The loop ends because
    // the set of names is finite.
    for (unsigned number = 0;; ++number) {
        std::string name = "utun" + std::to_string(number);
        if (!names.contains(name)) return name;
    }
}

std::set<std::string> activeTunnelInterfaces() {
    const auto addresses = NetworkInterfaces::addresses();
    return addresses ? tunnelInterfaces(*addresses) : std::set<std::string>{};
}

void waitForTunnelInterfacesToDisappear(const Clock& clock, const std::function<std::set<std::string>()>& list) {
    const double deadline = clock.uptime() + tunnelInterfaceDisappearanceTimeout;
    while (clock.uptime() < deadline) {
        if (list().empty()) {
            return;
        }
        clock.sleepFor(tunnelInterfacePollInterval);
    }
    // One last check after the deadline, so an interface that goes during the final sleep does not
    // cause a throw.
    if (!list().empty()) {
        throw PrivilegedRuntimeError(PrivilegedRuntimeError::Case::tunnelInterfaceDidNotDisappear);
    }
}

bool stopLaunchedProcess(ChildProcess& process, const Clock& clock) { return process.stop(0.5, 0.5, clock); }

RouteResult runRoute(const std::vector<std::string>& arguments, const PrivilegedTunnelStartupControl& control,
                     const Clock& clock) {
    const BoundedCommandInvocation invocation{std::string(SystemTools::route), arguments};
    try {
        auto result = BoundedCommandRunner::run(invocation, routeOutputLimit, control, clock);
        return RouteResult{result.terminationStatus, utf8::decodeReplacingInvalid(result.output)};
    } catch (const PrivilegedRuntimeError&) {
        throw;
    } catch (const Error&) {
        throw PrivilegedRuntimeError(PrivilegedRuntimeError::Case::protectedDNSRouteFailed);
    }
}

}  // namespace tarnel::RuntimeHost
