/*
 * Makes sure a live privileged helper answers, installing it when needed, and reports whether one
 * is installed. ensureHelper probes the helper's identity through the injected probe. When nothing
 * answers, it either registers through the registrar or blesses through the legacy authorizer,
 * then polls the probe on the services' clock until installWait passes. The registrar path first
 * unregisters an enabled registration and retries failed registrations after each delay. The
 * installation queries read only the registrar's status or unit files and lstat the socket path.
 * Failed probes and registration attempts are logged with a domain and code found from the error's
 * dynamic type.
 */
#include "app/tunnel/privileged_helper_installer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "app/tunnel/helper_service_unit.hpp"
#include "common/base/json.hpp"
#include "common/contract/competing_vpn_detector_error.hpp"
#include "common/contract/helper_contract.hpp"
#include "common/contract/tailscale_compatibility_error.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "platform/service/systemd_helper_service_registrar.hpp"

namespace tarnel {

// Only installFailed adds its detail to the fixed text of its case.
std::string PrivilegedHelperInstallError::message() const {
    switch (case_) {
    case Case::installFailed:
        return "The privileged helper could not be installed: " + detail_;
    case Case::approvalRequired:
        return "Разрешите Tarnel Direct в System Settings > General > Login Items, затем повторите подключение. "
               "Это требуется один раз.";
    case Case::authorizationFailed:
        return "Administrator approval is required once to install the Tarnel Direct helper.";
    case Case::helperDidNotStart:
        return "The privileged helper was installed but did not start.";
    }
    // Reached only when case_ holds a value outside the enumeration; gives empty text.
    return {};
}

void ModernHelperUnregisterWaiter::resolve(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    // The first report wins: once result_ holds a value, even an empty pointer meaning success,
    // later reports are dropped.
    if (!result_) result_ = std::move(failure);
}

// Returns a copy taken under the lock, so a poller may read while the registrar's thread resolves.
std::optional<std::exception_ptr> ModernHelperUnregisterWaiter::result() const {
    const std::lock_guard lock(mutex_);
    return result_;
}

namespace {

using Status = HelperServiceStatus;
using InstallCase = PrivilegedHelperInstallError::Case;

struct DomainAndCode {
    std::string domain;
    std::int64_t code = 0;
};

// Fills `out` only when the error is an E; the code is the case's underlying value, e.g. the
// client error's timedOut, fifth in its enumeration, gives 4.
template <typename E>
bool caseOf(const std::exception& error, DomainAndCode& out) {
    const auto* typed = dynamic_cast<const E*>(&error);
    if (typed == nullptr) return false;
    out = {typed->typeName(), static_cast<std::int64_t>(typed->errorCase())};
    return true;
}

// What the log lines name an error by: a registration error's own domain and
// code; else its type name and its case's position in its enumeration.
DomainAndCode domainAndCode(const std::exception& error) {
    // Registration errors are tried first because they carry their own domain and code rather than
    // a case.
    if (const auto* registration = dynamic_cast<const HelperServiceRegistrationError*>(&error)) {
        return {registration->domain(), registration->code()};
    }
    DomainAndCode result;
    // The first matching type wins; an error of none of these types gets its type name with code
    // 0.
    if (caseOf<PrivilegedHelperClientError>(error, result) || caseOf<PrivilegedHelperInstallError>(error, result) ||
        caseOf<PrivilegedHelperContractError>(error, result) || caseOf<TailscaleCompatibilityError>(error, result) ||
        caseOf<CompetingVPNDetectorError>(error, result) || caseOf<BoundedCommandRunnerError>(error, result) ||
        caseOf<json::JsonError>(error, result)) {
        return result;
    }
    return {errorTypeName(error), 0};
}

std::string describe(const std::exception_ptr& failure) { return errorMessage(failure); }

// Rethrows to recover the dynamic type; a thrown value that is not a std::exception is named
// "unknown" with code 0.
DomainAndCode domainAndCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return domainAndCode(error);
    } catch (...) {
        return {"unknown", 0};
    }
}

[[noreturn]] void installFailed(std::string detail) {
    throw PrivilegedHelperInstallError::installFailed(std::move(detail));
}

}  // namespace

PrivilegedHelperInstaller::PrivilegedHelperInstaller(Services services) : services_(std::move(services)) {}

// The probe lambda captures a copy of the client, so it does not refer back to the argument after
// this returns.
PrivilegedHelperInstaller PrivilegedHelperInstaller::forApplication(const PrivilegedHelperClient& client) {
    SystemdHelperService service;
    service.unitText = std::string(HelperServiceUnit::applicationCopy());
    service.socketUnitText = std::string(HelperServiceUnit::applicationSocketCopy());
    service.clock = client.endpoint().clock;
    auto registrar = std::make_shared<SystemdHelperServiceRegistrar>(std::move(service));
    Services services;
    services.probeIdentity = [client](double timeout) { return client.helperIdentity(timeout); };
    // The legacy authorizer wraps the same registrar instance, so both paths act on one systemd
    // service.
    services.legacyAuthorizer = std::make_shared<SystemdLegacyHelperAuthorizer>(registrar);
    services.registrar = std::move(registrar);
    // systemd registers services itself: Linux always takes the modern path.
    services.usesModernRegistration = [] { return true; };
    services.clock = client.endpoint().clock;
    services.socketPath = client.endpoint().socketPath;
    return PrivilegedHelperInstaller(std::move(services));
}

HelperInstallation PrivilegedHelperInstaller::installation() const {
    const Status status = services_.registrar->status();
    // An unknown status is reported as such without looking at the socket path.
    if (!isKnown(status)) return HelperInstallation::registrationUnknown;
    if (status != Status::notFound) return HelperInstallation::registered;
    struct stat entry {};
    // Only ENOENT means none; lstat does not follow links, so even a dangling symlink at the path
    // counts as something there.
    if (::lstat(services_.socketPath.c_str(), &entry) != 0 && errno == ENOENT) return HelperInstallation::none;
    // A socket, or anything else there, or a path that cannot be looked at.
    return HelperInstallation::staleSocket;
}

namespace {

// Whether something is at `path`: nothing (false), something (true), or
// nothing known (the path cannot be looked at).
std::optional<bool> present(const std::filesystem::path& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) == 0) return true;
    // Any other lstat failure, such as a permission error, leaves presence unknown.
    if (errno == ENOENT) return false;
    return std::nullopt;
}

}  // namespace

HelperInstallation PrivilegedHelperInstaller::installationFromFiles(const std::filesystem::path& unitDirectory,
                                                                    const std::vector<std::string>& unitNames,
                                                                    const std::filesystem::path& socketPath) {
    // A present unit wins at once, even after an unreadable one: with units a (unreadable) and b
    // (present) the result is registered; unknown holds only when no unit is found.
    bool unknown = false;
    for (const std::string& name : unitNames) {
        const std::optional<bool> unit = present(unitDirectory / name);
        if (unit == true) return HelperInstallation::registered;
        unknown = unknown || !unit;
    }
    if (unknown) return HelperInstallation::registrationUnknown;
    // The socket path is looked at only once every unit path is known to be absent.
    const std::optional<bool> socket = present(socketPath);
    if (!socket) return HelperInstallation::registrationUnknown;
    return *socket ? HelperInstallation::staleSocket : HelperInstallation::none;
}

HelperInstallation PrivilegedHelperInstaller::productionInstallationFromFiles(const std::filesystem::path& socketPath) {
    return installationFromFiles(std::string(SystemdHelperService::productionUnitDirectory),
                                 {std::string(SystemdHelperService::productionUnitName),
                                  std::string(SystemdHelperService::productionSocketUnitName)},
                                 socketPath);
}

const Log& PrivilegedHelperInstaller::logger() {
    // A function-local static, so it is built once, on the first call, with initialisation the
    // language makes thread-safe.
    static const Log log("app.tarnel.direct", "helper-installer");
    return log;
}

std::optional<PrivilegedHelperIdentity> PrivilegedHelperInstaller::probeHelperIdentity() const {
    try {
        // Any exception from the probe, not only client errors, becomes nothing after one log
        // line.
        return services_.probeIdentity(identityProbeTimeout);
    } catch (...) {
        const DomainAndCode failure = domainAndCode(std::current_exception());
        logger().error("helper_identity domain=" + failure.domain + " code=" + std::to_string(failure.code));
        return std::nullopt;
    }
}

PrivilegedHelperIdentity PrivilegedHelperInstaller::ensureHelper() const {
    // A helper that answers returns at once; registration is not touched.
    if (auto identity = probeHelperIdentity()) return *identity;
    if (services_.usesModernRegistration()) {
        return waitForModernHelper(installModernHelper());
    }
    installLegacyHelper();
    return waitForLegacyHelper();
}

void PrivilegedHelperInstaller::requireApproval(HelperServiceRegistrar& service) const {
    // Opens the login items before throwing so the user can grant the approval; this never
    // returns.
    service.openLoginItems();
    throw PrivilegedHelperInstallError(InstallCase::approvalRequired);
}

HelperServiceRegistrar& PrivilegedHelperInstaller::installModernHelper() const {
    HelperServiceRegistrar& service = *services_.registrar;
    switch (service.status()) {
    case Status::notRegistered:
    case Status::notFound:
        // With empty delays, attempt 0 is also the last, so an absent registration gets exactly
        // one try.
        registerWithRetries(service, {});
        return service;
    case Status::enabled: {
        // The helper that comes with this application replaces the registered one.
        const auto waiter = std::make_shared<ModernHelperUnregisterWaiter>();
        service.unregisterService([waiter](std::exception_ptr failure) { waiter->resolve(std::move(failure)); });
        const Clock& clock = *services_.clock;
        const double deadline = clock.uptime() + unregistrationWait;
        std::optional<std::exception_ptr> outcome = waiter->result();
        while (!outcome && clock.uptime() < deadline) {
            // Each sleep is capped by the time left: with 0.03 s before the deadline it sleeps
            // 0.03 s, not 0.05 s.
            clock.sleepFor(std::min(unregistrationPollInterval, deadline - clock.uptime()));
            outcome = waiter->result();
        }
        if (!outcome) installFailed("timed out waiting for the previous helper to unregister");
        // A non-empty pointer is the unregistration's own error, thrown unchanged.
        if (*outcome) std::rethrow_exception(*outcome);
        // After an unregistration, up to four attempts are made, waiting 0.25, 0.75 and 1.5 s
        // between them.
        registerWithRetries(service, registrationRetryDelays);
        return service;
    }
    case Status::requiresApproval:
        // requireApproval never returns, so control never reaches the unknown case below.
        requireApproval(service);
    case Status::unknown:
        break;
    }
    installFailed("unknown ServiceManagement status");
}

void PrivilegedHelperInstaller::registerWithRetries(HelperServiceRegistrar& service,
                                                    const std::vector<double>& delays) const {
    // `attempt` indexes `delays`; the loop ends only by returning or throwing.
    for (std::size_t attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            service.registerService();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // A registration that succeeds but leaves the service awaiting approval still needs
            // the user.
            if (service.status() == Status::requiresApproval) requireApproval(service);
            return;
        }
        const Status afterFailure = service.status();
        if (afterFailure == Status::enabled) return;  // the registration is in place after all
        if (afterFailure == Status::requiresApproval) requireApproval(service);

        const DomainAndCode code = domainAndCode(failure);
        logger().error("helper_registration attempt=" + std::to_string(attempt + 1) + " domain=" + code.domain +
                       " code=" + std::to_string(code.code));
        const Status now = service.status();
        // Retries continue only while the registration is still absent and delays remain: with
        // three delays, the failure at attempt 3 throws.
        if ((now != Status::notRegistered && now != Status::notFound) || attempt == delays.size()) {
            installFailed(describe(failure));
        }
        // Here attempt < delays.size(), so the index is in range.
        services_.clock->sleepFor(delays[attempt]);
    }
}

PrivilegedHelperIdentity PrivilegedHelperInstaller::waitForModernHelper(HelperServiceRegistrar& service) const {
    const Clock& clock = *services_.clock;
    const double deadline = clock.uptime() + installWait;
    // The body runs at least once even when the deadline has already passed; at 0.2 s per round, 8
    // s gives about 40 rounds.
    do {
        const Status status = service.status();
        if (!isKnown(status)) installFailed("unknown ServiceManagement status");
        if (status == Status::requiresApproval) requireApproval(service);
        // The probe runs only while the registration is enabled; other known statuses just wait
        // for the next round.
        if (status == Status::enabled) {
            if (auto identity = probeHelperIdentity()) return *identity;
        }
        clock.sleepFor(pollInterval);
    } while (clock.uptime() < deadline);

    // After the wait, a final status read picks the error: enabled but silent is
    // helperDidNotStart.
    switch (service.status()) {
    case Status::enabled:
        throw PrivilegedHelperInstallError(InstallCase::helperDidNotStart);
    case Status::requiresApproval:
        requireApproval(service);
    case Status::notRegistered:
    case Status::notFound:
        installFailed("ServiceManagement registration did not become active");
    case Status::unknown:
        break;
    }
    installFailed("unknown ServiceManagement status");
}

void PrivilegedHelperInstaller::installLegacyHelper() const {
    LegacyHelperAuthorizer& authorizer = *services_.legacyAuthorizer;
    const std::optional<LegacyHelperAuthorizer::Reference> reference = authorizer.create();
    // No authorization reference means nothing needs freeing, so this throws before the guard
    // exists.
    if (!reference) throw PrivilegedHelperInstallError(InstallCase::authorizationFailed);
    // Released on every way out once it exists.
    struct Release {
        LegacyHelperAuthorizer& authorizer;
        LegacyHelperAuthorizer::Reference reference;
        ~Release() { authorizer.free(reference); }
    } release{authorizer, *reference};

    // Any non-zero result means the bless right was not granted.
    if (authorizer.copyRight(*reference, LegacyHelperAuthorizer::blessRight, LegacyHelperAuthorizer::blessRightFlags) !=
        0) {
        throw PrivilegedHelperInstallError(InstallCase::authorizationFailed);
    }
    if (const auto failure = authorizer.bless(blessedJobLabel, *reference)) {
        // A failure without a description falls back to a fixed text.
        installFailed(failure->description.value_or("SMJobBless failed"));
    }
}

PrivilegedHelperIdentity PrivilegedHelperInstaller::waitForLegacyHelper() const {
    const Clock& clock = *services_.clock;
    const double deadline = clock.uptime() + installWait;
    do {
        // The legacy wait has no registration status to consult, so it only probes.
        if (auto identity = probeHelperIdentity()) return *identity;
        clock.sleepFor(pollInterval);
    } while (clock.uptime() < deadline);
    // Reached only after the deadline passes with every probe failing.
    throw PrivilegedHelperInstallError(InstallCase::helperDidNotStart);
}

}  // namespace tarnel
