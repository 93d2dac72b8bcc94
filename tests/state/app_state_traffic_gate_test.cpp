/*
 * Drives runTrafficGate over a table of cases, using the connection-plan fixture's scripted probe
 * and fake clock. Each row sets how far the route deadline lies from the moment the helper is
 * ready, what each probe run reports and how long it takes, and the expected time-out windows, log
 * lines and result. A failed check after startup progress earns one more grace check, and a
 * failure marks the candidate unavailable. The gate must leave the attempt ID and tunnel status to
 * its caller.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/state/connection_plan_fixture.hpp"

// The traffic gate of a started candidate: the windows it gives the checks
// before its route deadline and in the grace after it, and its lines.

namespace tarnel {
namespace {

using testing::kAttempt;
using Gate = AppState::TrafficGateResult;

// Starts a state at construction; each row then resets it and starts again with its own probe.
class TrafficGateTest : public testing::ConnectionPlanFixture {
protected:
    TrafficGateTest() { start(); }
};

TEST_F(TrafficGateTest, TheChecksRunInsideTheDeadlineAndOneBoundedGrace) {
    struct Row {
        const char* name;
        double deadlineAhead;  // the route deadline less the uptime when the helper was ready
        bool diagnostic;
        // Consumed in order, one per probe run. An empty list means the probe is expected not to
        // run at all.
        std::vector<testing::ScriptedProbe::Run> runs;
        std::vector<double> windows;
        std::vector<std::string> lines;  // after the ready line, with T for the route's title
        Gate result;
    };
    // Every check carries the run's full duration, because ScriptedProbe gives all three checks
    // the run's seconds.
    const std::string failedIn2 = "IP=fail/2.000s, DNS=fail/2.000s, HTTPS=fail/2.000s, total=2.000s.";
    const std::string failedIn1 = "IP=fail/1.000s, DNS=fail/1.000s, HTTPS=fail/1.000s, total=1.000s.";
    const std::string allFailed = "Route failed independent traffic checks: IP route, DNS, HTTPS.";
    const std::string progress = "Tunnel startup made progress; allowing one bounded grace check.";
    // Traced windows: 8 seconds ahead gives one 5-second window, and 3 ahead gives a 3-second
    // initial window and then a 5-second grace window. Ready exactly at the deadline gives grace
    // windows of 5 and then 3. Six seconds past it runs no probe and reports every check failed in
    // 0.000s. A diagnostic run gets a single 30-second window and no grace.
    const std::vector<Row> rows{
        {"ready at the deadline", 0.0, false, {{{}, 2.0}, {{}, 2.0}}, {5.0, 3.0},
         {"Tunnel helper is ready; using the bounded startup grace window.", "Tunnel health grace for T: " + failedIn2,
          progress, "Tunnel health grace for T: " + failedIn2, allFailed},
         Gate::failed},
        {"ready after the grace", -6.0, false, {}, {},
         {"Tunnel health initial for T: IP=fail/0.000s, DNS=fail/0.000s, HTTPS=fail/0.000s, total=0.000s.",
          allFailed},
         Gate::failed},
        {"ready before the deadline", 3.0, false, {{{}, 1.0}, {{}, 1.0}}, {3.0, 5.0},
         {"Tunnel health initial for T: " + failedIn1, progress, "Tunnel health grace for T: " + failedIn1, allFailed},
         Gate::failed},
        {"diagnostic", 3.0, true, {{{true, true, false}, 1.0}}, {30.0},
         {"Tunnel health initial for T: IP=pass/1.000s, DNS=pass/1.000s, HTTPS=fail/1.000s, total=1.000s.",
          "Route failed independent traffic checks: HTTPS."},
         Gate::failed},
        {"a grace check that passes", 3.0, false, {{{}, 1.0}, {{true, true, true}, 1.0}}, {3.0, 5.0},
         {"Tunnel health initial for T: " + failedIn1, progress,
          "Tunnel health grace for T: IP=pass/1.000s, DNS=pass/1.000s, HTTPS=pass/1.000s, total=1.000s."},
         Gate::passed},
        {"passing", 8.0, false, {{{true, true, true}, 0.25}}, {5.0},
         {"Tunnel health initial for T: IP=pass/0.250s, DNS=pass/0.250s, HTTPS=pass/0.250s, total=0.250s."},
         Gate::passed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh probe and state, so windows and leftover scripted runs do not
        // carry over. The health check closure captures this row's probe, not the one the fixture
        // built.
        probe = std::make_shared<testing::ScriptedProbe>(clock);
        state.reset();
        healthCheck = [scripted = probe](double window, std::stop_token stop) { return scripted->run(window, stop); };
        AppState& app = start();
        app.connectionAttemptID = kAttempt;
        probe->script(row.runs);
        const RouteNode candidate = testing::trojanRoute(row.name, "RO");
        const double candidateStart = clock->uptime();
        // The 1.5 seconds between candidateStart and now is the readiness time in the first log
        // line, and the deadline is measured from that ready moment.
        clock->advance(1.5);
        const double routeDeadline = clock->uptime() + row.deadlineAhead;

        // awaitTask runs the gate in a task of its own and waits for its result.
        const Gate result = awaitTask([&](AppState& owner, std::stop_token stop) {
            return owner.runTrafficGate(candidate, kAttempt, routeDeadline, candidateStart, row.diagnostic, stop);
        });
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(probe->windows(), row.windows);
        std::vector<std::string> expected{"Tunnel helper ready for " + candidate.displayTitle() + " in 1.500s."};
        for (std::string line : row.lines) {
            // Swaps only the placeholder T after "for" for the route's display title.
            if (const auto at = line.find(" T: "); at != std::string::npos) line.replace(at + 1, 1, candidate.displayTitle());
            expected.push_back(line);
        }
        EXPECT_EQ(logLines(), expected);
        // The lease monitor stays set whether the gate passes or fails.
        EXPECT_TRUE(app.protectionLeaseMonitor.isSet());
        // A failure marks the candidate unavailable exactly once (generation 1), while a pass
        // records no availability at all.
        if (row.result == Gate::failed) {
            EXPECT_EQ(app.routeAvailability().at(candidate.id), RouteAvailability::unavailable);
            EXPECT_EQ(app.routeAvailabilityGeneration.at(candidate.id), 1U);
        } else {
            EXPECT_TRUE(app.routeAvailability().empty());
        }
        // The gate leaves the connection's own state to the runner.
        EXPECT_EQ(app.connectionAttemptID, kAttempt);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    }
}

}  // namespace
}  // namespace tarnel
