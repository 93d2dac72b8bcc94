// The kill switch on real packets, through the helper program, in the
// namespaces of tunnel_topology.hpp with the real sing-box runtime at both
// ends: the client runs the helper over the enforcing pfctl stand-in, and the
// helper runs the real runtime (the one a fixture application carries), whose
// TUIC tunnel ends at the real runtime's server (endpoint 203.0.113.5:7000,
// over UDP, like the stand-in's tunnel server, so nothing answers TCP there);
// the tunnel's resolver 172.19.0.2 is the client runtime's DNS hijack, which
// asks 1.1.1.1 through the tunnel. The runtime's routing decides no cell of
// the kill switch: LeakHosts answers at 172.19.0.2 outside a tunnel too, and
// a query there bound to en0 goes around any runtime, so that only the kill
// switch stops it, before a tunnel exists and once it is promoted to one; and
// LeakHosts sends the client's second IPv6 source by the main table, around
// the runtime's strict route, so that only the kill switch stops it while a
// tunnel runs, to the internet host and to the LAN's IPv6 resolver alike.
// The client's first IPv6 source, and its LAN address to the LAN host's IPv6
// address, are left to the runtime: they show the runtime's own block
// wherever a runtime runs, also once the protection is down. The helper and
// the directly started runtime trust the topology's authority through their
// system certificate store. The application's side is the client program of
// helper_harness.hpp. The probes and hosts are those of leak_probes.hpp: each
// probe is what a leak would use; the table gives, for each protection state,
// what the rule text (and, for those two IPv6 probes, the runtime) lets out,
// and the "off" states are every probe's positive control.
//
// No stand-in fault is needed: the "connecting" state (the kill switch on
// before any tunnel) is a start the runtime itself refuses, a route of a kind
// whose outbound its build leaves out.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/catalog/route_model.hpp"
#include "app/tunnel/sing_box_config.hpp"
#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/unique_fd.hpp"
#include "common/process/child_process.hpp"
#include "helper/protection/packet_filter_kill_switch.hpp"
#include "helper/runtime/privileged_runtime.hpp"
#include "platform/runtime_form.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/leak_probes.hpp"
#include "tests/e2e/runtime_server.hpp"
#include "tests/e2e/tunnel_driver_test.hpp"
#include "tests/e2e/tunnel_topology.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/system_certificates.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tunnel/runtime_requirements.hpp"

namespace tarnel::testing {
namespace {

constexpr TunnelTopology::Server kServer = TunnelTopology::Server::runtime;

// The route record of `transport` that the topology's server accepts, at
// `endpoint` port 7000.
RouteNode routeAt(RouteTransport transport, const std::string& endpoint = TunnelTopology::kEndpointAddress) {
    RouteNode route = RuntimeServer::route(transport);
    route.server = endpoint;
    route.port = TunnelTopology::kEndpointPort;
    return route;
}

// The configuration the application would send for `route`, pinned to en0.
std::string configurationOf(const RouteNode& route) { return SingBoxConfig::tunnelConfiguration(route, "en0"); }

class LeakTable : public NamespaceTest {
protected:
    // Where nothing answers: the endpoint of a route whose tunnel carries
    // nothing.
    static constexpr const char* kSilentEndpoint = "203.0.113.6";

    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped()) return;
        topology_.emplace(kServer);
        hosts_.emplace(*topology_);
        topology_->runtimeServer().serve(route_);
        helper_.emplace(client(), realRuntimeHelperOptions(*topology_));
    }
    void TearDown() override {
        stopRuntime();
        helper_.reset();
    }

    // The runtime started directly in the client namespace, in the form the
    // helper would launch (its TUN interface named utun0); waits up to 20 s
    // for its "sing-box started" line, written once its tunnel and routes are
    // in place.
    void startRuntime() {
        const auto features = RuntimeForm::featuresOf(realRuntime());
        files::writeAtomically(directory_.path() / "config.json",
                               RuntimeForm::runtimeForm(configurationOf(route_), {features, "utun0"}));
        files::writeAtomically(runtimeLog(), "");
        const UniqueFd log(::open(runtimeLog().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(log) << runtimeLog();
        ChildProcess::Options options;
        options.executable = realRuntime();
        options.arguments = {"--disable-color", "run", "-c", (directory_.path() / "config.json").string()};
        options.inputRedirect = ChildProcess::Redirect::null();
        options.output = ChildProcess::Redirect::to(log.get());
        options.error = ChildProcess::Redirect::to(log.get());
        runtime_.emplace(client().launch(withSystemCertificates(options, authority())));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (files::readIfExists(runtimeLog()).value_or("").find("sing-box started") == std::string::npos) {
            ASSERT_TRUE(runtime_->isRunning() && std::chrono::steady_clock::now() < until)
                << "the runtime did not start:\n" << files::readIfExists(runtimeLog()).value_or("");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void stopRuntime() {
        if (runtime_) runtime_->stop(2.0, 2.0);
        runtime_.reset();
    }

    // Moves the kill switch's lease into the past, as time would, and waits
    // for the helper's watchdog to take the protection down.
    bool expireLease() const {
        const std::filesystem::path record = helper_->runtime() / PacketFilterKillSwitch::stateFileName;
        auto state = PacketFilterKillSwitch::State::decode(files::readIfExists(record).value_or(""));
        state.leaseExpiresAt = SystemClock::shared().wallSeconds() - 1.0;
        files::writeAtomically(record, state.encoded(), 0600);
        for (int poll = 0; poll < 200; ++poll) {
            if (!std::filesystem::exists(record) && helper_->pf().anchorRules().empty()) return true;
            ::usleep(50'000);
        }
        return false;
    }

    // Runs every probe; prints the row and gives the cells that differ from
    // the table's column.
    std::string row(LeakColumn column) const {
        return runLeakRow(client()).compare(std::string(leakColumnName(column)), column, kServer);
    }

    [[nodiscard]] const NetworkNamespace& client() const { return topology_->client(); }
    [[nodiscard]] std::filesystem::path authority() const {
        return topology_->certificateAuthority().certificateFile();
    }
    [[nodiscard]] std::filesystem::path runtimeLog() const { return directory_.path() / "runtime.log"; }

    // The route of the active states: TUIC, over UDP.
    const RouteNode route_ = routeAt(RouteTransport::tuic);
    TemporaryDirectory directory_;
    std::optional<TunnelTopology> topology_;
    std::optional<LeakHosts> hosts_;
    std::optional<ChildProcess> runtime_;
    std::optional<HelperHarness> helper_;
};

TEST_F(LeakTable, EveryProbeMatchesWhatTheRulesLetOutInEveryProtectionState) {
    if (IsSkipped()) return;
    // A kind whose outbound this runtime's build leaves out: its start is
    // the connecting state.
    const auto features = RuntimeForm::featuresOf(realRuntime());
    ASSERT_TRUE(features);
    std::optional<RouteTransport> refusedKind;
    for (const RouteTransport transport : kAllRouteTransports) {
        const auto requirement = runtimeRequirementOf(transport);
        if (!refusedKind && requirement && !features->has(requirement->tag)) refusedKind = transport;
    }
    ASSERT_TRUE(refusedKind) << "this runtime carries every kind; the connecting state needs one it refuses";
    std::string failures;

    // Off: the positive control of every probe; the one that needs a tunnel
    // is controlled with the runtime started directly, without the helper and
    // so without a kill switch.
    failures += row(LeakColumn::off);
    startRuntime();
    failures += row(LeakColumn::offRuntime);
    stopRuntime();

    // Connecting: the helper switched protection on, and the runtime never
    // brought its tunnel up: it refused the route's outbound as it started,
    // so the start failed and left the kill switch on for the route's
    // endpoint. The runtime ends as soon as it has read its configuration,
    // either side of the helper's live code check.
    helper_->startHelper();
    const Reply stalled = helper_->startTunnel(configurationOf(routeAt(*refusedKind)));
    EXPECT_THAT(stalled.values.value("errorMessage", ""),
                ::testing::AnyOf("The tunnel runtime exited during startup.",
                                 "The tunnel interface did not appear during startup."));
    EXPECT_THAT(files::readIfExists(helper_->runtime() / PrivilegedRuntime::tunnelLogFileName).value_or(""),
                ::testing::EndsWith("initialize outbound[0]: " +
                                    std::string(runtimeRequirementOf(*refusedKind)->refusal) + "\n"));
    failures += row(LeakColumn::connecting);

    // Under a route's gate: a tunnel to an endpoint where nothing answers,
    // with protection promoted to it, as while the application checks that
    // route.
    const Reply gated = helper_->startTunnel(configurationOf(routeAt(RouteTransport::tuic, kSilentEndpoint)));
    EXPECT_TRUE(gated.has("processIdentifier")) << gated.values.dump();
    failures += row(LeakColumn::underGate);

    // Active: the tunnel to the tunnel server replaces it.
    const Reply started = helper_->startTunnel(configurationOf(route_));
    EXPECT_TRUE(started.has("processIdentifier")) << started.values.dump();
    failures += row(LeakColumn::active);

    // Lease expired: the helper's watchdog takes the protection down; the
    // runtime itself still runs.
    EXPECT_TRUE(expireLease());
    failures += row(LeakColumn::leaseExpired);

    // After disconnect: a fresh start, then the application's disconnect.
    const Reply restarted = helper_->startTunnel(configurationOf(route_));
    EXPECT_TRUE(restarted.has("processIdentifier")) << restarted.values.dump();
    EXPECT_EQ(helper_->call("disconnectTunnelWithReply:").values, json::parse(R"({"ok":true})"));
    failures += row(LeakColumn::disconnected);
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace tarnel::testing
