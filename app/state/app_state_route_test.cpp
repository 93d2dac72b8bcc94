// Route testing: "Test all" connects through every route in turn and
// records which carried traffic through the normal gate, only through the
// extended one, or not at all.

#include <algorithm>
#include <utility>

#include "app/state/app_state.hpp"
#include "common/base/error.hpp"
#include "common/process/cancellation_error.hpp"

namespace tarnel {

namespace {

// Seconds each candidate of a step has from its configuration to its start.
constexpr double kStepTimeBudget = 20.0;
// The bounded waits for a step's attempt, polled every 100 ms.
constexpr double kNormalAttemptWait = 92.0;
// Longer than kNormalAttemptWait because the extended gate's retry is allowed more time before the
// step is declared timed out.
constexpr double kExtendedAttemptWait = 122.0;
constexpr double kAttemptPollInterval = 0.1;
constexpr double kPauseBeforeRetry = 2.0;
constexpr double kPauseAfterRoute = 0.3;

constexpr std::string_view kUnavailableLine = "Route test unavailable: disconnect the VPN and select VPN mode first.";
constexpr std::string_view kPreflightStopPrefix = "Route test stopped during compatibility preflight: ";
constexpr std::string_view kTimeoutLine =
    "Route test stopped because the current attempt exceeded its bounded timeout.";
constexpr std::string_view kNoGateLine = "Route test stopped because the current route did not reach its traffic gate.";
constexpr std::string_view kUnsafeLine = "Route test stopped because the VPN could not enter a safe inter-route state.";
constexpr std::string_view kUnverifiedPrefix = "Route test stopped because VPN protection state could not be verified: ";
constexpr std::string_view kFinalCleanupLine = "Route test stopped because the final VPN cleanup failed.";

// Joins the views in order into one owned string, used to put a prefix before an error message.
std::string concatenated(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text.append(part);
    return text;
}

}  // namespace

// A route test step stays valid only while not stopped and while the session it started under is
// still the current one.
bool AppState::isCurrentRouteTest(const Uuid& sessionID, const std::stop_token& stop) const {
    return !stop.stop_requested() && routeTestSessionID == sessionID;
}

// Entry point. It refuses with a log line unless the state allows a test, and returns quietly when
// checkCompetingVPN fails.
void AppState::testAllRoutes() {
    if (!canTestAllRoutes()) {
        appendLog(kUnavailableLine);
        return;
    }
    if (!checkCompetingVPN()) return;

    // Copies the route list, so later changes to routes_ do not alter the routes this session
    // walks.
    std::vector<RouteNode> routes = routes_;
    const Uuid sessionID = Uuid::random();
    // Two IDs are set: routeTestSessionID gates the running steps, while latestRouteTestSessionID
    // is what restoreRouteAvailability compares against.
    latestRouteTestSessionID = sessionID;
    routeTestSessionID = sessionID;
    routeTestCompatibility.open(sessionID);
    const int total = static_cast<int>(routes.size());
    setRouteTestProgress(RouteTestProgress{0, total, std::nullopt});
    appendLog("Testing " + std::to_string(total) + " routes with the normal connection gate.");
    // The task owns its copy of the routes and the session ID, and any earlier route test task in
    // the slot is replaced.
    replaceTask(routeTestTask, [routes = std::move(routes), sessionID](AppState& state, std::stop_token stop) {
        return state.runRouteTest(routes, sessionID, std::move(stop));
    });
}

// Does nothing without a session. Otherwise it cancels the task before ending the session, then
// stops any engaged connection and writes the closing line itself.
void AppState::stopRouteTest() {
    if (!routeTestSessionID) return;
    routeTestTask.cancel();
    finishRouteTestSession();
    if (isConnectionEngaged()) stopConnection();
    appendLog("Route test stopped.");
}

QCoro::Task<> AppState::runRouteTest(std::vector<RouteNode> routes, Uuid sessionID, std::stop_token stop) {
    try {
        // A cancellation is swallowed here, but the compatibility snapshot is cleared for this
        // session on both paths.
        co_await testEveryRoute(std::move(routes), sessionID, stop);
    } catch (const CancellationError&) {
        // stopped: whatever stopped it wrote the closing line
    }
    // The session's snapshot never outlives its task.
    routeTestCompatibility.store(std::nullopt, sessionID);
}

// Runs the compatibility preflight first. Cancellation is rethrown to runRouteTest, while any
// other error ends the test with the prefix and the error's message.
QCoro::Task<> AppState::testEveryRoute(std::vector<RouteNode> routes, Uuid sessionID, std::stop_token stop) {
    try {
        const RouteTestCompatibilitySession::Loader loader = [this, sessionID, stop] {
            return runCompatibilityPreflight(sessionID, stop);
        };
        auto opening = routeTestCompatibility.begin(sessionID, loader, stop);
        co_await opening;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        endRouteTest(sessionID, concatenated({kPreflightStopPrefix, errorMessage(error)}));
        co_return;
    }

    const int total = static_cast<int>(routes.size());
    for (int index = 0; index < total; ++index) {
        const RouteNode& route = routes[static_cast<std::size_t>(index)];
        if (!isCurrentRouteTest(sessionID, stop)) co_return;
        // The route's availability before this step, kept so that a step cut short can put it
        // back.
        std::optional<RouteAvailability> remembered;
        if (const auto found = routeAvailability_.find(route.id); found != routeAvailability_.end()) {
            remembered = found->second;
        }
        setRouteTestProgress(RouteTestProgress{index, total, route.id});

        std::optional<RouteAvailability> recorded;
        try {
            // The normal gate's available is recorded as available. Its unavailable puts back the
            // remembered value, pauses two seconds, and retries with the extended gate, whose
            // available becomes slow and whose unavailable stays unavailable.
            const auto normal = co_await testRoute(route, sessionID, false, kNormalAttemptWait, stop);
            if (normal == RouteAvailability::available) {
                recorded = RouteAvailability::available;
            } else if (normal == RouteAvailability::unavailable) {
                restoreRouteAvailability(remembered, route.id, sessionID);
                const std::string title = route.displayTitle();
                appendLog("Waiting for network cleanup before retrying " + title + ".");
                auto pause = sleep(kPauseBeforeRetry, stop);
                co_await pause;
                if (isCurrentRouteTest(sessionID, stop)) {
                    appendLog("Retrying " + title + " with the extended reachability gate.");
                    const auto extended = co_await testRoute(route, sessionID, true, kExtendedAttemptWait, stop);
                    if (extended == RouteAvailability::available) {
                        recorded = RouteAvailability::slow;
                    } else if (extended == RouteAvailability::unavailable) {
                        recorded = RouteAvailability::unavailable;
                    }
                }
            }
        } catch (const CancellationError&) {
            // A cancellation during either attempt leaves recorded empty, so the route is restored
            // and the loop returns below.
            recorded.reset();
        }
        // An empty recorded value also covers a retry skipped because the session ended during the
        // pause.
        if (!recorded || !isCurrentRouteTest(sessionID, stop)) {
            // Cut short: the route keeps what it had; whatever ended the
            // test wrote the closing line.
            restoreRouteAvailability(remembered, route.id, sessionID);
            co_return;
        }
        setRouteAvailability(*recorded, route.id);
        if (recorded == RouteAvailability::slow) {
            appendLog("Route passed only the extended reachability gate: " + route.displayTitle() + ".");
        }
        // Progress counts the route as done and clears the current route before the short pause.
        setRouteTestProgress(RouteTestProgress{index + 1, total, std::nullopt});
        auto pause = sleep(kPauseAfterRoute, stop);
        co_await pause;
    }
    if (!isCurrentRouteTest(sessionID, stop)) co_return;

    // After the last route, the connection is stopped. Anything other than disconnected afterwards
    // ends the test with the cleanup line instead of the summary.
    stopConnection();
    if (tunnelStatus_ != TunnelStatus::disconnected) {
        endRouteTest(sessionID, kFinalCleanupLine);
        co_return;
    }
    // Counts are taken over this session's route copy before the session is finished.
    const RouteTestSummaryCounts counts = routeTestSummaryCounts(routes, routeAvailability_);
    finishRouteTestSession();
    appendLog("Route test completed: " + std::to_string(counts.available) + " available, " +
              std::to_string(counts.slow) + " slow, " + std::to_string(counts.unavailable) + " unavailable, " +
              std::to_string(counts.notTested) + " not tested.");
}

QCoro::Task<std::optional<RouteAvailability>> AppState::testRoute(RouteNode route, Uuid sessionID, bool extendedGate,
                                                                 double timeBudget, std::stop_token stop) {
    const auto generationOf = [this](const std::string& routeID) -> std::uint64_t {
        const auto found = routeAvailabilityGeneration.find(routeID);
        return found == routeAvailabilityGeneration.end() ? 0 : found->second;
    };
    // The route's availability generation is recorded before Connect, so that a verdict written
    // during this attempt can be told apart from an older one.
    const std::uint64_t generation = generationOf(route.id);
    const Uuid attemptID = Uuid::random();
    ConnectOptions options;
    options.selectedRouteOnly = true;
    options.extendedGate = extendedGate;
    options.interactive = false;
    options.attemptID = attemptID;
    options.routeTest = true;
    // Each candidate of the Connect gets kStepTimeBudget, while timeBudget bounds the whole wait
    // in waitForAttempt.
    options.timeBudget = kStepTimeBudget;
    options.routeTestSession = sessionID;
    connect(route, options);

    if (!co_await waitForAttempt(timeBudget, attemptID, sessionID, stop)) co_return std::nullopt;
    if (!isCurrentRouteTest(sessionID, stop)) co_return std::nullopt;

    // Only a verdict of the traffic gate counts, which raised the generation.
    const auto found = routeAvailability_.find(route.id);
    const std::optional<RouteAvailability> verdict =
        found == routeAvailability_.end() ? std::nullopt : std::optional(found->second);
    // An unchanged generation means the traffic gate never delivered a verdict, even if an older
    // stored value exists. A value other than available or unavailable is rejected the same way,
    // and either case ends the test.
    if (generationOf(route.id) == generation ||
        (verdict != RouteAvailability::available && verdict != RouteAvailability::unavailable)) {
        if (isConnectionEngaged()) stopConnection();
        endRouteTest(sessionID, kNoGateLine);
        co_return std::nullopt;
    }
    // A verdict only counts once the VPN has settled into a state where the next route can start.
    if (!co_await settleBetweenRouteTests(attemptID, sessionID, stop)) {
        endRouteTest(sessionID, kUnsafeLine);
        co_return std::nullopt;
    }
    co_return verdict;
}

QCoro::Task<bool> AppState::waitForAttempt(double timeout, Uuid attemptID, Uuid sessionID, std::stop_token stop) {
    const double start = environment_.clock->uptime();
    // Polls every 0.1 s while this session and attempt are still connecting; a normal wait of 92 s
    // is about 920 polls. It returns true as soon as any condition changes, so callers must
    // recheck the session.
    while (routeTestSessionID == sessionID && connectionAttemptID == attemptID &&
           tunnelStatus_ == TunnelStatus::connecting) {
        // On timeout it stops the connection and ends the test before returning false.
        if (start + timeout <= environment_.clock->uptime()) {
            if (isConnectionEngaged()) stopConnection();
            endRouteTest(sessionID, kTimeoutLine);
            co_return false;
        }
        auto poll = sleep(kAttemptPollInterval, stop);
        co_await poll;
    }
    co_return true;
}

QCoro::Task<bool> AppState::settleBetweenRouteTests(Uuid attemptID, Uuid sessionID, std::stop_token stop) {
    // The attempt is still the step's, or a plan that ended cleared it;
    // another attempt means something else took over.
    const auto attemptMatches = [&] { return !connectionAttemptID || *connectionAttemptID == attemptID; };
    if (!isCurrentRouteTest(sessionID, stop) || !attemptMatches()) co_return false;
    // The health monitor is cancelled first so it cannot fail the connection while cleanup tears
    // the tunnel down.
    tunnelHealthMonitor.cancel();
    tunnelHealthMonitor.reset();
    if (!co_await cleanUpVPN(attemptID)) co_return false;
    if (!isCurrentRouteTest(sessionID, stop) || !attemptMatches()) co_return false;

    bool protectionActive = false;
    try {
        protectionActive = co_await isTunnelProtectionActive();
    } catch (const std::exception& error) {
        if (isCurrentRouteTest(sessionID, stop)) appendLog(concatenated({kUnverifiedPrefix, errorMessage(error)}));
        co_return false;
    }
    if (!isCurrentRouteTest(sessionID, stop) || !attemptMatches()) co_return false;

    // The attempt and its task are dropped only after cleanup and the protection check have both
    // succeeded for this same attempt.
    connectionAttemptID.reset();
    connectionTask.cancel();
    connectionTask.reset();
    setActiveRouteID(std::nullopt);
    // Active protection leaves the state connecting in tun mode with the lease renewed. Without
    // protection, the state goes to disconnected and the lease loop is stopped.
    if (protectionActive) {
        // The next step's Connect runs as a protected replacement.
        activeMode = ConnectionMode::tun;
        setTunnelStatus(TunnelStatus::connecting);
        restartProtectionLeaseMonitor();
    } else {
        activeMode.reset();
        setTunnelStatus(TunnelStatus::disconnected);
        protectionLeaseMonitor.cancel();
        protectionLeaseMonitor.reset();
    }
    co_return true;
}

void AppState::endRouteTest(const Uuid& sessionID, std::string_view message) {
    // Ignored for a session that is no longer current, so a late step cannot end a newer test or
    // log into it.
    if (routeTestSessionID != sessionID) return;
    if (isConnectionEngaged()) stopConnection();
    finishRouteTestSession();
    appendLog(message);
}

void AppState::restoreRouteAvailability(const std::optional<RouteAvailability>& remembered, const std::string& routeID,
                                        const Uuid& sessionID) {
    // Also ignored unless the session is the latest one started. The whole map is rebuilt so a
    // single setRouteAvailability call publishes the change.
    if (latestRouteTestSessionID != sessionID) return;
    RouteAvailabilityMap availability = routeAvailability_;
    if (remembered) {
        availability.insert_or_assign(routeID, *remembered);
    } else {
        availability.erase(routeID);
    }
    setRouteAvailability(std::move(availability));
}

AppState::RouteTestSummaryCounts AppState::routeTestSummaryCounts(std::span<const RouteNode> routes,
                                                                  const RouteAvailabilityMap& availability) {
    RouteTestSummaryCounts counts;
    for (const RouteNode& route : routes) {
        const auto found = availability.find(route.id);
        if (found == availability.end()) continue;
        switch (found->second) {
            case RouteAvailability::available: ++counts.available; break;
            case RouteAvailability::slow: ++counts.slow; break;
            case RouteAvailability::unavailable: ++counts.unavailable; break;
            default: break;
        }
    }
    // Routes that are absent from the map or hold any other value count as not tested. For
    // example, 5 routes with 2 available, 1 slow and 1 unavailable leave notTested at 1.
    counts.notTested = static_cast<int>(routes.size()) - counts.available - counts.slow - counts.unavailable;
    return counts;
}

}  // namespace tarnel
