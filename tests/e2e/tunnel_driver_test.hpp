#pragma once

// A test of the application state over the namespaces of tunnel_topology.hpp:
// the HTTPS test server on the internet host, the helper over the enforcing
// pfctl stand-in in the client namespace, and the driver's traffic checks
// aimed at the internet host through the tunnel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/catalog/route_model.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "helper/protection/packet_filter_kill_switch.hpp"
#include "tests/e2e/app_state_driver.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/tunnel_topology.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"

namespace tarnel::testing {

// The HTTPS test server of the internet host (port 443), answering the
// traffic checks' trace URL; its certificate from `authority`, or from an
// authority of its own.
inline std::unique_ptr<HttpsTestServer> internetTraceServer(const TunnelTopology& topology,
                                                            const TestCertificateAuthority* authority = nullptr) {
    auto server = topology.internet().inside([authority] {
        HttpsTestServer::Options options;
        options.address = TunnelTopology::kInternetAddress;
        options.port = 443;
        options.authority = authority;
        return std::make_unique<HttpsTestServer>(options);
    });
    answerTrace(*server);
    return server;
}

// The driver's traffic checks, aimed at the internet host through the
// tunnel (its resolver 172.19.0.2), trusting `caFile`.
inline AppStateDriver::Checks tunnelChecks(const std::filesystem::path& caFile) {
    AppStateDriver::Checks checks;
    checks.ipRouteAddress = TunnelTopology::kInternetAddress;
    checks.wildcardDNSDomain = "tarnel.test";
    checks.traceHost = "trace.tarnel.test";
    checks.resolver = "172.19.0.2";
    checks.allowedAddresses = {TunnelTopology::kInternetAddress};
    checks.caFile = caFile;
    return checks;
}

// A helper over the enforcing pfctl stand-in whose client application
// carries the real runtime, trusting the topology's authority through its
// system certificate store (a topology with Server::runtime).
inline HelperHarness::Options realRuntimeHelperOptions(const TunnelTopology& topology) {
    HelperHarness::Options options;
    options.enforcing = true;
    options.runtime = FixtureRuntime::real;
    options.systemCertificates = topology.certificateAuthority().certificateFile();
    return options;
}

// A driver whose application carries the real runtime, trusting the
// topology's authority through its system certificate store.
inline AppStateDriver::Options realRuntimeDriverOptions(const TunnelTopology& topology) {
    AppStateDriver::Options options;
    options.runtime = FixtureRuntime::real;
    options.systemCertificates = topology.certificateAuthority().certificateFile();
    return options;
}

class TunnelDriverTest : public NamespaceTest {
protected:
    // Builds the namespaces and starts the server and the helper, with
    // `helperEnvironment` ("KEY=value") added to the helper's environment.
    // With Server::runtime the helper and the trace server are those of the
    // real runtime (realRuntimeHelperOptions, the topology's authority), and
    // a driver takes realRuntimeDriverOptions(*topology_).
    void setUpTunnel(const std::vector<std::string>& helperEnvironment = {},
                     TunnelTopology::Server tunnelServer = TunnelTopology::Server::standIn) {
        buildTunnel(tunnelServer);
        helper_->startHelper(helperEnvironment);
    }
    // The same without starting the helper: its harness is ready, its socket
    // named, and nothing listens there.
    void buildTunnel(TunnelTopology::Server tunnelServer = TunnelTopology::Server::standIn) {
        topology_.emplace(tunnelServer);
        const bool real = tunnelServer == TunnelTopology::Server::runtime;
        server_ = internetTraceServer(*topology_, real ? &topology_->certificateAuthority() : nullptr);
        helper_.emplace(topology_->client(),
                        real ? realRuntimeHelperOptions(*topology_) : HelperHarness::enforcingOptions(true));
        checks_ = tunnelChecks(server_->caFile());
    }

    // The helper's tunnel process, none when it runs none.
    [[nodiscard]] std::optional<std::int64_t> helperRuntime() const {
        const Reply status = helper_->operate("status");
        const json::Value& result = status.values.at("result");
        if (!result.contains("processIdentifier")) return std::nullopt;
        return result.at("processIdentifier").get<std::int64_t>();
    }
    // The kill switch's lease end, as its record holds it.
    [[nodiscard]] double leaseEnd() const {
        const auto record = files::readIfExists(helper_->runtime() / PacketFilterKillSwitch::stateFileName);
        if (!record) return 0.0;
        return PacketFilterKillSwitch::State::decode(*record).leaseExpiresAt;
    }
    // Waits up to `seconds` for the lease to end later than `than`.
    [[nodiscard]] bool leaseEndsAfter(double than, double seconds) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (leaseEnd() <= than) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    std::optional<TunnelTopology> topology_;
    std::unique_ptr<HttpsTestServer> server_;
    std::optional<HelperHarness> helper_;
    AppStateDriver::Checks checks_;
};

// A Trojan route to the tunnel server's address at `port`.
inline RouteNode trojanRoute(std::string id, std::string nodeCode, std::int64_t port) {
    RouteNode route;
    route.id = std::move(id);
    route.transport = RouteTransport::trojan;
    route.title = nodeCode + " Trojan";
    route.nodeCode = std::move(nodeCode);
    route.server = TunnelTopology::kEndpointAddress;
    route.port = port;
    route.password = "secret";
    route.serverName = "tarnel.test";
    route.fingerprint = "chrome";
    return route;
}

// One driver over a helper whose stand-in runtimes play the faults given to
// startWithFaults (TARNEL_STANDIN_FAULT, faults.hpp).
class StandInFaultDriverTest : public TunnelDriverTest {
protected:
    // A route at this port of the endpoint makes the runtime exit during its
    // start with exitingRuntimeFaults (meant for that server only); a route
    // at the endpoint's own port reaches the tunnel server.
    static constexpr std::int64_t kExitingPort = 7001;
    [[nodiscard]] static std::string exitingRuntimeFaults() {
        return "exit=3,only-server=" + std::string(TunnelTopology::kEndpointAddress) + ":" +
               std::to_string(kExitingPort);
    }

    void startWithFaults(const std::string& faults) {
        setUpTunnel({"TARNEL_STANDIN_FAULT=" + faults});
        ASSERT_TRUE(helper_->listening());
        driver_.emplace(*helper_, checks_);
    }
    void TearDown() override {
        driver_.reset();
        helper_.reset();
    }

    std::optional<AppStateDriver> driver_;
};

// One driver over a helper whose runtime exits during its start for a route
// at `kExitingPort`.
class ExitingRuntimeDriverTest : public StandInFaultDriverTest {
protected:
    void SetUp() override {
        StandInFaultDriverTest::SetUp();
        if (IsSkipped()) return;
        startWithFaults(exitingRuntimeFaults());
    }
};

}  // namespace tarnel::testing
