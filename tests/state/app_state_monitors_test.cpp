/*
 * Drives three AppState monitor loops (tunnel health, protection lease renewal and proxy health)
 * on a virtual clock whose sleeper holds every sleep until a test calls wakeAll. Each test sets up
 * a connected state directly and starts a loop through replaceTask with one of the body factories
 * below. It then counts begun sleeps to know a round has finished before checking status, route
 * availability, log lines and helper calls. Between table rows, restart replaces the sleeper and
 * helper so that sleep counts and helper calls start from zero for each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/contract/competing_vpn_detector_error.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/tunnel/sample_routes.hpp"

// The tunnel health, protection lease and proxy health monitors, in virtual
// time: each test holds the sleeps and lets the monitor on round by round.

namespace tarnel {
namespace {

using testing::runEventsUntil;
using testing::runPostedEvents;
using Lines = std::vector<std::string>;
using Checks = TunnelHealthProbe::Result;

// Three check results in the order IP route, DNS, HTTPS, as the health test's log lines name the
// failing ones: kDNSFails fails only the second, and kIPRouteAndHTTPSFail fails the first and
// third.
constexpr Checks kAllPass{{{true, 0.1}, {true, 0.1}, {true, 0.1}}};
constexpr Checks kDNSFails{{{true, 0.1}, {false, 4.0}, {true, 0.1}}};
constexpr Checks kIPRouteAndHTTPSFail{{{false, 4.0}, {true, 0.1}, {false, 4.0}}};

// A connection-list line showing a connected VPN under the app's own identifier; the health test
// expects the monitor to read it as another client of the same maker and fail the tunnel.
std::string makersVPNList() {
    return "* (Connected)      6F1C5C1E-8A4E-4C2E-9A43-1C0B4E7D2A10 VPN (app.tarnel.ios) \"Tarnel\"  "
           "[VPN/app.tarnel.ios]\n";
}

// Each factory wraps one AppState loop as a task body and passes on the stop token, so replaceTask
// can end it.
AppTaskBody healthMonitor() {
    return [](AppState& state, std::stop_token stop) { return state.monitorTunnelHealth(std::move(stop)); };
}
AppTaskBody leaseMonitor() {
    return [](AppState& state, std::stop_token stop) { return state.maintainProtectionLease(std::move(stop)); };
}
AppTaskBody proxyMonitor() {
    return [](AppState& state, std::stop_token stop) { return state.monitorProxyHealth(std::move(stop)); };
}

class MonitorTest : public testing::AppStateFixture {
protected:
    MonitorTest() {
        // The monitors watch a connection made after the launch probe; its
        // questions and pauses would mix with theirs.
        launchRecovery = false;
        route = testing::sampleRoute(RouteTransport::vless);
        route.id = "r1";
        scriptServices();
    }

    // A held sleeper, a helper whose runtime runs and whose lease renews, no
    // other VPN.
    void scriptServices() {
        // The sleeper records each requested duration in sleeps() and, being held, returns none of
        // them until wakeAll, so a monitor parks at every sleep and the tests step it one round at
        // a time.
        sleeper = std::make_shared<testing::VirtualSleeper>(clock);
        sleeper->hold();
        helper = std::make_shared<testing::ScriptedHelperClient>();
        // Any present value reads as a running runtime; the "no runtime" row returns an empty
        // optional instead and expects the tunnel to fail.
        helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(4321); };
        // Returning without throwing is a successful renewal; the lease test throws to count
        // failures.
        helper->onRenewTunnelProtectionLease = [](double, bool) {};
        // An empty list means no other VPN is connected.
        networkConnectionList = [] { return std::string(); };
    }
    // The state gone, and the services as at first, for the next case.
    void restart() {
        // A new sleeper and helper follow, so the next row's sleep counts and helper calls start
        // at zero rather than adding to this row's.
        endState();
        scriptServices();
    }

    // How a health monitor of `mode` left the connection through r1: failed
    // with r1 unavailable and the monitor gone, or connected and watched.
    void expectHealth(ConnectionMode mode, bool failed) {
        const AppState& app = *state;
        EXPECT_EQ(app.tunnelStatus(), failed ? TunnelStatus::failed : TunnelStatus::connected);
        EXPECT_EQ(app.activeMode, mode);
        const RouteAvailabilityMap marked{{"r1", RouteAvailability::unavailable}};
        // A failure marks r1 unavailable, and a healthy run leaves the map empty, so any stray
        // mark fails the check.
        EXPECT_EQ(app.routeAvailability(), failed ? marked : RouteAvailabilityMap{});
        // The handle tests true while it holds a task; a failing health monitor is expected to
        // clear it.
        EXPECT_EQ(static_cast<bool>(app.tunnelHealthMonitor), !failed);
    }

    // Connected through r1 in `mode`.
    AppState& startConnected(ConnectionMode mode) {
        // Status and mode are set directly, not through connect, so helper->calls() holds only
        // what a monitor asks.
        AppState& app = start();
        app.setRoutes({route});
        app.setActiveRouteID("r1");
        app.setTunnelStatus(TunnelStatus::connected);
        app.activeMode = mode;
        return app;
    }

    // Lets the sleep that the monitor has begun end, once it has begun; the
    // monitor's next round then runs up to its next sleep or its end.
    bool nextRound(std::size_t sleepsBegun) {
        // Returns false if the wanted count is never reached. Example: for the health monitor,
        // nextRound(1) waits for its first, ten-second sleep and releases it, so its first checks
        // run.
        if (!runEventsUntil([&] { return sleeper->sleeps().size() == sleepsBegun; })) return false;
        sleeper->wakeAll();
        return true;
    }

    RouteNode route;
};

TEST_F(MonitorTest, TheLeaseIsRenewedEveryTwentySecondsAndOnlyTheThirdFailureInARowFailsTheState) {
    // The renewal runs on the monitor's thread while the test thread reads the list, so both sides
    // take the lock.
    std::mutex mutex;
    std::vector<double> renewals;
    helper->onRenewTunnelProtectionLease = [&](double timeout, bool checkVersion) {
        EXPECT_EQ(timeout, 2.0);
        EXPECT_TRUE(checkVersion);
        std::lock_guard lock(mutex);
        renewals.push_back(clock->uptime());
        // The first four renewals time out and the fifth succeeds, giving failures one to four and
        // then a recovery.
        if (renewals.size() <= 4) throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::timedOut);
    };
    AppState& app = startConnected(ConnectionMode::tun);
    const double begin = clock->uptime();
    app.replaceTask(app.protectionLeaseMonitor, leaseMonitor());

    const std::string failed =
        "VPN protection heartbeat failed repeatedly; the safety block will release automatically if contact is "
        "not restored.";
    const struct {
        TunnelStatus status;
        Lines lines;  // new since the renewal before
    } afterRenewal[] = {
        {TunnelStatus::connected, {}},
        {TunnelStatus::connected, {}},
        {TunnelStatus::failed, {failed}},
        {TunnelStatus::failed, {}},
        {TunnelStatus::failed, {"VPN protection heartbeat recovered."}},
    };
    // Each row is checked once the sleep after a renewal has begun. After failures one and two the
    // state stays connected, the third fails it with one line, and the fourth adds nothing. The
    // successful fifth logs a recovery while the status stays failed.
    for (std::size_t round = 0; round < std::size(afterRenewal); ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == round + 1; }));
        EXPECT_EQ(app.tunnelStatus(), afterRenewal[round].status);
        EXPECT_EQ(newLogLines(), afterRenewal[round].lines);
        sleeper->wakeAll();
    }
    std::lock_guard lock(mutex);
    // Only the first five are compared because the last wakeAll can let a sixth renewal run; the
    // times show twenty virtual seconds between renewals.
    EXPECT_EQ(std::vector<double>(renewals.begin(), renewals.begin() + 5),
              (std::vector<double>{begin, begin + 20, begin + 40, begin + 60, begin + 80}));
}

TEST_F(MonitorTest, TheLeaseMonitorEndsOnceNoVPNProtectionIsNeeded) {
    // Proxy mode needs no VPN protection even when connected, and neither does a disconnected
    // tunnel; in both cases the loop must end without renewing.
    for (const auto& [mode, status] : {std::pair{ConnectionMode::proxy, TunnelStatus::connected},
                                      std::pair{ConnectionMode::tun, TunnelStatus::disconnected}}) {
        AppState& app = startConnected(mode);
        app.setTunnelStatus(status);
        app.replaceTask(app.protectionLeaseMonitor, leaseMonitor());
        ASSERT_TRUE(runEventsUntil([&] { return app.protectionLeaseMonitor.isFinished(); }));
        EXPECT_TRUE(helper->calls().empty());
        // The helper is kept across both pairs, so its call list stays empty only if neither loop
        // renewed.
        endState();
    }
}

TEST_F(MonitorTest, TheHealthMonitorWaitsTenSecondsBeforeItsFirstQuestion) {
    AppState& app = startConnected(ConnectionMode::tun);
    app.replaceTask(app.tunnelHealthMonitor, healthMonitor());
    ASSERT_TRUE(runEventsUntil([&] { return !sleeper->sleeps().empty(); }));
    // Flushes anything still posted, so an early question or a second sleep would show in the
    // checks below.
    runPostedEvents();
    EXPECT_EQ(sleeper->sleeps(), std::vector<double>{10.0});
    EXPECT_TRUE(helper->calls().empty());
}

TEST_F(MonitorTest, TheHealthMonitorFailsTheTunnelOnlyOnWhatProvesItUnusable) {
    const std::string twoFailed =
        "VPN traffic failed two consecutive health checks (IP route, HTTPS). Status changed to Failed; Disconnect "
        "restores direct internet.";
    // Each row may replace the status answer or the connection list, scripts probe results per
    // round, and gives the rounds to release, the new log lines and whether the tunnel ends
    // failed. An empty checks list makes any probe call throw from at(), so those rows rely on the
    // monitor stopping before it probes. A pass between two failures restarts the count, and an
    // unreadable list is not taken as another VPN.
    const struct Case {
        const char* name;
        std::function<std::optional<std::int32_t>(double)> status;
        std::function<std::string()> list;
        std::vector<Checks> checks;
        std::size_t rounds;
        Lines lines;
        bool fails;
    } cases[] = {
        {"one failed round", nullptr, nullptr, {kDNSFails, kAllPass}, 2,
         {"Traffic health check failed once (DNS); retrying before changing status."}, false},
        {"two failed rounds", nullptr, nullptr, {kIPRouteAndHTTPSFail, kIPRouteAndHTTPSFail}, 2,
         {"Traffic health check failed once (IP route, HTTPS); retrying before changing status.", twoFailed}, true},
        {"failed, passed, failed", nullptr, nullptr, {kDNSFails, kAllPass, kDNSFails}, 3,
         {"Traffic health check failed once (DNS); retrying before changing status.",
          "Traffic health check failed once (DNS); retrying before changing status."},
         false},
        {"no runtime", [](double) { return std::optional<std::int32_t>(); }, nullptr, {}, 1,
         {"VPN process stopped unexpectedly. Status changed to Failed."}, true},
        {"unanswered status",
         [](double) -> std::optional<std::int32_t> {
             throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::timedOut);
         },
         nullptr, {}, 1, {"VPN process stopped unexpectedly. Status changed to Failed."}, true},
        {"the maker's other VPN", nullptr, makersVPNList, {}, 1,
         {"Another Tarnel VPN connected while Tarnel Direct was active. Status changed to Failed; disconnect one "
          "client."},
         true},
        {"an unreadable list", nullptr,
         []() -> std::string { throw CompetingVPNDetectorError::commandFailed("scutil timed out"); }, {kAllPass}, 1,
         {}, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.status) helper->onTunnelStatus = row.status;
        if (row.list) networkConnectionList = row.list;
        std::size_t round = 0;
        // Hands out results round by round, with the counter reset for each row; every probe must
        // be asked with a four-second timeout.
        healthCheck = [&](double timeout, std::stop_token) {
            EXPECT_EQ(timeout, 4.0);
            return row.checks.at(round++);
        };
        AppState& app = startConnected(ConnectionMode::tun);
        // The lease monitor runs beside the health monitor so the rows also show that a health
        // failure leaves it running.
        app.replaceTask(app.protectionLeaseMonitor, leaseMonitor());
        app.replaceTask(app.tunnelHealthMonitor, healthMonitor());
        // The lease monitor renews and sleeps first.
        ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 2; }));
        // Each wake releases both monitors. The lease monitor sleeps again each round and a
        // surviving health monitor does too, so after round done there are 2 * done + 4 sleeps;
        // the first round waits for 4. A failed health monitor clears its handle, which ends the
        // wait instead.
        for (std::size_t done = 0; done < row.rounds; ++done) {
            sleeper->wakeAll();
            ASSERT_TRUE(runEventsUntil([&] {
                return !app.tunnelHealthMonitor || sleeper->sleeps().size() == 2 * done + 4;
            }));
        }
        EXPECT_EQ(newLogLines(), row.lines);
        expectHealth(ConnectionMode::tun, row.fails);
        EXPECT_TRUE(app.protectionLeaseMonitor && !app.protectionLeaseMonitor.isFinished());
        restart();
    }
}

TEST_F(MonitorTest, TheHealthMonitorEndsQuietlyWhenTheModeChangesDuringItsChecks) {
    std::promise<void> modeChanged;
    std::atomic<bool> checking = false;
    // The probe blocks on the promise while the test thread keeps running events, so the mode can
    // change while checks are in flight; its failing results would otherwise fail the tunnel.
    healthCheck = [&](double, std::stop_token) {
        checking = true;
        modeChanged.get_future().wait();
        return kIPRouteAndHTTPSFail;
    };
    AppState& app = startConnected(ConnectionMode::tun);
    app.replaceTask(app.tunnelHealthMonitor, healthMonitor());
    ASSERT_TRUE(nextRound(1));
    ASSERT_TRUE(runEventsUntil([&] { return checking.load(); }));
    // Switching to proxy mid-check must make the monitor drop its results: no line, no failed
    // status and no unavailable route.
    app.activeMode = ConnectionMode::proxy;
    modeChanged.set_value();
    ASSERT_TRUE(runEventsUntil([&] { return app.tunnelHealthMonitor.isFinished(); }));
    EXPECT_TRUE(newLogLines().empty());
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
    EXPECT_TRUE(app.routeAvailability().empty());
}

TEST_F(MonitorTest, TheProxyMonitorFailsAStoppedRuntimeOrTwoFailedChecksInARow) {
    const struct Case {
        const char* name;
        bool exited;
        std::vector<bool> probes;
        Lines lines;
        bool fails;
    } cases[] = {
        {"the runtime stopped", true, {}, {"Proxy process stopped unexpectedly. Status changed to Failed."}, true},
        {"failed, passed", false, {false, true},
         {"Proxy traffic check failed once; retrying before changing status."}, false},
        {"failed twice", false, {false, false},
         {"Proxy traffic check failed once; retrying before changing status.",
          "Proxy traffic failed two consecutive checks. Status changed to Failed; Disconnect restores direct "
          "internet."},
         true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh scripted runtime for each row, with the probe list consumed one entry per round;
        // the start below lets the monitor find it running unless exit() follows.
        proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
        std::size_t probe = 0;
        proxyRuntime->onProbe = [&] { return row.probes.at(probe++); };
        AppState& app = startConnected(ConnectionMode::proxy);
        app.proxyProcess->start("proxy-config.json");
        if (row.exited) proxyRuntime->exit();
        app.replaceTask(app.tunnelHealthMonitor, proxyMonitor());
        // A stopped runtime fails in the first round without probing; otherwise there is one round
        // per scripted probe.
        const std::size_t rounds = row.exited ? 1 : row.probes.size();
        for (std::size_t done = 0; done < rounds; ++done) {
            ASSERT_TRUE(nextRound(done + 1));
            // The proxy monitor sleeps once per round, so a surviving monitor has done + 2 sleeps,
            // while a failed one clears its handle.
            ASSERT_TRUE(runEventsUntil([&] { return !app.tunnelHealthMonitor || sleeper->sleeps().size() == done + 2; }));
        }
        EXPECT_EQ(newLogLines(), row.lines);
        expectHealth(ConnectionMode::proxy, row.fails);
        // The proxy monitor never asks the privileged helper.
        EXPECT_TRUE(helper->calls().empty());
        restart();
    }
}

TEST_F(MonitorTest, AMonitorWhoseStateIsGoneCallsNothingMore) {
    // Asleep: the wake finds the state gone.
    AppState& app = startConnected(ConnectionMode::tun);
    app.replaceTask(app.protectionLeaseMonitor, leaseMonitor());
    ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 1; }));
    // The state is destroyed while the lease monitor sleeps after its first renewal; waking must
    // not lead to a second renewal.
    state.reset();
    sleeper->wakeAll();
    runPostedEvents();
    EXPECT_EQ(helper->calls().size(), 1U);

    // Renewing: the answer comes after the state is gone.
    std::promise<void> release;
    std::atomic<int> renewals = 0;
    std::atomic<bool> returned = false;
    // The first renewal blocks until released, so the state can be destroyed while the call is in
    // flight.
    helper->onRenewTunnelProtectionLease = [&](double, bool) {
        if (++renewals == 1) release.get_future().wait();
        returned = true;
    };
    AppState& renewing = startConnected(ConnectionMode::tun);
    renewing.replaceTask(renewing.protectionLeaseMonitor, leaseMonitor());
    ASSERT_TRUE(runEventsUntil([&] { return renewals.load() == 1; }));
    state.reset();
    release.set_value();
    ASSERT_TRUE(runEventsUntil([&] { return returned.load(); }));
    runPostedEvents();
    sleeper->wakeAll();
    runPostedEvents();
    // One renewal and no new sleep: the sleeper kept the first half's single sleep, so the
    // returning monitor began none.
    EXPECT_EQ(renewals.load(), 1);
    EXPECT_EQ(sleeper->sleeps().size(), 1U);
}

}  // namespace
}  // namespace tarnel
