/*
 * Drives AppState's connection plan through ConnectionPlanFixture with a scripted helper client
 * whose start callback records each tunnel start as a Start and then runs the matching entry of
 * startScript, so a test can make the nth start throw, block on a latch or move the virtual clock.
 * Each test starts the state, plays a connect over a list of routes, runs events until the runner
 * ends, and compares the exact log lines, the sequence of helper operations, the recorded starts
 * and the state left behind. Starts are kept under a mutex because the helper callbacks can run
 * off the test's thread, as the latch-blocked tests show. Tests with several rows call restart()
 * between rows so each row begins from a fresh helper, uptime 100.0 and empty records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "app/tunnel/sing_box_config.hpp"
#include "common/base/log.hpp"
#include "common/contract/tailscale_compatibility_error.hpp"
#include "tests/state/connection_plan_fixture.hpp"

// The failover plan runner over the scripted helper, the scripted traffic
// checks and the netstat stand-in: which candidates it starts, the lines it
// writes and the state it leaves. Virtual time from uptime 100.0.

namespace tarnel {
namespace {

using testing::kAttempt;
using testing::runEventsUntil;
using testing::runPostedEvents;
using testing::trojanRoute;
using Case = PrivilegedHelperClientError::Case;
using Options = AppState::ConnectionPlanOptions;

// The token prepareRuntime returns, which each recorded start is checked to carry.
const std::string kToken = "0B5E5A53-7C9E-4D52-8E2B-5F0A3C1D2E4F";
const std::string kNoPermittedRoute = "No permitted route passed the IP, DNS, and HTTPS connection gate.";
const std::string kRestored = "Direct internet was restored after the connection plan was exhausted.";
// The operation name recorded for a version-checked boolean request, which the default script
// accepts only as the request to stop kAttempt's tunnel.
const std::string kStop = "performVersionCheckedBooleanRequest";

// One start the helper was asked for.
struct Start {
    std::string configuration;
    std::optional<std::string> payload;
    std::string token;
    Uuid attempt;
    double deadline = 0.0;
    // Sampled inside the start callback, so a test can check that the file did not exist when the
    // helper received the start.
    bool fileLeft = false;  // the attempt's configuration file was still there
};

class ConnectionPlanTest : public testing::ConnectionPlanFixture {
protected:
    // Scripts the helper in the constructor so that every test begins with the same helper.
    ConnectionPlanTest() { scriptHelper(); }

    // A helper that prepares, starts every tunnel (as the start script
    // says), stops this attempt's tunnel, disconnects, and reports no
    // process and no protection.
    void scriptHelper() {
        helper->onPrepareRuntime = [](const Uuid&, double) { return kToken; };
        helper->onStartTunnel = [this](const std::string& configuration, const std::optional<std::string>& payload,
                                       const std::string& token, const Uuid& attempt, double deadline) {
            // The index is taken under the lock together with the record, so concurrent starts
            // each get their own startScript entry.
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = starts_.size();
                starts_.push_back({configuration, payload, token, attempt, deadline, std::filesystem::exists(file())});
            }
            // A missing or empty entry lets the start succeed with no extra step.
            if (index < startScript.size() && startScript[index]) startScript[index]();
            // The route deadline returned is the requested one plus returnedDeadlineDelay.
            return PrivilegedTunnelStartResult{4242, deadline + returnedDeadlineDelay};
        };
        helper->onVersionCheckedBooleanRequest = [](const ipc::Request& work, double) {
            // Any other request throws, so a test fails if the plan asks for anything but stopping
            // kAttempt's tunnel.
            if (work != PrivilegedHelperClient::requestStopTunnelForAttempt(kAttempt)) throw std::logic_error("work");
            return true;
        };
        helper->onDisconnectTunnel = [](double, bool) {};
        helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(); };
        helper->onTunnelProtectionStatus = [](double) { return false; };
        // No jitter, so the failover pause is the base 0.1 s unless a test sets its own.
        failoverPauseJitter = [] { return 0; };
    }
    // A fresh state over a fresh helper, scripted as at first.
    void restart() {
        // The old state is dropped before the helper is replaced.
        state.reset();
        helper = std::make_shared<testing::ScriptedHelperClient>();
        scriptHelper();
        startScript.clear();
        {
            std::lock_guard lock(mutex_);
            starts_.clear();
        }
        // Probe results, the deadline delay and the clock return to their first values as well, so
        // a row does not inherit the previous row's script.
        probe->script({});
        returnedDeadlineDelay = 0.0;
        clock->setUptime(100.0);
    }

    [[nodiscard]] std::filesystem::path file() const {
        // The path of the attempt's tunnel configuration file in netstat's folder, named after the
        // attempt's UUID.
        return netstat.folder() / "tun-config-3F2504E0-4F89-11D3-9A0C-0305E82C3301.json";
    }
    [[nodiscard]] std::vector<Start> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    // What the nth start does before it answers: throw, or wait.
    static std::function<void()> rejecting(std::string message) {
        // Throws helperRejected, which the plan treats as a failed candidate and moves on from at
        // once.
        return [message] { throw PrivilegedHelperClientError::helperRejected(message); };
    }

    // The lines of a candidate whose every check fails at once, twice.
    static std::vector<std::string> gateFailure(const RouteNode& route) {
        const std::string title = route.displayTitle();
        // The checks take no virtual time, so every figure is 0.000s.
        const std::string checks = ": IP=fail/0.000s, DNS=fail/0.000s, HTTPS=fail/0.000s, total=0.000s.";
        // After the failed initial check the runner allows one grace check, which fails as well,
        // and then gives the route up.
        return {"Tunnel helper ready for " + title + " in 0.000s.", "Tunnel health initial for " + title + checks,
                "Tunnel startup made progress; allowing one bounded grace check.",
                "Tunnel health grace for " + title + checks,
                "Route failed independent traffic checks: IP route, DNS, HTTPS."};
    }
    static std::vector<std::string> gatePass(const RouteNode& route) {
        return {"Tunnel helper ready for " + route.displayTitle() + " in 0.000s.",
                "Tunnel health initial for " + route.displayTitle() +
                    ": IP=pass/0.000s, DNS=pass/0.000s, HTTPS=pass/0.000s, total=0.000s."};
    }
    static std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> lines;
        for (const auto& part : parts) lines.insert(lines.end(), part.begin(), part.end());
        return lines;
    }

    // Entry n runs inside the nth start, before that start's result is returned.
    std::vector<std::function<void()>> startScript;
    // How much later than the requested deadline the route deadline the
    // helper returns is.
    double returnedDeadlineDelay = 0.0;

private:
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};

TEST_F(ConnectionPlanTest, TriesEveryCandidateThenReleasesProtectionWhenNonePasses) {
    const RouteNode a = trojanRoute("a", "RO");
    const RouteNode b = trojanRoute("b", "RO");
    const RouteNode c = trojanRoute("c", "EE");
    // Runs once without and once with 400 ms of jitter, to show that the jitter only lengthens the
    // pause.
    for (const int jitter : {0, 400}) {
        SCOPED_TRACE(jitter);
        // Resets only the state, not through restart(), so the helper and its records carry over;
        // the counts taken before the play let each iteration compare only its own sleeps, starts
        // and calls.
        state.reset();
        failoverPauseJitter = [jitter] { return jitter; };
        clock->setUptime(100.0);
        AppState& app = start();
        const std::size_t sleepsBefore = sleeper->sleeps().size();
        const std::size_t startsBefore = starts().size();
        const std::size_t callsBefore = helperOperations().size();
        playConnect({a, b, c});
        ASSERT_TRUE(runnerEnded());

        EXPECT_EQ(logLines(), concat({{"Privileged tunnel runtime prepared in 0.000s."},
                                      gateFailure(a),
                                      {"Trying fallback 2 of 3: " + b.displayTitle()},
                                      gateFailure(b),
                                      {"Trying fallback 3 of 3: " + c.displayTitle()},
                                      gateFailure(c),
                                      {kRestored, kNoPermittedRoute}}));
        // One pause, before the candidate on another node: it moves c's deadline.
        const double pause = (100 + jitter) / 1000.0;
        // With jitter 0 the pause is 0.1 s, and with 400 it is 0.5 s.
        EXPECT_EQ(std::vector<double>(sleeper->sleeps().begin() + static_cast<std::ptrdiff_t>(sleepsBefore),
                                      sleeper->sleeps().end()),
                  std::vector<double>{pause});
        std::vector<double> deadlines;
        for (std::size_t index = startsBefore; index < starts().size(); ++index) deadlines.push_back(starts()[index].deadline);
        // Each deadline is 12 s after the start's uptime: a and b start at 100.0, and c after the
        // pause, so at 112.1 or 112.5.
        EXPECT_EQ(deadlines, (std::vector<double>{112.0, 112.0, 112.0 + pause}));
        std::vector<std::string> operations = helperOperations();
        operations.erase(operations.begin(), operations.begin() + static_cast<std::ptrdiff_t>(callsBefore));
        // One stop per failed candidate, then a last stop and a disconnect once the plan is
        // exhausted.
        EXPECT_EQ(operations, (std::vector<std::string>{"prepareRuntime", "startTunnel", kStop, "startTunnel", kStop,
                                                        "startTunnel", kStop, kStop, "disconnectTunnel"}));
        // Exhaustion leaves the tunnel failed with no mode, attempt, task or lease monitor, and
        // all three routes unavailable.
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
        EXPECT_EQ(app.activeMode, std::nullopt);
        EXPECT_EQ(app.connectionAttemptID, std::nullopt);
        EXPECT_FALSE(app.connectionTask.isSet());
        EXPECT_FALSE(app.protectionLeaseMonitor.isSet());
        EXPECT_EQ(app.routeAvailability(), (RouteAvailabilityMap{{"a", RouteAvailability::unavailable},
                                                                 {"b", RouteAvailability::unavailable},
                                                                 {"c", RouteAvailability::unavailable}}));
    }
}

TEST_F(ConnectionPlanTest, PreparesTheRuntimeOnceAndStartsTheValidatedConfiguration) {
    // Preparation takes 0.25 s, so the log reports 0.250s and the start's deadline becomes 100.25
    // + 12 = 112.25.
    helper->onPrepareRuntime = [this](const Uuid&, double) {
        clock->advance(0.25);
        return kToken;
    };
    // The snapshot's payload is passed to the start unchanged.
    snapshot = [](const Uuid&, double, std::stop_token) { return std::optional<std::string>("payload"); };
    AppState& app = start();
    const RouteNode route = trojanRoute("a", "RO");
    probe->script({kPass});
    playConnect({route});
    ASSERT_TRUE(runnerEnded());

    EXPECT_EQ(logLines(), concat({{"Privileged tunnel runtime prepared in 0.250s."},
                                  gatePass(route),
                                  {"Connected through " + route.diagnosticDescription() +
                                   " after IP, DNS, and HTTPS checks."}}));
    EXPECT_EQ(helper->calls().front().operation, "prepareRuntime");
    EXPECT_EQ(helper->calls().front().timeout, 145.0);
    ASSERT_EQ(starts().size(), 1U);
    const Start started = starts().front();
    // The configuration sent is exactly what SingBoxConfig builds for the route with the interface
    // en0.
    EXPECT_EQ(started.configuration, SingBoxConfig::tunnelConfiguration(route, "en0"));
    EXPECT_EQ(started.payload, "payload");
    EXPECT_EQ(started.token, kToken);
    EXPECT_EQ(started.attempt, kAttempt);
    EXPECT_EQ(started.deadline, 112.25);
    // The configuration file was absent both when the helper saw the start and after the run.
    EXPECT_FALSE(started.fileLeft);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(probe->windows(), std::vector<double>{5.0});
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
}

TEST_F(ConnectionPlanTest, AConfigurationTheValidatorRefusesIsACandidateFailureWithoutAStart) {
    // A default route through enp3s0 makes the configuration fail validation, so each candidate
    // fails before any startTunnel.
    netstat.printing("default 10.0.0.1 UGSc enp3s0\n");
    AppState& app = start();
    const RouteNode a = trojanRoute("a", "RO");
    const RouteNode b = trojanRoute("b", "RO");
    playConnect({a, b});
    ASSERT_TRUE(runnerEnded());

    const std::string reason = ": Privileged tunnel configuration rejected: default interface is not permitted.";
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Privileged tunnel runtime prepared in 0.000s.",
                                                    "Route attempt failed for " + a.displayTitle() + reason,
                                                    "Trying fallback 2 of 2: " + b.displayTitle(),
                                                    "Route attempt failed for " + b.displayTitle() + reason, kRestored,
                                                    kNoPermittedRoute}));
    // Only the last stop and the disconnect follow the preparation, because no candidate reached
    // the helper.
    EXPECT_EQ(helperOperations(), (std::vector<std::string>{"prepareRuntime", kStop, "disconnectTunnel"}));
    // Each route's availability was recorded once.
    EXPECT_EQ(app.routeAvailabilityGeneration, (std::map<std::string, std::uint64_t, std::less<>>{{"a", 1}, {"b", 1}}));
    // No configuration file is left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(netstat.folder()));
}

TEST_F(ConnectionPlanTest, ARejectedStartMovesToTheNextCandidateAtOnceAndEveryStageIsTimed) {
    AppState& app = start();
    const RouteNode a = trojanRoute("a", "RO");
    const RouteNode b = trojanRoute("b", "RO");
    // Only the first start throws; the second runs normally.
    startScript = {rejecting("The tunnel runtime exited during startup.")};
    probe->script({kPass});
    const ScopedLogCapture capture;
    playConnect({a, b});
    ASSERT_TRUE(runnerEnded());

    EXPECT_EQ(logLines(),
              concat({{"Privileged tunnel runtime prepared in 0.000s.",
                       "Route attempt failed for " + a.displayTitle() + ": The tunnel runtime exited during startup.",
                       "Trying fallback 2 of 2: " + b.displayTitle()},
                      gatePass(b),
                      {"Connected through " + b.diagnosticDescription() + " after IP, DNS, and HTTPS checks."}}));
    // No pause: a and b share a node, and a pause is taken only before a candidate on another
    // node.
    EXPECT_TRUE(sleeper->sleeps().empty());
    EXPECT_EQ(app.routeAvailability(), (RouteAvailabilityMap{{"a", RouteAvailability::unavailable},
                                                             {"b", RouteAvailability::available}}));

    // Timing lines carry the attempt's short id and, for each stage, the time used and the time
    // left: 45000 ms for preparation and 12000 ms for each candidate.
    const std::string stage = "startup_stage component=application stage=";
    const std::string numbers = " attempt=3F2504E0 stage_ms=0 remaining_ms=12000";
    std::vector<std::string> timing;
    for (const LogEntry& entry : capture.entries()) {
        if (entry.category == "timing") timing.push_back(entry.text);
    }
    // The failed round trip is timed as well, with the error's type, before the second candidate's
    // stages begin.
    EXPECT_EQ(timing, (std::vector<std::string>{
                          stage + "application_runtime_preparation outcome=started attempt=3F2504E0 stage_ms=0 "
                                  "remaining_ms=45000",
                          stage + "application_runtime_preparation outcome=completed attempt=3F2504E0 stage_ms=0 "
                                  "remaining_ms=45000",
                          stage + "application_configuration outcome=started" + numbers,
                          stage + "application_configuration outcome=completed" + numbers,
                          stage + "helper_round_trip outcome=started" + numbers,
                          stage + "helper_round_trip outcome=failed" + numbers +
                              " error_type=TarnelDirect.PrivilegedHelperClientError",
                          stage + "application_configuration outcome=started" + numbers,
                          stage + "application_configuration outcome=completed" + numbers,
                          stage + "helper_round_trip outcome=started" + numbers,
                          stage + "helper_round_trip outcome=completed" + numbers,
                      }));
}

TEST_F(ConnectionPlanTest, AnErrorThatIsNoCandidateFailureStopsTheAttemptAfterReconcilingIt) {
    struct Row {
        const char* name;
        std::function<void(Options&)> inject;
        std::string line;
        std::vector<std::string> operations;
    };
    // Each row injects one fault at a different stage: the preflight snapshot, another route
    // test's session, the runtime preparation, and a start that times out, which is not a
    // candidate failure and so stops the attempt.
    const std::vector<Row> rows{
        {"preflight",
         [this](Options&) {
             snapshot = [](const Uuid&, double, std::stop_token) -> std::optional<std::string> {
                 throw TailscaleCompatibilityError(TailscaleCompatibilityError::Case::relayUnavailable);
             };
         },
         "Connection attempt stopped during compatibility preflight: Tailscale has no active relay region for safe "
         "VPN compatibility.",
         {"tunnelStatus", "tunnelProtectionStatus"}},
        {"another route test's session", [](Options& options) { options.routeTestSessionID = Uuid::random(); },
         "Connection attempt stopped during compatibility preflight: The operation was cancelled.",
         {"tunnelStatus", "tunnelProtectionStatus"}},
        {"preparation",
         [this](Options&) {
             helper->onPrepareRuntime = [](const Uuid&, double) -> std::string {
                 throw PrivilegedHelperClientError(Case::runtimePreparationRequired);
             };
         },
         "Connection attempt stopped during signed runtime preparation: The signed tunnel runtime must be prepared "
         "again before connecting.",
         {"prepareRuntime", "tunnelStatus", "tunnelProtectionStatus"}},
        {"start", [this](Options&) { startScript = {[] { throw PrivilegedHelperClientError(Case::timedOut); }}; },
         "Connection attempt stopped: The privileged helper did not respond in time.",
         {"prepareRuntime", "startTunnel", "tunnelStatus", "tunnelProtectionStatus"}},
    };
    const RouteNode route = trojanRoute("a", "RO");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        // Set after restart(); the preflight row replaces it again in its inject step.
        snapshot = [](const Uuid&, double, std::stop_token) { return std::optional<std::string>(); };
        Options options;
        row.inject(options);
        AppState& app = start();
        playConnect({route}, options);
        ASSERT_TRUE(runnerEnded());
        const std::vector<std::string> lines = logLines();
        EXPECT_EQ(lines.back(), row.line);
        // Only the start row has the preparation line before its stop line.
        EXPECT_EQ(lines.size(), row.name == std::string("start") ? 2U : 1U);
        // Every row ends by reconciling the helper through tunnelStatus and
        // tunnelProtectionStatus.
        EXPECT_EQ(helperOperations(), row.operations);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
        EXPECT_EQ(app.activeMode, std::nullopt);
        EXPECT_EQ(app.connectionAttemptID, std::nullopt);
        EXPECT_FALSE(app.connectionTask.isSet());
        // No row records any route availability.
        EXPECT_TRUE(app.routeAvailabilityGeneration.empty());
    }
}

TEST_F(ConnectionPlanTest, AnAttemptSupersededWhileItIsFinishedWritesNoStopLine) {
    const Uuid other = *Uuid::parse("0B5E5A53-7C9E-4D52-8E2B-5F0A3C1D2E4F");
    const struct {
        const char* name;
        bool inPreflight;  // else in the runtime preparation
        bool disconnect;   // else a newer attempt takes over
        std::vector<std::string> lines;
    } rows[] = {
        {"preflight, then Disconnect", true, true, {"Stopped TUN sing-box process."}},
        {"preparation, then a newer attempt", false, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        // Row one fails in preflight; row two passes preflight and then fails in preparation.
        snapshot = [fails = row.inPreflight](const Uuid&, double, std::stop_token) -> std::optional<std::string> {
            if (fails) throw TailscaleCompatibilityError(TailscaleCompatibilityError::Case::relayUnavailable);
            return std::nullopt;
        };
        helper->onPrepareRuntime = [](const Uuid&, double) -> std::string {
            throw PrivilegedHelperClientError(Case::runtimePreparationRequired);
        };
        // A handler that does nothing, so the boolean request the disconnect row makes returns
        // normally.
        helper->onBooleanRequest = [](const PrivilegedHelperOperations::Work&, double, bool) {};
        // The finish's question is answered only once the other operation took over.
        std::latch answered(1);
        helper->onTunnelStatus = [&answered](double) {
            answered.wait();
            return std::optional<std::int32_t>(4242);
        };
        AppState& app = start();
        app.setActiveRouteID("r0");
        Options options;
        options.restorableRouteID = "r0";
        playConnect({trojanRoute("a", "RO")}, options);
        // Waits until the finish has asked tunnelStatus and is blocked on the latch.
        ASSERT_TRUE(runEventsUntil([&] {
            const auto operations = helperOperations();
            return std::find(operations.begin(), operations.end(), "tunnelStatus") != operations.end();
        }));
        const std::size_t linesBefore = logLines().size();
        if (row.disconnect) {
            // The disconnect, or a newer attempt id, takes over while the old run waits for its
            // answer.
            app.disconnect();
        } else {
            app.connectionAttemptID = other;
        }
        answered.count_down();
        // The runner's last turn comes once the question's answer is in.
        pool->waitForDone();
        runPostedEvents();
        ASSERT_TRUE(runnerEnded());
        const std::vector<std::string> lines = logLines();
        // Compares only the lines written after the takeover: the disconnect's own stop line, or
        // nothing.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
                  row.lines);
        // A newer attempt keeps the status connecting and the restorable route r0, while the
        // disconnect clears both.
        EXPECT_EQ(app.tunnelStatus(), row.disconnect ? TunnelStatus::disconnected : TunnelStatus::connecting);
        EXPECT_EQ(app.activeRouteID(), row.disconnect ? std::nullopt : std::optional<std::string>("r0"));
        EXPECT_FALSE(app.tunnelHealthMonitor.isSet());
    }
}

TEST_F(ConnectionPlanTest, TheGateRunsToTheRouteDeadlineTheHelperReturned) {
    // With Tailscale data the helper may give the route up to 5 s more: the
    // tunnel, ready a second after the requested deadline, is still inside
    // the returned one.
    snapshot = [](const Uuid&, double, std::stop_token) { return std::optional<std::string>("tailscale"); };
    // The helper returns a deadline 4 s past the requested one: 112.0 requested, 116.0 returned.
    returnedDeadlineDelay = 4.0;
    // The start takes 13 s, so the helper is ready at 113.0, a second past the requested deadline.
    startScript = {[this] { clock->advance(13.0); }};
    probe->script({kPass});
    AppState& app = start();
    const RouteNode route = trojanRoute("a", "RO");
    playConnect({route});
    ASSERT_TRUE(runnerEnded());

    EXPECT_EQ(starts().at(0).deadline, 112.0);
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Privileged tunnel runtime prepared in 0.000s.",
                              "Tunnel helper ready for " + route.displayTitle() + " in 13.000s.",
                              "Tunnel health initial for " + route.displayTitle() +
                                  ": IP=pass/0.000s, DNS=pass/0.000s, HTTPS=pass/0.000s, total=0.000s.",
                              "Connected through " + route.diagnosticDescription() + " after IP, DNS, and HTTPS checks.",
                          }));
    // The window runs to the returned deadline, 116.0, from 113.0.
    EXPECT_EQ(probe->windows(), std::vector<double>{3.0});
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
}

TEST_F(ConnectionPlanTest, ACancelWhileTheAttemptIsStillCurrentEndsTheRunWithoutAWord) {
    const RouteNode route = trojanRoute("a", "RO");
    const struct {
        const char* name;
        bool inStart;  // else in the runtime preparation
        std::vector<std::string> lines;
        std::vector<std::string> operations;
    } rows[] = {
        {"in the preparation", false, {}, {"prepareRuntime"}},
        // The tunnel the start brought up is stopped, and nothing else happens.
        {"in the start", true, {"Privileged tunnel runtime prepared in 0.000s."}, {"prepareRuntime", "startTunnel", kStop}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        std::latch release(1);
        // The operation the row blocks in; its appearance among the operations shows that the run
        // is waiting.
        const std::string blocked = row.inStart ? "startTunnel" : "prepareRuntime";
        if (row.inStart) {
            startScript = {[&release] { release.wait(); }};
        } else {
            helper->onPrepareRuntime = [&release](const Uuid&, double) {
                release.wait();
                return kToken;
            };
        }
        probe->script({kPass});
        AppState& app = start();
        playConnect({route});
        ASSERT_TRUE(runEventsUntil([&] { return !helperOperations().empty() && helperOperations().back() == blocked; }));
        // Cancelled while kAttempt is still current: nothing is logged, the attempt id stays and
        // the status stays connecting.
        app.connectionTask.cancel();
        release.count_down();
        ASSERT_TRUE(runnerEnded());
        EXPECT_EQ(logLines(), row.lines);
        EXPECT_EQ(helperOperations(), row.operations);
        EXPECT_EQ(app.connectionAttemptID, kAttempt);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connecting);
        EXPECT_TRUE(app.routeAvailability().empty());
        EXPECT_TRUE(probe->windows().empty());
    }
}

TEST_F(ConnectionPlanTest, EveryStepOfARouteTestStartsWithTheSessionsSnapshot) {
    const std::string payload = "{\"tailscale\":\"ready\"}";
    std::vector<std::string> loads;
    snapshot = [&](const Uuid&, double, std::stop_token) {
        loads.push_back(payload);
        return std::optional<std::string>(payload);
    };
    // Accepts any version-checked request, unlike the default script, which accepts only the stop
    // of kAttempt's tunnel.
    helper->onVersionCheckedBooleanRequest = [](const ipc::Request&, double) { return true; };
    probe->script({kPass, kPass});
    // The test's polls and pauses take no time: only the plan's own steps
    // stand against its deadlines.
    sleeper->stopTheClock();
    AppState& app = start();
    app.setRoutes({trojanRoute("a", "RO"), trojanRoute("b", "EE")});
    app.setSelectedRouteID("a");
    app.testAllRoutes();
    // The route test is over once routeTestSessionID is cleared.
    ASSERT_TRUE(runEventsUntil([&] { return !app.routeTestSessionID; }));

    EXPECT_EQ(logLines().back(), "Route test completed: 2 available, 0 slow, 0 unavailable, 0 not tested.");
    // One snapshot for the test, read back by each route's start.
    EXPECT_EQ(loads, std::vector<std::string>{payload});
    std::vector<std::optional<std::string>> sent;
    for (const Start& started : starts()) sent.push_back(started.payload);
    // Both starts send the payload that the single snapshot load returned.
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{payload, payload}));
}

// A netstat that outlives the candidate's 5 s for the interface lookup
// ends the attempt, and is stopped.
TEST_F(ConnectionPlanTest, AnInterfaceLookupPastItsDeadlineStopsTheAttempt) {
    // netstat never answers, so the interface lookup hangs.
    netstat.hanging();
    AppState& app = start();
    playConnect({trojanRoute("a", "RO")});
    ASSERT_TRUE(runEventsUntil([&] { return !netstat.runs().empty(); }));
    // 5.5 s is past the lookup's 5 s deadline.
    clock->advance(5.5);
    ASSERT_TRUE(runnerEnded());
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Privileged tunnel runtime prepared in 0.000s.",
                              "Connection attempt stopped: The tunnel startup exceeded its deadline.",
                          }));
    // The hanging netstat run is ended as well.
    EXPECT_TRUE(runEventsUntil([&] { return !netstat.anyRunLeft(); }));
    // No start was sent to the helper.
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
}

TEST_F(ConnectionPlanTest, AnAttemptNoLongerCurrentEndsWithoutAWord) {
    const RouteNode a = trojanRoute("a", "RO");
    const RouteNode c = trojanRoute("c", "EE");
    const Uuid other = *Uuid::parse("0B5E5A53-7C9E-4D52-8E2B-5F0A3C1D2E4F");
    // Replaced during the start: a start that fails ends the run; the tunnel
    // of one that succeeds is stopped.
    for (const bool startSucceeds : {false, true}) {
        SCOPED_TRACE(startSucceeds ? "replaced during a start that succeeds" : "replaced during a start that fails");
        restart();
        std::latch release(1);
        startScript = {[&] {
            release.wait();
            if (!startSucceeds) throw PrivilegedHelperClientError(Case::timedOut);
        }};
        AppState& app = start();
        playConnect({a});
        ASSERT_TRUE(runEventsUntil([&] { return !starts().empty(); }));
        // Replaces the current attempt while the start is blocked on the latch.
        app.connectionAttemptID = other;
        release.count_down();
        ASSERT_TRUE(runnerEnded());
        EXPECT_EQ(logLines(), std::vector<std::string>{"Privileged tunnel runtime prepared in 0.000s."});
        std::vector<std::string> operations{"prepareRuntime", "startTunnel"};
        // A successful start brought a tunnel up, which is then stopped.
        if (startSucceeds) operations.push_back(kStop);
        EXPECT_EQ(helperOperations(), operations);
        EXPECT_EQ(app.connectionAttemptID, other);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connecting);
        EXPECT_TRUE(app.routeAvailability().empty());
    }
    {
        SCOPED_TRACE("disconnected in the pause");
        restart();
        AppState& app = start();
        // Holds the sleeps so the run stays inside the pause before c.
        sleeper->hold();
        playConnect({a, c});
        // Seven lines: the preparation, a's five gate failure lines and the fallback line for c.
        ASSERT_TRUE(runEventsUntil([&] { return !sleeper->sleeps().empty() && logLines().size() == 7; }));
        app.connectionAttemptID.reset();
        app.connectionTask.cancel();
        sleeper->wakeAll();
        ASSERT_TRUE(runnerEnded());
        EXPECT_EQ(logLines().back(), "Trying fallback 2 of 2: " + c.displayTitle());
        // c never starts: the cancelled pause ends the run after a's stop.
        EXPECT_EQ(helperOperations(), (std::vector<std::string>{"prepareRuntime", "startTunnel", kStop}));
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connecting);
    }
    {
        SCOPED_TRACE("disconnected during a probe: its line, then only the attempt's cleanup");
        restart();
        AppState& app = start();
        // A probe scripted to wait, so the run stays inside the first check until the cancel.
        probe->script({{{}, 0.0, true}});
        playConnect({a});
        ASSERT_TRUE(runEventsUntil([&] { return probe->waiting(); }));
        app.connectionAttemptID.reset();
        app.connectionTask.cancel();
        ASSERT_TRUE(runnerEnded());
        // The ready line and the initial check are written, and the grace check never is.
        EXPECT_EQ(logLines(), (std::vector<std::string>{
                                  "Privileged tunnel runtime prepared in 0.000s.",
                                  gateFailure(a)[0],
                                  gateFailure(a)[1],
                              }));
        EXPECT_EQ(helperOperations(), (std::vector<std::string>{"prepareRuntime", "startTunnel", kStop}));
        EXPECT_TRUE(app.routeAvailability().empty());
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connecting);
    }
}

TEST_F(ConnectionPlanTest, SuccessRecordsTheConnectedRoute) {
    struct Row {
        const char* name;
        std::optional<std::string> serviceClass;
        bool flagBefore;
        bool firstFails;  // the first candidate's start is refused
        bool oneCandidateWithoutNode;
        Options options;
        bool flagAfter;
    };
    Options notPersisting;
    notPersisting.persistsSuccessfulRoute = false;
    Options switching;
    switching.switchingFromActiveRoute = true;
    // Rows show the cross-node flag turning on after a free class (" Free\n" counts) connects on
    // another node, staying off for paid unless already on, and staying off when the only route
    // has no node.
    const std::vector<Row> rows{
        {"free, another node", " Free\n", false, true, false, {}, true},
        {"paid", "paid", false, true, false, {}, false},
        {"paid, flag already set", "paid", true, true, false, {}, true},
        {"free, the first candidate without a node", "free", false, false, true, {}, false},
        {"not persisting", "rescue", false, true, false, notPersisting, true},
        {"switching", "free", false, true, false, switching, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        settings = std::make_shared<MemorySettings>();
        if (row.firstFails) startScript = {rejecting("refused")};
        probe->script({kPass});
        AppState& app = start();
        app.subscriptionServiceClass = row.serviceClass;
        app.automaticCrossNodeSelection = row.flagBefore;
        const std::vector<RouteNode> plan = row.oneCandidateWithoutNode
                                                ? std::vector<RouteNode>{trojanRoute("x", std::nullopt)}
                                                : std::vector<RouteNode>{trojanRoute("a", "RO"), trojanRoute("c", "EE")};
        // The last route is the one connected: c after a is refused, or x alone.
        const RouteNode& connected = plan.back();
        playConnect(plan, row.options);
        ASSERT_TRUE(runnerEnded());

        EXPECT_EQ(logLines().back(), std::string(row.options.switchingFromActiveRoute ? "Switched to " : "Connected through ") +
                                         connected.diagnosticDescription() + " after IP, DNS, and HTTPS checks.");
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::connected);
        EXPECT_EQ(app.activeMode, ConnectionMode::tun);
        EXPECT_EQ(app.activeRouteID(), connected.id);
        EXPECT_EQ(savedSetting(AppState::savedActiveRouteIDKey), connected.id);
        EXPECT_EQ(app.routeAvailability().at(connected.id), RouteAvailability::available);
        EXPECT_EQ(app.automaticCrossNodeSelection, row.flagAfter);
        EXPECT_EQ(app.connectionAttemptID, std::nullopt);
        EXPECT_FALSE(app.connectionTask.isSet());
        EXPECT_TRUE(app.tunnelHealthMonitor.isSet());
        EXPECT_TRUE(app.protectionLeaseMonitor.isSet());
        // Only a persisting plan saves the selected route and the flag; the active route is saved
        // either way.
        if (row.options.persistsSuccessfulRoute) {
            EXPECT_EQ(app.selectedRouteID(), connected.id);
            EXPECT_EQ(savedSetting(AppState::savedRouteIDKey), connected.id);
            EXPECT_EQ(settings->boolean(AppState::savedAutomaticCrossNodeSelectionKey), row.flagAfter);
        } else {
            EXPECT_EQ(app.selectedRouteID(), std::nullopt);
            EXPECT_FALSE(hasSetting(AppState::savedRouteIDKey));
            EXPECT_FALSE(hasSetting(AppState::savedAutomaticCrossNodeSelectionKey));
        }
    }
}

TEST_F(ConnectionPlanTest, AnExhaustedProtectedPlanOnlyVerifiesProtection) {
    struct Row {
        const char* name;
        Options options;
        std::optional<bool> protectionActive;  // none: the question fails
        std::string line;
        std::optional<ConnectionMode> mode;
    };
    Options switching;
    switching.switchingFromActiveRoute = true;
    Options routeTest;
    // A route test keeps protection when the plan is exhausted.
    routeTest.keepsProtectionOnExhaustion = true;
    const std::string unverified =
        "VPN protection state could not be verified after candidate exhaustion. Use Disconnect before retrying.";
    // A failed protection question keeps tun mode and logs the unverified line; active protection
    // keeps the mode; inactive protection clears it.
    const std::vector<Row> rows{
        {"switching, unverified", switching, std::nullopt, unverified, ConnectionMode::tun},
        {"route test, active", routeTest, true, kNoPermittedRoute, ConnectionMode::tun},
        {"switching, inactive", switching, false, kNoPermittedRoute, std::nullopt},
    };
    const RouteNode route = trojanRoute("a", "RO");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        startScript = {rejecting("refused")};
        helper->onTunnelProtectionStatus = [row](double) {
            if (!row.protectionActive) throw PrivilegedHelperClientError(Case::timedOut);
            return *row.protectionActive;
        };
        AppState& app = start();
        playConnect({route}, row.options);
        ASSERT_TRUE(runnerEnded());
        EXPECT_EQ(logLines().back(), row.line);
        // No disconnect follows the last stop: the plan only asks whether protection is active.
        EXPECT_EQ(helperOperations(),
                  (std::vector<std::string>{"prepareRuntime", "startTunnel", kStop, "tunnelProtectionStatus"}));
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
        EXPECT_EQ(app.activeMode, row.mode);
        // The lease monitor remains exactly when a mode is kept.
        EXPECT_EQ(app.protectionLeaseMonitor.isSet(), row.mode.has_value());
    }
}

TEST_F(ConnectionPlanTest, AnUnhealthyTunnelThatCannotBeStoppedEndsThePlanWithProtectionKept) {
    // Every stop request reports false.
    helper->onVersionCheckedBooleanRequest = [](const ipc::Request&, double) { return false; };
    AppState& app = start();
    const RouteNode a = trojanRoute("a", "RO");
    playConnect({a, trojanRoute("b", "RO")});
    ASSERT_TRUE(runnerEnded());
    // The first stop that fails ends the plan, so b is never tried.
    EXPECT_EQ(logLines(), concat({{"Privileged tunnel runtime prepared in 0.000s."},
                                  gateFailure(a),
                                  {"The unhealthy VPN process could not be stopped. Use Disconnect before retrying."}}));
    EXPECT_EQ(helperOperations(), (std::vector<std::string>{"prepareRuntime", "startTunnel", kStop}));
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
    // Protection stays: tun mode and the lease monitor remain.
    EXPECT_EQ(app.activeMode, ConnectionMode::tun);
    EXPECT_TRUE(app.protectionLeaseMonitor.isSet());
}

}  // namespace
}  // namespace tarnel
