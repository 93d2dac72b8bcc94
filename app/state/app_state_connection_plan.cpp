// The failover plan of a VPN attempt: the runner, its traffic gate, and the
// operations that finish, clean up and fail an attempt.

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "app/catalog/route_selection.hpp"
#include "app/catalog/unicode_text.hpp"
#include "app/state/app_state.hpp"
#include "app/tunnel/connect_support.hpp"
#include "app/tunnel/helper_timeouts.hpp"
#include "app/tunnel/sing_box_config.hpp"
#include "app/tunnel/startup_timing.hpp"
#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/error.hpp"
#include "common/contract/tunnel_configuration_validator.hpp"
#include "common/process/cancellation_error.hpp"

namespace tarnel {

namespace {

// Budget for preparing the signed runtime, counted from preparationStart; for example, a start at
// uptime 100 gives the helper a deadline of 145.
constexpr double kPreparationSeconds = 45.0;
// Bounds only the default-interface lookup, at candidateStart plus 5, apart from the candidate's
// own stage deadline.
constexpr double kInterfaceDetectionSeconds = 5.0;
// Window of the single check in a diagnostic run; such a run ignores the route deadline and never
// gets the second grace check.
constexpr double kDiagnosticWindow = 30.0;
// Upper bound on any one non-diagnostic check window, whatever time remains before the deadline or
// the grace end.
constexpr double kWindowCap = 5.0;
// How long after the helper's route deadline checks may still start.
constexpr double kGraceSeconds = 5.0;

// Shared by both exhaustion branches; only the protection flag passed with it differs.
constexpr std::string_view kNoPermittedRoute = "No permitted route passed the IP, DNS, and HTTPS connection gate.";

// A result passes only when every entry reports success.
bool allPassed(const TunnelHealthProbe::Result& checks) {
    return std::ranges::all_of(checks, &TunnelHealthCheck::succeeded);
}

// The attempt's configuration file read back, removed whatever happens, and
// validated as the helper will validate it.
std::string takeValidatedConfiguration(const std::filesystem::path& url) {
    // The file is taken before validation, so a validation throw still leaves no file behind; the
    // validator's return value is dropped, so only a throw from it stops the start.
    std::string bytes = TunnelRuntimeFiles::takeFile(url);
    (void)PrivilegedTunnelConfigurationValidator::validate(bytes);
    return bytes;
}

}  // namespace

// ----- The runner -----

QCoro::Task<> AppState::runConnectionPlan(std::vector<RouteNode> candidates, Uuid attemptID,
                                          ConnectionPlanOptions options, std::stop_token stop) {
    // Used only by this coroutine; the pool lambdas capture environment_.clock by value rather
    // than this reference.
    const Clock& clock = *environment_.clock;
    // An error that ends the run (step 7): the line's opening and the error.
    const auto stopWith = [&](std::string_view opening, const std::exception_ptr& failure) {
        // Returns the stop task without running it; each caller awaits it and then ends the run.
        return stopConnectionAttempt(attemptID, options.restorableRouteID, std::string(opening) + errorMessage(failure));
    };

    // Step 1: the Tailscale compatibility payload, a route test's shared one.
    std::optional<std::string> payload;
    // One slot reused by every step; each branch that reads it either ends the run or clears it,
    // so a later candidate never sees an earlier failure.
    std::exception_ptr failure;
    try {
        if (options.routeTestSessionID) {
            // A session id that no longer matches the current route test is treated as a
            // cancellation instead of reusing a stale snapshot.
            if (routeTestSessionID != options.routeTestSessionID) throw CancellationError{};
            // A route test reuses the payload taken for its session; a plain connect runs its own
            // preflight below.
            payload = routeTestCompatibility.snapshot(*options.routeTestSessionID, stop);
        } else {
            auto preflight = runCompatibilityPreflight(attemptID, stop);
            payload = co_await preflight;
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // The stop goes through finishConnectionAttempt, so the line is logged only if this attempt
    // was still current.
    if (failure) {
        auto stopped = stopWith("Connection attempt stopped during compatibility preflight: ", failure);
        co_await stopped;
        co_return;
    }
    // Step 2.
    if (!isCurrentAttempt(attemptID, stop)) co_return;

    // Step 3: the signed runtime, prepared once for every candidate.
    const double preparationStart = clock.uptime();
    // Prepared once and passed to every candidate's start, so the runtime is not prepared again
    // per fallback.
    std::string preparedRuntimeToken;
    try {
        // Helper and clock are captured by value, so the pool thread reads nothing from this
        // object.
        auto preparation = onPool([helper = environment_.helper, clock = environment_.clock, attemptID,
                                   deadline = preparationStart + kPreparationSeconds] {
            return PrivilegedTunnelStartupTiming::timedRuntimePreparation(*helper, attemptID, deadline, *clock);
        });
        preparedRuntimeToken = co_await preparation;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        auto stopped = stopWith("Connection attempt stopped during signed runtime preparation: ", failure);
        co_await stopped;
        co_return;
    }
    // Checked after the await because a Disconnect or newer Connect may have replaced the attempt
    // meanwhile.
    if (!isCurrentAttempt(attemptID, stop)) co_return;
    appendLog("Privileged tunnel runtime prepared in " + elapsedText(preparationStart) + ".");

    // Step 4: the candidates in plan order.
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const RouteNode& candidate = candidates[index];
        if (!isCurrentAttempt(attemptID, stop)) co_return;
        if (index > 0) {
            // Numbered from one for the log: index 1 of three candidates logs "fallback 2 of 3".
            appendLog("Trying fallback " + std::to_string(index + 1) + " of " + std::to_string(candidates.size()) +
                      ": " + candidate.displayTitle());
        }
        // A pause before a candidate on another node.
        if (index > 0 && !RouteSelection::sharesNodeCode(candidates[index - 1], candidate)) {
            try {
                // The pause is 100 plus the jitter, divided by 1000; a jitter of 20 gives 0.12. A
                // cancellation here ends the run without a stop line.
                auto pause = sleep((100.0 + environment_.failoverPauseJitter()) / 1000.0, stop);
                co_await pause;
            } catch (const CancellationError&) {
                co_return;
            }
            if (!isCurrentAttempt(attemptID, stop)) co_return;
        }

        // Steps 4.4 and 4.5: the configuration, then the helper's start.
        const double candidateStart = clock.uptime();
        // Each candidate gets the full time budget from its own start; for example, a start at 500
        // with a budget of 20 gives a deadline of 520.
        const double deadline = candidateStart + options.timeBudget;
        PrivilegedTunnelStartResult started;
        try {
            // The candidate, stop token and times are copied into the lambda, because it runs on
            // the pool while this coroutine is suspended.
            auto configure = onPool([candidate, attemptID, candidateStart, deadline, stop, clock = environment_.clock] {
                return PrivilegedTunnelStartupTiming::timedStage(
                    PrivilegedTunnelStartupStage::applicationConfiguration, attemptID, deadline, *clock, [&] {
                        TunnelRuntimeFiles::createDirectory();
                        // One file per attempt id, so the start stage below finds it from the
                        // id-derived path alone.
                        const std::filesystem::path url = TunnelRuntimeFiles::attemptConfigurationURL(attemptID);
                        const std::optional<std::string> interface = TunnelRuntimeFiles::defaultIPv4Interface(
                            candidateStart + kInterfaceDetectionSeconds, stop, *clock);
                        try {
                            TunnelRuntimeFiles::writeConfigurationFile(
                                url, SingBoxConfig::tunnelConfiguration(candidate, interface));
                        } catch (const std::exception&) {
                            TunnelRuntimeFiles::removeFile(url);
                            throw;
                        }
                        return url;
                    });
            });
            const std::filesystem::path url = co_await configure;
            // The start stage, which would take the file, will not run for a stale attempt, so the
            // file is removed here.
            if (!isCurrentAttempt(attemptID, stop)) {
                TunnelRuntimeFiles::removeFile(url);
                co_return;
            }
            auto start = onPool([helper = environment_.helper, clock = environment_.clock, url, payload,
                                 preparedRuntimeToken, attemptID, deadline, stop] {
                // The file is already gone when the cancellation check below runs, so a cancelled
                // start leaves nothing on disk.
                const std::string configuration = takeValidatedConfiguration(url);
                if (stop.stop_requested()) throw CancellationError{};
                return PrivilegedTunnelStartupTiming::timedStage(
                    PrivilegedTunnelStartupStage::helperRoundTrip, attemptID, deadline, *clock, [&] {
                        return helper->startTunnel(configuration, payload, preparedRuntimeToken, attemptID, deadline);
                    });
            });
            started = co_await start;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        // Step 4.7: a failure of this candidate, or one that ends the run.
        if (failure) {
            // A failure that arrives after another attempt took over ends silently, without
            // marking the route or logging.
            if (connectionAttemptID != attemptID) co_return;
            // Only a candidate failure marks the route unavailable and moves on; any other error
            // stops the whole plan.
            if (TunnelStartupErrors::isCandidateFailure(failure)) {
                setRouteAvailability(RouteAvailability::unavailable, candidate.id);
                appendLog("Route attempt failed for " + candidate.displayTitle() + ": " + errorMessage(failure));
                // Cleared so the next candidate's check of failure starts empty.
                failure = nullptr;
                continue;
            }
            auto stopped = stopWith("Connection attempt stopped: ", failure);
            co_await stopped;
            co_return;
        }
        // A tunnel of an attempt that is no longer current is stopped.
        if (!isCurrentAttempt(attemptID, stop)) {
            // The helper started a tunnel for a stale attempt; it is stopped by attempt id and the
            // result is ignored.
            auto cleanup = cleanUpVPN(attemptID);
            (void)co_await cleanup;
            co_return;
        }

        // Step 4.6: the traffic gate.
        auto gate = runTrafficGate(candidate, attemptID, started.routeDeadlineUptime, candidateStart,
                                   options.diagnosticSelectedRouteOnly, stop);
        // The gate measures its deadline and grace from the helper's reported route deadline, not
        // from this candidate's budget.
        const TrafficGateResult verdict = co_await gate;
        if (verdict == TrafficGateResult::passed) {
            // The front candidate is passed so completeConnection can tell whether the plan moved
            // to another node.
            completeConnection(candidates.front(), candidate, options);
            co_return;
        }
        // Any verdict other than passed stops this attempt's tunnel before returning or trying the
        // next candidate.
        auto cleanup = cleanUpVPN(attemptID);
        const bool stopped = co_await cleanup;
        if (verdict == TrafficGateResult::stopped || !isCurrentAttempt(attemptID, stop)) co_return;
        // A tunnel that could not be stopped ends the plan with protection kept, rather than
        // starting another tunnel over it.
        if (!stopped) {
            failConnection(attemptID, true, "The unhealthy VPN process could not be stopped. Use Disconnect before retrying.");
            co_return;
        }
    }

    // Step 5: the plan is exhausted.
    {
        // Runs even when the loop's last candidate already cleaned up; its result is ignored, and
        // the protection checks below decide the outcome.
        auto cleanup = cleanUpVPN(attemptID);
        (void)co_await cleanup;
    }
    if (!isCurrentAttempt(attemptID, stop)) co_return;
    // In these modes protection is left as it is, and the failure reports whatever the helper says
    // is active.
    if (options.switchingFromActiveRoute || options.keepsProtectionOnExhaustion) {
        // Stays empty when the question throws, which selects the cannot-verify branch below.
        std::optional<bool> protectionActive;
        try {
            auto question = isTunnelProtectionActive();
            protectionActive = co_await question;
        } catch (const std::exception&) {
        }
        if (!isCurrentAttempt(attemptID, stop)) co_return;
        if (!protectionActive) {
            failConnection(attemptID, true,
                           "VPN protection state could not be verified after candidate exhaustion. Use Disconnect "
                           "before retrying.");
        } else {
            failConnection(attemptID, *protectionActive, kNoPermittedRoute);
        }
    } else {
        // Otherwise protection is released; when it could not be confirmed off, restored is false
        // and the failure keeps protection.
        auto release = releaseProtectionAfterFailedPlan();
        const bool restored = co_await release;
        if (!isCurrentAttempt(attemptID, stop)) co_return;
        failConnection(attemptID, !restored, kNoPermittedRoute);
    }
}

QCoro::Task<> AppState::stopConnectionAttempt(Uuid attemptID, std::optional<std::string> restorableRouteID,
                                              std::string line) {
    // Returns false when the attempt is no longer current, which suppresses the line.
    auto finish = finishConnectionAttempt(attemptID, std::move(restorableRouteID));
    // A Disconnect or a newer Connect that took over meanwhile wrote its own
    // lines: a superseded attempt adds none after them.
    if (co_await finish) appendLog(line);
}

void AppState::completeConnection(const RouteNode& first, const RouteNode& connected,
                                  const ConnectionPlanOptions& options) {
    // A free or rescue plan that moved to another node marks the selection
    // as chosen automatically; the first candidate itself never does, with
    // or without a node code.
    if (subscriptionServiceClass && connected.id != first.id) {
        // The service class is trimmed and lowercased before comparison, so "  Free\n" matches
        // "free".
        const std::string serviceClass =
            unicode::lowercased(unicode::trimmingWhitespaceAndNewlines(*subscriptionServiceClass));
        if ((serviceClass == "free" || serviceClass == "rescue") && !RouteSelection::sharesNodeCode(first, connected)) {
            automaticCrossNodeSelection = true;
        }
    }
    // Only when persisting does the selection change, with the route and the automatic flag saved
    // together.
    if (options.persistsSuccessfulRoute) {
        setSelectedRouteID(connected.id);
        environment_.settings->set(savedRouteIDKey, connected.id);
        environment_.settings->set(savedAutomaticCrossNodeSelectionKey, automaticCrossNodeSelection);
    }
    setActiveRouteID(connected.id);
    setRouteAvailability(RouteAvailability::available, connected.id);
    setTunnelStatus(TunnelStatus::connected);
    activeMode = ConnectionMode::tun;
    // Once cleared, isCurrentAttempt is false for this attempt, so later failConnection or finish
    // calls for it do nothing.
    connectionAttemptID.reset();
    connectionTask.reset();
    appendLog(std::string(options.switchingFromActiveRoute ? "Switched to" : "Connected through") + " " +
              connected.diagnosticDescription() + " after IP, DNS, and HTTPS checks.");
    restartTunnelHealthMonitor();
}

// True only while the attempt id still matches and no stop has been requested; either change ends
// the run at the next check.
bool AppState::isCurrentAttempt(const Uuid& attemptID, const std::stop_token& stop) const {
    return connectionAttemptID == attemptID && !stop.stop_requested();
}

// ----- The traffic gate -----

QCoro::Task<AppState::TrafficGateResult> AppState::runTrafficGate(RouteNode candidate, Uuid attemptID,
                                                                  double routeDeadline, double candidateStart,
                                                                  bool diagnosticSelectedRouteOnly,
                                                                  std::stop_token stop) {
    const Clock& clock = *environment_.clock;
    appendLog("Tunnel helper ready for " + candidate.displayTitle() + " in " + elapsedText(candidateStart) + ".");
    // Restarted as soon as the helper reports ready, before any traffic check runs.
    restartProtectionLeaseMonitor();
    if (!isCurrentAttempt(attemptID, stop)) co_return TrafficGateResult::stopped;

    // The first check: inside the deadline, else in its grace, else none
    // (three failed checks of no time).
    double checkStart = clock.uptime();
    // An empty window means no check runs and the checks below stay default-built.
    std::optional<double> window;
    std::string_view phase = "initial";
    // Worked example with a route deadline of 110: a start at 107 gives an initial window of
    // min(3,5)=3; a start at 112 gives a grace window of 110+5-112=3; a start at 116 runs no
    // check.
    if (diagnosticSelectedRouteOnly) {
        window = kDiagnosticWindow;
    } else if (routeDeadline - checkStart > 0) {
        window = std::min(routeDeadline - checkStart, kWindowCap);
    } else if (routeDeadline + kGraceSeconds - checkStart > 0) {
        appendLog("Tunnel helper is ready; using the bounded startup grace window.");
        window = std::min(routeDeadline + kGraceSeconds - checkStart, kWindowCap);
        phase = "grace";
    }
    TunnelHealthProbe::Result checks{};
    if (window) {
        auto run = runTunnelHealthChecks(*window, stop);
        checks = co_await run;
    }
    // Logged even when no check ran, so the log shows each phase.
    logTunnelHealth(checks, phase, candidate, checkStart);
    if (!isCurrentAttempt(attemptID, stop)) co_return TrafficGateResult::stopped;
    if (allPassed(checks)) co_return TrafficGateResult::passed;

    // At most one grace check more, while the grace lasts.
    checkStart = clock.uptime();
    // With a deadline of 110 and a first check ending at 113, this second check gets min(2,5)=2
    // seconds; after 115 it is skipped.
    if (!diagnosticSelectedRouteOnly && routeDeadline + kGraceSeconds - checkStart > 0) {
        appendLog("Tunnel startup made progress; allowing one bounded grace check.");
        auto run = runTunnelHealthChecks(std::min(routeDeadline + kGraceSeconds - checkStart, kWindowCap), stop);
        checks = co_await run;
        logTunnelHealth(checks, "grace", candidate, checkStart);
        if (!isCurrentAttempt(attemptID, stop)) co_return TrafficGateResult::stopped;
        if (allPassed(checks)) co_return TrafficGateResult::passed;
    }

    // Reached after the last permitted check fails, or when no check could run in time.
    setRouteAvailability(RouteAvailability::unavailable, candidate.id);
    appendLog("Route failed independent traffic checks: " + TunnelHealthProbe::failedCheckList(checks) + ".");
    co_return TrafficGateResult::failed;
}

void AppState::logTunnelHealth(const TunnelHealthProbe::Result& checks, std::string_view phase,
                               const RouteNode& route, double checkStart) {
    std::string line = "Tunnel health " + std::string(phase) + " for " + route.displayTitle() + ": ";
    // Labels are taken by position (IP, DNS, HTTPS), so the result must hold no more than three
    // entries.
    static constexpr std::array<std::string_view, 3> kKeys{"IP", "DNS", "HTTPS"};
    for (std::size_t index = 0; index < checks.size(); ++index) {
        line += std::string(kKeys[index]) + "=" + checkResultText(checks[index].succeeded, checks[index].durationSeconds) +
                ", ";
    }
    appendLog(line + "total=" + elapsedText(checkStart) + ".");
}

PoolCall<TunnelHealthProbe::Result> AppState::runTunnelHealthChecks(double timeout, std::stop_token stop) const {
    // An injected check takes precedence over the built-in probe.
    if (environment_.tunnelHealthCheck) {
        return onPool([check = environment_.tunnelHealthCheck, timeout, stop] { return check(timeout, stop); });
    }
    return onPool([probe = tunnelHealthProbe, timeout, stop] { return probe.run(timeout, stop); });
}

// ----- Finishing, cleaning up and failing an attempt -----

QCoro::Task<bool> AppState::finishConnectionAttempt(Uuid attemptID, std::optional<std::string> restorableRouteID) {
    // A superseded attempt returns false before asking the helper anything.
    if (connectionAttemptID != attemptID) co_return false;
    // A status that cannot be read counts as no tunnel process.
    std::optional<std::int32_t> process;
    try {
        auto status = onPool([helper = environment_.helper] { return helper->tunnelStatus(helper_timeouts::kStatus); });
        process = co_await status;
    } catch (const std::exception&) {
        process.reset();
    }
    // Checked again because the status call awaited, and another attempt may have taken over.
    if (connectionAttemptID != attemptID) co_return false;
    connectionAttemptID.reset();
    connectionTask.reset();

    // A running tunnel process plus a route to restore puts the state back to connected on that
    // earlier route.
    if (process && restorableRouteID) {
        setActiveRouteID(std::move(restorableRouteID));
        setTunnelStatus(TunnelStatus::connected);
        activeMode = ConnectionMode::tun;
        restartTunnelHealthMonitor();
        restartProtectionLeaseMonitor();
        co_return true;
    }
    setActiveRouteID(std::nullopt);
    // Asked on the main thread, bounded by its time-out.
    bool protectionActive = false;
    try {
        // If this call throws, protectionActive stays false, so an unreadable protection state
        // counts as off.
        protectionActive = environment_.helper->tunnelProtectionStatus(helper_timeouts::kStatus);
    } catch (const std::exception&) {
    }
    // Active protection keeps tun mode and its lease monitor, with a failed status; otherwise the
    // state is plainly disconnected.
    if (protectionActive) {
        setTunnelStatus(TunnelStatus::failed);
        activeMode = ConnectionMode::tun;
        restartProtectionLeaseMonitor();
    } else {
        setTunnelStatus(TunnelStatus::disconnected);
        activeMode.reset();
    }
    co_return true;
}

QCoro::Task<bool> AppState::cleanUpVPN(Uuid attemptID) {
    std::exception_ptr failure;
    bool stopped = false;
    try {
        auto request = onPool([helper = environment_.helper, attemptID] {
            // Returns the helper's own answer; a thrown error is logged below and reported as
            // false.
            return helper->performVersionCheckedBooleanRequest(PrivilegedHelperClient::requestStopTunnelForAttempt(attemptID),
                                                               helper_timeouts::kChange);
        });
        stopped = co_await request;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        appendLog("VPN cleanup failed: " + errorMessage(failure));
        co_return false;
    }
    co_return stopped;
}

void AppState::failConnection(const Uuid& attemptID, bool keepProtection, std::string_view message) {
    // A stale attempt id changes nothing, so a superseded run cannot overwrite the newer attempt's
    // state.
    if (connectionAttemptID != attemptID) return;
    connectionAttemptID.reset();
    connectionTask.reset();
    setTunnelStatus(TunnelStatus::failed);
    // keepProtection decides both the mode and whether the lease monitor keeps running.
    if (keepProtection) {
        activeMode = ConnectionMode::tun;
    } else {
        activeMode.reset();
    }
    setActiveRouteID(std::nullopt);
    if (keepProtection) {
        restartProtectionLeaseMonitor();
    } else {
        protectionLeaseMonitor.cancel();
        protectionLeaseMonitor.reset();
    }
    appendLog(message);
}

QCoro::Task<bool> AppState::releaseProtectionAfterFailedPlan() {
    // The lease monitor is cancelled before the disconnect, whatever the disconnect's outcome.
    protectionLeaseMonitor.cancel();
    protectionLeaseMonitor.reset();
    std::exception_ptr failure;
    try {
        auto disconnect = onPool([helper = environment_.helper] {
            TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(*helper, helper_timeouts::kChange);
        });
        co_await disconnect;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // A clean disconnect counts as restored without asking the helper again.
    if (!failure) {
        appendLog("Direct internet was restored after the connection plan was exhausted.");
        co_return true;
    }
    // Protection that cannot be confirmed off counts as still active.
    bool protectionActive = true;
    try {
        auto question =
            onPool([helper = environment_.helper] { return helper->tunnelProtectionStatus(helper_timeouts::kStatus); });
        protectionActive = co_await question;
    } catch (const std::exception&) {
    }
    // Returns false so that failConnection keeps protection.
    if (protectionActive) {
        appendLog("VPN protection could not be released after the failed connection plan. Use Disconnect to restore "
                  "direct internet. " +
                  errorMessage(failure));
        co_return false;
    }
    // The disconnect reported an error but protection is confirmed off, so this counts as
    // restored.
    appendLog("Direct internet is available although VPN cleanup reported an error: " + errorMessage(failure));
    co_return true;
}

}  // namespace tarnel
