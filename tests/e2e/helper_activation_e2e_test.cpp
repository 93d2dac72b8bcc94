// The helper as an installed one runs, end to end through the application
// (the driver) in the namespaces of tunnel_topology.hpp with the real runtime
// at both ends: a VPN connected, the helper ended by SIGTERM (its runtime,
// tunnel and kill switch stay, for the next helper to adopt), the
// application crashed and started again, Proxy mode without the system
// proxy, Connect.
//
// Under socket activation (socket_activator.hpp: the socket held as systemd's
// socket unit holds it, each helper started by systemd-socket-activate) the
// next connect starts a helper, which reconciles what the ended one left
// before it answers, and the Connect ends that VPN before the proxy starts.
// With the helper's socket left behind and nothing to start a helper (a
// helper that ran on its own), nothing starts. With no helper at all, Proxy
// mode connects at once (ProxyWithoutHelperE2E, connect_e2e_test.cpp).

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "tests/e2e/app_state_driver.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/runtime_server.hpp"
#include "tests/e2e/socket_activator.hpp"
#include "tests/e2e/tunnel_driver_test.hpp"
#include "tests/e2e/tunnel_topology.hpp"

namespace tarnel::testing {
namespace {

using Lines = std::vector<std::string>;

Lines linesFrom(const Lines& log, std::size_t from) { return {log.begin() + static_cast<std::ptrdiff_t>(from), log.end()}; }

class HelperRestartE2E : public TunnelDriverTest {
protected:
    void SetUp() override {
        TunnelDriverTest::SetUp();
        if (IsSkipped()) return;
        buildTunnel(TunnelTopology::Server::runtime);
        topology_->runtimeServer().serve(route_);
    }
    void TearDown() override {
        second_.reset();
        first_.reset();
        activator_.reset();
        helper_.reset();
    }

    // The first run of the application connects the VPN through the route.
    void connectTheVPN() {
        first_.emplace(*helper_, checks_, nullptr, realRuntimeDriverOptions(*topology_));
        chooseTheRoute(*first_);
        const std::size_t seen = first_->log().size();
        first_->send({{"command", "connect"}});
        ASSERT_TRUE(first_->waitForLine("Connected through ", 90.0, seen)) << ::testing::PrintToString(first_->log());
        runtime_ = helperRuntime();
        ASSERT_TRUE(runtime_);
    }
    void chooseTheRoute(AppStateDriver& app) const {
        app.send({{"command", "routes"}, {"routes", json::Value::array({route_.toJson()})}});
        ASSERT_TRUE(app.waitForLine("Selected " + route_.diagnosticDescription() + ".", 10.0))
            << ::testing::PrintToString(app.log());
    }
    // What the ended helper left is still in force: its runtime, its tunnel
    // interface and its kill switch's anchor.
    void expectTheVPNKept() const {
        EXPECT_TRUE(ProcessInfo::identity(static_cast<pid_t>(*runtime_))) << *runtime_;
        EXPECT_TRUE(anyTunnelInterface());
        EXPECT_FALSE(helper_->pf().anchorRules().empty());
    }
    [[nodiscard]] bool anyTunnelInterface() const {
        for (const auto& link : topology_->client().links()) {
            if (link.name.starts_with("utun")) return true;
        }
        return false;
    }
    // The application crashes and starts again over the same folders; the
    // launch probe has ended (with what it found).
    void restartTheApplication() {
        first_->kill();
        second_.emplace(*helper_, checks_, &*first_, realRuntimeDriverOptions(*topology_));
        const auto probed = [&] {
            for (const std::string& line : second_->log()) {
                if (line.starts_with("Found privileged VPN process ") ||
                    line.starts_with("Privileged VPN state was unavailable at launch")) {
                    return true;
                }
            }
            return false;
        };
        for (int wait = 0; wait < 600 && !probed(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(probed()) << ::testing::PrintToString(second_->log());
        chooseTheRoute(*second_);
    }
    // Connect in Proxy mode without the system proxy (set on the state, as
    // the window's picker is locked while it shows a VPN); the lines from
    // then on once it has started the proxy or failed.
    Lines connectTheProxy() {
        const std::size_t seen = second_->log().size();
        second_->send({{"command", "connect"}, {"mode", "proxy"}, {"manageSystemProxy", false}});
        const auto outcome = [&] {
            for (const std::string& line : linesFrom(second_->log(), seen)) {
                if (line.starts_with("Started proxy fallback for ") || line.starts_with("Connect failed: ")) {
                    return true;
                }
            }
            return false;
        };
        for (int wait = 0; wait < 600 && !outcome(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return linesFrom(second_->log(), seen);
    }
    // An HTTPS request through the local proxy at 127.0.0.1:2080: curl's exit status.
    [[nodiscard]] int throughTheLocalProxy() const {
        return topology_->client()
            .run({"/usr/bin/curl",
                  {"--silent", "--show-error", "--max-time", "20", "--noproxy", "", "--proxy", "http://127.0.0.1:2080",
                   "--cacert", server_->caFile().string(), "https://" + checks_.traceHost + "/cdn-cgi/trace"}},
                 30.0)
            .terminationStatus;
    }

    const RouteNode route_ = RuntimeServer::route(RouteTransport::vless);
    std::optional<SocketActivator> activator_;
    std::optional<AppStateDriver> first_;
    std::optional<AppStateDriver> second_;
    std::optional<std::int64_t> runtime_;
};

TEST_F(HelperRestartE2E, UnderSocketActivationTheNextHelperAnswersAndTheProxyStartsOnlyOnceTheVPNHasEnded) {
    if (IsSkipped()) return;
    activator_.emplace(*helper_);
    connectTheVPN();
    ASSERT_TRUE(runtime_);
    // One helper, started by the first run's first question.
    EXPECT_EQ(activator_->activations(), 1);
    const std::optional<pid_t> ended = activator_->helperPid();
    ASSERT_TRUE(ended);
    const auto exit = activator_->signalHelper(SIGTERM, 10.0);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ChildProcess::ExitStatus{ChildProcess::ExitStatus::Kind::signaled, SIGTERM}));
    expectTheVPNKept();
    // The socket is the activator's, as it would be systemd's.
    EXPECT_TRUE(std::filesystem::is_socket(helper_->socket()));

    restartTheApplication();
    // The new run's first question started a helper, which adopted the
    // runtime before it answered (or, on a slow machine, after the launch
    // probe gave up: then the Connect asks it).
    const std::string found = "Found privileged VPN process " + std::to_string(*runtime_) + " after app launch";
    const bool foundAtLaunch = second_->waitForLine(found, 0.0).has_value();
    RecordProperty("vpn_found_at_launch", foundAtLaunch ? "yes" : "no");
    const Lines lines = connectTheProxy();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Stopped TUN sing-box process.");
    EXPECT_EQ(lines[1], "Started proxy fallback for " + route_.diagnosticDescription() +
                            ". System proxy not changed on Wi-Fi.");
    // A helper of its own started for the new run, which adopted the runtime
    // the ended one left before it answered: its word ended the VPN.
    EXPECT_EQ(activator_->activations(), 2);
    EXPECT_NE(activator_->helperPid(), ended);
    json::Value state = second_->state();
    EXPECT_EQ(state.at("tunnelStatus"), "connected");
    EXPECT_EQ(state.at("activeMode"), "proxy");
    EXPECT_EQ(state.at("connectionNotice"), "");
    EXPECT_FALSE(helperRuntime());
    EXPECT_EQ(helper_->operate("protection").values.at("result").at("active"), false);
    EXPECT_FALSE(anyTunnelInterface());
    EXPECT_TRUE(helper_->pf().anchorRules().empty());
    // Nothing of the VPN is in the proxy's way.
    EXPECT_EQ(throughTheLocalProxy(), 0);

    const std::size_t seen = second_->log().size();
    second_->press("tunnel.disconnect");
    ASSERT_TRUE(second_->waitForLine("Stopped proxy sing-box process.", 30.0, seen));
    EXPECT_EQ(second_->state().at("tunnelStatus"), "disconnected");
    EXPECT_EQ(second_->finish(10.0), 0);
}

TEST_F(HelperRestartE2E, ASocketLeftWithNothingToStartAHelperStartsNothing) {
    if (IsSkipped()) return;
    helper_->startHelper();
    ASSERT_TRUE(helper_->listening());
    connectTheVPN();
    ASSERT_TRUE(runtime_);
    helper_->killHelper(SIGTERM);
    expectTheVPNKept();
    // Its socket stays, and nobody listens on it.
    EXPECT_TRUE(std::filesystem::is_socket(helper_->socket()));
    EXPECT_FALSE(helper_->listening());

    restartTheApplication();
    EXPECT_TRUE(second_->waitForLine("Privileged VPN state was unavailable at launch", 0.0));
    EXPECT_EQ(connectTheProxy(), Lines{"Connect failed: The privileged helper is not running."});
    json::Value state = second_->state();
    EXPECT_EQ(state.at("tunnelStatus"), "failed");
    EXPECT_TRUE(state.at("activeMode").is_null());
    EXPECT_TRUE(state.at("proxyProcess").is_null());
    EXPECT_EQ(state.at("connectionNotice"),
              "A privileged helper's socket is left behind with no helper listening on it, so a VPN that helper kept "
              "may still be in force: nothing was started. Start the helper again, or remove its socket once no VPN "
              "is left, then connect again.");
    EXPECT_TRUE(state.at("connectionNoticeInRussian").get<std::string>().starts_with(
        "Остался сокет привилегированного помощника"));
    // What the ended helper left is as it was.
    expectTheVPNKept();
    EXPECT_NE(throughTheLocalProxy(), 0);
    // Disconnect ends what this run started, nothing, and leaves the rest.
    const std::size_t seen = second_->log().size();
    second_->send({{"command", "disconnect"}});
    ASSERT_TRUE(second_->waitForLine("Stopped proxy sing-box process.", 30.0, seen));
    state = second_->state();
    EXPECT_EQ(state.at("tunnelStatus"), "disconnected");
    EXPECT_EQ(state.at("connectionNotice"), "");
    expectTheVPNKept();
    EXPECT_EQ(second_->finish(10.0), 0);
}

}  // namespace
}  // namespace tarnel::testing
