// A helper started by its socket for a caller, as systemd starts the
// installed one (the socket held as its socket unit holds it, the helper
// started by systemd-socket-activate: tests/e2e/socket_activator.hpp): how
// long the caller waits from its connect to the helper's hello, which the
// helper sends only once it has reconciled what the helper before it left
// (launch recovery) and admitted the caller. That wait must fit in the
// application's time-outs: 0.75 s for each question of the launch probe
// (three attempts), 2 s for a Connect's.
//
//   BM_ActivatedHelperHello/<runtime>/tunnel_kept  the helper before it ran a tunnel with its kill
//                                                  switch and was ended by SIGTERM: the new one
//                                                  verifies the runtime (its file and the live
//                                                  process) and applies the kill switch again
//   BM_ActivatedHelperHello/<runtime>/nothing_kept the helper before it ended with nothing running
// where <runtime> is standin_runtime (the sing-box stand-in) or real_runtime
// (the pinned sing-box release in its runtime form, whose file recovery
// verifies).
//
// Each iteration: (not measured) a tunnel started when one is to be kept,
// the running helper ended by SIGTERM; (measured) the application's client
// program connects and waits for the hello, reporting the time itself from
// before its connect to the hello's arrival; (not measured) the tunnel
// disconnected. The client program runs as the signed application, so the
// helper admits it; the admission is part of the wait, as it is for the
// application. Manual time: the client's own figure, without its start.
//
// Needs root: it makes network namespaces; without root it reports the
// benchmark as skipped.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/e2e/socket_activator.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/network_namespace.hpp"

namespace tarnel {
namespace {

using testing::FixtureRuntime;
using testing::HelperHarness;
using testing::NetworkNamespace;
using testing::SocketActivator;

// The client namespace with en0 up towards a LAN peer, the helper harness
// over the enforcing pfctl stand-in, and the activator holding its socket.
class ActivatedHelper {
public:
    explicit ActivatedHelper(FixtureRuntime runtime) {
        space_.addVeth("192.168.1.20/24", testing::VethPeer{&lan_, "eth0", "192.168.1.1/24"}, "en0");
        HelperHarness::Options options;
        options.enforcing = true;
        options.runtime = runtime;
        harness_.emplace(space_, options);
        activator_.emplace(*harness_);
        configuration_ = *files::readIfExists(std::filesystem::path(TARNEL_TEST_FIXTURES) /
                                              "tunnel-config/plain-pinned-interface.json");
    }

    // Starts a tunnel through the helper (which a first call starts).
    void startTunnel() const {
        const testing::Reply started = harness_->startTunnel(configuration_);
        if (!started.has("processIdentifier")) throw std::runtime_error("no tunnel: " + started.values.dump());
    }
    void disconnect() const { (void)harness_->operate("disconnect"); }
    // Ends the running helper (one runs after any call) by SIGTERM.
    void endHelper() {
        if (!activator_->helperPid()) (void)harness_->operate("identity");
        if (!activator_->signalHelper(SIGTERM, 10.0)) throw std::runtime_error("the helper did not end");
    }
    // The client's wait from its connect to the hello, in seconds.
    [[nodiscard]] double hello() const {
        const testing::Reply reply = harness_->operate("hello");
        if (reply.exitStatus != 0) throw std::runtime_error("no hello: " + reply.values.dump());
        return reply.values.at("result").at("seconds").get<double>();
    }

private:
    NetworkNamespace space_;
    NetworkNamespace lan_;
    std::optional<HelperHarness> harness_;
    std::optional<SocketActivator> activator_;
    std::string configuration_;
};

void BM_ActivatedHelperHello(benchmark::State& state, FixtureRuntime runtime, bool tunnelKept) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root (network namespaces)");
        return;
    }
    try {
        ActivatedHelper helper(runtime);
        for (auto _ : state) {
            if (tunnelKept) helper.startTunnel();
            helper.endHelper();
            const double seconds = helper.hello();
            state.SetIterationTime(seconds);
            if (tunnelKept) helper.disconnect();
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK_CAPTURE(BM_ActivatedHelperHello, standin_runtime/tunnel_kept, FixtureRuntime::standIn, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ActivatedHelperHello, standin_runtime/nothing_kept, FixtureRuntime::standIn, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ActivatedHelperHello, real_runtime/tunnel_kept, FixtureRuntime::real, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ActivatedHelperHello, real_runtime/nothing_kept, FixtureRuntime::real, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace tarnel
