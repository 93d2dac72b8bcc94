// The health, lease and proxy monitors: loops on the main thread whose
// blocking questions run on the pool. Each ends quietly once stopped or once
// the state it watches no longer holds, checked after every await; a helper
// that does not answer is never an error that leaves a loop.

#include <exception>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"
#include "app/tunnel/helper_timeouts.hpp"
#include "common/base/error.hpp"
#include "common/contract/vpn_service_list.hpp"
#include "common/process/cancellation_error.hpp"

namespace tarnel {

namespace {

// Seconds each health monitor sleeps before every round, its first round included, so nothing is
// checked until one period after the monitor starts.
constexpr double kHealthPeriod = 10.0;
// Seconds slept after each renewal attempt, whether it succeeded or failed; the first renewal goes
// out as soon as the loop starts.
constexpr double kLeasePeriod = 20.0;
// The third failure in a row of the lease's renewal fails the state.
constexpr int kLeaseFailuresReported = 3;

// A health monitor's rounds: a failed round after a passed one is retried,
// a second failed round in a row fails the connection.
enum class Round { passed, failedOnce, failedTwice };
class RoundStreak {
public:
    // Returns this round's verdict and remembers it for the next round. From the initial state,
    // fail gives failedOnce and a second fail gives failedTwice. The sequence fail, pass, fail
    // gives failedOnce twice and never failedTwice, because a pass clears the streak.
    Round record(bool passed) {
        const bool lastPassed = std::exchange(lastPassed_, passed);
        if (passed) return Round::passed;
        return lastPassed ? Round::failedOnce : Round::failedTwice;
    }

private:
    // Starts as passed so that the first failed round of a monitor is only retried, not fatal.
    bool lastPassed_ = true;
};

}  // namespace

void AppState::restartTunnelHealthMonitor() {
    replaceTask(tunnelHealthMonitor,
                [](AppState& state, std::stop_token stop) { return state.monitorTunnelHealth(std::move(stop)); });
}

// The proxy monitor uses the tunnel monitor's slot, so starting either one replaces the other. The
// reset in failConnectionHealth therefore ends whichever of them is running.
void AppState::restartProxyHealthMonitor() {
    replaceTask(tunnelHealthMonitor,
                [](AppState& state, std::stop_token stop) { return state.monitorProxyHealth(std::move(stop)); });
}

void AppState::restartProtectionLeaseMonitor() {
    replaceTask(protectionLeaseMonitor,
                [](AppState& state, std::stop_token stop) { return state.maintainProtectionLease(std::move(stop)); });
}

// Marks the state failed in the given mode and the active route unavailable, logs the line, then
// empties the health slot. Because activeMode stays set, isConnectionEngaged still reports the
// failed connection as engaged.
void AppState::failConnectionHealth(ConnectionMode mode, std::string_view line) {
    setTunnelStatus(TunnelStatus::failed);
    activeMode = mode;
    if (const RouteNode* route = activeRoute()) setRouteAvailability(RouteAvailability::unavailable, route->id);
    appendLog(line);
    // The monitor that fails is the one this slot holds; the lease monitor
    // keeps the kill switch renewed until Disconnect.
    tunnelHealthMonitor.reset();
}

// True only while not stopped, still connected, and in the mode this monitor watches. Any change
// during an await turns it false, and the loop ends without touching the state.
bool AppState::watchesConnection(ConnectionMode mode, const std::stop_token& stop) const {
    return !stop.stop_requested() && tunnelStatus_ == TunnelStatus::connected && activeMode == mode;
}

// A stop during the sleep surfaces as CancellationError, which is turned into false here so the
// caller's loop simply returns instead of propagating an error.
QCoro::Task<bool> AppState::nextHealthRound(ConnectionMode mode, std::stop_token stop) {
    try {
        co_await sleep(kHealthPeriod, stop);
    } catch (const CancellationError&) {
        co_return false;
    }
    co_return watchesConnection(mode, stop);
}

QCoro::Task<> AppState::monitorTunnelHealth(std::stop_token stop) {
    constexpr ConnectionMode mode = ConnectionMode::tun;
    RoundStreak streak;
    while (true) {
        auto due = nextHealthRound(mode, stop);
        if (!co_await due) co_return;

        // Asks the helper for the tunnel's status on the pool. An empty answer and a thrown error
        // both read as not running, so either one fails the connection in the step below.
        auto status = onPool([helper = environment_.helper] {
            try {
                return helper->tunnelStatus(helper_timeouts::kStatus).has_value();
            } catch (const std::exception&) {
                return false;  // unanswered counts as stopped
            }
        });
        const bool running = co_await status;
        // Rechecked after every await, because the state may have moved on while the pool was
        // answering.
        if (!watchesConnection(mode, stop)) co_return;
        if (!running) {
            failConnectionHealth(mode, "VPN process stopped unexpectedly. Status changed to Failed.");
            co_return;
        }

        // Reads the connected VPN services on the pool; any service whose bundle identifier equals
        // the literal below counts as a competing client.
        auto competing = onPool([list = environment_.networkConnectionList] {
            try {
                for (const auto& service : PrivilegedHelperContract::connectedVPNServices(list())) {
                    if (service.bundleIdentifier == "app.tarnel.ios") return true;
                }
            } catch (const std::exception&) {
                // An unreadable list counts as no other VPN.
            }
            return false;
        });
        const bool otherVPN = co_await competing;
        if (!watchesConnection(mode, stop)) co_return;
        if (otherVPN) {
            failConnectionHealth(mode,
                                 "Another Tarnel VPN connected while Tarnel Direct was active. Status changed to "
                                 "Failed; disconnect one client.");
            co_return;
        }

        // Runs the traffic checks; an empty failed-check list means the round passed.
        auto round = runTunnelHealthChecks(tunnelHealthProbe.timeoutSeconds, stop);
        const TunnelHealthProbe::Result checks = co_await round;
        if (!watchesConnection(mode, stop)) co_return;
        const std::string failed = TunnelHealthProbe::failedCheckList(checks);
        // Only two failed rounds in a row fail the connection. A single failed round is logged,
        // and the loop sleeps and tries again.
        switch (streak.record(failed.empty())) {
            case Round::passed:
                break;
            case Round::failedOnce:
                appendLog("Traffic health check failed once (" + failed + "); retrying before changing status.");
                break;
            case Round::failedTwice:
                failConnectionHealth(mode, "VPN traffic failed two consecutive health checks (" + failed +
                                               "). Status changed to Failed; Disconnect restores direct internet.");
                co_return;
        }
    }
}

QCoro::Task<> AppState::maintainProtectionLease(std::stop_token stop) {
    // A failed tunnel keeps its lease renewed: protection stays until Disconnect.
    const auto needed = [this, &stop] {
        // Holds while tun is the active mode and the status is anything but disconnected, so a
        // failed tunnel keeps renewing its lease.
        return !stop.stop_requested() && activeMode == ConnectionMode::tun &&
               tunnelStatus_ != TunnelStatus::disconnected;
    };
    int consecutiveFailures = 0;
    bool reported = false;
    while (needed()) {
        auto renewal = onPool([helper = environment_.helper] {
            try {
                helper->renewTunnelProtectionLease(helper_timeouts::kStatus, true);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        // The renewal's result is dropped if the lease stopped being needed while the pool was
        // working.
        const bool renewed = co_await renewal;
        if (!needed()) co_return;
        // Failures one and two stay silent; the third sets failed and logs once. The reported flag
        // blocks further logs until a renewal succeeds, which logs recovery and resets the count,
        // while the status stays failed.
        if (renewed) {
            if (reported) appendLog("VPN protection heartbeat recovered.");
            consecutiveFailures = 0;
            reported = false;
        } else if (++consecutiveFailures >= kLeaseFailuresReported && !reported) {
            setTunnelStatus(TunnelStatus::failed);
            appendLog(
                "VPN protection heartbeat failed repeatedly; the safety block will release automatically if "
                "contact is not restored.");
            reported = true;
        }
        // A stop during the sleep ends the loop without another renewal.
        try {
            co_await sleep(kLeasePeriod, stop);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

QCoro::Task<> AppState::monitorProxyHealth(std::stop_token stop) {
    constexpr ConnectionMode mode = ConnectionMode::proxy;
    RoundStreak streak;
    while (true) {
        auto due = nextHealthRound(mode, stop);
        if (!co_await due) co_return;
        // Checked on the main thread right after the sleep. A stopped process fails at once, with
        // no retry round.
        if (!proxyProcess->isRunning()) {
            failConnectionHealth(mode, "Proxy process stopped unexpectedly. Status changed to Failed.");
            co_return;
        }

        // The probe's boolean goes through the same streak as the tunnel checks, so one failed
        // probe is only logged.
        auto probe = onPool([process = proxyProcess] { return process->probeProxy(); });
        const bool passed = co_await probe;
        if (!watchesConnection(mode, stop)) co_return;
        switch (streak.record(passed)) {
            case Round::passed:
                break;
            case Round::failedOnce:
                appendLog("Proxy traffic check failed once; retrying before changing status.");
                break;
            case Round::failedTwice:
                failConnectionHealth(mode,
                                     "Proxy traffic failed two consecutive checks. Status changed to Failed; "
                                     "Disconnect restores direct internet.");
                co_return;
        }
    }
}

}  // namespace tarnel
