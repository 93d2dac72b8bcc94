#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/state/app_state_fixture.hpp"
#include "tests/tunnel/netstat_standin.hpp"
#include "tests/tunnel/sample_routes.hpp"

// A window the helper refuses (its start carries no proof of a clean exec):
// it asks the helper nothing and never installs it; what needs the helper
// fails at once with the start's notice, and Disconnect ends only what the
// window started itself.

namespace tarnel {
namespace {

using testing::runEventsUntil;
using Lines = std::vector<std::string>;

class UnprovenStartTest : public testing::AppStateFixture {
protected:
    UnprovenStartTest() {
        unprovenStart = UnprovenStart::builtWithoutRoot;
        route = testing::sampleRoute(RouteTransport::vless);
        route.id = "r1";
        // Every question would have been answered as a live helper that
        // runs nothing answers: the window must not ask.
        helper->onTunnelStatus = [](double) { return std::optional<std::int32_t>(); };
        helper->onTunnelProtectionStatus = [](double) { return false; };
        helper->onDisconnectTunnel = [](double, bool) {};
        helper->onDisableSystemProxy = [](double, bool) {};
        ensureHelper = [this] {
            ++installerRuns;
            return helper->helperIdentity(2.0);
        };
        networkConnectionList = [this] {
            ++listings;
            return std::string();
        };
    }

    AppState& startWithRoute() {
        AppState& app = start();
        app.setRoutes({route});
        app.setSelectedRouteID("r1");
        finishLaunchRecovery();
        return app;
    }

    const std::string notice{unprovenStartNotice(UnprovenStart::builtWithoutRoot).english};
    RouteNode route;
    int installerRuns = 0;
    int listings = 0;
    testing::NetstatStandIn netstat;
};

// Launch recovery asks nothing: it says why, and what the helper keeps stays
// unknown.
TEST_F(UnprovenStartTest, LaunchRecoveryAsksTheHelperNothing) {
    AppState& app = startWithRoute();
    EXPECT_EQ(helperCalls(), std::vector<std::string>{});
    EXPECT_EQ(newLogLines(), Lines{notice});
    EXPECT_TRUE(app.privilegedStateUnknown);
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_EQ(app.activeMode, std::nullopt);
}

// A Connect that needs the helper (TUN, or Proxy that manages the system
// proxy) fails at once: no question, no installer, no look at other VPNs,
// no runtime, and the state as it was. So does a route test, whose steps are
// TUN Connects.
TEST_F(UnprovenStartTest, WhatNeedsTheHelperFailsAtOnceWithTheNotice) {
    const struct {
        const char* name;
        ConnectionMode mode;
        bool manageSystemProxy;
    } cases[] = {
        {"TUN", ConnectionMode::tun, false},
        {"Proxy managing the system proxy", ConnectionMode::proxy, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        AppState& app = startWithRoute();
        (void)newLogLines();
        app.setConnectionMode(row.mode);
        app.setManageSystemProxy(row.manageSystemProxy);

        EXPECT_FALSE(app.connect());
        EXPECT_EQ(newLogLines(), Lines{"Connect failed: " + notice});
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
        EXPECT_EQ(app.activeMode, std::nullopt);
        EXPECT_EQ(app.connectionAttemptID, std::nullopt);
        EXPECT_FALSE(app.connectionTask.isSet());
        EXPECT_TRUE(proxyRuntime->calls().empty());
        endState();
    }
    AppState& app = startWithRoute();
    (void)newLogLines();
    EXPECT_FALSE(app.canTestAllRoutes());
    app.testAllRoutes();
    EXPECT_EQ(newLogLines(), Lines{"Route test unavailable: disconnect the VPN and select VPN mode first."});
    EXPECT_EQ(app.routeTestProgress(), std::nullopt);

    EXPECT_EQ(helperCalls(), std::vector<std::string>{});
    EXPECT_EQ(installerRuns, 0);
    EXPECT_EQ(listings, 0);
}

// Disconnect ends what the window started (a Proxy-mode runtime) and leaves
// nothing failed behind: it has nothing in the helper to stop, nor to ask
// after. A Proxy Connect that the helper's refusal closed shows no VPN of
// the helper's (no TUN state, no lease kept), and its Disconnect ends it.
TEST_F(UnprovenStartTest, DisconnectEndsOnlyWhatTheWindowStarted) {
    const struct {
        const char* name;
        ConnectionMode mode;
        TunnelStatus shown;
        Lines lines;
    } cases[] = {
        {"TUN, nothing shown", ConnectionMode::tun, TunnelStatus::disconnected, {}},
        {"TUN, failed", ConnectionMode::tun, TunnelStatus::failed, {}},
        {"Proxy, connected", ConnectionMode::proxy, TunnelStatus::connected, {"Stopped proxy sing-box process."}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
        AppState& app = startWithRoute();
        (void)newLogLines();
        app.setConnectionMode(row.mode);
        app.setTunnelStatus(row.shown);
        app.activeMode = row.mode;

        app.disconnect();
        EXPECT_EQ(newLogLines(), row.lines);
        EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
        EXPECT_EQ(app.activeMode, std::nullopt);
        endState();
    }

    helper->onTunnelStatus = [](double) -> std::optional<std::int32_t> {
        throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::connectionInvalidated);
    };
    helper->onTunnelProtectionStatus = [](double) -> bool {
        throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::connectionInvalidated);
    };
    proxyRuntime = std::make_shared<testing::ScriptedProxyProcess>(clock);
    AppState& app = startWithRoute();
    app.setConnectionMode(ConnectionMode::proxy);
    app.setManageSystemProxy(false);
    ASSERT_TRUE(app.privilegedStateUnknown);
    EXPECT_FALSE(app.connect());
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::failed);
    EXPECT_NE(app.activeMode, ConnectionMode::tun);
    EXPECT_FALSE(app.protectionLeaseMonitor);
    EXPECT_TRUE(proxyRuntime->calls().empty());
    const std::size_t before = helper->calls().size();
    app.disconnect();
    EXPECT_EQ(app.tunnelStatus(), TunnelStatus::disconnected);
    EXPECT_EQ(helperCalls(before), std::vector<std::string>{});
    EXPECT_EQ(installerRuns, 0);
}

}  // namespace
}  // namespace tarnel
