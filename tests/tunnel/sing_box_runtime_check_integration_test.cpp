// The real sing-box runtime reads every configuration the application writes:
// each transport kind in TUN mode and in proxy mode, built and written by the
// application's own builder and writer, validated like the helper validates
// it, put into the runtime's form as a launch does, then `sing-box check`.
// A kind whose outbound the pinned release leaves out must be refused in the
// runtime's own words, and accepted once a runtime with its build tag is
// pinned. No network: `check` only reads the file.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <ostream>
#include <vector>

#include "app/tunnel/sing_box_config.hpp"
#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/clock.hpp"
#include "common/contract/tunnel_configuration_validator.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "platform/runtime_form.hpp"
#include "platform/runtime_host.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tunnel/runtime_requirements.hpp"
#include "tests/tunnel/sample_routes.hpp"

namespace tarnel {
namespace {

using Mode = testing::RuntimeMode;
using Row = testing::KindAndMode;

std::vector<Row> everyKindAndMode() {
    std::vector<Row> rows;
    for (const RouteTransport transport : kAllRouteTransports) {
        for (const Mode mode : {Mode::tunnel, Mode::proxy}) rows.push_back(Row{transport, mode});
    }
    return rows;
}

// The route record of a kind, as the fixtures write them, with a Reality
// public key that is one (a key pair the runtime made).
RouteNode routeOf(RouteTransport transport) {
    RouteNode route = testing::sampleRoute(transport);
    if (transport == RouteTransport::vless) route.publicKey = "OVL5nlrY8_7IT4luaWZmG_n8Uu8hyG_uVrq6nwgv9ks";
    return route;
}

struct CheckResult {
    int status = 0;
    std::string output;
};

// `sing-box check -c FILE` of the real runtime, its output without colours.
CheckResult check(const std::filesystem::path& file) {
    const double end = SystemClock::shared().uptime() + 60.0;
    BoundedCommandStreams streams;
    streams.standardErrorToOutput = true;
    const BoundedCommandResult result = BoundedCommandRunner::run(
        BoundedCommandInvocation{testing::realRuntime(), {"--disable-color", "check", "-c", file.string()}}, streams,
        65536, [&](double uptime) {
            if (uptime > end) throw std::runtime_error("sing-box check ran for more than 60 s");
        });
    return CheckResult{result.terminationStatus, result.output};
}

class RuntimeCheck : public ::testing::TestWithParam<Row> {};

TEST_P(RuntimeCheck, TheRuntimeAcceptsTheConfigurationOrRefusesTheKindInItsOwnWords) {
    const auto [transport, mode] = GetParam();
    const std::optional<RuntimeForm::RuntimeFeatures> features = RuntimeForm::featuresOf(testing::realRuntime());
    ASSERT_TRUE(features) << "the runtime did not say what it is";

    const RouteNode route = routeOf(transport);
    const std::string document = mode == Mode::tunnel ? SingBoxConfig::tunnelConfiguration(route, "en0")
                                                      : SingBoxConfig::proxyConfiguration(route, "en0");
    // Only TUN documents reach the helper, which validates them.
    if (mode == Mode::tunnel) {
        EXPECT_NO_THROW((void)PrivilegedTunnelConfigurationValidator::validate(document));
    }

    RuntimeForm::Launch launch;
    launch.features = features;
    if (mode == Mode::tunnel) launch.tunnelInterfaceName = RuntimeHost::freeTunnelInterfaceName();
    const testing::TemporaryDirectory directory;
    const std::filesystem::path file = directory / "config.json";
    TunnelRuntimeFiles::writeConfigurationFile(file, RuntimeForm::runtimeForm(document, launch));

    const CheckResult result = check(file);
    const std::optional<testing::RuntimeRequirement> requirement = testing::runtimeRequirementOf(transport);
    if (requirement && !features->has(requirement->tag)) {
        EXPECT_EQ(result.status, 1);
        // The proxy outbound comes first in both modes.
        EXPECT_EQ(result.output, "FATAL[0000] initialize outbound[0]: " + std::string(requirement->refusal) + "\n");
    } else {
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndMode, RuntimeCheck, ::testing::ValuesIn(everyKindAndMode()),
                         testing::kindAndModeName);

}  // namespace
}  // namespace tarnel
