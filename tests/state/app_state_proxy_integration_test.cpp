#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/tunnel/sing_box_process.hpp"
#include "common/base/files.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tunnel/fake_helper.hpp"
#include "tests/tunnel/curl_recorder.hpp"
#include "tests/tunnel/netstat_standin.hpp"
#include "tests/tunnel/sample_routes.hpp"

// A Proxy Connect over the application's proxy-mode runtime control, with a
// runtime that records its calls and a curl that passes every probe.

namespace tarnel {
namespace {

using testing::runEventsUntil;
using testing::runPostedEvents;
using Lines = std::vector<std::string>;

class ProxyRuntimeTest : public testing::AppStateFixture {
protected:
    ProxyRuntimeTest() {
        std::filesystem::create_directories(resources / "bin");
        files::writeAtomically(resources / "bin/sing-box",
                               "#!/bin/sh\n"
                               "echo \"$1\" >> '" + (resources / "calls").string() + "'\n"
                               "case \"$1\" in\n"
                               "  version) printf 'sing-box version 1.14.4\\nTags: with_quic,with_utls\\n' ;;\n"
                               "  run) exec sleep 60 ;;\n"
                               "esac\n",
                               0755);
    }

    // The first argument of every run of the runtime, in order.
    [[nodiscard]] Lines runtimeCalls() const {
        Lines calls;
        std::istringstream text(files::readIfExists(resources / "calls").value_or(""));
        for (std::string line; std::getline(text, line);) calls.push_back(line);
        return calls;
    }

    testing::TemporaryDirectory resources;
    const testing::CurlRecorder curl{"exit 0"};
    // The application's folder, for the proxy configuration.
    testing::NetstatStandIn netstat;
};

TEST_F(ProxyRuntimeTest, ChoosingProxyModeAsksTheRuntimeItsFeaturesOnThePoolSoItsConnectAsksNothing) {
    AppState& app = start();
    ProxyProcessSettings runtime;
    runtime.resourceFolder = resources.path();
    runtime.traceHost = "trace.tarnel.test";
    app.proxyProcess = std::make_shared<SingBoxProcess>(runtime);
    RouteNode route = testing::sampleRoute(RouteTransport::trojan);
    app.setRoutes({route});
    app.setManageSystemProxy(false);
    // No helper runs: the launch probe finds none.
    finishLaunchRecovery();
    newLogLines();

    app.setConnectionMode(ConnectionMode::proxy);
    // Not inside the setter, on this thread: on the pool, a turn later.
    EXPECT_EQ(runtimeCalls(), Lines{});
    ASSERT_TRUE(runEventsUntil([&] { return runtimeCalls() == Lines{"version"}; }));
    pool->waitForDone();
    runPostedEvents();

    ASSERT_TRUE(app.connect());
    EXPECT_EQ(runtimeCalls(), (Lines{"version", "run"}));
    EXPECT_EQ(newLogLines(), (Lines{"No privileged helper is installed; no VPN state is left to end before the proxy "
                                    "starts.",
                                    "Started proxy fallback for " + route.diagnosticDescription() +
                                        ". System proxy not changed on Wi-Fi."}));
    app.disconnect();
    EXPECT_FALSE(app.proxyProcess->isRunning());
}

// A helper that accepts a connection and never says its hello (one still
// reconciling, or hung) is silent, not absent: over the application's own
// client, a Proxy Connect while the helper's state is unknown waits out its
// question, starts nothing and says why.
TEST_F(ProxyRuntimeTest, AProxyConnectOverAHelperThatNeverSaysHelloStartsNothing) {
    const testing::RawHelper silent("", std::nullopt);
    helperInUse = std::make_shared<PrivilegedHelperClient>(silent.endpoint());
    // Whatever were installed, silence is no "not installed".
    helperInstallation = HelperInstallation::none;
    launchRecovery = false;
    AppState& app = start();
    ASSERT_TRUE(app.privilegedStateUnknown);
    app.setRoutes({testing::sampleRoute(RouteTransport::trojan)});
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(false);
    newLogLines();

    EXPECT_FALSE(app.connect());
    EXPECT_EQ(newLogLines(), Lines{"Connect failed: The privileged helper did not respond in time."});
    EXPECT_EQ(app.connectionNotice(),
              "The privileged helper did not respond in time, so the VPN state it keeps could not be checked: "
              "nothing was started. Connect again in a moment.");
    EXPECT_TRUE(proxyRuntime->calls().empty());
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
    EXPECT_EQ(app.activeMode, std::nullopt);
    EXPECT_TRUE(app.privilegedStateUnknown);
}

}  // namespace
}  // namespace tarnel
