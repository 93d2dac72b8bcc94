#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/base/clock.hpp"
#include "platform/service/helper_service_registrar.hpp"

// The helper's registration on Linux: a systemd system service and the
// socket unit that starts it for a client, whose units the application
// carries. Every call goes to `systemctl` (the system tool at
// "/usr/bin/systemctl", mapped like the other tools) through the bounded
// command runner.
namespace tarnel {

struct SystemdHelperService {
    static constexpr std::string_view productionUnitName = "app.tarnel.direct.helper.service";
    static constexpr std::string_view productionSocketUnitName = "app.tarnel.direct.helper.socket";
    static constexpr std::string_view productionUnitDirectory = "/etc/systemd/system";

    std::string unitName = std::string(productionUnitName);
    // The unit file's text; in production the copy the application carries.
    std::string unitText;
    // The socket unit that holds the helper's socket and starts the service
    // for a client, and its text (the application's copy in production).
    std::string socketUnitName = std::string(productionSocketUnitName);
    std::string socketUnitText;
    std::filesystem::path unitDirectory = std::string(productionUnitDirectory);
    const Clock* clock = &SystemClock::shared();
};

// Registers the helper as the two units of `SystemdHelperService`:
//   status      `systemctl is-enabled UNIT` for each, its first line of
//               output: "enabled" → enabled, "disabled" → not registered,
//               "not-found" → not found (systemd 253 and newer); no output
//               and a failure whose standard error says "Failed to get unit
//               file state for UNIT: No such file or directory" → not found
//               (systemd 252 and older); anything else, or a call that
//               fails otherwise or times out (5 s), → unknown. Together:
//               unknown when either is; not found when both are; enabled
//               when the service is (the helper runs from boot; a socket
//               unit that is missing or off is made whole by registering
//               again, as an enabled registration is replaced); otherwise
//               not registered
//   register    refuses a unit whose program (its one ExecStart), resolved
//               as the kernel resolves it, could be changed by anyone but
//               root (SystemdUnit::unprotectedEntry); writes each unit file
//               with mode 0644 into the unit directory unless it holds
//               exactly that text; `systemctl daemon-reload`;
//               `systemctl enable --now SOCKET UNIT`
//   unregister  `systemctl disable --now SOCKET UNIT` (UNIT alone when no
//               socket unit file exists, as on a machine registered before
//               the helper had one) on a thread of its own, then the
//               completion; the object waits for that thread when it ends.
//               Stopping the socket stops the service, which requires it,
//               and removes the socket file
//   approval    systemd has none: the status never requires it, and
//               openLoginItems does nothing
// A failed call throws HelperServiceRegistrationError with the domain
// "systemctl", the exit status as its code and the first line of standard
// error as its description ("systemctl <command> failed with status N"
// when it wrote none); a call that cannot run, or runs past its 30 s, has
// the code -1. A missing or unsafe program, or a unit that cannot be
// written, has the domain "systemd-unit" and the system's error number as its
// code (ENOENT, EPERM, ...).
class SystemdHelperServiceRegistrar final : public HelperServiceRegistrar {
public:
    explicit SystemdHelperServiceRegistrar(SystemdHelperService service);
    ~SystemdHelperServiceRegistrar() override;
    SystemdHelperServiceRegistrar(const SystemdHelperServiceRegistrar&) = delete;
    SystemdHelperServiceRegistrar& operator=(const SystemdHelperServiceRegistrar&) = delete;

    [[nodiscard]] HelperServiceStatus status() override;
    void registerService() override;
    void unregisterService(std::function<void(std::exception_ptr)> completion) override;
    void openLoginItems() override {}

private:
    // One unit's status, as `status` reads each.
    [[nodiscard]] HelperServiceStatus unitStatus(const std::string& unit) const;

    SystemdHelperService service_;
    std::mutex unregisteringMutex_;
    std::jthread unregistering_;
};

namespace SystemdUnit {

// The program of a unit's one non-empty `ExecStart=` in its [Service]
// section, without the command prefixes systemd allows ("@", "-", ":", "+",
// "!"), as written; nothing when there is no such line, several, or a path
// that is not absolute.
[[nodiscard]] std::optional<std::filesystem::path> execStartProgram(std::string_view unitText);

// Why a unit's program is refused: the entry at fault, named by the
// directories actually walked to it, and what is wrong with it: ENOENT or
// ENOTDIR, it is missing; ELOOP, more than 40 links; EPERM, someone other
// than the owner could change it, or the program is no regular file; EINVAL,
// a path that is not absolute; another number, it could not be looked at.
struct PathFault {
    std::filesystem::path entry;
    int errorNumber = 0;

    friend bool operator==(const PathFault&, const PathFault&) = default;
};

// Whether only user `owner` can change what runs as the program at `path`.
// The path is resolved as the kernel resolves it, one component at a time
// from "/": every link is read and its target walked in its place (an
// absolute target from "/", a relative one from the link's directory), ".."
// is the parent of the directory actually reached. Every directory on the
// way must be the owner's and writable by nobody else, a directory with the
// sticky bit excepted (others may add entries there but not remove or rename
// the owner's); every link the owner's (its directory decides who may
// replace it, its own mode means nothing); the program a regular file of the
// owner's that group and others cannot write. Nothing when it is so; else
// the first fault met.
[[nodiscard]] std::optional<PathFault> unprotectedEntry(const std::filesystem::path& path, uid_t owner = 0);

}  // namespace SystemdUnit

// The older installation on Linux: systemd has no separate authorization,
// so the authorization stands for running as root. Creating one always
// succeeds; its right is granted only when the effective user is root (there
// is no prompt: neither sudo nor pkexec is asked); blessing registers the
// helper through the registrar.
class SystemdLegacyHelperAuthorizer final : public LegacyHelperAuthorizer {
public:
    // errAuthorizationDenied, the status of a right that was not granted.
    static constexpr std::int32_t authorizationDenied = -60005;

    explicit SystemdLegacyHelperAuthorizer(std::shared_ptr<HelperServiceRegistrar> registrar)
        : registrar_(std::move(registrar)) {}

    [[nodiscard]] std::optional<Reference> create() override;
    [[nodiscard]] std::int32_t copyRight(Reference reference, std::string_view right, std::uint32_t flags) override;
    [[nodiscard]] std::optional<BlessFailure> bless(std::string_view label, Reference reference) override;
    void free(Reference reference) override;

private:
    std::shared_ptr<HelperServiceRegistrar> registrar_;
    std::mutex mutex_;
    Reference next_ = 1;
    std::optional<Reference> granted_;
};

}  // namespace tarnel
