// The helper program end to end, as root, in a network namespace with en0
// up, its client playing the application (helper_harness.hpp).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/unique_fd.hpp"
#include "common/contract/helper_contract.hpp"
#include "helper/protection/system_dns_override.hpp"
#include "platform/ipc/ipc_error.hpp"
#include "platform/sysconfig/property_list.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/helper/runtime/privileged_runtime_test_support.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

using HelperE2E = HelperNamespaceTest;

TEST_F(HelperE2E, RefusesToRunAsAnyoneButRoot) {
    HelperHarness harness(*space_);
    ChildProcess::Options options;
    options.executable = "/usr/bin/setpriv";
    options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups",
                         buildProduct("helper/program/tarnel-helper-test").string()};
    options.environment = harness.helperEnvironment();
    ChildProcess helper = ChildProcess::spawn(options);
    ASSERT_TRUE(helper.waitForExit(10.0));
    EXPECT_EQ(helper.exitStatus()->terminationStatus(), 1);
    EXPECT_FALSE(fs::exists(harness.socket()));
    EXPECT_FALSE(fs::exists(harness.socket().parent_path()));
    EXPECT_FALSE(fs::exists(harness.runtime()));
    EXPECT_EQ(harness.log(), "");
}

TEST_F(HelperE2E, AdmitsOnlyTheSignedApplicationRunByAUser) {
    HelperHarness harness(*space_);
    harness.startHelper();
    const std::string logBefore = harness.log();

    // Root is turned away before any code-signing work: nothing is logged.
    const Reply asRoot = harness.call("helperIdentityWithReply:", {}, true);
    EXPECT_EQ(asRoot.exitStatus, 3);
    EXPECT_EQ(asRoot.text("ipc_error"), ipc::IPCError(ipc::IPCError::Case::refused).message());
    EXPECT_EQ(harness.log(), logBefore);

    // The client program outside the signed application.
    const Reply unsigned_ = harness.call("helperIdentityWithReply:", {}, false,
                                         buildProduct("tools/helper-client/tarnel-helper-client"));
    EXPECT_EQ(unsigned_.text("ipc_error"), ipc::IPCError(ipc::IPCError::Case::refused).message());

    const Reply identity = harness.call("helperIdentityWithReply:");
    ASSERT_EQ(identity.exitStatus, 0) << identity.values.dump();
    EXPECT_EQ(identity.values, json::parse("{\"version\":35,\"processIdentifier\":" +
                                           std::to_string(harness.helperPid()) + "}"));
}

// Callers wait in the backlog until what an earlier run left is settled. The
// test holds recovery where it can look at it: the recorded runtime (outside
// the runtime directory) holds out against SIGTERM until recovery kills it,
// and the stale resolver entry of its tunnel cannot be removed while the test
// holds the configuration store's writer lock. The lock goes only once the
// client's connection waits in the backlog and the runtime is gone: what is
// checked is the order of events, never how long one took.
TEST_F(HelperE2E, ServesNoOneBeforeLaunchRecoveryEnded) {
    HelperHarness harness(*space_);
    files::ensurePrivateDirectory(harness.runtime());
    const auto runtime = PrivilegedRuntime::forLaunchRecovery(harness.environment());
    std::optional<ChildProcess> stranger;
    {
        const ScopedStandInFault fault("ignore-sigterm");
        files::writeAtomically(harness.base() / "config.json", readFixture("tunnel-config/plain-pinned-interface.json"));
        stranger.emplace(launchRecorded(runtime, buildProduct("standins/sing-box/sing-box"), &harness.space(),
                                        harness.base() / "config.json"));
    }
    const auto configuration = harness.environment().systemConfiguration;
    const auto resolverEntry = [&] {
        return configuration->openDynamicStore("check")->copyValue(SystemDNSOverride::resolverKey());
    };
    const sysconfig::PropertyList::Array servers{std::string(PrivilegedHelperContract::protectedDNSAddress)};
    ASSERT_TRUE(configuration->openDynamicStore("seed")->setValue(
        SystemDNSOverride::resolverKey(), sysconfig::PropertyList::Dictionary{{"ServerAddresses", servers}}));
    // Declared before the lock, so that a failed assertion releases the
    // lock before it waits for the call.
    std::future<Reply> identity;
    std::optional<UniqueFd> storeLock(UniqueFd(
        ::open((harness.base() / "system-configuration" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    ASSERT_TRUE(*storeLock);
    ASSERT_EQ(::flock(storeLock->get(), LOCK_EX), 0);

    harness.startHelper();
    const std::size_t waitingBefore = harness.waitingConnections();
    identity = std::async(std::launch::async, [&] { return harness.call("protocolVersionWithReply:"); });
    const auto served = [&] { return identity.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Until the client waits and recovery has got as far as it can, with
    // room for the slowest machine (the client gives the helper 60 s).
    const double end = now() + 40.0;
    while (!served() && now() < end && (harness.waitingConnections() <= waitingBefore || stranger->isRunning())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(served()) << "served while launch recovery ran: " << identity.get().values.dump();
    EXPECT_GT(harness.waitingConnections(), waitingBefore) << "the client's connection was not waiting";
    EXPECT_FALSE(stranger->isRunning());
    EXPECT_TRUE(fs::exists(harness.runtime() / "tun-state.json"));
    EXPECT_TRUE(resolverEntry());

    storeLock.reset();
    EXPECT_EQ(identity.get().values, json::parse(R"({"version":35})"));
    EXPECT_FALSE(fs::exists(harness.runtime() / "tun-state.json"));
    EXPECT_FALSE(resolverEntry());
}

TEST_F(HelperE2E, StartsStopsAndAdoptsATunnel) {
    HelperHarness harness(*space_);
    harness.startHelper();
    const std::string attempt = Uuid::random().text();

    const Reply prepared = harness.call("prepareRuntimeWithAttemptIdentifier:deadlineUptime:withReply:",
                                        {"attemptIdentifier=text:" + attempt,
                                         "deadlineUptime=number:" + std::to_string(now() + 40.0)});
    ASSERT_TRUE(prepared.has("token")) << prepared.values.dump();

    const fs::path configuration = harness.base() / "tun-config-to-send.json";
    // Read by the client after it gave up root.
    files::writeAtomically(configuration, readFixture("tunnel-config/plain-pinned-interface.json"), 0644);
    // Printed in full, so that the helper reads the same double.
    const double deadline = now() + 25.0;
    char deadlineText[32];
    std::snprintf(deadlineText, sizeof deadlineText, "%.17g", deadline);
    const Reply started = harness.call(kStartSelector, {"configuration=data-file:" + configuration.string(),
                                                        "preparedRuntimeToken=text:" + prepared.text("token"),
                                                        "attemptIdentifier=text:" + attempt,
                                                        "deadlineUptime=number:" + std::string(deadlineText)});
    ASSERT_TRUE(started.has("processIdentifier")) << started.values.dump() << harness.log();
    EXPECT_EQ(started.values.at("routeDeadline").get<double>(), deadline);
    const auto pid = started.values.at("processIdentifier").get<std::int64_t>();

    EXPECT_TRUE(waitForTunnelInterfaces(harness.space(), {"utun0"}, 0.0));
    EXPECT_NE(harness.pf().anchorRules().find("pass out quick on utun0 all keep state"), std::string::npos);
    EXPECT_EQ(harness.call("tunnelStatusWithReply:").values, json::parse("{\"processIdentifier\":" + std::to_string(pid) + "}"));

    // A helper killed in the middle of the tunnel adopts it when it comes back.
    harness.killHelper();
    harness.startHelper();
    // Adopted, not stopped or re-protected by a fallback.
    EXPECT_EQ(harness.log().find("kill_switch_restore_failed"), std::string::npos) << harness.log();
    EXPECT_EQ(harness.call("tunnelStatusWithReply:").values, json::parse("{\"processIdentifier\":" + std::to_string(pid) + "}"));
    EXPECT_EQ(harness.call("tunnelProtectionStatusWithReply:").values, json::parse(R"({"active":true})"));
    EXPECT_NE(harness.pf().anchorRules().find("pass out quick on utun0 all keep state"), std::string::npos);

    EXPECT_EQ(harness.call("stopTunnelForAttemptWithAttemptIdentifier:withReply:", {"attemptIdentifier=text:" + attempt})
                  .values,
              json::parse(R"({"ok":true})"));
    EXPECT_TRUE(waitForTunnelInterfaces(harness.space(), {}, 0.0));
    EXPECT_EQ(harness.call("disconnectTunnelWithReply:").values, json::parse(R"({"ok":true})"));
    EXPECT_EQ(harness.pf().anchorRules(), "");

    // A start that fails inside the helper: its stage's failed line names the
    // error's type qualified by the helper's own module.
    const fs::path invalid = harness.base() / "invalid-config.json";
    files::writeAtomically(invalid, "{}", 0644);
    const Reply refused = harness.call(kStartSelector, {"configuration=data-file:" + invalid.string(),
                                                        "preparedRuntimeToken=text:" + prepared.text("token"),
                                                        "attemptIdentifier=text:" + Uuid::random().text(),
                                                        "deadlineUptime=number:" + std::to_string(now() + 25.0)});
    EXPECT_FALSE(refused.has("processIdentifier")) << refused.values.dump();
    std::vector<std::string> failedLines;
    std::istringstream lines(harness.log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" outcome=failed ") != std::string::npos) failedLines.push_back(line);
    }
    ASSERT_EQ(failedLines.size(), 1u) << harness.log();
    EXPECT_TRUE(failedLines[0].starts_with(
        "timing startup_stage component=helper stage=helper_configuration_validation outcome=failed attempt="))
        << failedLines[0];
    EXPECT_TRUE(failedLines[0].ends_with(" error_type=TarnelDirectHelper.PrivilegedHelperContractError"))
        << failedLines[0];
}

}  // namespace
}  // namespace tarnel::testing
