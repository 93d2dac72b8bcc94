// Connect pressed → Connected, end to end, over each runtime, with the same
// driver and topology as the end-to-end tests: the application-state driver
// (the window, as "nobody", the main executable of a signed application) in
// the client namespace of tests/e2e/tunnel_topology.hpp, the real helper over
// the enforcing pfctl stand-in, and one route, the same Hysteria2 record for
// both, at the tunnel server's endpoint 203.0.113.5:7000:
//
//   BM_ConnectPressedToConnected/standin_runtime  the sing-box stand-in in the application, the
//                                                 stand-in's tunnel server
//   BM_ConnectPressedToConnected/real_runtime     the pinned sing-box release in the application and
//                                                 as the server; the helper and the driver trust the
//                                                 topology's authority through their system
//                                                 certificate store
//
// Each iteration is one Connect through the window: from the driver's stamp of
// the press to its stamp of the "Connected through ..." line, once the IP, DNS
// and HTTPS checks passed through the tunnel (both stamps on the monotonic
// clock). The Disconnect after it is not measured. Each repetition builds the
// topology, the helper and the driver afresh, so its first Connect is the
// first of the helper's life.
//
// Needs root: it makes network namespaces; without root it reports the
// benchmark as skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/catalog/route_model.hpp"
#include "common/base/json.hpp"
#include "tests/e2e/app_state_driver.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/runtime_server.hpp"
#include "tests/e2e/tunnel_driver_test.hpp"
#include "tests/e2e/tunnel_topology.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/https_test_server.hpp"

namespace tarnel {
namespace {

using testing::AppStateDriver;
using testing::HelperHarness;
using testing::TunnelTopology;

// The route of both runtimes: the Hysteria2 record that the runtime's server
// accepts, at the port where the stand-in's tunnel server listens.
RouteNode connectRoute() {
    RouteNode route = testing::RuntimeServer::route(RouteTransport::hysteria2);
    route.port = TunnelTopology::kEndpointPort;
    return route;
}

// The topology with the tunnel server of `server`, the internet host's HTTPS
// server, the helper and one driver whose one route, selected, is
// connectRoute().
class ConnectSetup {
public:
    explicit ConnectSetup(TunnelTopology::Server server) : topology_(server) {
        const bool real = server == TunnelTopology::Server::runtime;
        trace_ = testing::internetTraceServer(topology_, real ? &topology_.certificateAuthority() : nullptr);
        helper_.emplace(topology_.client(), real ? testing::realRuntimeHelperOptions(topology_)
                                                 : HelperHarness::enforcingOptions(true));
        helper_->startHelper();
        if (!helper_->listening()) throw std::runtime_error("the helper does not listen");
        if (real) topology_.runtimeServer().serve(route_);
        driver_.emplace(*helper_, testing::tunnelChecks(trace_->caFile()), nullptr,
                        real ? testing::realRuntimeDriverOptions(topology_) : AppStateDriver::Options{});
        driver_->send({{"command", "routes"}, {"routes", json::Value::array({route_.toJson()})}});
        if (!driver_->waitForLine("Selected " + route_.diagnosticDescription() + ".", 10.0)) {
            throw std::runtime_error("the driver did not take the route");
        }
    }

    // One Connect through the window: the seconds from the press to the
    // "Connected through" line.
    double connect() {
        const std::size_t seen = driver_->logEntries().size();
        const double pressed = driver_->press("tunnel.connect");
        const auto connected = driver_->waitForEntry("Connected through ", 90.0, seen);
        if (!connected) throw std::runtime_error("no connection:" + logSince(seen));
        return connected->at - pressed;
    }
    // Disconnect through the window, and the connection task's end.
    void disconnect() {
        const std::size_t seen = driver_->logEntries().size();
        driver_->press("tunnel.disconnect");
        if (!driver_->waitForEntry("Stopped TUN sing-box process.", 30.0, seen) ||
            !driver_->waitUntilTheRunEnds(30.0)) {
            throw std::runtime_error("no disconnect:" + logSince(seen));
        }
    }

private:
    [[nodiscard]] std::string logSince(std::size_t from) const {
        std::string text;
        const auto entries = driver_->logEntries();
        for (std::size_t index = from; index < entries.size(); ++index) text += "\n  " + entries[index].text;
        return text;
    }

    const RouteNode route_ = connectRoute();
    TunnelTopology topology_;
    std::unique_ptr<testing::HttpsTestServer> trace_;
    std::optional<HelperHarness> helper_;
    std::optional<AppStateDriver> driver_;
};

void BM_ConnectPressedToConnected(benchmark::State& state, TunnelTopology::Server server) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root (network namespaces)");
        return;
    }
    ConnectSetup setup(server);
    for (auto _ : state) {
        state.SetIterationTime(setup.connect());
        state.PauseTiming();
        setup.disconnect();
        state.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_ConnectPressedToConnected, standin_runtime, TunnelTopology::Server::standIn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_ConnectPressedToConnected, real_runtime, TunnelTopology::Server::runtime)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace tarnel
