/*
 * Drives the state's launch recovery through a fixture with a scripted privileged helper, a
 * virtual clock and a virtual sleeper, and checks what the helper's answers leave in the state,
 * the log, the saved route setting and the protection lease. Each test starts the state with
 * start() and runs queued events until a condition holds. It then compares the helper's recorded
 * calls and the new log lines. The probe asks the helper on a pool thread, so the tests that race
 * a Connect against it tell the two apart by thread id. Those tests also block the probe on a
 * promise until the Connect has ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/state/app_state_fixture.hpp"
#include "tests/tunnel/netstat_standin.hpp"
#include "tests/tunnel/sample_routes.hpp"

// The launch recovery and its probe of the helper, started by the state's
// start-up.

namespace tarnel {
namespace {

using testing::runEventsUntil;
using testing::runPostedEvents;
using Lines = std::vector<std::string>;

// Builds the time-out error the scripted helper throws when a question should go unanswered; its
// message is the one the last test expects.
PrivilegedHelperClientError timedOut() {
    return PrivilegedHelperClientError(PrivilegedHelperClientError::Case::timedOut);
}

class RecoveryTest : public testing::AppStateFixture {
protected:
    // Every test here starts with launch recovery on and a saved route "r1", so each can check
    // whether recovery keeps or clears that setting. Lease renewals are accepted and do nothing.
    // The sleeper holds every pause until the test wakes it, so a test can count the probe's
    // pauses one by one.
    RecoveryTest() {
        launchRecovery = true;
        settings->set(AppState::savedActiveRouteIDKey, std::string("r1"));
        helper->onRenewTunnelProtectionLease = [](double, bool) {};
        sleeper->hold();
    }

    // The application's folder in a data directory of the test.
    testing::NetstatStandIn netstat;
};

TEST_F(RecoveryTest, AHelperThatAnswersTheThirdTimeIsRecoveredAfterTwoGrowingPauses) {
    // Atomic because the probe asks its questions from a pool thread.
    std::atomic<int> statusQuestions = 0;
    helper->onTunnelStatus = [&](double) -> std::optional<std::int32_t> {
        // The first two questions time out and the third finds process 777.
        if (++statusQuestions < 3) throw timedOut();
        return 777;
    };
    helper->onTunnelProtectionStatus = [](double) { return true; };
    AppState& app = start();
    // Each time-out is followed by one held pause. Waking it after the first and then after the
    // second pause lets the probe ask again, so sleep counts 1 and 2 mark its two retries.
    for (std::size_t sleeps = 1; sleeps <= 2; ++sleeps) {
        ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == sleeps; }));
        sleeper->wakeAll();
    }
    // A third pause appears only once the probe has succeeded and the lease has been renewed.
    ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 3; }));

    // The retry pause doubles, 0.25 s and then 0.5 s; the 20 s sleep comes after the lease
    // renewal.
    EXPECT_EQ(sleeper->sleeps(), (std::vector<double>{0.25, 0.5, 20.0}));
    // All three status questions and the protection question after them are recorded with 0.75,
    // and the lease renewal with 2.
    EXPECT_EQ(helperCalls(), (std::vector<std::string>{"tunnelStatus(0.75)", "tunnelStatus(0.75)",
                                                       "tunnelStatus(0.75)", "tunnelProtectionStatus(0.75)",
                                                       "renewTunnelProtectionLease(2)"}));
    EXPECT_EQ(newLogLines(), Lines{"Found privileged VPN process 777 after app launch, but its signed route identity "
                                "cannot be verified. Use Connect to replace it or Disconnect to stop it."});
    // A process whose route cannot be verified leaves the tunnel failed in TUN mode. The saved
    // "r1" is neither made the active route nor kept in the settings.
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
    EXPECT_EQ(app.activeMode, ConnectionMode::tun);
    EXPECT_EQ(app.activeRouteID(), std::nullopt);
    EXPECT_FALSE(hasSetting(AppState::savedActiveRouteIDKey));
}

// Runs one start-up per row and checks what each kind of helper answer leaves in the state, the
// log and the lease.
TEST_F(RecoveryTest, WhatTheHelperKeepsDecidesTheStateAndTheLease) {
    const struct Case {
        const char* name;
        // The helper answers; else its status question fails with `failure`.
        bool reachable;
        std::optional<PrivilegedHelperClientError::Case> failure;
        std::optional<std::int32_t> process;
        bool protection;
        TunnelStatus status;
        std::optional<ConnectionMode> mode;
        bool lease;
        Lines lines;
    } cases[] = {
        {"no helper runs", false, PrivilegedHelperClientError::Case::helperNotRunning, std::nullopt, false,
         TunnelStatus::disconnected, std::nullopt, false,
         {"Privileged VPN state was unavailable at launch; Connect will verify it before starting."}},
        {"the helper does not answer", false, PrivilegedHelperClientError::Case::timedOut, std::nullopt, false,
         TunnelStatus::disconnected, std::nullopt, false,
         {"Privileged VPN state was unavailable at launch; Connect will verify it before starting."}},
        {"protection only", true, std::nullopt, std::nullopt, true, TunnelStatus::failed, ConnectionMode::tun, true,
         {"VPN protection is active without a running tunnel. Use Disconnect before reconnecting."}},
        {"a process without protection", true, std::nullopt, 777, false, TunnelStatus::failed, ConnectionMode::tun, false,
         {"Found privileged VPN process 777 after app launch, but its signed route identity cannot be verified. Use "
          "Connect to replace it or Disconnect to stop it."}},
        {"nothing", true, std::nullopt, std::nullopt, false, TunnelStatus::disconnected, std::nullopt, false, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own saved route, helper and sleeper; the new sleeper is not held, so
        // the probe's pauses pass without the test waking them.
        settings->set(AppState::savedActiveRouteIDKey, std::string("r1"));
        helper = std::make_shared<testing::ScriptedHelperClient>();
        helper->onRenewTunnelProtectionLease = [](double, bool) {};
        if (row.reachable) {
            helper->onTunnelStatus = [process = row.process](double) { return process; };
            helper->onTunnelProtectionStatus = [protection = row.protection](double) { return protection; };
        } else {
            // An unreachable helper fails every status question, so these rows script no
            // protection answer.
            helper->onTunnelStatus = [failure = *row.failure](double) -> std::optional<std::int32_t> {
                throw PrivilegedHelperClientError(failure);
            };
        }
        sleeper = std::make_shared<testing::VirtualSleeper>(clock);
        AppState& app = start();
        // Every row ends with the saved route removed; waiting for that and then running the
        // posted events lets the probe's outcome reach the state.
        ASSERT_TRUE(runEventsUntil([&] { return !hasSetting(AppState::savedActiveRouteIDKey); }));
        runPostedEvents();

        EXPECT_EQ(newLogLines(), row.lines);
        EXPECT_EQ(app.tunnelStatus(), row.status);
        EXPECT_EQ(app.activeMode, row.mode);
        EXPECT_EQ(app.activeRouteID(), std::nullopt);
        // Of these rows, only protection without a process keeps a lease monitor; a process
        // without protection gets none.
        EXPECT_EQ(static_cast<bool>(app.protectionLeaseMonitor), row.lease);
        // Only an answer tells what the helper keeps.
        EXPECT_EQ(app.privilegedStateUnknown, !row.reachable);
        if (!row.reachable) {
            // Three failed questions with two pauses between them; after the third failure the
            // probe gives up without pausing again.
            EXPECT_EQ(sleeper->sleeps(), (std::vector<double>{0.25, 0.5}));
            EXPECT_EQ(helperCalls(), std::vector<std::string>(3, "tunnelStatus(0.75)"));
        }
        // Ends this row's state before the next row starts another.
        endState();
    }
}

// The probe holds its first question until the Connect (and a Disconnect
// after it) has ended; the helper then tells it that an earlier run's tunnel
// and protection remain. What the Connect learned from the helper is newer
// than that answer, which then changes nothing; a Connect that learned
// nothing (and the Proxy Disconnect after it, which asks the helper nothing)
// leaves the answer to show the tunnel.
TEST_F(RecoveryTest, AProxyConnectDuringTheProbeAsksTheHelperItselfAndWinsOverTheAnswer) {
    RouteNode route = testing::sampleRoute(RouteTransport::vless);
    route.id = "r1";
    const std::string started =
        "Started proxy fallback for " + route.diagnosticDescription() + ". System proxy not changed on Wi-Fi.";
    const std::string found = "Found privileged VPN process 777 after app launch, but its signed route identity "
                              "cannot be verified. Use Connect to replace it or Disconnect to stop it.";
    const struct Case {
        const char* name;
        // How the helper answers the Connect's questions (asked on the main
        // thread): the earlier run's tunnel, a time-out, or no helper.
        std::function<std::optional<std::int32_t>()> answer;
        bool connects;
        Lines connectLines;
        std::vector<std::string> connectCalls;
        // The probe's lines once its answer arrives.
        Lines probeLines;
    } cases[] = {
        {"the helper answers the Connect", [] { return std::optional<std::int32_t>(77); }, true,
         {"Stopped TUN sing-box process.", started},
         {"tunnelStatus(2)", "tunnelProtectionStatus(2)", "disconnectTunnel(8)"},
         {}},
        {"the helper does not answer the Connect",
         []() -> std::optional<std::int32_t> { throw timedOut(); },
         false,
         {"Connect failed: The privileged helper did not respond in time."},
         {"tunnelStatus(2)"},
         {found}},
        {"no helper runs at the Connect",
         []() -> std::optional<std::int32_t> {
             throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::helperNotRunning);
         },
         true,
         {"No privileged helper is installed; no VPN state is left to end before the proxy starts.", started},
         {"tunnelStatus(2)"},
         {}},
    };
    // The Connect's questions come from the thread running the test, so comparing with this id
    // separates them from the probe's.
    const std::thread::id mainThread = std::this_thread::get_id();
    for (const Case& row : cases) {
        // Each row runs twice: once without a Disconnect after the Connect, and once with one.
        for (const bool disconnects : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (disconnects ? ", then Disconnect" : ""));
            std::promise<void> ended;
            std::atomic<bool> asked = false;
            helper = std::make_shared<testing::ScriptedHelperClient>();
            helper->onRenewTunnelProtectionLease = [](double, bool) {};
            helper->onDisconnectTunnel = [](double, bool) {};
            // The Connect asks on the main thread, the probe on the pool.
            helper->onTunnelStatus = [&, answer = row.answer](double) -> std::optional<std::int32_t> {
                if (std::this_thread::get_id() == mainThread) return answer();
                // The probe's question records that it was asked and then blocks until the promise
                // is set, so its answer of 777 arrives only after the Connect and any Disconnect.
                asked = true;
                ended.get_future().wait();
                return 777;
            };
            helper->onTunnelProtectionStatus = [](double) { return true; };
            proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
            sleeper = std::make_shared<testing::VirtualSleeper>(clock);
            sleeper->hold();
            AppState& app = start();
            app.setRoutes({route});
            // Waiting until the probe is blocked makes sure the Connect starts while the probe's
            // question is still open.
            ASSERT_TRUE(runEventsUntil([&] { return asked.load(); }));
            app.setConnectionMode(ConnectionMode::proxy);
            app.setManageSystemProxy(false);
            // Calls made before the Connect are left out of the comparison below.
            const std::size_t callsBefore = helper->calls().size();
            EXPECT_EQ(app.connect(), row.connects);
            EXPECT_EQ(newLogLines(), row.connectLines);
            // The Connect asks for the tunnel with argument 2. Only when a process answers does it
            // also ask about protection and end that tunnel with a disconnect recorded as 8.
            EXPECT_EQ(helperCalls(callsBefore), row.connectCalls);
            if (disconnects) {
                // Proxy mode's: the Connect that failed showed no VPN.
                app.disconnect();
                EXPECT_EQ(newLogLines(), Lines{"Stopped proxy sing-box process."});
            }
            // Releases the probe, which then answers with process 777, and lets the recovery
            // finish.
            ended.set_value();
            finishLaunchRecovery();

            if (disconnects && row.connects) {
                // The answer, older than what the Connect learned, is not applied.
                EXPECT_EQ(newLogLines(), Lines{});
                EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
                EXPECT_EQ(app.activeMode, std::nullopt);
                EXPECT_FALSE(app.protectionLeaseMonitor);
            } else if (row.connects) {
                // The answer, older than the Connect's, is not applied.
                EXPECT_EQ(newLogLines(), row.probeLines);
                // The proxy started by the Connect stays connected on route r1.
                EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
                EXPECT_EQ(app.activeMode, ConnectionMode::proxy);
                EXPECT_EQ(app.activeRouteID(), "r1");
                EXPECT_FALSE(app.protectionLeaseMonitor);
            } else {
                // Nothing started, and nothing learned of the helper, so the
                // answer, also after a Disconnect, shows the tunnel, its
                // lease renewed.
                EXPECT_EQ(newLogLines(), row.probeLines);
                // The failed Connect started no proxy process.
                EXPECT_TRUE(std::ranges::none_of(proxyRuntime->calls(),
                                                 [](const auto& call) { return call.operation == "start"; }));
                EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
                EXPECT_EQ(app.activeMode, ConnectionMode::tun);
                EXPECT_EQ(app.activeRouteID(), std::nullopt);
                EXPECT_TRUE(app.protectionLeaseMonitor);
            }
            endState();
        }
    }
}

// The state is unknown from the start-up on: a Connect on the same turn,
// before the probe has asked anything, asks the helper itself and ends what
// it keeps; the probe's later answer changes nothing.
TEST_F(RecoveryTest, AProxyConnectBeforeTheProbesFirstQuestionAsksTheHelperItself) {
    RouteNode route = testing::sampleRoute(RouteTransport::vless);
    route.id = "r1";
    helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(777); };
    helper->onTunnelProtectionStatus = [](double) { return true; };
    helper->onDisconnectTunnel = [](double, bool) {};
    // No events run between start-up and the Connect, so the probe has not asked anything yet.
    AppState& app = start();
    app.setRoutes({route});
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(false);

    EXPECT_TRUE(app.connect());
    EXPECT_EQ(newLogLines(), (Lines{"Stopped TUN sing-box process.",
                                    "Started proxy fallback for " + route.diagnosticDescription() +
                                        ". System proxy not changed on Wi-Fi."}));
    // The Connect's own questions carry 2. Because the helper reports process 777 with protection,
    // the Connect ends it with the disconnect recorded as 8.
    EXPECT_EQ(helperCalls(), (std::vector<std::string>{"tunnelStatus(2)", "tunnelProtectionStatus(2)",
                                                       "disconnectTunnel(8)"}));
    // Lets the probe run now; its two questions, recorded with 0.75, come after the Connect's
    // three calls.
    finishLaunchRecovery();
    EXPECT_EQ(helperCalls(3), (std::vector<std::string>{"tunnelStatus(0.75)", "tunnelProtectionStatus(0.75)"}));
    // The probe's report of a running process is ignored: no log line, and the proxy connection
    // stays.
    EXPECT_EQ(newLogLines(), Lines{});
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
    EXPECT_EQ(app.activeMode, ConnectionMode::proxy);
    EXPECT_FALSE(app.protectionLeaseMonitor);
}

TEST_F(RecoveryTest, UnderATestHostNoRecoveryAsksTheHelper) {
    // With the test-host variable set, start-up runs no recovery. The helper gets no call, and the
    // saved "r1" is not made active.
    variables[std::string(AppState::testHostVariable)] = "/tmp/tests.xctestconfiguration";
    AppState& app = start();
    runPostedEvents();
    EXPECT_TRUE(helper->calls().empty());
    EXPECT_EQ(app.activeRouteID(), std::nullopt);
}

TEST_F(RecoveryTest, AProbeOfNoAttemptsFailsWithoutAskingTheHelper) {
    // With launch recovery off, the probe is run directly as a task of the state.
    launchRecovery = false;
    AppState& app = start();
    std::optional<std::string> outcome;
    app.startTask([&](AppState& owner, std::stop_token stop) -> QCoro::Task<> {
        try {
            // Zero attempts: the probe throws its time-out error without asking any question.
            co_await owner.probePrivilegedRuntime(0, stop);
            outcome = "answered";
        } catch (const PrivilegedHelperClientError& error) {
            outcome = error.message();
        }
    });
    ASSERT_TRUE(runEventsUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome, "The privileged helper did not respond in time.");
    EXPECT_TRUE(helper->calls().empty());
}

}  // namespace
}  // namespace tarnel
