/*
 * Exercises the application state through its fixture: the values a fresh state publishes, the
 * signal each setter raises, the log's UTC time stamps, how replaced or orphaned tasks end, and
 * the two helper questions asked on the pool. Each test gets its state from start() and then
 * drives the event loop with runEventsUntil or runPostedEvents, because tasks start and resume on
 * later turns and pool work finishes on other threads. The fixture supplies the fakes for the
 * clock, sleeper, helper, snapshot and proxy runtime, and tests script them and read back what
 * they recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process/cancellation_error.hpp"
#include "tests/state/app_state_fixture.hpp"

// The application state's log, its published fields, its tasks and the two
// helper questions it asks on the pool.

namespace tarnel {
namespace {

using testing::runEventsUntil;
using testing::runPostedEvents;

class AppStateTest : public testing::AppStateFixture {
protected:
    // The state's own fields and tasks: no launch probe mixes its questions,
    // pauses and line with theirs.
    AppStateTest() { launchRecovery = false; }
};

// Checks every published field and internal member before any setter runs: TUN mode with
// system-proxy management on, nothing importing or opening, and no task, monitor, session or
// manifest field set.
TEST_F(AppStateTest, AFreshStateHoldsTheInitialValues) {
    const AppState& app = start();
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_EQ(app.connectionMode(), ConnectionMode::tun);
    EXPECT_TRUE(app.manageSystemProxy());
    EXPECT_EQ(app.systemProxyService(), "Wi-Fi");
    // One assertion covers three flags, so it fails if any of them starts true.
    EXPECT_FALSE(app.systemProxyEnabled() || app.isImporting() || app.isOpeningAccount());
    EXPECT_EQ(app.accountPortalURL(), std::nullopt);
    EXPECT_EQ(app.accountMessage() + app.connectionNotice(), "");
    EXPECT_EQ(app.routeTestProgress(), std::nullopt);
    EXPECT_FALSE(app.proxyProcess->isRunning());
    EXPECT_FALSE(app.selectedRouteOnlyDiagnostic);
    EXPECT_EQ(app.tunnelHealthProbe.timeoutSeconds, 4.0);
    EXPECT_EQ(app.activeMode, std::nullopt);
    // Each task or monitor member tests false while unset, so one assertion proves none is
    // running.
    EXPECT_FALSE(app.connectionTask || app.tunnelHealthMonitor || app.protectionLeaseMonitor || app.routeTestTask);
    EXPECT_EQ(app.routeTestCompatibility.sessionID(), std::nullopt);
    EXPECT_TRUE(app.routeAvailabilityGeneration.empty());
    EXPECT_FALSE(app.subscriptionServiceClass || app.subscriptionOrigins || app.manifestFloorIdentity ||
                 app.manifestFloorRevision || app.manifestContentFloor || app.subscriptionManifestFormat);
    EXPECT_FALSE(app.automaticCrossNodeSelection);
}

// Each choice of a mode signals; only a change to Proxy mode has the proxy
// runtime prepared (on the pool), not a Proxy mode chosen again.
TEST_F(AppStateTest, OnlyAChangeToProxyModePreparesTheProxyRuntime) {
    AppState& app = start();
    int changes = 0;
    QObject::connect(&app, &AppState::connectionModeChanged, [&] { ++changes; });
    // Each row gives the mode set and the running count of preparations expected after it: proxy,
    // proxy, tun, tun, proxy, proxy gives 1, 1, 1, 1, 2, 2. The state starts in TUN, so only steps
    // 1 and 5 move into Proxy mode.
    const struct {
        ConnectionMode mode;
        int preparations;
    } steps[] = {
        {ConnectionMode::proxy, 1}, {ConnectionMode::proxy, 1}, {ConnectionMode::tun, 1},
        {ConnectionMode::tun, 1},   {ConnectionMode::proxy, 2}, {ConnectionMode::proxy, 2},
    };
    int step = 0;
    for (const auto& [mode, preparations] : steps) {
        SCOPED_TRACE(++step);
        app.setConnectionMode(mode);
        // The counter tracks the step number because the signal fires on every call, repeats
        // included.
        EXPECT_EQ(changes, step);
        // A preparation's task starts a turn later and runs on the pool.
        runPostedEvents();
        // Blocks until the pool's preparation has run, so the count is read after it rather than
        // racing it.
        pool->waitForDone();
        EXPECT_EQ(proxyRuntime->preparations(), preparations);
    }
}

// appendLog adds a newline, a bracketed UTC stamp taken from the fixture's fixed wall clock, and
// the text, after the initial log.
TEST_F(AppStateTest, ALogLineCarriesTheWallClockTimeInUTC) {
    AppState& app = start();
    app.appendLog("x");
    EXPECT_EQ(app.diagnosticLog(), std::string(AppState::initialDiagnosticLog) + "\n[2024-03-05T06:07:08Z] x");
}

// Setters emit their change signal even when the value does not change. setRouteAvailability also
// bumps the route's generation on each call, so two calls for "r" leave it at 2. An empty log line
// still signals.
TEST_F(AppStateTest, APublishedFieldSignalsEveryAssignmentEvenOfItsCurrentValue) {
    AppState& app = start();
    std::vector<std::string> signalled;
    QObject::connect(&app, &AppState::tunnelStatusChanged, [&] { signalled.push_back("tunnelStatus"); });
    QObject::connect(&app, &AppState::routeAvailabilityChanged, [&] { signalled.push_back("routeAvailability"); });
    QObject::connect(&app, &AppState::diagnosticLogChanged, [&] { signalled.push_back("diagnosticLog"); });
    app.setTunnelStatus(TunnelStatus::disconnected);
    app.setTunnelStatus(TunnelStatus::disconnected);
    app.setRouteAvailability(RouteAvailability::slow, "r");
    app.setRouteAvailability(RouteAvailability::slow, "r");
    app.appendLog("");
    EXPECT_EQ(signalled, (std::vector<std::string>{"tunnelStatus", "tunnelStatus", "routeAvailability",
                                                   "routeAvailability", "diagnosticLog"}));
    EXPECT_EQ(app.routeAvailabilityGeneration.at("r"), 2U);
}

// replaceTask stops the running task through its stop token and schedules the new one, and neither
// happens within the call itself.
TEST_F(AppStateTest, ATaskReplacedWhileAsleepEndsCancelledOnALaterTurn) {
    AppState& app = start();
    // With the sleeper held, the first task's sleep does not finish by itself, so only the stop
    // can end it.
    sleeper->hold();
    std::vector<std::string> events;
    app.replaceTask(app.connectionTask, [&](AppState& owner, std::stop_token stop) -> QCoro::Task<> {
        try {
            co_await owner.sleep(20.0, stop);
            events.push_back("first slept");
        } catch (const CancellationError&) {
            events.push_back("first cancelled");
        }
    });
    // Waits until the first task is really inside its sleep, so the replacement finds it asleep
    // and not still unstarted.
    ASSERT_TRUE(runEventsUntil([&] { return !sleeper->sleeps().empty(); }));
    app.replaceTask(app.connectionTask, [&](AppState&, std::stop_token) -> QCoro::Task<> {
        events.push_back("second ran");
        co_return;
    });
    // Right after replaceTask nothing has run: the cancellation and the second body both land on
    // later turns.
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(runEventsUntil([&] { return events.size() == 2; }));
    // The old task's CancellationError is handled before the replacement's body runs.
    EXPECT_EQ(events, (std::vector<std::string>{"first cancelled", "second ran"}));
}

// Destroying the state while one task blocks in a pool call and another sleeps must leave both
// coroutines suspended for good, with neither their bodies nor their catch handlers running.
TEST_F(AppStateTest, ATaskAsleepOrInAPoolCallWhenTheStateGoesNeverResumes) {
    AppState& app = start();
    sleeper->hold();
    // The latch keeps the pool call blocked until after the state is gone.
    std::latch release(1);
    std::atomic<bool> poolCallReturned = false;
    std::vector<std::string> resumed;
    const auto record = [&resumed](std::string what) { resumed.push_back(std::move(what)); };
    app.replaceTask(app.connectionTask, [&](AppState& owner, std::stop_token) -> QCoro::Task<> {
        try {
            co_await owner.onPool([&] {
                release.wait();
                poolCallReturned = true;
            });
            record("pool body");
        } catch (const std::exception&) {
            record("pool body's handler");
        }
    });
    app.startTask([&](AppState& owner, std::stop_token stop) -> QCoro::Task<> {
        try {
            co_await owner.sleep(10.0, stop);
            record("sleeping body");
        } catch (const std::exception&) {
            record("sleeping body's handler");
        }
    });
    ASSERT_TRUE(runEventsUntil([&] { return !sleeper->sleeps().empty(); }));

    // The state is destroyed first, while both tasks are still suspended, and only then is the
    // pool call released.
    state.reset();
    release.count_down();
    // The pool lambda does return. Draining the posted events afterwards gives any resume its
    // return posted the chance to run.
    ASSERT_TRUE(runEventsUntil([&] { return poolCallReturned.load(); }));
    runPostedEvents();
    // Both handlers catch std::exception, so an empty record rules out a resume by a thrown error
    // as well as a normal one.
    EXPECT_TRUE(resumed.empty());
}

// isTunnelProtectionActive must ask the helper's tunnelProtectionStatus off the main thread with a
// 2-second time-out, and pass its answer or error through unchanged.
TEST_F(AppStateTest, TheProtectionStatusIsAskedOnThePoolAndPassesThrough) {
    AppState& app = start();
    const auto mainThread = std::this_thread::get_id();
    // Three scripted answers: true, false, and a thrown timedOut error that must reach the task as
    // that same error case.
    for (const std::string answer : {"true", "false", "timedOut"}) {
        SCOPED_TRACE(answer);
        helper->onTunnelProtectionStatus = [answer](double) {
            if (answer == "timedOut") throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::timedOut);
            return answer == "true";
        };
        std::optional<std::string> outcome;
        app.startTask([&](AppState& owner, std::stop_token) -> QCoro::Task<> {
            try {
                outcome = (co_await owner.isTunnelProtectionActive()) ? "true" : "false";
            } catch (const PrivilegedHelperClientError& error) {
                if (error.errorCase() == PrivilegedHelperClientError::Case::timedOut) outcome = "timedOut";
            }
        });
        ASSERT_TRUE(runEventsUntil([&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome, answer);
        const auto call = helper->calls().back();
        EXPECT_EQ(call.operation, "tunnelProtectionStatus");
        EXPECT_EQ(call.timeout, 2.0);
        // A thread id other than the main one shows the call ran on the pool.
        EXPECT_NE(call.thread, mainThread);
    }
}

// runCompatibilityPreflight hands the snapshot the attempt, a deadline 12 seconds past the current
// uptime, and the caller's stop token: uptime 100 gives 112 and uptime 200 gives 212.
TEST_F(AppStateTest, ThePreflightGivesTheSnapshotItsDeadlineAndTheCallersStop) {
    clock->setUptime(100.0);
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::optional<double> deadline;
    std::optional<Uuid> attempt;
    // The scripted snapshot returns at once only for deadline 112.0. For any other deadline it
    // waits on a predicate that never turns true, so only a stop request wakes it, and it then
    // throws CancellationError.
    snapshot = [&](const Uuid& attemptID, double deadlineUptime, std::stop_token stop) -> std::optional<std::string> {
        // The mutex guards attempt and deadline, which the pool thread writes and the main
        // thread's wait predicate reads.
        std::unique_lock lock(mutex);
        attempt = attemptID;
        deadline = deadlineUptime;
        if (deadlineUptime == 112.0) return "payload";
        stopped.wait(lock, stop, [] { return false; });
        throw CancellationError{};
    };
    AppState& app = start();
    const Uuid attemptID = Uuid::random();

    std::vector<std::string> outcomes;
    const auto preflight = [&](std::stop_token stop) {
        // The caller's token is captured by value and used in place of the task's own, so only the
        // caller's stop_source can cancel this preflight.
        app.startTask([&, stop](AppState& owner, std::stop_token) -> QCoro::Task<> {
            try {
                outcomes.push_back((co_await owner.runCompatibilityPreflight(attemptID, stop)).value_or("none"));
            } catch (const CancellationError&) {
                outcomes.push_back("cancelled");
            }
        });
    };
    preflight({});
    ASSERT_TRUE(runEventsUntil([&] { return outcomes.size() == 1; }));
    EXPECT_EQ(outcomes.back(), "payload");
    EXPECT_EQ(attempt, attemptID);

    clock->setUptime(200.0);
    std::stop_source caller;
    preflight(caller.get_token());
    // Waits until the snapshot has started with 212.0 (200 + 12), so the stop request arrives
    // while it blocks.
    ASSERT_TRUE(runEventsUntil([&] {
        std::lock_guard lock(mutex);
        return deadline == 212.0;
    }));
    // Requesting the stop wakes the snapshot, which throws, and the preflight lets
    // CancellationError out to the task.
    caller.request_stop();
    ASSERT_TRUE(runEventsUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes.back(), "cancelled");
}

// finishRouteTestSession clears the current session, the compatibility session, the task and the
// progress, but latestRouteTestSessionID keeps the session just finished.
TEST_F(AppStateTest, FinishingTheRouteTestSessionClearsItButKeepsTheNewestIdentifier) {
    AppState& app = start();
    const Uuid session = Uuid::random();
    app.routeTestSessionID = app.latestRouteTestSessionID = session;
    app.routeTestCompatibility.open(session);
    app.setRouteTestProgress(RouteTestProgress{1, 3, "r"});
    // A trivial task, set only so that finishing has a routeTestTask to clear.
    app.replaceTask(app.routeTestTask, [](AppState&, std::stop_token) -> QCoro::Task<> { co_return; });

    app.finishRouteTestSession();
    EXPECT_EQ(app.routeTestSessionID, std::nullopt);
    EXPECT_EQ(app.routeTestCompatibility.sessionID(), std::nullopt);
    EXPECT_FALSE(app.routeTestTask.isSet());
    EXPECT_EQ(app.routeTestProgress(), std::nullopt);
    EXPECT_EQ(app.latestRouteTestSessionID, session);
}

}  // namespace
}  // namespace tarnel
