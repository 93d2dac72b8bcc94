/*
 * Runs the state's "test all routes" feature in virtual time, with each Connect's connection plan
 * replaced by a scripted one. It checks the log lines, the progress reported, the availability
 * recorded per route and what the feature leaves behind. The fixture builds three routes and gives
 * every helper question a default answer, and each test overrides only what it needs. For every
 * step, the real Connect calls play(). play() records the request, the progress and whether a
 * lease monitor was set, takes the route's next scripted gate and applies it to the state. Tests
 * wait until the route test session is cleared and then compare the filtered lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/tailscale_compatibility_error.hpp"
#include "common/process/cancellation_error.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/tunnel/netstat_standin.hpp"
#include "tests/tunnel/sample_routes.hpp"

// "Test all" in virtual time over the real Connect, with the connection plan
// played by the test: each step's plan passes its traffic gate, fails it, or
// never ends (its attempt stays connecting).

namespace tarnel {
namespace {

using testing::runEventsUntil;
using testing::runPostedEvents;
using Lines = std::vector<std::string>;
using ClientCase = PrivilegedHelperClientError::Case;

// The first line of every run over the 3 routes, followed by the closing lines of three ways a run
// stops early.
constexpr const char* kTesting = "Testing 3 routes with the normal connection gate.";
constexpr const char* kTimeout = "Route test stopped because the current attempt exceeded its bounded timeout.";
constexpr const char* kNoGate = "Route test stopped because the current route did not reach its traffic gate.";
constexpr const char* kUnsafe = "Route test stopped because the VPN could not enter a safe inter-route state.";

// What a step's plan does with its gate.
enum class Gate { pass, fail, never };

class RouteTestingTest : public testing::AppStateFixture {
protected:
    RouteTestingTest() {
        // Route tests run VPN Connects, which read the helper's state
        // themselves; a launch probe would take the answers scripted for them.
        launchRecovery = false;
        // All three routes share the node code "RO"; r2's display title is asserted to be "Romania
        // · Hysteria2" before the retry lines quote it.
        for (const auto& [id, transport] : {std::pair{"r1", RouteTransport::vless},
                                           std::pair{"r2", RouteTransport::hysteria2},
                                           std::pair{"r3", RouteTransport::anyTLS}}) {
            RouteNode route = testing::sampleRoute(transport);
            route.id = id;
            route.nodeCode = "RO";
            routes.push_back(route);
        }
        // Sleeps of 10 s and more (the monitors') stay parked: only the
        // test's own pauses and polls move the clock.
        sleeper->park(10.0);
        // By default the helper reports no process and no protection, accepts every request, and
        // lets disconnects and lease renewals succeed, so a plain run finds no VPN left from
        // before.
        helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(); };
        helper->onTunnelProtectionStatus = [](double) { return false; };
        helper->onVersionCheckedBooleanRequest = [](const PrivilegedHelperOperations::Work&, double) { return true; };
        helper->onBooleanRequest = [](const PrivilegedHelperOperations::Work&, double, bool) {};
        helper->onDisconnectTunnel = [](double, bool) {};
        helper->onRenewTunnelProtectionLease = [](double, bool) {};
        // Records each snapshot deadline relative to the current uptime, so a deadline 12 s ahead
        // is stored as 12, and returns no snapshot.
        snapshot = [this](const Uuid&, double deadline, std::stop_token) {
            snapshotDeadlines.push_back(deadline - clock->uptime());
            return std::optional<std::string>();
        };
        // Every Connect's plan runs play(), which does not look at the stop token.
        connectionPlan = [this](AppState& app, ConnectionPlanRequest request, std::stop_token) {
            return play(app, std::move(request));
        };
    }

    // Starts the state, loads the routes, selects r1 and drops the log lines written so far, so a
    // test's lines begin with its own run.
    AppState& startWithRoutes() {
        AppState& app = start();
        app.setRoutes(routes);
        app.setSelectedRouteID("r1");
        newLogLines();
        return app;
    }

    // The step's plan: the gate's verdict as the runner writes it.
    QCoro::Task<> play(AppState& app, ConnectionPlanRequest request) {
        // Route tests connect one route at a time, so the first candidate names the route under
        // test.
        const std::string id = request.candidates.at(0).id;
        // Keeps the progress and the lease monitor as they were when the plan ran, for checks made
        // after the test ends.
        steps.push_back({request, app.routeTestProgress(), app.protectionLeaseMonitor.isSet()});
        auto& script = gates[id];
        // A route with no gates left passes. Each gate is removed once used, so {fail, pass} gives
        // a failure and then a pass.
        const Gate gate = script.empty() ? Gate::pass : script.front();
        if (!script.empty()) script.erase(script.begin());
        // A pass marks the route available and connects on it. A fail marks it unavailable and
        // fails the attempt. A never changes nothing, which leaves the attempt connecting until
        // the test's bounded wait ends.
        if (gate == Gate::pass) {
            app.setRouteAvailability(RouteAvailability::available, id);
            app.setTunnelStatus(TunnelStatus::connected);
            app.setActiveRouteID(id);
        } else if (gate == Gate::fail) {
            app.setRouteAvailability(RouteAvailability::unavailable, id);
            app.failConnection(request.attemptID, false, "Plan failed on " + id + ".");
        }
        co_return;
    }

    // The route test's own lines.
    [[nodiscard]] Lines testLines() {
        Lines lines;
        // Consumes all new lines and keeps only the route test's own, dropping the Connect and
        // process lines between them.
        for (auto& line : newLogLines()) {
            if (line.starts_with("Route ") || line.starts_with("Testing ") || line.starts_with("Waiting ") ||
                line.starts_with("Retrying ")) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
    [[nodiscard]] bool testEnded() {
        // The test has ended once its session id is cleared; the result tells whether that
        // happened while events ran.
        return runEventsUntil([&] { return !state->routeTestSessionID; });
    }
    [[nodiscard]] std::uint64_t generation(const std::string& id) const {
        // A route whose availability was never set counts as generation 0.
        const auto found = state->routeAvailabilityGeneration.find(id);
        return found == state->routeAvailabilityGeneration.end() ? 0 : found->second;
    }
    [[nodiscard]] std::optional<RouteAvailability> availability(const std::string& id) const {
        const auto found = state->routeAvailability().find(id);
        if (found == state->routeAvailability().end()) return std::nullopt;
        return found->second;
    }

    // What play() saw for one step: the request, the progress shown then, and whether a lease
    // monitor was set.
    struct Step {
        ConnectionPlanRequest request;
        std::optional<RouteTestProgress> progress;
        bool leaseRenewing = false;
    };
    std::vector<RouteNode> routes;
    // Scripted gates per route id, used front first.
    std::map<std::string, std::vector<Gate>> gates;
    std::vector<Step> steps;
    std::vector<double> snapshotDeadlines;
    testing::NetstatStandIn netstat;
};

TEST_F(RouteTestingTest, NoTestStartsOutsideADisconnectedVPNOrBesideTheMakersOtherVPN) {
    // A connection list in which the maker's own VPN shows as connected.
    const std::string makersVPN =
        "* (Connected)      6F1C5C1E-8A4E-4C2E-9A43-1C0B4E7D2A10 VPN (app.tarnel.ios) \"Tarnel\"  [VPN/app.tarnel.ios]\n";
    const struct {
        const char* what;
        ConnectionMode mode;
        std::string connections;
        std::string line;
    } cases[] = {
        {"proxy mode", ConnectionMode::proxy, "",
         "Route test unavailable: disconnect the VPN and select VPN mode first."},
        {"the maker's VPN", ConnectionMode::tun, makersVPN,
         "Tarnel из TestFlight или App Store уже подключена. Отключите её перед запуском Tarnel Direct."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        networkConnectionList = [list = c.connections] { return list; };
        AppState& app = startWithRoutes();
        app.setConnectionMode(c.mode);
        // Each refusal writes its one line and creates no session, no progress and no step.
        app.testAllRoutes();
        runPostedEvents();
        EXPECT_EQ(newLogLines(), Lines{c.line});
        EXPECT_EQ(app.routeTestSessionID, std::nullopt);
        EXPECT_EQ(app.latestRouteTestSessionID, std::nullopt);
        EXPECT_EQ(app.routeTestProgress(), std::nullopt);
        EXPECT_TRUE(steps.empty());
        // Drops the state so the next case starts with a new one.
        state.reset();
    }
}

TEST_F(RouteTestingTest, EveryRouteIsConnectedAloneInTurnAndTheSummaryCountsThem) {
    AppState& app = startWithRoutes();
    app.testAllRoutes();
    const Uuid session = *app.routeTestSessionID;
    // Right after the start, the progress shows none of the 3 routes done and no current route.
    EXPECT_EQ(app.routeTestProgress(), (RouteTestProgress{0, 3, std::nullopt}));
    ASSERT_TRUE(testEnded());

    EXPECT_EQ(testLines(), (Lines{kTesting, "Route test completed: 3 available, 0 slow, 0 unavailable, 0 not tested."}));
    ASSERT_EQ(steps.size(), 3u);
    for (int index = 0; index < 3; ++index) {
        const Step& step = steps[static_cast<std::size_t>(index)];
        const std::string id = routes[static_cast<std::size_t>(index)].id;
        SCOPED_TRACE(id);
        // Step i sees i routes done and its own route as current; for example, r2 sees {1, 3,
        // "r2"}.
        EXPECT_EQ(step.progress, (RouteTestProgress{index, 3, id}));
        // Each Connect gets only the route under test, a 20 s budget and the test's session. It
        // does not save the route, it keeps protection if it runs out of routes, and it uses the
        // normal gate.
        EXPECT_EQ(step.request.candidates, std::vector<RouteNode>{routes[static_cast<std::size_t>(index)]});
        EXPECT_EQ(step.request.options.timeBudget, 20.0);
        EXPECT_EQ(step.request.options.routeTestSessionID, session);
        EXPECT_FALSE(step.request.options.persistsSuccessfulRoute);
        EXPECT_TRUE(step.request.options.keepsProtectionOnExhaustion);
        EXPECT_FALSE(step.request.options.diagnosticSelectedRouteOnly);
        EXPECT_EQ(availability(id), RouteAvailability::available);
    }
    // Each step is a new attempt.
    EXPECT_NE(steps[0].request.attemptID, steps[1].request.attemptID);
    // One compatibility snapshot for the whole test, due 12 s after it began.
    EXPECT_EQ(snapshotDeadlines, std::vector<double>{12.0});
    // At the end the progress is cleared and the session is kept as the latest. The tunnel is
    // down, and the selection is still r1 because no step saved its route.
    EXPECT_EQ(app.routeTestProgress(), std::nullopt);
    EXPECT_EQ(app.latestRouteTestSessionID, session);
    EXPECT_EQ(app.routeTestCompatibility.sessionID(), std::nullopt);
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_EQ(app.selectedRouteID(), "r1");
}

TEST_F(RouteTestingTest, ARouteThatFailsTheNormalGateIsRetriedWithTheExtendedOneAfterAPause) {
    const struct {
        const char* what;
        Gate retry;
        RouteAvailability recorded;
        Lines tail;
    } cases[] = {
        {"slow", Gate::pass, RouteAvailability::slow,
         {"Route passed only the extended reachability gate: Romania · Hysteria2.",
          "Route test completed: 2 available, 1 slow, 0 unavailable, 0 not tested."}},
        {"unavailable", Gate::fail, RouteAvailability::unavailable,
         {"Route test completed: 2 available, 0 slow, 1 unavailable, 0 not tested."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // r2 fails its normal gate and then meets the case's retry gate.
        gates = {{"r2", {Gate::fail, c.retry}}};
        steps.clear();
        AppState& app = startWithRoutes();
        ASSERT_EQ(routes[1].displayTitle(), "Romania · Hysteria2");
        app.testAllRoutes();
        ASSERT_TRUE(testEnded());
        Lines expected{kTesting, "Waiting for network cleanup before retrying Romania · Hysteria2.",
                       "Retrying Romania · Hysteria2 with the extended reachability gate."};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(testLines(), expected);
        // A retry that passes records r2 as slow; one that fails records it as unavailable.
        EXPECT_EQ(availability("r2"), c.recorded);
        // Four steps: r1, r2, r2's retry limited to the selected route, then r3.
        ASSERT_EQ(steps.size(), 4u);
        EXPECT_TRUE(steps[2].request.options.diagnosticSelectedRouteOnly);
        EXPECT_EQ(steps[2].request.candidates.at(0).id, "r2");
        // A 2 s pause comes before the retry.
        EXPECT_NE(std::find(sleeper->sleeps().begin(), sleeper->sleeps().end(), 2.0), sleeper->sleeps().end());
        state.reset();
    }
}

TEST_F(RouteTestingTest, AnAttemptThatNeverEndsStopsTheTestAfterItsBoundedWait) {
    // Runs once with r2 marked slow beforehand and once with r2 untested.
    for (const std::optional<RouteAvailability> before : {std::optional(RouteAvailability::slow),
                                                          std::optional<RouteAvailability>()}) {
        SCOPED_TRACE(before ? "slow before" : "untested before");
        gates = {{"r2", {Gate::never}}};
        AppState& app = startWithRoutes();
        if (before) app.setRouteAvailability(*before, "r2");
        const std::uint64_t generationBefore = generation("r2");
        app.testAllRoutes();
        // Two steps means r2's plan has run and its attempt is now connecting.
        ASSERT_TRUE(runEventsUntil([&] { return steps.size() == 2; }));
        const double stepStart = clock->uptime();
        ASSERT_TRUE(testEnded());
        // The step's first poll had moved the clock on before its plan ran.
        EXPECT_NEAR(clock->uptime() - stepStart, 92.0 - 0.1, 0.05);
        EXPECT_EQ(testLines(), (Lines{kTesting, kTimeout}));
        // The time-out stop leaves r2 as it was, with no new generation, never reaches r3, and
        // ends disconnected.
        EXPECT_EQ(availability("r2"), before);
        EXPECT_EQ(generation("r2"), generationBefore);
        EXPECT_EQ(availability("r3"), std::nullopt);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
        steps.clear();
        state.reset();
    }
}

TEST_F(RouteTestingTest, APreflightOrHelperFailureEndsTheTestWithoutMarkingARoute) {
    // Makes every status question time out and resets the snapshot, which the exit-node case
    // before it leaves throwing.
    const auto statusTimesOut = [this] {
        snapshot = [](const Uuid&, double, std::stop_token) { return std::optional<std::string>(); };
        helper->onTunnelStatus = [](double) -> std::optional<std::int32_t> {
            throw PrivilegedHelperClientError(ClientCase::timedOut);
        };
    };
    const struct {
        const char* what;
        std::function<void()> script;
        std::string line;
        std::size_t steps;
        // What r1 held before the test; only its own gate may change it.
        std::optional<RouteAvailability> before;
    } cases[] = {
        {"the Tailscale exit node",
         [this] {
             helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(); };
             snapshot = [](const Uuid&, double, std::stop_token) -> std::optional<std::string> {
                 throw TailscaleCompatibilityError(TailscaleCompatibilityError::Case::exitNodeUnsupported);
             };
         },
         "Route test stopped during compatibility preflight: Disconnect the Tailscale exit node before starting "
         "Tarnel Direct.",
         0, std::nullopt},
        {"a status query that times out", statusTimesOut, kNoGate, 0, std::nullopt},
        {"a status query that times out, the route available before", statusTimesOut, kNoGate, 0,
         RouteAvailability::available},
    };
    // Cases run in order on the same helper, so each script overwrites what the previous one set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        AppState& app = startWithRoutes();
        if (c.before) app.setRouteAvailability(*c.before, "r1");
        // Copies the generations so any change made by the test would show.
        const auto generations = app.routeAvailabilityGeneration;
        app.testAllRoutes();
        ASSERT_TRUE(testEnded());
        EXPECT_EQ(testLines(), (Lines{kTesting, c.line}));
        EXPECT_EQ(steps.size(), c.steps);
        // Only a value r1 held before the test survives; no route gains a new one.
        const RouteAvailabilityMap kept = c.before ? RouteAvailabilityMap{{"r1", *c.before}} : RouteAvailabilityMap{};
        EXPECT_EQ(app.routeAvailability(), kept);
        EXPECT_EQ(app.routeAvailabilityGeneration, generations);
        EXPECT_EQ(app.routeTestCompatibility.sessionID(), std::nullopt);
        state.reset();
    }
}

TEST_F(RouteTestingTest, BetweenRoutesTheTunnelIsStoppedAndProtectionVerified) {
    const auto timedOut = [] { return PrivilegedHelperClientError(ClientCase::timedOut); };
    // The stop of r1's attempt fails.
    helper->onVersionCheckedBooleanRequest = [](const PrivilegedHelperOperations::Work&, double) { return false; };
    AppState& app = startWithRoutes();
    app.testAllRoutes();
    ASSERT_TRUE(testEnded());
    // The failed stop ends the test as unsafe, and r1's passed gate is not kept.
    EXPECT_EQ(testLines(), (Lines{kTesting, kUnsafe}));
    EXPECT_EQ(availability("r1"), std::nullopt);
    state.reset();
    steps.clear();

    // Protection stays active after r1: connecting, the lease renewed, and
    // r2's Connect a protected replacement; r2's protection query fails.
    helper->onVersionCheckedBooleanRequest = [](const PrivilegedHelperOperations::Work&, double) { return true; };
    // Protection answers: the first is false, the second and third are true, and the fourth times
    // out.
    int protectionQueries = 0;
    helper->onTunnelProtectionStatus = [&](double) {
        ++protectionQueries;
        if (protectionQueries == 4) throw timedOut();
        return protectionQueries >= 2;
    };
    AppState& protectedApp = startWithRoutes();
    // The state at each change of the status: status, mode, attempt, lease.
    std::vector<std::string> statuses;
    // Records a compact state at each status change: the status number, "tun" in VPN mode, and
    // whether an attempt and a lease monitor exist.
    QObject::connect(&protectedApp, &AppState::tunnelStatusChanged, [&] {
        statuses.push_back(std::to_string(static_cast<int>(protectedApp.tunnelStatus())) + " " +
                           (protectedApp.activeMode == ConnectionMode::tun ? "tun" : "-") + " " +
                           (protectedApp.connectionAttemptID ? "attempt" : "-") + " " +
                           (protectedApp.protectionLeaseMonitor ? "lease" : "-"));
    });
    protectedApp.testAllRoutes();
    ASSERT_TRUE(testEnded());
    // After r1: connecting in VPN mode without an attempt; r2's Connect
    // finds the lease renewed.
    const std::string between = std::to_string(static_cast<int>(TunnelStatus::connecting)) + " tun - -";
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), between), statuses.end());
    ASSERT_EQ(steps.size(), 2u);
    // r2's request is marked as switching from an active route.
    EXPECT_TRUE(steps[1].request.options.switchingFromActiveRoute);
    EXPECT_TRUE(steps[1].leaseRenewing);
    const Lines all = newLogLines();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "Found an existing privileged VPN runtime; treating this Connect as a protected replacement."),
              all.end());
    Lines lines;
    for (const auto& line : all) {
        if (line.starts_with("Route ")) lines.push_back(line);
    }
    // The fourth protection query's time-out stops the test, and the unsafe line follows.
    EXPECT_EQ(lines, (Lines{"Route test stopped because VPN protection state could not be verified: The privileged "
                            "helper did not respond in time.",
                            kUnsafe}));
    // r1 keeps its pass; the availability r2 gained while passing in the stopped step is not kept.
    EXPECT_EQ(availability("r1"), RouteAvailability::available);
    EXPECT_EQ(availability("r2"), std::nullopt);
}

TEST_F(RouteTestingTest, AFinalCleanupThatFailsEndsTheTestWithoutASummary) {
    // The helper rejects every disconnect. The log ends with that failure and the test's stop
    // line, with no summary.
    helper->onDisconnectTunnel = [](double, bool) { throw PrivilegedHelperClientError::helperRejected("PF busy"); };
    AppState& app = startWithRoutes();
    app.testAllRoutes();
    ASSERT_TRUE(testEnded());
    const Lines all = newLogLines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(Lines(all.end() - 2, all.end()),
              (Lines{"Disconnect failed: PF busy", "Route test stopped because the final VPN cleanup failed."}));
    // The failed cleanup leaves the tunnel failed.
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
}

TEST_F(RouteTestingTest, AStopMidRouteRestoresThatRouteAndWritesOneClosingLine) {
    const struct {
        const char* what;
        // Each stop is called through a member pointer; their two lines come in opposite orders.
        void (AppState::*stop)();
        Lines lines;
    } cases[] = {
        {"the window's stop", &AppState::stopRouteTest, {"Stopped TUN sing-box process.", "Route test stopped."}},
        {"Disconnect", &AppState::disconnect, {"Route test stopped.", "Stopped TUN sing-box process."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gates = {{"r2", {Gate::never}}};
        steps.clear();
        // Each case gets a new sleeper parked at 10 s like the fixture's, because hold() below
        // changes the one it uses.
        sleeper = std::make_shared<testing::VirtualSleeper>(clock);
        sleeper->park(10.0);
        AppState& app = startWithRoutes();
        app.setRouteAvailability(RouteAvailability::slow, "r2");
        app.testAllRoutes();
        ASSERT_TRUE(runEventsUntil([&] { return steps.size() == 2; }));
        // r2's attempt is being waited for.
        sleeper->hold();
        const std::size_t sleeps = sleeper->sleeps().size();
        ASSERT_TRUE(runEventsUntil([&] { return sleeper->sleeps().size() > sleeps; }));
        newLogLines();
        // r2's gate wrote a verdict before the stop came.
        app.setRouteAvailability(RouteAvailability::unavailable, "r2");
        // Taken after the verdict, so restoring r2 must not bump the generation again.
        const std::uint64_t generationBefore = generation("r2");
        (app.*c.stop)();
        EXPECT_EQ(newLogLines(), c.lines);
        // The stop restores r2's availability from before the test, slow, replacing the verdict
        // set just before.
        ASSERT_TRUE(runEventsUntil([&] { return availability("r2") == RouteAvailability::slow; }));
        // Waking the held pauses brings nothing more: no lines, no new generation, and no step for
        // r3.
        sleeper->wakeAll();
        runPostedEvents();
        EXPECT_EQ(newLogLines(), Lines{});
        EXPECT_EQ(generation("r2"), generationBefore);
        EXPECT_EQ(availability("r3"), std::nullopt);
        EXPECT_EQ(steps.size(), 2u);
        state.reset();
    }
}

}  // namespace
}  // namespace tarnel
