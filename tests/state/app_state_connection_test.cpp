/*
 * Tests AppState's Connect and Disconnect up to the point where a VPN Connect hands its connection
 * plan to a task, plus route selection, clipboard paste and Forget. Each test scripts the
 * fixture's helper client, proxy runtime, sleeper and settings with lambdas, starts the state,
 * calls connect or disconnect, and compares the log lines, the recorded helper calls, the proxy
 * operations and the state's fields. Table-driven tests build a fresh helper and proxy runtime for
 * each row and end it with endState(). A row that held the sleeper also swaps in a fresh sleeper,
 * so the next row's sleep counts begin at zero. recordPlans() replaces the plan runner with a
 * recorder, so a VPN Connect stops at the hand-off and the request and stop token it passed can be
 * checked.
 */
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnel/privileged_helper_installer.hpp"
#include "common/base/files.hpp"
#include "common/contract/competing_vpn_detector_error.hpp"
#include "common/process/cancellation_error.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/tunnel/netstat_standin.hpp"
#include "tests/tunnel/sample_routes.hpp"

// Connect before the connection plan runs (the proxy mode whole, the
// competing-VPN check, the helper's checks and the failure tail), and
// Disconnect.

namespace tarnel {
namespace {

using testing::runEventsUntil;
using testing::runPostedEvents;
using ClientCase = PrivilegedHelperClientError::Case;
using Lines = std::vector<std::string>;

// Wraps a client error case so rows can throw it directly or store it in a std::exception_ptr, as
// kTimedOut does.
PrivilegedHelperClientError clientError(ClientCase errorCase) { return PrivilegedHelperClientError(errorCase); }

// Builds one line in the form that networkConnectionList returns for a connected profile, with the
// given identifier. The "two" row concatenates two such lines, each ending in a newline.
std::string makersVPNLine(const char* uuid) {
    return std::string("* (Connected)      ") + uuid + " VPN (app.tarnel.ios) \"Tarnel\"  [VPN/app.tarnel.ios]\n";
}

// What a VPN Connect handed its connection task.
struct HandedPlan {
    ConnectionPlanRequest request;
    // Kept so a test can check stop_requested() after a later Connect or Disconnect has cancelled
    // the attempt this plan belonged to.
    std::stop_token stop;
};

// Appends the handed request and token, then finishes at once, so nothing after the hand-off runs.
// plans grows by exactly one per plan, and the tests wait for that growth with runEventsUntil
// because the task only runs on the event loop.
QCoro::Task<> recordPlan(std::vector<HandedPlan>& plans, ConnectionPlanRequest request, std::stop_token stop) {
    plans.push_back({std::move(request), std::move(stop)});
    co_return;
}

class ConnectTest : public testing::AppStateFixture {
protected:
    // Both routes share node code "RO" but use different transports. A window VPN Connect with r1
    // selected therefore plans {"r1", "r2"} in that order.
    ConnectTest() {
        r1 = testing::sampleRoute(RouteTransport::vless);
        r1.id = "r1";
        r1.nodeCode = "RO";
        r2 = testing::sampleRoute(RouteTransport::hysteria2);
        r2.id = "r2";
        r2.nodeCode = "RO";
    }

    // The state with the two routes, r1 selected.
    AppState& startWithRoutes() {
        AppState& app = start();
        // The routes are set before the selection, so "r1" names a route the state knows.
        app.setRoutes({r1, r2});
        app.setSelectedRouteID("r1");
        return app;
    }

    // Reduces the proxy runtime's recorded calls to their operation names in call order, for
    // example {"start", "terminate"} after a failed system-proxy enable.
    [[nodiscard]] std::vector<std::string> proxyOperations() const {
        std::vector<std::string> operations;
        for (const auto& call : proxyRuntime->calls()) operations.push_back(call.operation);
        return operations;
    }

    // Connect's plans go to `plans` in place of the runner.
    void recordPlans() {
        // The lambda ignores the AppState argument and forwards the request and token into this
        // fixture's plans vector. Tests call this before starting the state.
        connectionPlan = [this](AppState&, ConnectionPlanRequest request, std::stop_token stop) {
            return recordPlan(plans, std::move(request), std::move(stop));
        };
    }
    // The helper runs nothing.
    void nothingRuns() {
        // The helper reports no runtime process and inactive protection. Launch recovery and a VPN
        // Connect then find nothing to end or replace. Rows call it before their own script, so
        // the script can override either answer.
        helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(); };
        helper->onTunnelProtectionStatus = [](double) { return false; };
    }
    // startWithRoutes(), then the launch recovery's end: the helper's state
    // is known from its answer. `launchCalls` counts the calls it made, and
    // its lines are seen.
    AppState& startAfterLaunchRecovery() {
        AppState& app = startWithRoutes();
        finishLaunchRecovery();
        // Counted after finishLaunchRecovery(), so helperCalls(launchCalls) leaves out the
        // launch's questions and shows only what the later Connect or Disconnect asked.
        launchCalls = helper->calls().size();
        (void)newLogLines();
        return app;
    }

    RouteNode r1;
    RouteNode r2;
    // Filled by recordPlans(); tables that record plans clear it at the start of each row.
    std::vector<HandedPlan> plans;
    std::size_t launchCalls = 0;
    // The application's folder in a data directory of the test.
    testing::NetstatStandIn netstat;
};

TEST_F(ConnectTest, AProxyConnectWithoutTheSystemProxyAsksNoHelperAndWatchesTheProxyFromTenSeconds) {
    // Launch recovery found a helper that keeps nothing.
    nothingRuns();
    AppState& app = startAfterLaunchRecovery();
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(false);
    app.setSystemProxyService("Ethernet");
    // Held sleeps are recorded but do not return until wakeAll(). This lets the test see the proxy
    // monitor's first pause before the monitor probes.
    sleeper->hold();
    const double begin = clock->uptime();

    // With manageSystemProxy off, the Connect needs no helper: launch recovery already found
    // nothing running, so the helper is not asked again.
    EXPECT_TRUE(app.connect());
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
    EXPECT_EQ(app.activeMode, ConnectionMode::proxy);
    EXPECT_EQ(app.activeRouteID(), "r1");
    EXPECT_EQ(settings->string(AppState::savedActiveRouteIDKey), "r1");
    EXPECT_EQ(app.routeAvailability().at("r1"), RouteAvailability::available);
    // The first availability mark for "r1" sets its generation to 1.
    EXPECT_EQ(app.routeAvailabilityGeneration.at("r1"), 1U);
    // A proxy Connect leaves no attempt identifier behind; only a VPN start keeps one to cancel
    // later.
    EXPECT_EQ(app.connectionAttemptID, std::nullopt);
    EXPECT_TRUE(helperCalls(launchCalls).empty());
    EXPECT_EQ(newLogLines(),
              Lines{"Started proxy fallback for " + r1.diagnosticDescription() +
                    ". System proxy not changed on Ethernet."});
    // The proxy configuration is written into the application folder under the test's data
    // directory, and the start call receives that exact path.
    const auto configuration = netstat.folder() / "proxy-config.json";
    ASSERT_EQ(proxyRuntime->calls().size(), 1U);
    EXPECT_EQ(proxyRuntime->calls()[0].configuration, configuration);
    EXPECT_TRUE(std::filesystem::is_regular_file(configuration));

    // The health monitor's first pause is 10.0 seconds, and no probe happens before it ends; the
    // operations are still only {"start"}.
    ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 1; }));
    EXPECT_EQ(sleeper->sleeps(), std::vector<double>{10.0});
    EXPECT_EQ(proxyOperations(), std::vector<std::string>{"start"});
    sleeper->wakeAll();
    ASSERT_TRUE(runEventsUntil([&] { return proxyRuntime->calls().size() == 2; }));
    EXPECT_EQ(proxyRuntime->calls()[1].operation, "probe");
    // The probe's recorded uptime is begin + 10.0, so waking the held sleep advanced the virtual
    // clock by the slept 10 seconds.
    EXPECT_EQ(proxyRuntime->calls()[1].uptime, begin + 10.0);
}

TEST_F(ConnectTest, AProxyThatTheSystemCannotUseIsStoppedAndAFailedRuntimeClearsTheRoute) {
    // The columns are the expected values after the failed proxy Connect. When the system proxy
    // step fails, the mode is cleared and the earlier route "r2" is kept. When the runtime itself
    // exits, the mode stays proxy and the route is cleared.
    const struct Case {
        const char* name;
        std::function<void()> script;
        std::optional<ConnectionMode> mode;
        std::optional<std::string> activeRoute;
        Lines lines;
        std::vector<std::string> helperCalls;
        std::vector<std::string> proxyOperations;
    } cases[] = {
        {"the helper does not start after its installation",
         [this] {
             // ensureHelper throws before any helper call, so this row records no helper calls,
             // yet the started proxy is still terminated.
             ensureHelper = []() -> PrivilegedHelperIdentity {
                 throw PrivilegedHelperInstallError(PrivilegedHelperInstallError::Case::helperDidNotStart);
             };
         },
         std::nullopt,
         "r2",
         {"System proxy enable failed; stopped sing-box to avoid a false connected state. The privileged helper was "
          "installed but did not start."},
         {},
         {"start", "terminate"}},
        {"the enable times out",
         [this] {
             // The enable asks for a version check on the default service "Wi-Fi". The cleanup
             // disable asks for none.
             helper->onEnableSystemProxy = [](std::string_view service, double, bool checkVersion) {
                 EXPECT_EQ(service, "Wi-Fi");
                 EXPECT_TRUE(checkVersion);
                 throw clientError(ClientCase::timedOut);
             };
             helper->onDisableSystemProxy = [](double, bool checkVersion) { EXPECT_FALSE(checkVersion); };
         },
         std::nullopt,
         "r2",
         {"System proxy enable failed; stopped sing-box to avoid a false connected state. The privileged helper did "
          "not respond in time.",
          "Disabled system proxy on Wi-Fi."},
         {"helperIdentity(2)", "enableSystemProxy(8)", "disableSystemProxy(8)"},
         {"start", "terminate"}},
        {"the enable's connection breaks and so does the disable",
         [this] {
             // As the rows show, a timeout or a broken connection on the enable is followed by a
             // disable attempt. A failure of that disable only adds its own log line; the proxy is
             // still terminated.
             helper->onEnableSystemProxy = [](std::string_view, double, bool) {
                 throw clientError(ClientCase::connectionInterrupted);
             };
             helper->onDisableSystemProxy = [](double, bool) {
                 throw PrivilegedHelperClientError::helperRejected("The system proxy command failed.");
             };
         },
         std::nullopt,
         "r2",
         {"System proxy enable failed; stopped sing-box to avoid a false connected state. The privileged helper "
          "connection was interrupted.",
          "System proxy disable failed: The system proxy command failed."},
         {"helperIdentity(2)", "enableSystemProxy(8)", "disableSystemProxy(8)"},
         {"start", "terminate"}},
        {"the helper refuses the enable",
         [this] {
             // A plain refusal of the enable is not followed by a disable call; the expected calls
             // end at enableSystemProxy(8).
             helper->onEnableSystemProxy = [](std::string_view, double, bool) {
                 throw PrivilegedHelperClientError::helperRejected("The system proxy command failed.");
             };
         },
         std::nullopt,
         "r2",
         {"System proxy enable failed; stopped sing-box to avoid a false connected state. The system proxy command "
          "failed."},
         {"helperIdentity(2)", "enableSystemProxy(8)"},
         {"start", "terminate"}},
        {"the runtime exits",
         [this] {
             // The start call itself throws, so there is nothing to terminate; the operations are
             // {"start"} only.
             proxyRuntime->onStart = [](const std::filesystem::path&) {
                 throw SingBoxProcessError(SingBoxProcessError::Case::processExited);
             };
         },
         ConnectionMode::proxy,
         std::nullopt,
         {"Connect failed: sing-box exited before the proxy became usable."},
         {},
         {"start"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh helper and proxy runtime per row keep one row's scripts and recorded calls out
        // of the next.
        helper = std::make_shared<testing::ScriptedHelperClient>();
        helper->onHelperIdentity = [](double) { return PrivilegedHelperIdentity{35, 4242}; };
        proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
        // ensureHelper goes through the scripted helper with a 2.0 timeout, which is recorded as
        // "helperIdentity(2)".
        ensureHelper = [this] { return helper->helperIdentity(2.0); };
        // Set before row.script() so that a row's own handlers replace these defaults.
        nothingRuns();
        row.script();
        AppState& app = startAfterLaunchRecovery();
        // The route set before the Connect is what the system-proxy rows expect to survive, both
        // in the state and in the saved setting.
        app.setActiveRouteID("r2");
        app.setConnectionMode(ConnectionMode::proxy);

        EXPECT_FALSE(app.connect());
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
        EXPECT_EQ(app.activeMode, row.mode);
        EXPECT_EQ(app.activeRouteID(), row.activeRoute);
        EXPECT_EQ(settings->string(AppState::savedActiveRouteIDKey), row.activeRoute);
        EXPECT_FALSE(app.systemProxyEnabled());
        EXPECT_TRUE(app.routeAvailability().empty());
        // No health monitor is left after a failed proxy Connect, whichever step failed.
        EXPECT_FALSE(app.tunnelHealthMonitor);
        EXPECT_EQ(newLogLines(), row.lines);
        EXPECT_EQ(helperCalls(launchCalls), row.helperCalls);
        EXPECT_EQ(proxyOperations(), row.proxyOperations);
        EXPECT_EQ(app.connectionNotice(), "");
        // Resets the state before the next row starts it again.
        endState();
    }
}

TEST_F(ConnectTest, TheMakersOtherVPNOrAnUnreadableListRefusesAVPNConnectBeforeAnythingChanges) {
    // Each row provides the listing the competing-VPN check reads (or throws from it) and the one
    // notice line expected in both the notice and the log.
    const struct {
        const char* name;
        std::function<std::string()> list;
        std::string line;
    } cases[] = {
        {"one", [] { return makersVPNLine("6F1C5C1E-8A4E-4C2E-9A43-1C0B4E7D2A10"); },
         "Tarnel из TestFlight или App Store уже подключена. Отключите её перед запуском Tarnel Direct."},
        {"two",
         [] {
             return makersVPNLine("6F1C5C1E-8A4E-4C2E-9A43-1C0B4E7D2A10") +
                    makersVPNLine("7F1C5C1E-8A4E-4C2E-9A43-1C0B4E7D2A10");
         },
         "Tarnel из TestFlight или App Store уже подключена. Отключите её перед запуском Tarnel Direct."},
        {"unreadable",
         []() -> std::string { throw CompetingVPNDetectorError::commandFailed("scutil timed out"); },
         "Не удалось проверить другие VPN: Could not verify other active VPN profiles: scutil timed out"},
    };
    // Structured bindings unpack each row; SCOPED_TRACE tags failures with the row name.
    for (const auto& [name, list, line] : cases) {
        SCOPED_TRACE(name);
        networkConnectionList = list;
        AppState& app = startWithRoutes();
        // An attempt is set as in flight, yet the helper is never called, not even to cancel it.
        // The refusal therefore comes before the cancellation that a normal Connect performs
        // first.
        app.connectionAttemptID = Uuid::random();

        EXPECT_FALSE(app.connect());
        EXPECT_EQ(app.connectionNotice(), line);
        EXPECT_EQ(newLogLines(), Lines{line});
        // A refused Connect leaves the status disconnected rather than failed, and the mode unset.
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
        EXPECT_EQ(app.activeMode, std::nullopt);
        EXPECT_TRUE(helper->calls().empty());
        endState();
    }

    // Counts how many times the listing is read, to show when the check runs.
    int listings = 0;
    networkConnectionList = [&] {
        ++listings;
        return makersVPNLine("6F1C5C1E-8A4E-4C2E-9A43-1C0B4E7D2A10");
    };
    AppState& app = startWithRoutes();
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(false);
    EXPECT_TRUE(app.connect());
    // In proxy mode the listing is never read, even though it shows a competing profile.
    EXPECT_EQ(listings, 0);
}

TEST_F(ConnectTest, AConnectCancelsTheStartOfTheAttemptInFlightFirstWhateverTheAnswer) {
    // Every boolean request is refused without a version check. The test shows the cancel is sent
    // and its refusal ignored.
    helper->onBooleanRequest = [](const PrivilegedHelperOperations::Work&, double, bool checkVersion) {
        EXPECT_FALSE(checkVersion);
        throw PrivilegedHelperClientError::helperRejected("unknown attempt");
    };
    helper->onEnableSystemProxy = [](std::string_view, double, bool) {};
    nothingRuns();
    AppState& app = startAfterLaunchRecovery();
    app.setConnectionMode(ConnectionMode::proxy);
    const Uuid previous = Uuid::random();
    app.connectionAttemptID = previous;
    // The expected order is: the previous attempt's cancel with a 0.75 timeout, then the helper
    // identity, then the enable, which shows the system proxy is managed here by default.
    EXPECT_TRUE(app.connect());
    EXPECT_EQ(helperCalls(launchCalls), (std::vector<std::string>{"cancelTunnelStart(" + previous.text() + ", 0.75)",
                                                       "helperIdentity(2)", "enableSystemProxy(8)"}));
    EXPECT_TRUE(app.systemProxyEnabled());
    EXPECT_EQ(newLogLines(), Lines{"Started proxy fallback for " + r1.diagnosticDescription() +
                                ". System proxy enabled on Wi-Fi."});
}

TEST_F(ConnectTest, WithoutARouteConnectOnlySaysSo) {
    AppState& app = start();
    // With no routes loaded there is nothing selected, so connect returns false and asks the
    // helper nothing.
    EXPECT_FALSE(app.connect());
    EXPECT_EQ(newLogLines(), Lines{"No selected route."});
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_TRUE(helper->calls().empty());
}

// The helper's runtime status and protection status as a Connect sees them:
// the first `failures` status questions fail with `error`, the rest answer.
struct HelperAnswers {
    int failures = 0;
    std::exception_ptr error;
    // The PID reported once the failures are used up; std::nullopt means no runtime is running.
    std::optional<std::int32_t> process;
    bool protection = false;
};

// One shared timeout, rethrown by the status lambdas as many times as a row's failures allow.
const std::exception_ptr kTimedOut = std::make_exception_ptr(clientError(ClientCase::timedOut));

TEST_F(ConnectTest, AFailureBeforeThePlanShowsWhatTheHelperStillRunsAndMarksNoRoute) {
    // leaseRenewed expects a protection lease monitor. Only the row where status questions keep
    // timing out renews the lease, leaving the state unverified in tun mode.
    const struct Case {
        const char* name;
        std::function<void()> inject;
        HelperAnswers answers;
        bool leaseRenewed;
        std::optional<ConnectionMode> mode;
        std::string notice;
        Lines lines;
    } cases[] = {
        {"status times out, and again",
         [] {},
         {2, kTimedOut, std::nullopt, false},
         true,
         ConnectionMode::tun,
         "The privileged VPN state could not be verified. Use Disconnect before retrying.",
         {"Privileged helper version 35 is live at PID 4242.",
          "Connect failed: The privileged helper did not respond in time."}},
        {"the installed helper does not start",
         [this] {
             // ensureHelper fails, and the log shows no live-helper line and no status question.
             // Only the Connect failure line appears.
             ensureHelper = []() -> PrivilegedHelperIdentity {
                 throw PrivilegedHelperInstallError(PrivilegedHelperInstallError::Case::helperDidNotStart);
             };
         },
         {1, kTimedOut, std::nullopt, false},
         false,
         std::nullopt,
         "The privileged helper was installed but did not start.",
         {"Connect failed: The privileged helper was installed but did not start."}},
        {"status rejected, then nothing runs",
         [] {},
         {1, std::make_exception_ptr(PrivilegedHelperClientError::helperRejected("boom")), std::nullopt, false},
         false,
         std::nullopt,
         "",
         {"Privileged helper version 35 is live at PID 4242.", "Connect failed: boom"}},
        {"the proxy disable times out while a process runs",
         [this] {
             // The helper reports PID 9. A Connect that has to disable the system proxy it finds
             // enabled fails on that disable, and the runtime stays shown in tun mode with no
             // lease monitor.
             helper->onDisableSystemProxy = [](double, bool) { throw clientError(ClientCase::timedOut); };
         },
         {0, nullptr, 9, false},
         false,
         ConnectionMode::tun,
         "",
         {"Privileged helper version 35 is live at PID 4242.",
          "Found an existing privileged VPN runtime; treating this Connect as a protected replacement.",
          "A privileged VPN process is still running, but its route identity is unverified. Use Connect to replace "
          "it or Disconnect to stop it.",
          "Connect failed: The privileged helper did not respond in time."}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        helper = std::make_shared<testing::ScriptedHelperClient>();
        helper->onHelperIdentity = [](double) { return PrivilegedHelperIdentity{35, 4242}; };
        ensureHelper = [this] { return helper->helperIdentity(2.0); };
        nothingRuns();
        sleeper->hold();
        // Launch found nothing; by the Connect the helper answers as the row says.
        AppState& app = startAfterLaunchRecovery();
        int statusQuestions = 0;
        // The counter is captured by reference and the answers by copy. Question n throws while n
        // <= failures, so with failures = 2 the first two questions throw and a third would return
        // process.
        helper->onTunnelStatus = [&statusQuestions, answers = row.answers](double) {
            if (++statusQuestions > answers.failures) return answers.process;
            std::rethrow_exception(answers.error);
        };
        helper->onTunnelProtectionStatus = [protection = row.answers.protection](double) { return protection; };
        row.inject();
        // Marks the system proxy as on so the Connect has a system proxy to disable before any
        // plan; the last row fails there.
        app.setSystemProxyEnabled(true);
        // No active route at the start; each row expects none afterwards, and no route
        // availability is marked.
        app.setActiveRouteID(std::nullopt);

        EXPECT_FALSE(app.connect());
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
        EXPECT_EQ(app.activeMode, row.mode);
        EXPECT_EQ(app.activeRouteID(), std::nullopt);
        EXPECT_EQ(app.connectionAttemptID, std::nullopt);
        EXPECT_FALSE(app.connectionTask);
        EXPECT_EQ(app.connectionNotice(), row.notice);
        EXPECT_EQ(newLogLines(), row.lines);
        EXPECT_TRUE(app.routeAvailability().empty());
        EXPECT_TRUE(app.routeAvailabilityGeneration.empty());
        // A monitor exists exactly in the row whose state could not be verified.
        EXPECT_EQ(static_cast<bool>(app.protectionLeaseMonitor), row.leaseRenewed);
        if (row.leaseRenewed) {
            // The lease monitor renews at once.
            ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 1; }));
            // The lease monitor renews before its first sleep, so the last call once that sleep is
            // recorded is the renewal.
            EXPECT_EQ(helperCalls().back(), "renewTunnelProtectionLease(2)");
        }
        endState();
        // This row held the sleeper, so a fresh one is used for the next row.
        sleeper = std::make_shared<testing::VirtualSleeper>(clock);
    }
}

TEST_F(ConnectTest, AnEmptyPlanKeepsTheLeaseOfProtectionThatIsStillActive) {
    nothingRuns();
    sleeper->hold();
    // No routes are loaded, so connect(r1) has no candidates to plan.
    AppState& app = start();
    finishLaunchRecovery();
    const std::size_t callsBefore = helper->calls().size();
    // Protection is reported active after launch recovery found none, so the Connect is the first
    // to see it.
    helper->onTunnelProtectionStatus = [](double) { return true; };
    app.setActiveRouteID("r1");

    EXPECT_FALSE(app.connect(r1));
    EXPECT_EQ(newLogLines(), (Lines{"Privileged helper version 35 is live at PID 4242.",
                                 "VPN protection remains active without a running tunnel. Use Disconnect before "
                                 "retrying.",
                                 "No connection candidates are available."}));
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
    EXPECT_EQ(app.activeMode, ConnectionMode::tun);
    EXPECT_EQ(app.activeRouteID(), std::nullopt);
    // The active route set before the Connect is cleared from both the state and the saved
    // setting, while tun mode stays active for the remaining protection.
    EXPECT_FALSE(hasSetting(AppState::savedActiveRouteIDKey));
    EXPECT_EQ(app.connectionAttemptID, std::nullopt);
    ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 1; }));
    // The status questions come before the empty plan is detected. The renewal follows once the
    // lease monitor runs.
    EXPECT_EQ(helperCalls(callsBefore), (std::vector<std::string>{"helperIdentity(2)", "tunnelStatus(2)",
                                                                  "tunnelProtectionStatus(2)",
                                                                  "renewTunnelProtectionLease(2)"}));
}

TEST_F(ConnectTest, SelectingARouteSavesItUnlessARouteTestRuns) {
    AppState& app = startWithRoutes();
    // A manual selection turns off automatic cross-node selection and saves that off value, not
    // just the route.
    app.automaticCrossNodeSelection = true;
    app.selectRoute(r2.id);
    EXPECT_EQ(app.selectedRouteID(), "r2");
    EXPECT_FALSE(app.automaticCrossNodeSelection);
    EXPECT_EQ(settings->string(AppState::savedRouteIDKey), "r2");
    EXPECT_EQ(settings->boolean(AppState::savedAutomaticCrossNodeSelectionKey), false);
    EXPECT_TRUE(hasSetting(AppState::savedAutomaticCrossNodeSelectionKey));
    EXPECT_EQ(newLogLines(), Lines{"Selected " + r2.diagnosticDescription() + "."});

    // An identifier of no route selects nothing.
    app.selectRoute("r3");
    EXPECT_EQ(app.selectedRouteID(), "r2");
    EXPECT_TRUE(newLogLines().empty());

    // While a route test is in progress, a selection is ignored without a log line.
    app.setRouteTestProgress(RouteTestProgress{0, 2, "r1"});
    app.selectRoute(r1.id);
    EXPECT_EQ(app.selectedRouteID(), "r2");
    EXPECT_TRUE(newLogLines().empty());
}

TEST_F(ConnectTest, DisconnectStopsWhatTheModeRunsAndLogsTheStopEvenWhenNothingRan) {
    const struct Case {
        // The state is put into each mode as if connected, without anything having been started,
        // to show what Disconnect stops for that mode.
        const char* name;
        ConnectionMode mode;
        bool systemProxy;
        Lines lines;
        std::vector<std::string> helperCalls;
    } cases[] = {
        {"proxy with the system proxy", ConnectionMode::proxy, true,
         {"Disabled system proxy on Wi-Fi.", "Stopped proxy sing-box process."}, {"disableSystemProxy(8)"}},
        {"proxy, nothing running", ConnectionMode::proxy, false, {"Stopped proxy sing-box process."}, {}},
        {"VPN, nothing running", ConnectionMode::tun, false, {"Stopped TUN sing-box process."},
         {"disconnectTunnel(8)"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        helper = std::make_shared<testing::ScriptedHelperClient>();
        // Disconnect's helper calls ask for no version check.
        helper->onDisableSystemProxy = [](double, bool checkVersion) { EXPECT_FALSE(checkVersion); };
        helper->onDisconnectTunnel = [](double, bool checkVersion) { EXPECT_FALSE(checkVersion); };
        proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
        AppState& app = startWithRoutes();
        app.setConnectionMode(row.mode);
        app.setSystemProxyEnabled(row.systemProxy);
        app.setActiveRouteID("r1");
        // The status is set directly, so "Stopped ... process." is logged even though no process
        // was started.
        app.setTunnelStatus(TunnelStatus::connected);
        app.setConnectionNotice("old notice");

        app.disconnect();
        EXPECT_EQ(newLogLines(), row.lines);
        EXPECT_EQ(helperCalls(), row.helperCalls);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
        EXPECT_EQ(app.activeMode, std::nullopt);
        EXPECT_EQ(app.activeRouteID(), std::nullopt);
        EXPECT_FALSE(hasSetting(AppState::savedActiveRouteIDKey));
        EXPECT_FALSE(app.systemProxyEnabled());
        EXPECT_EQ(app.connectionNotice(), "");
        // Only proxy mode terminates the proxy runtime; tun mode instead asks the helper to
        // disconnect the tunnel.
        EXPECT_EQ(proxyOperations(),
                  row.mode == ConnectionMode::proxy ? std::vector<std::string>{"terminate"} : std::vector<std::string>{});
        endState();
    }
}

TEST_F(ConnectTest, DisconnectCancelsTheAttemptsStartAndEveryTaskBeforeTheHelpersDisconnect) {
    helper->onBooleanRequest = [](const PrivilegedHelperOperations::Work&, double, bool) {
        throw PrivilegedHelperClientError::helperRejected("unknown attempt");
    };
    helper->onDisconnectTunnel = [](double, bool) {};
    nothingRuns();
    sleeper->hold();
    AppState& app = startAfterLaunchRecovery();
    // A tun configuration file is written beforehand so the test can show that Disconnect deletes
    // it.
    const auto configuration = netstat.folder() / "tun-config.json";
    std::filesystem::create_directories(configuration.parent_path());
    files::writeAtomically(configuration, "{}");
    std::vector<std::string> ended;
    // Builds a task that sleeps 60 seconds and records its name only when the sleep ends in
    // CancellationError, so ended lists the tasks Disconnect cancelled.
    const auto sleeping = [&ended](std::string name) {
        return [&ended, name](AppState& owner, std::stop_token stop) -> QCoro::Task<> {
            try {
                co_await owner.sleep(60.0, stop);
            } catch (const CancellationError&) {
                ended.push_back(name);
            }
        };
    };
    app.replaceTask(app.connectionTask, sleeping("connection"));
    app.replaceTask(app.tunnelHealthMonitor, sleeping("health"));
    app.replaceTask(app.protectionLeaseMonitor, sleeping("lease"));
    // All three tasks are suspended in their sleeps before Disconnect, so each must be cancelled
    // rather than finish on its own.
    ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == 3; }));
    const Uuid attempt = Uuid::random();
    app.connectionAttemptID = attempt;
    app.activeMode = ConnectionMode::tun;
    app.setTunnelStatus(TunnelStatus::connecting);

    app.disconnect();
    // The attempt's start is cancelled first, and its refusal is ignored. The tunnel disconnect
    // still follows.
    EXPECT_EQ(helperCalls(launchCalls), (std::vector<std::string>{"cancelTunnelStart(" + attempt.text() + ", 0.75)",
                                                                  "disconnectTunnel(8)"}));
    EXPECT_FALSE(std::filesystem::exists(configuration));
    EXPECT_EQ(newLogLines(), Lines{"Stopped TUN sing-box process."});
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_EQ(app.connectionAttemptID, std::nullopt);
    // The task handles are cleared during disconnect(); the tasks' catch blocks run later on the
    // event loop, which is why the test waits for all three names.
    EXPECT_FALSE(app.connectionTask || app.tunnelHealthMonitor || app.protectionLeaseMonitor);
    ASSERT_TRUE(runEventsUntil([&] { return ended.size() == 3; }));
}

TEST_F(ConnectTest, AFailedDisconnectKeepsTheRouteAndRenewsTheLeaseOnlyWhileProtectionIsActive) {
    const struct Case {
        const char* name;
        // Protection is asked after the failed disconnect. Only an active answer keeps tun mode
        // and starts a lease monitor; the "unknown" row leaves the handler unset.
        std::function<bool(double)> protection;
        std::optional<ConnectionMode> mode;
        bool leaseRenewed;
    } cases[] = {
        {"protection active", [](double) { return true; }, ConnectionMode::tun, true},
        {"protection inactive", [](double) { return false; }, std::nullopt, false},
        {"protection unknown", nullptr, std::nullopt, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        helper = std::make_shared<testing::ScriptedHelperClient>();
        // The disconnect is refused, so the route stays active and saved, and the status becomes
        // failed.
        helper->onDisconnectTunnel = [](double, bool) {
            throw PrivilegedHelperClientError::helperRejected("PF busy");
        };
        helper->onTunnelProtectionStatus = row.protection;
        AppState& app = startWithRoutes();
        app.setActiveRouteID("r1");
        app.setTunnelStatus(TunnelStatus::connected);
        // A running route test is stopped first, as the first log line shows, and its session and
        // progress are cleared even though the disconnect fails.
        app.routeTestSessionID = app.latestRouteTestSessionID = Uuid::random();
        app.setRouteTestProgress(RouteTestProgress{1, 2, "r1"});

        app.disconnect();
        EXPECT_EQ(newLogLines(), (Lines{"Route test stopped.", "Disconnect failed: PF busy"}));
        EXPECT_EQ(helperCalls(), (std::vector<std::string>{"disconnectTunnel(8)", "tunnelProtectionStatus(2)"}));
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
        EXPECT_EQ(app.activeMode, row.mode);
        EXPECT_EQ(app.activeRouteID(), "r1");
        EXPECT_EQ(settings->string(AppState::savedActiveRouteIDKey), "r1");
        EXPECT_EQ(app.routeTestSessionID, std::nullopt);
        EXPECT_EQ(app.routeTestProgress(), std::nullopt);
        EXPECT_EQ(static_cast<bool>(app.protectionLeaseMonitor), row.leaseRenewed);
        EXPECT_FALSE(app.tunnelHealthMonitor);
        endState();
    }
}

TEST_F(ConnectTest, AFailedSystemProxyDisableLeavesTheProxyRunning) {
    // The disable always times out; protection is reported inactive.
    helper->onDisableSystemProxy = [](double, bool) { throw clientError(ClientCase::timedOut); };
    helper->onTunnelProtectionStatus = [](double) { return false; };
    AppState& app = startWithRoutes();
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(true);
    // The enable is scripted only for the Connect, which therefore succeeds with the system proxy
    // on.
    helper->onEnableSystemProxy = [](std::string_view, double, bool) {};
    ASSERT_TRUE(app.connect());
    (void)newLogLines();

    app.disconnect();
    EXPECT_EQ(newLogLines(), Lines{"Disconnect failed: The privileged helper did not respond in time."});
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
    EXPECT_EQ(app.activeMode, ConnectionMode::proxy);
    // A failed system-proxy disable stops Disconnect before the runtime is terminated, so the
    // proxy keeps running, the mode stays proxy and the route stays active.
    EXPECT_TRUE(app.systemProxyEnabled());
    EXPECT_TRUE(proxyRuntime->isRunning());
    EXPECT_EQ(app.activeRouteID(), "r1");
}

TEST_F(ConnectTest, AVPNConnectFirstStopsAProxyLeftRunningAsDisconnectStopsIt) {
    const std::string started = "Privileged helper version 35 is live at PID 4242.";
    const struct Case {
        const char* name;
        bool systemProxy;
        bool disableFails;
        Lines lines;
        // The expected helper calls after the proxy Connect. When the disable fails, the VPN
        // Connect asks nothing more, not even the helper identity.
        std::vector<std::string> helperCalls;
    } cases[] = {
        {"with the system proxy", true, false,
         {"Disabled system proxy on Wi-Fi.", "Stopped proxy sing-box process.", started},
         {"disableSystemProxy(8)", "helperIdentity(2)", "tunnelStatus(2)", "tunnelProtectionStatus(2)"}},
        {"without the system proxy", false, false, {"Stopped proxy sing-box process.", started},
         {"helperIdentity(2)", "tunnelStatus(2)", "tunnelProtectionStatus(2)"}},
        {"the system proxy stays on", true, true,
         {"Connect failed: The privileged helper did not respond in time."}, {"disableSystemProxy(8)"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        helper = std::make_shared<testing::ScriptedHelperClient>();
        helper->onHelperIdentity = [](double) { return PrivilegedHelperIdentity{35, 4242}; };
        helper->onEnableSystemProxy = [](std::string_view, double, bool) {};
        ensureHelper = [this] { return helper->helperIdentity(2.0); };
        nothingRuns();
        proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
        plans.clear();
        recordPlans();
        // The sleeper is held so the proxy monitor started by the first Connect stays paused.
        sleeper->hold();
        AppState& app = startWithRoutes();
        // Proxy mode, failed by its monitor with the runtime still running;
        // then the user picks VPN mode and connects.
        app.setConnectionMode(ConnectionMode::proxy);
        app.setManageSystemProxy(row.systemProxy);
        ASSERT_TRUE(app.connect());
        app.setTunnelStatus(TunnelStatus::failed);
        app.setConnectionMode(ConnectionMode::tun);
        // Counted after the proxy Connect, so only the VPN Connect's calls are compared.
        const std::size_t callsBefore = helper->calls().size();
        (void)newLogLines();
        // Installed after the proxy Connect, so each row varies only the disable that the VPN
        // Connect performs.
        helper->onDisableSystemProxy = [fails = row.disableFails](double, bool checkVersion) {
            EXPECT_FALSE(checkVersion);
            if (fails) throw clientError(ClientCase::timedOut);
        };

        // The VPN Connect succeeds exactly when the proxy's system proxy could be turned off.
        EXPECT_EQ(app.connect(), !row.disableFails);
        EXPECT_EQ(newLogLines(), row.lines);
        EXPECT_EQ(helperCalls(callsBefore), row.helperCalls);
        EXPECT_EQ(app.systemProxyEnabled(), row.disableFails);
        EXPECT_EQ(proxyRuntime->isRunning(), row.disableFails);
        if (row.disableFails) {
            // The proxy mode is kept whole, so that Disconnect stops it.
            EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
            EXPECT_EQ(app.activeMode, ConnectionMode::proxy);
            EXPECT_EQ(app.connectionAttemptID, std::nullopt);
            EXPECT_EQ(proxyOperations(), std::vector<std::string>{"start"});
            helper->onDisableSystemProxy = [](double, bool) {};
            app.disconnect();
            EXPECT_EQ(newLogLines(), (Lines{"Disabled system proxy on Wi-Fi.", "Stopped proxy sing-box process."}));
            EXPECT_FALSE(proxyRuntime->isRunning());
        } else {
            EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connecting);
            EXPECT_EQ(app.activeMode, ConnectionMode::tun);
            EXPECT_EQ(proxyOperations(), (std::vector<std::string>{"start", "terminate"}));
            // With the proxy stopped, the VPN Connect reaches the hand-off, and one plan is
            // recorded.
            ASSERT_TRUE(runEventsUntil([&] { return plans.size() == 1; }));
        }
        endState();
        sleeper = std::make_shared<testing::VirtualSleeper>(clock);
    }
}

// Launch recovery runs as in the application. What it found (a VPN that it
// shows, a helper that accepted but did not answer, no helper listening) and
// how the helper answers the Connect decide whether the proxy starts: only
// with the helper's word, or where no helper is installed at all. A helper
// that gives no answer leaves the notice that names why, in both languages.
TEST_F(ConnectTest, AProxyConnectOverARecoveredOrUnknownVPNEndsItFirstOrStartsNothing) {
    const std::string started = "Started proxy fallback for " + r1.diagnosticDescription() +
                                ". System proxy not changed on Wi-Fi.";
    const std::string stillRunning =
        "A privileged VPN process is still running, but its route identity is unverified. Use Connect to replace "
        "it or Disconnect to stop it.";
    const std::string unverified = "The privileged VPN state could not be verified. Use Disconnect before retrying.";
    const std::string status = "tunnelStatus(2)";
    const std::string protection = "tunnelProtectionStatus(2)";
    // Makes a row script that fails every status question with errorCase and sets what the
    // installation check reports.
    const auto failing = [this](ClientCase errorCase, HelperInstallation installation) {
        return [this, errorCase, installation] {
            helper->onTunnelStatus = [errorCase](double) -> std::optional<std::int32_t> {
                throw clientError(errorCase);
            };
            helperInstallation = installation;
        };
    };
    const std::string notRunningLine = "Connect failed: The privileged helper is not running.";
    // Each row fixes what the helper answers to the proxy Connect. Each launch case fixes what the
    // launch recovery found first. The expectations must hold for all launches.
    const struct Case {
        const char* name;
        std::optional<std::int32_t> process;
        bool protectionActive;
        std::function<void()> script;
        bool connects;
        Lines lines;
        std::vector<std::string> helperCalls;
        std::string notice;
        // The notice in Russian; empty: the same text.
        std::string russianNotice;
    } cases[] = {
        {"a runtime and its protection", 77, true, [] {}, true, {"Stopped TUN sing-box process.", started},
         {status, protection, "disconnectTunnel(8)"}, "", ""},
        {"protection alone", std::nullopt, true, [] {}, true, {"Stopped TUN sing-box process.", started},
         {status, protection, "disconnectTunnel(8)"}, "", ""},
        {"ended meanwhile", std::nullopt, false, [] {}, true, {started}, {status, protection}, "", ""},
        {"the disconnect fails", 77, true,
         [this] {
             // After the refused disconnect, the status and protection are asked again, as the
             // expected calls show.
             helper->onDisconnectTunnel = [](double, bool) {
                 throw PrivilegedHelperClientError::helperRejected("PF busy");
             };
         },
         false, {stillRunning, "Connect failed: PF busy"},
         {status, protection, "disconnectTunnel(8)", status, protection}, "", ""},
        {"the helper accepts but does not answer", 77, true, failing(ClientCase::timedOut, HelperInstallation::none),
         false, {"Connect failed: The privileged helper did not respond in time."}, {status},
         "The privileged helper did not respond in time, so the VPN state it keeps could not be checked: nothing "
         "was started. Connect again in a moment.",
         "Привилегированный помощник не ответил вовремя, и состояние VPN, которое он хранит, проверить не удалось: "
         "ничего не запущено. Подключитесь снова чуть позже."},
        {"the helper closes the connection before its hello", 77, true,
         failing(ClientCase::connectionInvalidated, HelperInstallation::none), false,
         {"Connect failed: The privileged helper connection was closed."}, {status},
         "The privileged helper turned this window away, so the VPN state it keeps could not be checked: nothing "
         "was started. Start Tarnel Direct as it was installed, then connect again.",
         "Привилегированный помощник отказал этому окну, и состояние VPN, которое он хранит, проверить не удалось: "
         "ничего не запущено. Запустите Tarnel Direct в том виде, в каком он установлен, и подключитесь снова."},
        // Nothing listens. An installed helper that ended keeps its VPN for
        // the next one, so only no helper installed at all lets the proxy
        // start, also where launch recovery showed a VPN.
        {"installed but not running", 77, true, failing(ClientCase::helperNotRunning, HelperInstallation::registered),
         false, {notRunningLine}, {status},
         "The privileged helper is installed but not running, so a VPN it kept may still be in force: nothing was "
         "started. Start the helper (a VPN Connect starts it), then connect again.",
         "Привилегированный помощник установлен, но не запущен, и оставленный им VPN может ещё действовать: ничего "
         "не запущено. Запустите помощник (его запускает подключение в режиме VPN) и подключитесь снова."},
        {"a socket left without a helper", 77, true,
         failing(ClientCase::helperNotRunning, HelperInstallation::staleSocket), false, {notRunningLine}, {status},
         "A privileged helper's socket is left behind with no helper listening on it, so a VPN that helper kept "
         "may still be in force: nothing was started. Start the helper again, or remove its socket once no VPN is "
         "left, then connect again.",
         "Остался сокет привилегированного помощника, но помощник его не слушает, и оставленный им VPN может ещё "
         "действовать: ничего не запущено. Снова запустите помощник или, когда VPN не останется, удалите его "
         "сокет, и подключитесь снова."},
        {"an installation that cannot be read", 77, true,
         failing(ClientCase::helperNotRunning, HelperInstallation::registrationUnknown), false, {notRunningLine},
         {status},
         "No privileged helper answers and its installation could not be checked, so a VPN it kept may still be in "
         "force: nothing was started. Connect again once the helper runs.",
         "Привилегированный помощник не отвечает, а его установку проверить не удалось, и оставленный им VPN может "
         "ещё действовать: ничего не запущено. Подключитесь снова, когда помощник заработает."},
        {"no helper installed", std::nullopt, false,
         failing(ClientCase::helperNotRunning, HelperInstallation::none), true,
         {"No privileged helper is installed; no VPN state is left to end before the proxy starts.", started},
         {status}, "", ""},
        // Any other failure of the question leaves the state unverified.
        {"a reply that cannot be read", 77, true, failing(ClientCase::invalidReply, HelperInstallation::none), false,
         {"Connect failed: The privileged helper returned an invalid response."}, {status, status}, unverified, ""},
    };
    // The launch's status answer: PID 77, a timeout, or no helper listening. Protection is always
    // active at launch.
    const struct Launch {
        const char* name;
        bool recovered;
        std::function<std::optional<std::int32_t>(double)> status;
    } launches[] = {
        {"recovered", true, [](double) { return std::optional<std::int32_t>(77); }},
        {"unanswered at launch", false,
         [](double) -> std::optional<std::int32_t> { throw clientError(ClientCase::timedOut); }},
        {"no helper at launch", false,
         [](double) -> std::optional<std::int32_t> { throw clientError(ClientCase::helperNotRunning); }},
    };
    for (const Launch& launch : launches) {
        for (const Case& row : cases) {
            SCOPED_TRACE(std::string(launch.name) + ", " + row.name);
            helper = std::make_shared<testing::ScriptedHelperClient>();
            helperInstallation = HelperInstallation::none;
            helper->onTunnelStatus = launch.status;
            helper->onTunnelProtectionStatus = [](double) { return true; };
            helper->onRenewTunnelProtectionLease = [](double, bool) {};
            proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
            sleeper->hold();
            AppState& app = startWithRoutes();
            if (launch.recovered) {
                // A recovered VPN shows as failed in tun mode, with a lease monitor that has
                // renewed and then slept.
                ASSERT_TRUE(runEventsUntil([&] { return app.protectionLeaseMonitor && !sleeper->sleeps().empty(); }));
                ASSERT_EQ(app.tunnelStatus(), TunnelStatus::failed);
                ASSERT_EQ(app.activeMode, ConnectionMode::tun);
            } else {
                // The probe's pauses after its first two attempts.
                for (std::size_t sleeps = 1; sleeps <= 2; ++sleeps) {
                    ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() == sleeps; }));
                    sleeper->wakeAll();
                }
                finishLaunchRecovery();
                ASSERT_TRUE(app.diagnosticLog().ends_with("before starting."));
                ASSERT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
                ASSERT_EQ(app.activeMode, std::nullopt);
                // Launch recovery could not learn the helper's state, which the Connect rows must
                // then settle.
                ASSERT_TRUE(app.privilegedStateUnknown);
            }
            (void)newLogLines();
            const std::size_t callsBefore = helper->calls().size();
            // The helper is re-scripted for the Connect after the launch answers are used up.
            helper->onTunnelStatus = [process = row.process](double) { return process; };
            helper->onTunnelProtectionStatus = [active = row.protectionActive](double) { return active; };
            helper->onDisconnectTunnel = [](double, bool checkVersion) { EXPECT_FALSE(checkVersion); };
            row.script();
            app.setConnectionMode(ConnectionMode::proxy);
            app.setManageSystemProxy(false);

            EXPECT_EQ(app.connect(), row.connects);
            EXPECT_EQ(newLogLines(), row.lines);
            EXPECT_EQ(helperCalls(callsBefore), row.helperCalls);
            EXPECT_EQ(app.connectionNotice(), row.notice);
            // An empty russianNotice means the Russian notice must match the English one; for rows
            // with no notice, both are empty.
            EXPECT_EQ(app.connectionNoticeInRussian(), row.russianNotice.empty() ? row.notice : row.russianNotice);
            if (row.connects) {
                EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
                EXPECT_EQ(app.activeMode, ConnectionMode::proxy);
                EXPECT_EQ(proxyOperations(), std::vector<std::string>{"start"});
                EXPECT_FALSE(app.protectionLeaseMonitor);
                EXPECT_FALSE(app.privilegedStateUnknown);
                // Known now: a Disconnect and the next Connect ask the helper nothing.
                const std::size_t known = helper->calls().size();
                app.disconnect();
                EXPECT_TRUE(app.connect());
                EXPECT_EQ(helperCalls(known), std::vector<std::string>{});
            } else if (!row.russianNotice.empty()) {
                // No answer at all (the rows whose notice names a cause):
                // nothing started, and the state is left as the launch left
                // it, failed: a VPN it shows stays shown with its lease
                // renewed, an unknown state stays unknown, and Disconnect
                // then ends what this state started or shows, nothing else.
                EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
                EXPECT_TRUE(proxyRuntime->calls().empty());
                EXPECT_EQ(app.activeRouteID(), std::nullopt);
                EXPECT_EQ(app.activeMode, launch.recovered ? std::optional(ConnectionMode::tun) : std::nullopt);
                EXPECT_EQ(static_cast<bool>(app.protectionLeaseMonitor), launch.recovered);
                EXPECT_EQ(app.privilegedStateUnknown, !launch.recovered);
                if (!launch.recovered) {
                    const std::size_t before = helper->calls().size();
                    app.disconnect();
                    EXPECT_EQ(newLogLines(), Lines{"Stopped proxy sing-box process."});
                    // For an unknown state, Disconnect only stops the proxy and does not call the
                    // helper.
                    EXPECT_EQ(helperCalls(before), std::vector<std::string>{});
                    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
                }
            } else {
                // Fail closed: nothing started, the VPN state shown, its lease renewed.
                EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
                EXPECT_EQ(app.activeMode, ConnectionMode::tun);
                EXPECT_TRUE(proxyRuntime->calls().empty());
                EXPECT_TRUE(app.protectionLeaseMonitor);
                // No route is marked active even though the launch's VPN stays shown.
                EXPECT_EQ(app.activeRouteID(), std::nullopt);
            }
            endState();
            sleeper = std::make_shared<testing::VirtualSleeper>(clock);
        }
    }
}

TEST_F(ConnectTest, AVPNConnectHandsThePlanAndItsInputsToTheConnectionTask) {
    const Uuid stepAttempt = Uuid::random();
    const Uuid session = Uuid::random();
    // The options of a route-test step: only the given route, an extended gate, not interactive, a
    // fixed attempt, and a 20-second budget within a session.
    AppState::ConnectOptions routeTestStep;
    routeTestStep.selectedRouteOnly = true;
    routeTestStep.extendedGate = true;
    routeTestStep.interactive = false;
    routeTestStep.attemptID = stepAttempt;
    routeTestStep.routeTest = true;
    routeTestStep.timeBudget = 20.0;
    routeTestStep.routeTestSession = session;
    const std::string planLine = "Signed failover plan prepared across permitted transports and nodes.";
    const std::string foundLine =
        "Found an existing privileged VPN runtime; treating this Connect as a protected replacement.";
    // previousStatus and previousRoute are set before the Connect. plan lists the expected
    // candidate identifiers, and switching is the expected switchingFromActiveRoute value.
    const struct Case {
        const char* name;
        std::optional<AppState::ConnectOptions> options;  // none: the window's
        std::optional<std::int32_t> process;
        TunnelStatus previousStatus;
        std::optional<std::string> previousRoute;
        std::vector<std::string> plan;
        bool switching;
        Lines lines;
    } cases[] = {
        {"the window, nothing running", std::nullopt, std::nullopt, TunnelStatus::disconnected, std::nullopt,
         {"r1", "r2"}, false, {planLine}},
        {"a route-test step", routeTestStep, std::nullopt, TunnelStatus::disconnected, "r2", {"r2"}, false, {}},
        {"a runtime found", std::nullopt, 31337, TunnelStatus::failed, std::nullopt, {"r1", "r2"}, true,
         {foundLine, planLine}},
        {"a runtime found with a previous route", std::nullopt, 31337, TunnelStatus::failed, "r2", {"r1", "r2"},
         true, {planLine}},
        {"connected before", std::nullopt, std::nullopt, TunnelStatus::connected, "r2", {"r1", "r2"}, true,
         {planLine}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        helper = std::make_shared<testing::ScriptedHelperClient>();
        helper->onHelperIdentity = [](double) { return PrivilegedHelperIdentity{35, 4242}; };
        nothingRuns();
        // The row's PID becomes the runtime found by the Connect's status question; 31337 or none.
        helper->onTunnelStatus = [process = row.process](double) { return process; };
        plans.clear();
        recordPlans();
        AppState& app = startWithRoutes();
        app.subscriptionServiceClass = "free";
        app.setTunnelStatus(row.previousStatus);
        app.setActiveRouteID(row.previousRoute);

        const bool started = row.options ? app.connect(r2, *row.options) : app.connect();
        EXPECT_TRUE(started);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connecting);
        EXPECT_EQ(app.activeMode, ConnectionMode::tun);
        // Neither monitor runs at the hand-off; starting them is left to what follows the plan.
        EXPECT_FALSE(app.tunnelHealthMonitor || app.protectionLeaseMonitor);
        Lines lines{"Privileged helper version 35 is live at PID 4242."};
        lines.insert(lines.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(newLogLines(), lines);
        EXPECT_EQ(helperCalls(), (std::vector<std::string>{"helperIdentity(2)", "tunnelStatus(2)",
                                                           "tunnelProtectionStatus(2)"}));
        ASSERT_TRUE(runEventsUntil([&] { return plans.size() == 1; }));
        const ConnectionPlanRequest& request = plans[0].request;
        std::vector<std::string> plan;
        for (const RouteNode& candidate : request.candidates) plan.push_back(candidate.id);
        EXPECT_EQ(plan, row.plan);
        // The request carries the same attempt identifier the state keeps, so a later Connect or
        // Disconnect can cancel this start.
        EXPECT_EQ(request.attemptID, app.connectionAttemptID);
        if (row.options) {
            EXPECT_EQ(request.attemptID, stepAttempt);
        }
        const auto& options = request.options;
        EXPECT_EQ(options.restorableRouteID, row.previousRoute);
        EXPECT_EQ(options.switchingFromActiveRoute, row.switching);
        // The window's Connect has a 12-second budget; a route-test step uses the 20 seconds from
        // its options.
        EXPECT_EQ(options.timeBudget, row.options ? 20.0 : 12.0);
        EXPECT_EQ(options.routeTestSessionID, row.options ? std::optional(session) : std::nullopt);
        EXPECT_EQ(options.diagnosticSelectedRouteOnly, row.options.has_value());
        // Only the window's Connect saves a route that succeeds; a route-test step instead keeps
        // protection if every candidate fails.
        EXPECT_EQ(options.persistsSuccessfulRoute, !row.options);
        EXPECT_EQ(options.keepsProtectionOnExhaustion, row.options.has_value());
        endState();
    }
}

TEST_F(ConnectTest, TheLaunchFlagLimitsTheWindowsPlanAndExtendsItsGate) {
    // The launch flag limits a window Connect to the selected route, while it still saves a
    // successful route and keeps the 12-second budget.
    arguments.push_back("--selected-route-only-diagnostic");
    nothingRuns();
    recordPlans();
    AppState& app = startWithRoutes();
    app.subscriptionServiceClass = "free";
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(runEventsUntil([&] { return plans.size() == 1; }));
    EXPECT_EQ(plans[0].request.candidates, std::vector<RouteNode>{r1});
    EXPECT_TRUE(plans[0].request.options.diagnosticSelectedRouteOnly);
    EXPECT_TRUE(plans[0].request.options.persistsSuccessfulRoute);
    EXPECT_EQ(plans[0].request.options.timeBudget, 12.0);
}

TEST_F(ConnectTest, ASecondConnectCancelsTheFirstAttemptsStartAndItsTask) {
    nothingRuns();
    // The cancel request is accepted this time, unlike the earlier tests that refuse it.
    helper->onBooleanRequest = [](const PrivilegedHelperOperations::Work&, double, bool) {};
    recordPlans();
    AppState& app = startAfterLaunchRecovery();
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(runEventsUntil([&] { return plans.size() == 1; }));
    const Uuid first = plans[0].request.attemptID;
    const std::size_t callsBefore = helper->calls().size();

    ASSERT_TRUE(app.connect());
    // The second Connect first cancels the first attempt's start by its identifier, with the 0.75
    // timeout.
    EXPECT_EQ(helperCalls(callsBefore).front(), "cancelTunnelStart(" + first.text() + ", 0.75)");
    EXPECT_NE(app.connectionAttemptID, first);
    // The first plan's stop token is requested, so its task is cancelled, and the second plan gets
    // an unstopped token and the new attempt.
    EXPECT_TRUE(plans[0].stop.stop_requested());
    ASSERT_TRUE(runEventsUntil([&] { return plans.size() == 2; }));
    EXPECT_EQ(plans[1].request.attemptID, app.connectionAttemptID);
    EXPECT_FALSE(plans[1].stop.stop_requested());
}

TEST_F(ConnectTest, APasteImportsTheClipboardsTrimmedTextOnceNoImportRuns) {
    AppState& app = start();
    // Its line written, the launch recovery writes no more.
    finishLaunchRecovery();
    (void)newLogLines();
    // Whitespace only counts as no subscription, so the input stays empty and no import starts.
    clipboard = "  \n";
    app.pasteSubscriptionFromClipboard();
    EXPECT_EQ(newLogLines(), Lines{"Clipboard does not contain a subscription."});
    EXPECT_EQ(app.subscriptionInput(), "");

    // The text is trimmed at both ends before it becomes the input, and the import starts at once.
    clipboard = "  link \n";
    app.pasteSubscriptionFromClipboard();
    EXPECT_EQ(app.subscriptionInput(), "link");
    EXPECT_TRUE(app.isImporting());
    finishImports();
    EXPECT_EQ(newLogLines().front(), "Importing subscription...");

    // During an import: each paste waits for the imports before it to end.
    app.setIsImporting(true);
    clipboard = "first";
    app.pasteSubscriptionFromClipboard();
    clipboard = "second";
    app.pasteSubscriptionFromClipboard();
    runPostedEvents();
    EXPECT_EQ(app.subscriptionInput(), "link");
    EXPECT_TRUE(newLogLines().empty());
    Lines inputs;
    // Each change of the input is recorded, with a suffix if an import was running at that moment.
    QObject::connect(&app, &AppState::subscriptionInputChanged, [&] {
        inputs.push_back(app.subscriptionInput() + (app.isImporting() ? " while importing" : ""));
    });
    app.setIsImporting(false);
    // Ending the import does not apply the waiting pastes synchronously; they run on the event
    // loop.
    EXPECT_TRUE(inputs.empty());
    ASSERT_TRUE(runEventsUntil([&] { return app.subscriptionInput() == "second"; }));
    finishImports();
    // Each paste replaced the input before its own import started, in paste order.
    EXPECT_EQ(inputs, (Lines{"first", "second"}));
    Lines started;
    for (const std::string& line : newLogLines()) {
        // The text after ':' is dropped, so the check covers which imports started and failed
        // without depending on the failure's details.
        if (line.starts_with("Import")) started.push_back(line.substr(0, line.find(':')));
    }
    EXPECT_EQ(started, (Lines{"Importing subscription...", "Import failed", "Importing subscription...",
                              "Import failed"}));
}

TEST_F(ConnectTest, ForgetStopsTheConnectionFirst) {
    AppState& app = startWithRoutes();
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(false);
    ASSERT_TRUE(app.connect());
    (void)newLogLines();

    // Forgetting the subscription stops the running proxy first, then clears the saved
    // subscription and its routes, as the order of the log lines shows.
    app.forgetSavedSubscription();
    EXPECT_EQ(newLogLines(), (Lines{"Stopped proxy sing-box process.", "Forgot saved subscription on this Mac."}));
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_TRUE(app.routes().empty());
}

}  // namespace
}  // namespace tarnel
