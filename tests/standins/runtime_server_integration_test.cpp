// The far end of the real runtime (standins/runtime-server): the real
// sing-box accepts the server configuration of every kind (Reality only with
// uTLS, refused otherwise in its own words), the Reality key pair is one,
// and the program writes what the library makes. No network: `check` only
// reads the files.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "common/base/base64.hpp"
#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "platform/network_isolation.hpp"
#include "platform/runtime_form.hpp"
#include "standins/runtime-server/runtime_server_config.hpp"
#include "tests/support/build_products.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

namespace Config = standin::RuntimeServerConfig;

// A program's exit status and its output (standard error included).
BoundedCommandResult run(const std::filesystem::path& program, std::vector<std::string> arguments) {
    // The deadline is 60 s past the current uptime. The callback throws once the uptime handed to
    // it passes that deadline. Standard error is merged into the output, so one string carries
    // both.
    const double end = SystemClock::shared().uptime() + 60.0;
    BoundedCommandStreams streams;
    streams.standardErrorToOutput = true;
    return BoundedCommandRunner::run(BoundedCommandInvocation{program, std::move(arguments)}, streams, 65536,
                                     [&](double uptime) {
                                         if (uptime > end) throw std::runtime_error(program.string() + " ran for 60 s");
                                     });
}

// Parameterised by RouteTransport and instantiated below over every value of kAllRouteTransports.
class ServerConfiguration : public ::testing::TestWithParam<RouteTransport> {};

// For each kind, issues a certificate for the route's server name, writes the server
// configuration, and runs the real runtime's "check" on it.
TEST_P(ServerConfiguration, TheRuntimeAcceptsTheInboundOfTheKind) {
    const RouteNode route = Config::route(GetParam());
    const TemporaryDirectory directory;
    const TestCertificateAuthority authority;
    Config::Surroundings surroundings;
    surroundings.certificate = directory / "server.pem";
    surroundings.key = directory / "server.key";
    authority.issue({route.serverName}, {}).writePEM(surroundings.certificate, surroundings.key);
    files::writeAtomically(directory / "server.json", Config::configuration(route, surroundings));

    const BoundedCommandResult result =
        run(realRuntime(), {"--disable-color", "check", "-c", (directory / "server.json").string()});
    const auto features = RuntimeForm::featuresOf(realRuntime());
    ASSERT_TRUE(features);
    // Vless is the one kind that depends on uTLS. A runtime built without the uTLS tag must refuse
    // it with exit 1 and exactly this message; with uTLS, vless is handled like every other kind.
    if (GetParam() == RouteTransport::vless && !features->has(RuntimeForm::utlsTag)) {
        EXPECT_EQ(result.terminationStatus, 1);
        EXPECT_EQ(result.output,
                  "FATAL[0000] initialize inbound[0]: uTLS, which is required by reality is not included in this "
                  "build, rebuild with -tags with_utls\n");
    } else {
        // Acceptance means exit 0 and no output at all.
        EXPECT_EQ(result.terminationStatus, 0) << result.output;
        EXPECT_EQ(result.output, "");
    }
}

// Strips every character that is not alphanumeric from the kind's raw value, so the suffix is a
// valid test name. For example, "a-b" becomes "ab".
std::string kindName(const ::testing::TestParamInfo<RouteTransport>& kind) {
    std::string name(rawValue(kind.param));
    std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ServerConfiguration, ::testing::ValuesIn(kAllRouteTransports), kindName);

// OpenSSL's X25519 derives the routes' public key from the server's private one.
TEST(RuntimeServerConfig, TheRealityKeysAreOnePair) {
    // The private key is stored base64url-encoded and must decode to the 32 bytes that an X25519
    // raw key takes.
    const auto privateKey = base64UrlDecode(Config::kRealityPrivateKey);
    ASSERT_TRUE(privateKey && privateKey->size() == 32);
    // The deleter frees the key on every exit from the test, including a failed assertion.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(privateKey->data()), privateKey->size()),
        EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::string publicKey(32, '\0');
    std::size_t length = publicKey.size();
    // The length is passed in as the buffer's size and comes back as the number of bytes written,
    // which must be 32.
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length), 1);
    ASSERT_EQ(length, 32U);
    EXPECT_EQ(base64UrlEncode(publicKey), Config::kRealityPublicKey);
    // The vless route must carry the same public key that was derived here.
    EXPECT_EQ(Config::route(RouteTransport::vless).publicKey, std::string(Config::kRealityPublicKey));
}

// "configure tuic" must write server.json and route.json into the directory. These must equal what
// Config builds from the same endpoint and key paths, so the program and the library agree.
TEST(RuntimeServerProgram, ConfigureWritesTheServerAndTheRouteRecordOfTheKind) {
    const TemporaryDirectory directory;
    const BoundedCommandResult result =
        run(buildProduct("standins/runtime-server/runtime-server"),
            {"configure", "tuic", (directory / "out").string(), "--certificate", (directory / "c.pem").string(),
             "--key", (directory / "k.pem").string(), "--endpoint", "203.0.113.7"});
    ASSERT_EQ(result.terminationStatus, 0) << result.output;
    EXPECT_EQ(result.output, "");
    const RouteNode route = Config::route(RouteTransport::tuic, "203.0.113.7");
    Config::Surroundings surroundings;
    surroundings.certificate = directory / "c.pem";
    surroundings.key = directory / "k.pem";
    EXPECT_EQ(files::readIfExists(directory / "out" / "server.json"), Config::configuration(route, surroundings));
    // A missing route.json is read as the text "null", so the comparison still runs and fails.
    EXPECT_EQ(RouteNode::fromJson(json::parse(files::readIfExists(directory / "out" / "route.json").value_or("null"))),
              route);
}

TEST(RuntimeServerProgram, RefusesWhatItCannotRead) {
    const std::filesystem::path program = buildProduct("standins/runtime-server/runtime-server");
    const std::string usage =
        "usage: runtime-server configure KIND DIRECTORY --certificate PEM --key PEM [--endpoint ADDRESS]\n"
        "       runtime-server resolve --listen ADDRESS:PORT --answer A.B.C.D [--record NAME=E.F.G.H] [--log FILE]\n";
    // The refused lists are: none, an unknown command, the kind "wireguard", configure without
    // --key, a listen address without a port, a non-address answer, a repeated --answer, and
    // records without "=", with an empty name, or with a non-address value.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {},
             {"serve"},
             {"configure", "wireguard", "/nonexistent", "--certificate", "c", "--key", "k"},
             {"configure", "trojan", "/nonexistent", "--certificate", "c"},
             {"resolve", "--listen", "1.1.1.1", "--answer", "198.51.100.9"},
             {"resolve", "--listen", "1.1.1.1:53", "--answer", "example"},
             {"resolve", "--listen", "1.1.1.1:53", "--answer", "198.51.100.9", "--answer", "198.51.100.9"},
             {"resolve", "--listen", "1.1.1.1:53", "--answer", "198.51.100.9", "--record", "only.tarnel.test"},
             {"resolve", "--listen", "1.1.1.1:53", "--answer", "198.51.100.9", "--record", "=192.0.2.53"},
             {"resolve", "--listen", "1.1.1.1:53", "--answer", "198.51.100.9", "--record", "only.tarnel.test=x"}}) {
        const BoundedCommandResult result = run(program, arguments);
        // Each refusal must exit with status 2 and print exactly the usage text.
        EXPECT_EQ(result.terminationStatus, 2) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.output, usage) << ::testing::PrintToString(arguments);
    }
}

TEST(RuntimeServerProgram, RefusesToResolveInTheMachinesNetworkNamespace) {
    // The refusal applies only in the machine's own namespace, so a test already isolated cannot
    // observe it.
    if (NetworkIsolation::inSeparateNamespace()) GTEST_SKIP() << "the test itself runs in a separate namespace";
    const BoundedCommandResult result = run(buildProduct("standins/runtime-server/runtime-server"),
                                            {"resolve", "--listen", "127.0.0.1:53", "--answer", "198.51.100.9"});
    // Without --log or --record, the resolve command must still be refused, with status 2 and this
    // one line.
    EXPECT_EQ(result.terminationStatus, 2);
    EXPECT_EQ(result.output, "runtime-server: refusing to run in the machine's own network namespace\n");
}

}  // namespace
}  // namespace tarnel::testing
