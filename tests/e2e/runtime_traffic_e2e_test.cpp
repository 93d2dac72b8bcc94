// Real traffic of every transport kind through the real sing-box runtime. The
// application state (the driver, as "nobody", the main executable of a signed
// application that carries the real runtime) connects through the real helper
// over the enforcing pfctl stand-in, in the namespaces of tunnel_topology.hpp
// with the real runtime as the tunnel server: one inbound at a time,
// restarted for each kind, with the route record's passwords, UUIDs and
// server name. The helper and the driver run with a system certificate store
// that holds the topology's authority, which issued the server's
// certificates and the internet host's HTTPS server's: the runtime trusts
// them as a machine trusts its roots, and nothing in its configuration says
// so (every TLS block stays as the builder writes it, verification on).
//
// TUN mode, every kind: Connect passes the IP, DNS and HTTPS checks through
// the tunnel, the requests reach the internet host from the server's address
// and the lookups reach the resolver from there, through the proxy; Disconnect
// leaves no interface, no anchor rule and no record. A kind whose outbound the
// runtime leaves out (its build tag missing) fails closed with the runtime's
// own refusal; with a runtime that has the tag, its row carries traffic like
// the others. Proxy mode, five kinds: the local mixed inbound carries the
// application's probe, the system proxy is set through the networksetup
// stand-in and unset at Disconnect.
//
// DNS through the tunnel: while a tunnel runs, a lookup sent to the tunnel's
// DNS address (where the system's resolver points) gets the answer that only
// the configured resolver knows, asked over TCP from the server's address;
// without a runtime nothing answers there.
//
// One topology and one helper serve every row of a suite; each row has a
// driver of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/route_model.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/contract/helper_contract.hpp"
#include "helper/protection/packet_filter_kill_switch.hpp"
#include "helper/protection/system_dns_override.hpp"
#include "helper/runtime/privileged_runtime.hpp"
#include "platform/runtime_form.hpp"
#include "tests/e2e/app_state_driver.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/runtime_server.hpp"
#include "tests/e2e/tunnel_driver_test.hpp"
#include "tests/e2e/tunnel_topology.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/tunnel/runtime_requirements.hpp"
#include "tools/app-state-driver/udp_host_resolver.hpp"

namespace tarnel::testing {
namespace {

using Lines = std::vector<std::string>;

using Mode = testing::RuntimeMode;
using Row = testing::KindAndMode;

// Whether the two files hold the same bytes.
bool sameBytes(const std::filesystem::path& one, const std::filesystem::path& other) {
    std::ifstream a(one, std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    if (!a || !b || std::filesystem::file_size(one) != std::filesystem::file_size(other)) return false;
    std::vector<char> left(1 << 20);
    std::vector<char> right(1 << 20);
    while (a && b) {
        a.read(left.data(), static_cast<std::streamsize>(left.size()));
        b.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (a.gcount() != b.gcount() || !std::equal(left.begin(), left.begin() + a.gcount(), right.begin()))
            return false;
    }
    return a.eof() && b.eof();
}

// The entries of `lines` from the `from`-th on.
Lines linesFrom(const Lines& lines, std::size_t from) {
    return from < lines.size() ? Lines(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()) : Lines{};
}

bool anyLine(const Lines& lines, const auto& matches) { return std::any_of(lines.begin(), lines.end(), matches); }

// What every row shares: the topology with the real runtime's server, the
// internet host's HTTPS server (its certificate from the topology's
// authority) and the helper (trusting that authority).
struct Surroundings {
    TunnelTopology topology{TunnelTopology::Server::runtime};
    std::unique_ptr<HttpsTestServer> trace = internetTraceServer(topology, &topology.certificateAuthority());
    HelperHarness helper{topology.client(), realRuntimeHelperOptions(topology)};
    RuntimeForm::RuntimeFeatures features = RuntimeForm::featuresOf(realRuntime()).value();
};

class RuntimeTrafficTest : public NamespaceTest {
protected:
    static void TearDownTestSuite() { shared_.reset(); }

    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped()) return;
        if (!shared_) {
            shared_ = std::make_unique<Surroundings>();
            shared_->helper.startHelper();
        }
        ASSERT_TRUE(shared_->helper.listening());
        requestsBefore_ = shared_->trace->requests().size();
        queriesBefore_ = shared_->topology.resolverQueries().size();
    }

    // A driver of the application with the real runtime, trusting the
    // topology's authority through its system certificate store.
    [[nodiscard]] std::unique_ptr<AppStateDriver> driver() const {
        return std::make_unique<AppStateDriver>(helper(), tunnelChecks(shared_->trace->caFile()), nullptr,
                                                realRuntimeDriverOptions(shared_->topology));
    }
    // Makes `route` the driver's one route, selected.
    static void chooseRoute(AppStateDriver& app, const RouteNode& route) {
        app.send({{"command", "routes"}, {"routes", json::Value::array({route.toJson()})}});
        ASSERT_TRUE(app.waitForLine("Selected " + route.diagnosticDescription() + ".", 10.0))
            << ::testing::PrintToString(app.log());
    }

    // The requests and lookups of this row reached the internet host from the
    // server's address: the trace requests at the HTTPS server, and at the
    // resolver, over TCP as the client's configuration asks, the trace host
    // and, in TUN mode, the DNS check's name.
    void expectTrafficFromTheServer(Mode mode) const {
        const std::vector<TestHttpRequest> requests = shared_->trace->requests();
        ASSERT_GT(requests.size(), requestsBefore_);
        for (std::size_t index = requestsBefore_; index < requests.size(); ++index) {
            EXPECT_EQ(requests[index].peerAddress, TunnelTopology::kServerAddress) << requests[index].target;
            EXPECT_EQ(requests[index].path, "/cdn-cgi/trace");
        }
        const std::string from = std::string(" from ") + TunnelTopology::kServerAddress;
        const Lines queries = linesFrom(shared_->topology.resolverQueries(), queriesBefore_);
        EXPECT_TRUE(anyLine(queries, [&](const std::string& line) { return line == "tcp trace.tarnel.test" + from; }))
            << ::testing::PrintToString(queries);
        if (mode == Mode::tunnel) {
            EXPECT_TRUE(anyLine(queries, [&](const std::string& line) {
                return line.starts_with("tcp ") && line.ends_with(".1-1-1-1.tarnel.test" + from);
            })) << ::testing::PrintToString(queries);
        }
    }

    // Nothing of a VPN connection is left: no tunnel process, interface,
    // anchor rule, protection or record.
    void expectNothingLeft() const {
        EXPECT_FALSE(helper().operate("status").values.at("result").contains("processIdentifier"));
        EXPECT_EQ(helper().operate("protection").values.at("result").at("active"), false);
        for (const auto& link : shared_->topology.client().links())
            EXPECT_FALSE(link.name.starts_with("utun")) << link.name;
        EXPECT_TRUE(helper().pf().anchorRules().empty());
        for (const std::string_view record :
             {PrivilegedRuntime::tunnelStateFileName, PacketFilterKillSwitch::stateFileName,
              SystemDNSOverride::stateFileName, PrivilegedRuntime::proxyStateFileName}) {
            EXPECT_FALSE(std::filesystem::exists(helper().runtime() / record)) << record;
        }
    }

    // Connects `app` in TUN mode through `route` and checks that the helper
    // runs the real runtime.
    static void connectTunnel(AppStateDriver& app, const RouteNode& route) {
        const std::size_t seen = app.log().size();
        app.send({{"command", "connect"}, {"mode", "tun"}});
        const auto connected = app.waitForLine("Connected through ", 90.0, seen);
        ASSERT_TRUE(connected) << ::testing::PrintToString(app.log()) << "\n"
                               << helper().log() << "\n"
                               << server().log();
        EXPECT_EQ(*connected,
                  "Connected through " + route.diagnosticDescription() + " after IP, DNS, and HTTPS checks.");
        const json::Value status = helper().operate("status").values.at("result");
        ASSERT_TRUE(status.contains("processIdentifier")) << status.dump();
        EXPECT_TRUE(sameBytes("/proc/" + std::to_string(status.at("processIdentifier").get<std::int64_t>()) + "/exe",
                              developmentSignedRealRuntime()));
    }
    static void disconnectTunnel(AppStateDriver& app) {
        const std::size_t seen = app.log().size();
        app.send({{"command", "disconnect"}});
        ASSERT_TRUE(app.waitForLine("Stopped TUN sing-box process.", 30.0, seen))
            << ::testing::PrintToString(app.log());
    }

    [[nodiscard]] static const HelperHarness& helper() { return shared_->helper; }
    [[nodiscard]] static RuntimeServer& server() { return shared_->topology.runtimeServer(); }

    static std::unique_ptr<Surroundings> shared_;
    std::size_t requestsBefore_ = 0;
    std::size_t queriesBefore_ = 0;
};

std::unique_ptr<Surroundings> RuntimeTrafficTest::shared_;

class RuntimeTraffic : public RuntimeTrafficTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RuntimeTraffic, TheKindCarriesTheChecksThroughTheRealRuntimeOrIsRefusedInItsOwnWords) {
    if (IsSkipped()) return;
    const auto [transport, mode] = GetParam();
    const RouteNode route = RuntimeServer::route(transport);
    const std::optional<RuntimeRequirement> requirement = runtimeRequirementOf(transport);
    const bool refused = requirement && !shared_->features.has(requirement->tag);
    if (!refused) server().serve(route);
    const auto app = driver();
    ASSERT_NO_FATAL_FAILURE(chooseRoute(*app, route));
    std::size_t seen = app->log().size();

    if (refused) {
        // The runtime refuses the outbound as it starts: the route fails,
        // and the plan's end takes the protection down.
        app->send({{"command", "connect"}, {"mode", "tun"}});
        ASSERT_TRUE(
            app->waitForLine("Direct internet was restored after the connection plan was exhausted.", 90.0, seen))
            << ::testing::PrintToString(app->log());
        // The runtime ends as soon as it has read its configuration, either
        // side of the helper's live code check (connection_plan_e2e_test.cpp).
        const std::string attempt = "Route attempt failed for " + route.displayTitle() + ": ";
        const auto failed = app->waitForLine(attempt, 0.0, seen);
        ASSERT_TRUE(failed) << ::testing::PrintToString(app->log());
        EXPECT_THAT(failed->substr(attempt.size()),
                    ::testing::AnyOf("The tunnel runtime exited during startup.",
                                     "The tunnel interface did not appear during startup."));
        const std::string log =
            files::readIfExists(helper().runtime() / PrivilegedRuntime::tunnelLogFileName).value_or("");
        // Its last line, after the level (coloured: the helper gives the
        // runtime no terminal and no --disable-color).
        EXPECT_TRUE(
            log.ends_with("[0000] create service: initialize outbound[0]: " + std::string(requirement->refusal) + "\n"))
            << log;
        EXPECT_EQ(app->state().at("tunnelStatus"), "failed");
        EXPECT_EQ(shared_->trace->requests().size(), requestsBefore_);
        expectNothingLeft();
        EXPECT_EQ(app->finish(10.0), 0);
        return;
    }

    if (mode == Mode::tunnel) {
        ASSERT_NO_FATAL_FAILURE(connectTunnel(*app, route));
        expectTrafficFromTheServer(mode);
        ASSERT_NO_FATAL_FAILURE(disconnectTunnel(*app));
    } else {
        app->send({{"command", "connect"}, {"mode", "proxy"}});
        const auto started = app->waitForLine("Started proxy fallback for ", 60.0, seen);
        ASSERT_TRUE(started) << ::testing::PrintToString(app->log()) << "\n" << server().log();
        EXPECT_EQ(*started,
                  "Started proxy fallback for " + route.diagnosticDescription() + ". System proxy enabled on Wi-Fi.");
        EXPECT_EQ(files::readIfExists(helper().runtime() / PrivilegedRuntime::proxyStateFileName),
                  R"({"serviceName":"Wi-Fi"})");
        const json::Value state = app->state();
        ASSERT_TRUE(state.at("proxyProcess").is_number_integer()) << state.dump();
        EXPECT_TRUE(sameBytes("/proc/" + std::to_string(state.at("proxyProcess").get<std::int64_t>()) + "/exe",
                              developmentSignedRealRuntime()));
        expectTrafficFromTheServer(mode);

        seen = app->log().size();
        app->send({{"command", "disconnect"}});
        ASSERT_TRUE(app->waitForLine("Stopped proxy sing-box process.", 30.0, seen))
            << ::testing::PrintToString(app->log());
        EXPECT_EQ(linesFrom(app->log(), seen),
                  (Lines{"Disabled system proxy on Wi-Fi.", "Stopped proxy sing-box process."}));
        EXPECT_TRUE(app->state().at("proxyProcess").is_null());
    }
    const json::Value state = app->state();
    EXPECT_EQ(state.at("tunnelStatus"), "disconnected");
    EXPECT_TRUE(state.at("activeMode").is_null());
    expectNothingLeft();
    EXPECT_EQ(app->finish(10.0), 0);
    EXPECT_TRUE(app->otherLines().empty()) << ::testing::PrintToString(app->otherLines());
}

std::vector<Row> rows() {
    std::vector<Row> rows;
    for (const RouteTransport transport : kAllRouteTransports) rows.push_back(Row{transport, Mode::tunnel});
    for (const RouteTransport transport : {RouteTransport::vless, RouteTransport::trojan, RouteTransport::shadowsocks,
                                           RouteTransport::hysteria2, RouteTransport::vmessWS}) {
        rows.push_back(Row{transport, Mode::proxy});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RuntimeTraffic, ::testing::ValuesIn(rows()), kindAndModeName);

using RuntimeTrafficDNS = RuntimeTrafficTest;

// The lookups that the system sends to the tunnel's DNS address while the
// tunnel runs are answered by the resolver of the application's
// configuration, asked through the tunnel: the runtime takes them into its
// DNS module (the TUN inbound's DNS hijack) and asks 1.1.1.1 over TCP through
// the route's outbound. The name is one that only that resolver knows, and
// nothing else in the topology answers at the tunnel's DNS address.
TEST_F(RuntimeTrafficDNS, TheTunnelsDNSAddressAnswersFromTheConfiguredResolverThroughTheTunnel) {
    if (IsSkipped()) return;
    const UdpHostResolver tunnelDNS{std::string(PrivilegedHelperContract::protectedDNSAddress)};
    const auto lookUp = [&] {
        return shared_->topology.client().inside([&] { return tunnelDNS.resolve(TunnelTopology::kResolverOnlyName); });
    };
    const auto askedForTheName = [&] {
        Lines asked;
        for (const std::string& line : linesFrom(shared_->topology.resolverQueries(), queriesBefore_)) {
            if (line.find(TunnelTopology::kResolverOnlyName) != std::string::npos) asked.push_back(line);
        }
        return asked;
    };
    EXPECT_EQ(lookUp(), Lines{}) << "something answers at the tunnel's DNS address without a runtime";

    const RouteNode route = RuntimeServer::route(RouteTransport::vless);
    server().serve(route);
    const auto app = driver();
    ASSERT_NO_FATAL_FAILURE(chooseRoute(*app, route));
    ASSERT_NO_FATAL_FAILURE(connectTunnel(*app, route));
    EXPECT_EQ(lookUp(), Lines{TunnelTopology::kResolverOnlyAddress}) << server().log();
    EXPECT_EQ(askedForTheName(), Lines{std::string("tcp ") + TunnelTopology::kResolverOnlyName + " from " +
                                       TunnelTopology::kServerAddress});
    ASSERT_NO_FATAL_FAILURE(disconnectTunnel(*app));

    EXPECT_EQ(lookUp(), Lines{});
    expectNothingLeft();
    EXPECT_EQ(app->finish(10.0), 0);
}

}  // namespace
}  // namespace tarnel::testing
