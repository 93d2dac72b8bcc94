// Connect, Disconnect and the small window actions around them.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/catalog/route_selection.hpp"
#include "app/catalog/unicode_text.hpp"
#include "app/state/app_state.hpp"
#include "app/tunnel/connect_support.hpp"
#include "app/tunnel/helper_timeouts.hpp"
#include "app/tunnel/privileged_helper_installer.hpp"
#include "app/tunnel/start_proof.hpp"
#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/error.hpp"
#include "common/contract/helper_contract.hpp"
#include "common/contract/vpn_service_list.hpp"

namespace tarnel {

namespace {

constexpr std::string_view kMakersVPNBundleIdentifier = "app.tarnel.ios";
constexpr std::string_view kMakersVPNConnected =
    "Tarnel из TestFlight или App Store уже подключена. Отключите её перед запуском Tarnel Direct.";
constexpr std::string_view kStateUnverifiedNotice =
    "The privileged VPN state could not be verified. Use Disconnect before retrying.";
constexpr std::string_view kNoHelperInstalledLine =
    "No privileged helper is installed; no VPN state is left to end before the proxy starts.";

// Why a helper that did not answer a Proxy Connect's first question leaves
// the VPN's state unknown, and what to do: the Connect's notice.
struct NoticeText {
    std::string_view english;
    std::string_view russian;
};
constexpr NoticeText kHelperInstalledNotRunning{
    "The privileged helper is installed but not running, so a VPN it kept may still be in force: nothing was "
    "started. Start the helper (a VPN Connect starts it), then connect again.",
    "Привилегированный помощник установлен, но не запущен, и оставленный им VPN может ещё действовать: ничего не "
    "запущено. Запустите помощник (его запускает подключение в режиме VPN) и подключитесь снова."};
constexpr NoticeText kHelperInstallationUnknown{
    "No privileged helper answers and its installation could not be checked, so a VPN it kept may still be in "
    "force: nothing was started. Connect again once the helper runs.",
    "Привилегированный помощник не отвечает, а его установку проверить не удалось, и оставленный им VPN может ещё "
    "действовать: ничего не запущено. Подключитесь снова, когда помощник заработает."};
constexpr NoticeText kHelperSocketLeft{
    "A privileged helper's socket is left behind with no helper listening on it, so a VPN that helper kept may "
    "still be in force: nothing was started. Start the helper again, or remove its socket once no VPN is left, "
    "then connect again.",
    "Остался сокет привилегированного помощника, но помощник его не слушает, и оставленный им VPN может ещё "
    "действовать: ничего не запущено. Снова запустите помощник или, когда VPN не останется, удалите его сокет, и "
    "подключитесь снова."};
constexpr NoticeText kHelperSilent{
    "The privileged helper did not respond in time, so the VPN state it keeps could not be checked: nothing was "
    "started. Connect again in a moment.",
    "Привилегированный помощник не ответил вовремя, и состояние VPN, которое он хранит, проверить не удалось: "
    "ничего не запущено. Подключитесь снова чуть позже."};
constexpr NoticeText kHelperRefused{
    "The privileged helper turned this window away, so the VPN state it keeps could not be checked: nothing was "
    "started. Start Tarnel Direct as it was installed, then connect again.",
    "Привилегированный помощник отказал этому окну, и состояние VPN, которое он хранит, проверить не удалось: "
    "ничего не запущено. Запустите Tarnel Direct в том виде, в каком он установлен, и подключитесь снова."};

// The notice of a helper that gave no answer at all, by how the first
// question failed and, where none listens, what is installed; none for the
// other failures (a reply that could not be read, a rejection), which leave
// the state unverified as a VPN Connect's do.
std::optional<NoticeText> unansweredHelperNotice(const std::exception& error,
                                                 std::optional<HelperInstallation> installation) {
    const auto* client = dynamic_cast<const PrivilegedHelperClientError*>(&error);
    if (client == nullptr) return std::nullopt;
    switch (client->errorCase()) {
    case PrivilegedHelperClientError::Case::helperNotRunning:
        switch (installation.value_or(HelperInstallation::registered)) {
        case HelperInstallation::registered:
            return kHelperInstalledNotRunning;
        case HelperInstallation::registrationUnknown:
            return kHelperInstallationUnknown;
        case HelperInstallation::staleSocket:
            return kHelperSocketLeft;
        case HelperInstallation::none:
            break;
        }
        return std::nullopt;
    case PrivilegedHelperClientError::Case::timedOut:
        return kHelperSilent;
    case PrivilegedHelperClientError::Case::connectionInvalidated:
        return kHelperRefused;
    default:
        return std::nullopt;
    }
}

// A client failure after which the helper may have changed the system proxy
// without the answer reaching us.
bool answerMayBeLost(const std::exception& error) {
    const auto* client = dynamic_cast<const PrivilegedHelperClientError*>(&error);
    if (client == nullptr) return false;
    using Case = PrivilegedHelperClientError::Case;
    const Case errorCase = client->errorCase();
    return errorCase == Case::timedOut || errorCase == Case::connectionInterrupted ||
           errorCase == Case::connectionInvalidated;
}

}  // namespace

AppState::ConnectOptions AppState::windowConnectOptions() const {
    ConnectOptions options;
    options.selectedRouteOnly = selectedRouteOnlyDiagnostic;
    options.extendedGate = selectedRouteOnlyDiagnostic;
    return options;
}

bool AppState::connect(const std::optional<RouteNode>& given, const ConnectOptions& options) {
    setConnectionNotice("");
    std::optional<RouteNode> route = given;
    if (!route) {
        if (const RouteNode* selected = selectedRoute()) route = *selected;
    }
    if (!route) {
        appendLog("No selected route.");
        return false;
    }
    // A Connect that needs the helper fails before it asks or installs
    // anything when the helper refuses this start; the window shows why.
    if (environment_.unprovenStart && (connectionMode_ == ConnectionMode::tun || manageSystemProxy_)) {
        appendLog("Connect failed: " + UnprovenStartError(*environment_.unprovenStart).message());
        return false;
    }
    if (connectionMode_ == ConnectionMode::tun && !checkCompetingVPN()) return false;

    // A start still in flight is superseded: the helper drops it, and its
    // task stops at its next check, as its attempt is no longer current.
    if (connectionAttemptID) cancelTunnelStart(*connectionAttemptID);
    connectionTask.cancel();
    tunnelHealthMonitor.cancel();
    tunnelHealthMonitor.reset();
    connectionAttemptID = options.attemptID.value_or(Uuid::random());

    const std::optional<std::string> previousRoute = activeRouteID_;
    const TunnelStatus previousStatus = tunnelStatus_;
    const std::optional<ConnectionMode> previousMode = activeMode;
    setTunnelStatus(TunnelStatus::connecting);
    activeMode = connectionMode_;
    if (connectionMode_ == ConnectionMode::proxy) return connectProxy(*route, previousMode);
    if (!stopLocalProxy()) return false;
    return connectVPN(*route, options, previousRoute, previousStatus);
}

bool AppState::stopLocalProxy() {
    if (!proxyProcess->isRunning()) return true;
    // Stopped as Disconnect stops it, so that no Proxy-mode runtime outlives
    // its mode.
    try {
        stopProxyRuntime();
    } catch (const std::exception& error) {
        // The proxy stays whole, the system using it, for a Disconnect of
        // the proxy mode to retry.
        connectionAttemptID.reset();
        connectionTask.reset();
        activeMode = ConnectionMode::proxy;
        setTunnelStatus(TunnelStatus::failed);
        appendLog("Connect failed: " + errorMessage(error));
        return false;
    }
    return true;
}

bool AppState::endPrivilegedRuntimeForProxy(std::optional<ConnectionMode> previousMode) {
    const PrivilegedHelperOperations& helper = *environment_.helper;
    // Nothing starts beside a tunnel or a kill switch that may still be in
    // force. A helper that gave no answer at all leaves what the state knew
    // (a VPN it shows, or the mode and monitors of before; still unknown
    // when it was), and the notice says why: there is nothing new to show,
    // and a Disconnect ends only what this state started or shows. After
    // any other failure the state shows what the helper runs, as after a
    // failed VPN Connect.
    const auto failClosed = [this, previousMode](const std::exception& error, std::optional<NoticeText> notice) {
        if (notice) {
            setTunnelStatus(TunnelStatus::failed);
            setActiveRouteID(std::nullopt);
            activeMode = previousMode;
            setConnectionNotice(std::string(notice->english), std::string(notice->russian));
        } else {
            showPrivilegedStateAfterFailure(true);
        }
        appendLog("Connect failed: " + errorMessage(error));
        return false;
    };
    std::optional<std::int32_t> process;
    bool helperAnswered = true;
    try {
        process = helper.tunnelStatus(helper_timeouts::kStatus);
    } catch (const std::exception& error) {
        // Nothing listening is not nothing kept: an installed helper that
        // ended left its tunnel and kill switch for the next one to adopt
        // (its socket unit starts that one at a connect, while it runs).
        // Only a machine with no helper installed keeps none.
        std::optional<HelperInstallation> installation;
        const auto* client = dynamic_cast<const PrivilegedHelperClientError*>(&error);
        if (client != nullptr && client->errorCase() == PrivilegedHelperClientError::Case::helperNotRunning) {
            installation = environment_.helperInstallation ? environment_.helperInstallation()
                                                           : HelperInstallation::registered;
        }
        if (installation != HelperInstallation::none) {
            return failClosed(error, unansweredHelperNotice(error, installation));
        }
        helperAnswered = false;
        appendLog(kNoHelperInstalledLine);
    }
    if (helperAnswered) {
        try {
            const bool protectionActive = helper.tunnelProtectionStatus(helper_timeouts::kStatus);
            if (process || protectionActive) stopPrivilegedRuntime();
        } catch (const std::exception& error) {
            return failClosed(error, std::nullopt);
        }
    }
    privilegedStateUnknown = false;
    // No protection is left to renew.
    protectionLeaseMonitor.cancel();
    protectionLeaseMonitor.reset();
    return true;
}

bool AppState::connectProxy(const RouteNode& route, std::optional<ConnectionMode> previousMode) {
    connectionAttemptID.reset();
    // A VPN state this state shows (a recovered, failed or connected tunnel)
    // ends first, as Disconnect ends it; so does one that the helper may
    // still keep while its state is unknown (launch recovery has no answer).
    const bool vpnShown = previousMode == ConnectionMode::tun;
    if ((vpnShown || privilegedStateUnknown) && !endPrivilegedRuntimeForProxy(previousMode)) return false;
    try {
        const std::filesystem::path configuration = environment_.writeProxyConfiguration
                                                        ? environment_.writeProxyConfiguration(route)
                                                        : TunnelRuntimeFiles::writeProxyConfiguration(route);
        proxyProcess->start(configuration);
    } catch (const std::exception& error) {
        return failConnect(error, false);
    }

    if (manageSystemProxy_) {
        try {
            PrivilegedHelperContract::validateNetworkServiceName(systemProxyService_);
            (void)environment_.ensureHelper();
            environment_.helper->enableSystemProxy(systemProxyService_, helper_timeouts::kChange, true);
            setSystemProxyEnabled(true);
        } catch (const std::exception& error) {
            // No connected state on a proxy that the system does not use.
            proxyProcess->terminate();
            setTunnelStatus(TunnelStatus::failed);
            activeMode.reset();
            appendLog("System proxy enable failed; stopped sing-box to avoid a false connected state. " +
                      errorMessage(error));
            // The helper may have enabled it although its answer was lost.
            if (answerMayBeLost(error)) {
                try {
                    environment_.helper->disableSystemProxy(helper_timeouts::kChange, false);
                    appendLog("Disabled system proxy on " + systemProxyService_ + ".");
                } catch (const std::exception& disableError) {
                    appendLog("System proxy disable failed: " + errorMessage(disableError));
                }
            }
            return false;
        }
    }

    setTunnelStatus(TunnelStatus::connected);
    setActiveRouteID(route.id);
    setRouteAvailability(RouteAvailability::available, route.id);
    appendLog("Started proxy fallback for " + route.diagnosticDescription() + ". System proxy " +
              (systemProxyEnabled_ ? "enabled" : "not changed") + " on " + systemProxyService_ + ".");
    restartProxyHealthMonitor();
    return true;
}

bool AppState::connectVPN(const RouteNode& route, const ConnectOptions& options,
                          const std::optional<std::string>& previousRoute, TunnelStatus previousStatus) {
    const PrivilegedHelperOperations& helper = *environment_.helper;
    PrivilegedHelperIdentity identity;
    try {
        identity = environment_.ensureHelper();
    } catch (const std::exception& error) {
        return failConnect(error, false);
    }
    appendLog("Privileged helper version " + std::to_string(identity.protocolVersion) + " is live at PID " +
              std::to_string(identity.processIdentifier) + ".");

    PrivilegedTunnelRuntimeSnapshot snapshot;
    try {
        snapshot.processIdentifier = helper.tunnelStatus(helper_timeouts::kStatus);
        snapshot.protectionActive = helper.tunnelProtectionStatus(helper_timeouts::kStatus);
    } catch (const std::exception& error) {
        return failConnect(error, true);
    }
    // This attempt owns what the helper keeps from here on.
    privilegedStateUnknown = false;
    const bool runtimeFound = snapshot.processIdentifier.has_value() || snapshot.protectionActive;
    const bool protectedReplacement = previousStatus == TunnelStatus::connected || runtimeFound;
    if (runtimeFound && !previousRoute) {
        appendLog("Found an existing privileged VPN runtime; treating this Connect as a protected replacement.");
    }

    if (systemProxyEnabled_) {
        try {
            helper.disableSystemProxy(helper_timeouts::kChange, false);
            setSystemProxyEnabled(false);
        } catch (const std::exception& error) {
            return failConnect(error, true);
        }
    }

    std::vector<RouteNode> plan =
        RouteSelection::failoverCandidates(routes_, route.id, subscriptionServiceClass, options.selectedRouteOnly);
    if (plan.empty()) {
        connectionAttemptID.reset();
        connectionTask.reset();
        adoptPrivilegedRuntime(snapshot);
        appendLog("No connection candidates are available.");
        return false;
    }
    if (plan.size() >= 2) appendLog("Signed failover plan prepared across permitted transports and nodes.");
    startConnectionPlan(std::move(plan), *connectionAttemptID, previousRoute, protectedReplacement, options);
    return true;
}

void AppState::startConnectionPlan(std::vector<RouteNode> plan, const Uuid& attemptID,
                                   const std::optional<std::string>& previousRoute, bool protectedReplacement,
                                   const ConnectOptions& options) {
    ConnectionPlanRequest request{std::move(plan), attemptID, {}};
    request.options.restorableRouteID = previousRoute;
    request.options.timeBudget = options.timeBudget;
    request.options.routeTestSessionID = options.routeTestSession;
    request.options.switchingFromActiveRoute = protectedReplacement;
    request.options.diagnosticSelectedRouteOnly = options.extendedGate;
    request.options.persistsSuccessfulRoute = options.interactive;
    request.options.keepsProtectionOnExhaustion = options.routeTest;
    replaceTask(connectionTask, [request = std::move(request), run = environment_.connectionPlan](
                                    AppState& state, std::stop_token stop) -> QCoro::Task<> {
        if (run) return run(state, request, std::move(stop));
        return state.runConnectionPlan(request.candidates, request.attemptID, request.options, std::move(stop));
    });
}

bool AppState::failConnect(const std::exception& error, bool stateUnverified) {
    connectionAttemptID.reset();
    connectionTask.reset();
    if (connectionMode_ == ConnectionMode::proxy) {
        setTunnelStatus(TunnelStatus::failed);
        setActiveRouteID(std::nullopt);
    } else {
        showPrivilegedStateAfterFailure(stateUnverified);
    }
    // The route is not to blame for the helper's, the installer's or the
    // runtime's failures: none is marked here.
    if (dynamic_cast<const PrivilegedHelperInstallError*>(&error) != nullptr) setConnectionNotice(errorMessage(error));
    appendLog("Connect failed: " + errorMessage(error));
    return false;
}

void AppState::showPrivilegedStateAfterFailure(bool stateUnverified) {
    if (environment_.unprovenStart) {
        // The helper refuses this start: it runs nothing of this window's,
        // and its answers would be refusals too.
        setTunnelStatus(TunnelStatus::failed);
        setActiveRouteID(std::nullopt);
        return;
    }
    std::optional<PrivilegedTunnelRuntimeSnapshot> snapshot;
    try {
        snapshot.emplace();
        snapshot->processIdentifier = environment_.helper->tunnelStatus(helper_timeouts::kStatus);
        snapshot->protectionActive = environment_.helper->tunnelProtectionStatus(helper_timeouts::kStatus);
    } catch (const std::exception&) {
        snapshot.reset();
    }
    if (snapshot) {
        adoptPrivilegedRuntime(*snapshot);
        return;
    }
    setTunnelStatus(TunnelStatus::failed);
    setActiveRouteID(std::nullopt);
    if (stateUnverified) {
        // Protection may be active: its lease stays renewed until Disconnect.
        activeMode = ConnectionMode::tun;
        restartProtectionLeaseMonitor();
        setConnectionNotice(std::string(kStateUnverifiedNotice));
    } else {
        activeMode.reset();
    }
}

void AppState::adoptPrivilegedRuntime(const PrivilegedTunnelRuntimeSnapshot& snapshot) {
    // The helper's answer is what it keeps now.
    privilegedStateUnknown = false;
    setTunnelStatus(TunnelStatus::failed);
    setActiveRouteID(std::nullopt);
    if (snapshot.processIdentifier) {
        activeMode = ConnectionMode::tun;
        if (snapshot.protectionActive) {
            restartProtectionLeaseMonitor();
        } else {
            // No kill switch, so no lease to renew.
            protectionLeaseMonitor.cancel();
            protectionLeaseMonitor.reset();
        }
        appendLog(
            "A privileged VPN process is still running, but its route identity is unverified. Use Connect to "
            "replace it or Disconnect to stop it.");
    } else if (snapshot.protectionActive) {
        activeMode = ConnectionMode::tun;
        restartProtectionLeaseMonitor();
        appendLog("VPN protection remains active without a running tunnel. Use Disconnect before retrying.");
    } else {
        activeMode.reset();
        protectionLeaseMonitor.cancel();
        protectionLeaseMonitor.reset();
    }
}

bool AppState::checkCompetingVPN() {
    std::string list;
    try {
        list = environment_.networkConnectionList();
    } catch (const std::exception& error) {
        const std::string text = "Не удалось проверить другие VPN: " + errorMessage(error);
        setConnectionNotice(text);
        appendLog(text);
        return false;
    }
    for (const auto& service : PrivilegedHelperContract::connectedVPNServices(list)) {
        if (service.bundleIdentifier == kMakersVPNBundleIdentifier) {
            setConnectionNotice(std::string(kMakersVPNConnected));
            appendLog(kMakersVPNConnected);
            return false;
        }
    }
    return true;
}

// ----- Window actions -----

void AppState::selectRoute(std::string_view routeID) {
    if (routeTestProgress_) return;
    // The state's own route: a selection changes no route.
    const auto route = std::ranges::find(routes_, routeID, &RouteNode::id);
    if (route == routes_.end()) return;
    setSelectedRouteID(route->id);
    automaticCrossNodeSelection = false;
    environment_.settings->set(savedRouteIDKey, route->id);
    environment_.settings->set(savedAutomaticCrossNodeSelectionKey, false);
    appendLog("Selected " + route->diagnosticDescription() + ".");
}

void AppState::pasteSubscriptionFromClipboard() {
    std::optional<std::string> clipboard;
    if (environment_.clipboardText) clipboard = environment_.clipboardText();
    std::string text = unicode::trimmingWhitespaceAndNewlines(clipboard.value_or(""));
    if (text.empty()) {
        appendLog("Clipboard does not contain a subscription.");
        return;
    }
    if (!isImporting_) {
        setSubscriptionInput(std::move(text));
        importSubscription(false, false);
        return;
    }
    // One import at a time: the paste waits, without blocking, for the
    // running one to end.
    startTask([text = std::move(text)](AppState& state, std::stop_token) { return state.importPastedText(text); });
}

QCoro::Task<> AppState::importPastedText(std::string text) {
    co_await untilNoImportRuns();
    setSubscriptionInput(std::move(text));
    importSubscription(false, false);
}

// ----- Disconnect -----

void AppState::disconnect() {
    if (routeTestSessionID) {
        routeTestTask.cancel();
        finishRouteTestSession();
        appendLog("Route test stopped.");
    }
    stopConnection();
}

void AppState::stopConnection() {
    setConnectionNotice("");
    const std::optional<Uuid> stoppedAttempt = std::exchange(connectionAttemptID, std::nullopt);
    for (TaskSlot* slot : {&connectionTask, &tunnelHealthMonitor, &protectionLeaseMonitor}) {
        slot->cancel();
        slot->reset();
    }
    const ConnectionMode mode = activeMode.value_or(connectionMode_);
    const PrivilegedHelperOperations& helper = *environment_.helper;
    try {
        if (mode == ConnectionMode::proxy) {
            stopProxyRuntime();
        } else if (environment_.unprovenStart) {
            // The helper refuses this start, so nothing of this window's
            // runs in it: there is nothing to stop, and nothing to ask.
        } else {
            // The disconnect stops whatever the start left.
            if (stoppedAttempt) cancelTunnelStart(*stoppedAttempt);
            stopPrivilegedRuntime();
        }
    } catch (const std::exception& error) {
        appendLog("Disconnect failed: " + errorMessage(error));
        setTunnelStatus(TunnelStatus::failed);
        try {
            if (helper.tunnelProtectionStatus(helper_timeouts::kStatus)) {
                activeMode = ConnectionMode::tun;
                restartProtectionLeaseMonitor();
            }
        } catch (const std::exception&) {
            // Unknown: the state stays as the failure left it.
        }
        return;
    }
    setTunnelStatus(TunnelStatus::disconnected);
    activeMode.reset();
    setActiveRouteID(std::nullopt);
}

void AppState::stopProxyRuntime() {
    // The system proxy goes first, as it points at the runtime.
    if (systemProxyEnabled_) {
        environment_.helper->disableSystemProxy(helper_timeouts::kChange, false);
        setSystemProxyEnabled(false);
        appendLog("Disabled system proxy on " + systemProxyService_ + ".");
    }
    proxyProcess->terminate();
    appendLog("Stopped proxy sing-box process.");
}

void AppState::stopPrivilegedRuntime() {
    TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(*environment_.helper, helper_timeouts::kChange);
    // The helper keeps nothing now: an answer it gave before is no longer true.
    privilegedStateUnknown = false;
    appendLog("Stopped TUN sing-box process.");
}

void AppState::cancelTunnelStart(const Uuid& attemptID) {
    try {
        environment_.helper->performBooleanRequest(PrivilegedHelperClient::requestCancelTunnelStart(attemptID),
                                                   helper_timeouts::kQuick, false);
    } catch (const std::exception&) {
        // Whatever became of the start, the caller goes on: a newer attempt
        // starts, a Disconnect's disconnect stops what the start left.
    }
}

}  // namespace tarnel
