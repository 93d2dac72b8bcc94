// Connect and Disconnect end to end, through the application state (the
// driver, as "nobody", the signed application's main executable) and the
// real helper, in the namespaces of tunnel_topology.hpp with the real sing-box
// runtime at both ends: the one the application carries, which the helper
// starts in VPN mode and the application in proxy mode, and the runtime's
// VLESS Reality server in the server namespace, whose handshake the internet
// host's HTTPS server lends. The routes come from `vless://` access links, as
// a user pastes them. Proxy mode: the system proxy set through the
// networksetup stand-in. VPN mode: over the enforcing pfctl stand-in, and a
// second run of the application over the first one's directories after the
// first crashed.
//
// Proxy mode also on a machine without the helper (ProxyWithoutHelperE2E): no
// helper socket at all.
//
// The stand-in runtime stays for the one fault only it plays: a proxy
// runtime that exits as it starts (ProxyConnectFaultE2E, one namespace, the
// stand-in sending the trace host to an HTTPS test server there).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/uuid.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "helper/protection/packet_filter_kill_switch.hpp"
#include "tests/e2e/app_state_driver.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/runtime_server.hpp"
#include "tests/e2e/tunnel_driver_test.hpp"
#include "tests/e2e/tunnel_topology.hpp"
#include "tests/support/https_test_server.hpp"

namespace tarnel::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr std::string_view kProbePrefix = "/cdn-cgi/trace?tarnel_probe=";

// The VLESS Reality record that the runtime's server accepts.
RouteNode serverRoute() { return RuntimeServer::route(RouteTransport::vless); }

// A VLESS Reality access link of the runtime's server, titled `title`.
std::string realityLink(const std::string& title) {
    const RouteNode route = serverRoute();
    return "vless://" + route.uuid.value() + "@" + route.server + ":" + std::to_string(route.port) +
           "?security=reality&sni=" + route.serverName + "&pbk=" + route.publicKey.value() + "&sid=" + route.shortID +
           "&flow=" + route.flow.value() + "&fp=" + route.fingerprint + "#" + title;
}

// The lines from the `from`-th on.
Lines linesFrom(const Lines& log, std::size_t from) {
    return from < log.size() ? Lines(log.begin() + static_cast<std::ptrdiff_t>(from), log.end()) : Lines{};
}

// The process's first two arguments: its executable's name and "run" for a
// runtime.
Lines runtimeCommand(std::int64_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    Lines arguments;
    for (std::string argument; std::getline(file, argument, '\0') && arguments.size() < 2;) {
        arguments.push_back(argument);
    }
    if (!arguments.empty()) arguments[0] = std::filesystem::path(arguments[0]).filename().string();
    return arguments;
}

// Imports one route from `link` through the access field.
void importOneRoute(AppStateDriver& app, const std::string& link) {
    app.send({{"command", "import"}, {"input", link}});
    ASSERT_TRUE(app.waitForLine("Imported 1 route(s).", 30.0)) << ::testing::PrintToString(app.log());
}

// Proxy mode over the real runtime: the runtime's VLESS Reality server, and the
// application's traffic checks aimed at the internet host's HTTPS server.
class ProxyConnectE2E : public TunnelDriverTest {
protected:
    void SetUp() override {
        TunnelDriverTest::SetUp();
        if (IsSkipped()) return;
        setUpTunnel({}, TunnelTopology::Server::runtime);
        ASSERT_TRUE(helper_->listening());
        topology_->runtimeServer().serve(serverRoute());
    }
    void TearDown() override { helper_.reset(); }

    [[nodiscard]] std::filesystem::path proxyState() const { return helper_->runtime() / "proxy-state.json"; }
};

TEST_F(ProxyConnectE2E, TheSystemProxyFollowsTheLocalProxyUntilDisconnectAndAStoppedRuntimeFailsTheConnection) {
    if (IsSkipped()) return;
    const auto app =
        std::make_unique<AppStateDriver>(*helper_, checks_, nullptr, realRuntimeDriverOptions(*topology_));
    importOneRoute(*app, realityLink("RO%20proxy"));
    std::size_t seen = app->log().size();

    app->send({{"command", "connect"}, {"mode", "proxy"}});
    const auto started = app->waitForLine("Started proxy fallback for ", 60.0, seen);
    ASSERT_TRUE(started) << ::testing::PrintToString(app->log());
    EXPECT_TRUE(started->ends_with(". System proxy enabled on Wi-Fi.")) << *started;
    EXPECT_EQ(files::readIfExists(proxyState()), R"({"serviceName":"Wi-Fi"})");
    json::Value state = app->state();
    EXPECT_EQ(state.at("tunnelStatus"), "connected");
    EXPECT_EQ(state.at("activeMode"), "proxy");
    EXPECT_EQ(state.at("systemProxyEnabled"), true);
    ASSERT_TRUE(state.at("proxyProcess").is_number_integer());
    const std::int64_t runtime = state.at("proxyProcess").get<std::int64_t>();

    // The start's probe and the monitor's first round reach the server
    // through the runtime's server, each with a probe identifier of its own.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->requests().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::set<std::string> probes;
    for (const TestHttpRequest& request : server_->requests()) {
        ASSERT_TRUE(request.target.starts_with(kProbePrefix)) << request.target;
        EXPECT_EQ(request.peerAddress, TunnelTopology::kServerAddress);
        const std::string uuid = request.target.substr(kProbePrefix.size());
        const auto parsed = Uuid::parse(uuid);
        EXPECT_TRUE(parsed && parsed->text() == uuid) << "not an upper-case UUID: " << uuid;
        probes.insert(uuid);
    }
    EXPECT_GE(server_->requests().size(), 2U);
    EXPECT_EQ(probes.size(), server_->requests().size());

    seen = app->log().size();
    ASSERT_EQ(::kill(static_cast<pid_t>(runtime), SIGKILL), 0);
    // At the proxy monitor's next round (every 10 s), with room for a slow
    // machine's round.
    const auto stopped = app->waitForLine("Proxy process stopped unexpectedly.", 10.0 + 20.0, seen);
    ASSERT_TRUE(stopped) << ::testing::PrintToString(app->log());
    EXPECT_EQ(*stopped, "Proxy process stopped unexpectedly. Status changed to Failed.");
    state = app->state();
    EXPECT_EQ(state.at("tunnelStatus"), "failed");
    EXPECT_EQ(state.at("activeMode"), "proxy");

    seen = app->log().size();
    app->send({{"command", "disconnect"}});
    ASSERT_TRUE(app->waitForLine("Stopped proxy sing-box process.", 30.0, seen)) << ::testing::PrintToString(app->log());
    EXPECT_EQ(linesFrom(app->log(), seen), (Lines{"Disabled system proxy on Wi-Fi.", "Stopped proxy sing-box process."}));
    EXPECT_FALSE(std::filesystem::exists(proxyState()));
    state = app->state();
    EXPECT_EQ(state.at("tunnelStatus"), "disconnected");
    EXPECT_TRUE(state.at("activeMode").is_null());
    EXPECT_EQ(state.at("systemProxyEnabled"), false);
    EXPECT_EQ(app->finish(10.0), 0);
    EXPECT_TRUE(app->otherLines().empty()) << ::testing::PrintToString(app->otherLines());
}

// Proxy mode on a machine without the helper: the application's helper
// socket does not exist (the harness names it, but no helper is started).
// Launch recovery finds no helper; through the window, Proxy mode without the
// system proxy connects, the local proxy carries a request to the internet
// host through the runtime's server, and Disconnect ends it.
class ProxyWithoutHelperE2E : public TunnelDriverTest {
protected:
    void SetUp() override {
        TunnelDriverTest::SetUp();
        if (IsSkipped()) return;
        buildTunnel(TunnelTopology::Server::runtime);
        topology_->runtimeServer().serve(serverRoute());
    }
    void TearDown() override { helper_.reset(); }

    // An HTTPS request for `target` through the local proxy at
    // 127.0.0.1:2080 of the client namespace: curl's exit status and output.
    [[nodiscard]] BoundedCommandResult throughTheLocalProxy(const std::string& target) const {
        return topology_->client().run(
            {"/usr/bin/curl",
             {"--silent", "--show-error", "--max-time", "20", "--noproxy", "", "--proxy", "http://127.0.0.1:2080",
              "--cacert", server_->caFile().string(), "https://" + checks_.traceHost + target}},
            30.0);
    }
};

TEST_F(ProxyWithoutHelperE2E, TheWindowConnectsTheLocalProxyWhichCarriesARequest) {
    if (IsSkipped()) return;
    ASSERT_FALSE(std::filesystem::exists(helper_->socket())) << helper_->socket();
    AppStateDriver app(*helper_, checks_, nullptr, realRuntimeDriverOptions(*topology_));
    ASSERT_TRUE(app.waitForLine("Privileged VPN state was unavailable at launch; Connect will verify it before "
                                "starting.",
                                30.0))
        << ::testing::PrintToString(app.log());

    std::size_t seen = app.log().size();
    app.setAccessKey(realityLink("RO%20proxy"));
    app.press("subscription.import");
    ASSERT_TRUE(app.waitForLine("Imported 1 route(s).", 30.0, seen)) << ::testing::PrintToString(app.log());
    app.press("panel.advanced");
    app.choose("connection.mode", "Proxy");
    EXPECT_EQ(app.control("connection.system-proxy").value.at("checked"), true);
    app.press("connection.system-proxy");
    EXPECT_EQ(app.control("connection.system-proxy").value.at("checked"), false);

    seen = app.log().size();
    app.press("tunnel.connect");
    const auto started = app.waitForLine("Started proxy fallback for ", 60.0, seen);
    ASSERT_TRUE(started) << ::testing::PrintToString(app.log());
    EXPECT_EQ(linesFrom(app.log(), seen),
              (Lines{"No privileged helper is installed; no VPN state is left to end before the proxy starts.",
                     *started}));
    EXPECT_TRUE(started->ends_with(". System proxy not changed on Wi-Fi.")) << *started;
    const json::Value state = app.state();
    EXPECT_EQ(state.at("tunnelStatus"), "connected");
    EXPECT_EQ(state.at("activeMode"), "proxy");
    EXPECT_EQ(state.at("systemProxyEnabled"), false);
    ASSERT_TRUE(state.at("proxyProcess").is_number_integer()) << state.dump();
    EXPECT_EQ(app.control("tunnel.headline").value.at("text"), "Connected");
    EXPECT_EQ(app.control("tunnel.disconnect").value.at("enabled"), true);

    // The request leaves through the runtime's server.
    const std::string target = "/cdn-cgi/trace?tarnel_e2e=no-helper";
    const BoundedCommandResult carried = throughTheLocalProxy(target);
    EXPECT_EQ(carried.terminationStatus, 0) << carried.output;
    EXPECT_EQ(carried.output, "fl=1\nh=trace.tarnel.test\n");
    std::vector<std::string> peers;
    for (const TestHttpRequest& request : server_->requests()) {
        if (request.target == target) peers.push_back(request.peerAddress);
    }
    EXPECT_EQ(peers, std::vector<std::string>{TunnelTopology::kServerAddress});

    seen = app.log().size();
    app.press("tunnel.disconnect");
    ASSERT_TRUE(app.waitForLine("Stopped proxy sing-box process.", 30.0, seen)) << ::testing::PrintToString(app.log());
    EXPECT_EQ(linesFrom(app.log(), seen), Lines{"Stopped proxy sing-box process."});
    EXPECT_EQ(app.state().at("tunnelStatus"), "disconnected");
    EXPECT_NE(throughTheLocalProxy(target).terminationStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(helper_->socket()));
    EXPECT_EQ(app.finish(10.0), 0);
    EXPECT_TRUE(app.otherLines().empty()) << ::testing::PrintToString(app.otherLines());
}

// Proxy mode over the stand-in runtime, for its fault: one namespace, the
// stand-in sending the trace host to an HTTPS test server there.
class ProxyConnectFaultE2E : public NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped()) return;
        space_.emplace();
        server_ = space_->inside([] { return std::make_unique<HttpsTestServer>(); });
        answerTrace(*server_);
        helper_.emplace(*space_);
        helper_->startHelper();
        ASSERT_TRUE(helper_->listening());
    }
    void TearDown() override { helper_.reset(); }

    // A driver whose proxy runtime has `faults` and sends the trace host to
    // the test server.
    [[nodiscard]] std::unique_ptr<AppStateDriver> driver(const std::string& faults) const {
        AppStateDriver::Checks checks;
        checks.ipRouteAddress = "127.0.0.1";
        checks.wildcardDNSDomain = "tarnel.test";
        checks.traceHost = "trace.tarnel.test";
        checks.resolver = "127.0.0.1";
        checks.caFile = server_->caFile();
        checks.runtimeEnvironment = {"TARNEL_STANDIN_CONNECT_TO=trace.tarnel.test:443:127.0.0.1:" +
                                         std::to_string(server_->port()),
                                     "TARNEL_STANDIN_FAULT=" + faults};
        return std::make_unique<AppStateDriver>(*helper_, checks);
    }
    [[nodiscard]] std::filesystem::path proxyState() const { return helper_->runtime() / "proxy-state.json"; }

    std::optional<NetworkNamespace> space_;
    std::unique_ptr<HttpsTestServer> server_;
    std::optional<HelperHarness> helper_;
};

// A runtime that exits as it starts: a fault only the stand-in plays.
TEST_F(ProxyConnectFaultE2E, ARuntimeThatExitsFailsTheConnectWithoutTouchingTheSystemProxy) {
    if (IsSkipped()) return;
    const auto app = driver("exit=3");
    importOneRoute(*app, realityLink("RO%20proxy"));
    const std::size_t seen = app->log().size();

    app->send({{"command", "connect"}, {"mode", "proxy"}});
    const auto failed = app->waitForLine("Connect failed: ", 30.0, seen);
    ASSERT_TRUE(failed) << ::testing::PrintToString(app->log());
    EXPECT_EQ(*failed, "Connect failed: sing-box exited before the proxy became usable.");
    const json::Value state = app->state();
    EXPECT_EQ(state.at("tunnelStatus"), "failed");
    EXPECT_EQ(state.at("activeMode"), "proxy");
    EXPECT_TRUE(state.at("activeRouteID").is_null());
    EXPECT_TRUE(state.at("proxyProcess").is_null());
    EXPECT_FALSE(std::filesystem::exists(proxyState()));
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(app->finish(10.0), 0);
}

class VPNConnectE2E : public TunnelDriverTest {
protected:
    void SetUp() override {
        TunnelDriverTest::SetUp();
        if (IsSkipped()) return;
        setUpTunnel({}, TunnelTopology::Server::runtime);
        ASSERT_TRUE(helper_->listening());
        topology_->runtimeServer().serve(serverRoute());
    }
    void TearDown() override {
        second_.reset();
        first_.reset();
        helper_.reset();
    }

    std::optional<AppStateDriver> first_;
    std::optional<AppStateDriver> second_;
};

TEST_F(VPNConnectE2E, AConnectionOutlivesTheApplicationsCrashAndTheNextRunReplacesAndEndsIt) {
    if (IsSkipped()) return;
    first_.emplace(*helper_, checks_, nullptr, realRuntimeDriverOptions(*topology_));
    first_->send(
        {{"command", "paste"}, {"text", "\n " + realityLink("RO%20one") + "\n" + realityLink("RO%20two") + " \n"}});
    ASSERT_TRUE(first_->waitForLine("Imported 2 route(s). Selected ", 30.0)) << ::testing::PrintToString(first_->log());
    std::size_t seen = first_->log().size();

    first_->send({{"command", "connect"}});
    const auto connected = first_->waitForLine("Connected through ", 90.0, seen);
    ASSERT_TRUE(connected) << ::testing::PrintToString(first_->log());
    EXPECT_TRUE(connected->ends_with(" after IP, DNS, and HTTPS checks.")) << *connected;
    EXPECT_EQ(linesFrom(first_->log(), seen).front(),
              "Privileged helper version 35 is live at PID " + std::to_string(helper_->helperPid()) + ".");
    const auto runtime = helperRuntime();
    ASSERT_TRUE(runtime);
    const Lines command = runtimeCommand(*runtime);
    ASSERT_EQ(command.size(), 2U);
    EXPECT_TRUE(command[0].starts_with("sing-box-")) << command[0];
    EXPECT_EQ(command[1], "run");

    // The lease monitor renews the kill switch's lease every 20 s (the wait
    // leaves room for a slow machine's renewal), and the health monitor's
    // rounds pass without a word.
    seen = first_->log().size();
    const double lease = leaseEnd();
    EXPECT_TRUE(leaseEndsAfter(lease + 15.0, 20.0 + 10.0));
    EXPECT_EQ(linesFrom(first_->log(), seen), Lines{});
    EXPECT_EQ(first_->state().at("tunnelStatus"), "connected");

    // The application crashes; its next run finds the tunnel and keeps its
    // lease renewed at once (not a period later), but claims no route for it.
    // How soon it starts and finds the tunnel is a speed figure: the wait
    // only bounds a fault.
    first_->kill();
    const double leftLease = leaseEnd();
    second_.emplace(*helper_, checks_, &*first_, realRuntimeDriverOptions(*topology_));
    const auto found = second_->waitForLine("Found privileged VPN process ", 60.0);
    ASSERT_TRUE(found) << ::testing::PrintToString(second_->log());
    EXPECT_EQ(*found, "Found privileged VPN process " + std::to_string(*runtime) +
                          " after app launch, but its signed route identity cannot be verified. Use Connect to "
                          "replace it or Disconnect to stop it.");
    EXPECT_TRUE(leaseEndsAfter(leftLease, 10.0));
    EXPECT_EQ(second_->settingsText().find("app.tarnel.direct.activeRouteID"), std::string::npos)
        << second_->settingsText();
    json::Value state = second_->state();
    EXPECT_EQ(state.at("tunnelStatus"), "failed");
    EXPECT_EQ(state.at("activeMode"), "tun");
    EXPECT_EQ(state.at("routes").size(), 2U);

    // Connect replaces it under protection.
    seen = second_->log().size();
    second_->send({{"command", "connect"}});
    const auto switched = second_->waitForLine("Switched to ", 90.0, seen);
    ASSERT_TRUE(switched) << ::testing::PrintToString(second_->log());
    EXPECT_TRUE(switched->ends_with(" after IP, DNS, and HTTPS checks.")) << *switched;
    EXPECT_TRUE(second_->waitForLine(
        "Found an existing privileged VPN runtime; treating this Connect as a protected replacement.", 0.0, seen));
    const auto replacement = helperRuntime();
    ASSERT_TRUE(replacement);
    EXPECT_NE(*replacement, *runtime);

    // A runtime that dies fails the connection at the monitor's next round
    // (every 10 s; the wait leaves room for a slow machine's round).
    seen = second_->log().size();
    ASSERT_EQ(::kill(static_cast<pid_t>(*replacement), SIGKILL), 0);
    const auto died = second_->waitForLine("VPN process stopped unexpectedly.", 10.0 + 20.0, seen);
    ASSERT_TRUE(died) << ::testing::PrintToString(second_->log());
    EXPECT_EQ(*died, "VPN process stopped unexpectedly. Status changed to Failed.");
    EXPECT_EQ(second_->state().at("tunnelStatus"), "failed");

    // Disconnect restores direct internet and leaves nothing behind.
    seen = second_->log().size();
    second_->send({{"command", "disconnect"}});
    ASSERT_TRUE(second_->waitForLine("Stopped TUN sing-box process.", 30.0, seen))
        << ::testing::PrintToString(second_->log());
    state = second_->state();
    EXPECT_EQ(state.at("tunnelStatus"), "disconnected");
    EXPECT_TRUE(state.at("activeMode").is_null());
    EXPECT_EQ(helper_->operate("protection").values.at("result").at("active"), false);
    for (const auto& link : topology_->client().links()) EXPECT_FALSE(link.name.starts_with("utun")) << link.name;
    EXPECT_FALSE(std::filesystem::exists(helper_->runtime() / PacketFilterKillSwitch::stateFileName));
    EXPECT_TRUE(helper_->pf().anchorRules().empty());
    EXPECT_EQ(second_->finish(10.0), 0);
    EXPECT_TRUE(second_->otherLines().empty()) << ::testing::PrintToString(second_->otherLines());
}

}  // namespace
}  // namespace tarnel::testing
