/*
 * Runs the sing-box StandIn as a child process with a chosen command line or configuration text,
 * fault text and connect mapping, then checks its exit status, the exact text on each stream and
 * the lines it logs. The usage, version and configuration tests read the whole output once the
 * process has finished. The proxy tests keep it running, read the port it listens on, send curl
 * through it to a loopback HttpTestServer and wait for its log lines. A malformed fault text or
 * mapping is refused with status 2 and an empty standard output.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/base/ascii.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "platform/network_isolation.hpp"
#include "platform/runtime_form.hpp"
#include "standins/sing-box/sing_box.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/standins/sing_box_test_support.hpp"
#include "tests/support/loopback_port.hpp"

namespace tarnel::testing {
namespace {

using Exit = ChildProcess::ExitStatus;
// Builds the status of a normal exit with the given code, so each comparison with finish() is
// against a single value.
constexpr Exit exited(int code) { return {Exit::Kind::exited, code}; }

// Written to standard output once a run has passed the argument and fault checks, even when its
// configuration then fails; a usage or fault refusal leaves standard output empty.
constexpr const char* kStarted = "sing-box: stand-in started\n";
// Opens standard error once the run is past the argument and fault checks, so each expected error
// text is built as this line plus the message.
constexpr const char* kLogging = "sing-box: stand-in logging to standard error\n";
// A single mixed inbound on loopback with port 0, so the operating system picks a free port, which
// the tests read back through proxyPort().
constexpr const char* kProxyOnAnyPort =
    R"({"inbounds":[{"type":"mixed","tag":"test","listen":"127.0.0.1","listen_port":0}]})";

TEST(SingBoxStandIn, AcceptsOnlyRunWithAConfigurationFileAndVersion) {
    // Anything other than exactly run -c and one non-empty path is refused, as are version with an
    // argument and --version; each case gives status 2, the usage line and no standard output.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"run"}, {"run", "-c"}, {"run", "-c", ""}, {"run", "-c", "a", "b"}, {"check", "-c", "a"},
             {"run", "-C", "a"}, {"-c", "a", "run"}, {"run", "--config", "a"}, {"version", "x"}, {"--version"}}) {
        StandIn standIn(StandIn::Arguments{arguments});
        EXPECT_EQ(standIn.finish(), exited(2));
        EXPECT_EQ(standIn.standardError(), "sing-box: usage: sing-box run -c FILE\n");
        EXPECT_EQ(standIn.standardOutput(), "");
    }
}

// `version` answers in the runtime's own layout, which the launch reads.
TEST(SingBoxStandIn, VersionSaysWhatTheStandInIsInTheRuntimesLayout) {
    StandIn standIn(StandIn::Arguments{{"version"}});
    EXPECT_EQ(standIn.finish(), exited(0));
    EXPECT_EQ(standIn.standardError(), "");
    // Parsing through RuntimeForm rather than comparing text checks the version and the tag list
    // as separate fields.
    const std::optional<RuntimeForm::RuntimeFeatures> features = RuntimeForm::parseVersionOutput(standIn.standardOutput());
    ASSERT_TRUE(features) << standIn.standardOutput();
    EXPECT_EQ(features->version, standin::standInVersion);
    EXPECT_TRUE(features->has(RuntimeForm::utlsTag));

    // A runtime built without a tag, played.
    StandIn without(StandIn::Arguments{{"version"}}, "without-tag=with_utls");
    EXPECT_EQ(without.finish(), exited(0));
    const std::optional<RuntimeForm::RuntimeFeatures> lacking = RuntimeForm::parseVersionOutput(without.standardOutput());
    ASSERT_TRUE(lacking) << without.standardOutput();
    // The run without the tag must differ from the full one only by the utls tag: copying the
    // first parse and erasing that tag gives the expected value, so every other field and tag has
    // to match.
    RuntimeForm::RuntimeFeatures expected = *features;
    expected.tags.erase(std::string(RuntimeForm::utlsTag));
    EXPECT_EQ(*lacking, expected);
}

TEST(SingBoxStandIn, AnInvalidConfigurationEndsWithTheReadersMessage) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"inbounds\": [", "The data is not valid JSON."},
        {"", "The data is not valid JSON."},
        {R"({"log":{},"log":{}})", "The JSON object repeats the key \"log\"."},
        {"{\"log\":\"\xc3\x28\"}", "The JSON text is not valid UTF-8."},
        {R"({"inbounds":[{"type":"vmess"}]})", "inbounds[0].type \"vmess\" is not run by the stand-in"},
    };
    // Each case goes through a written configuration file, so the message names that file's path;
    // the start line is already out and the status is 1, not the usage status 2.
    for (const auto& [text, message] : cases) {
        StandIn standIn(text);
        EXPECT_EQ(standIn.finish(), exited(1)) << text;
        EXPECT_EQ(standIn.standardOutput(), kStarted);
        const std::string path = standIn.configurationPath().string();
        EXPECT_EQ(standIn.standardError(), kLogging + ("sing-box: decode config at " + path + ": " + message + "\n"));
    }

    // A path that cannot be opened fails while reading, with the system's error text and before
    // any decoding, so its message says read config rather than decode config.
    StandIn missing(StandIn::Arguments{{"run", "-c", "/nonexistent/tun-config.json"}});
    EXPECT_EQ(missing.finish(), exited(1));
    EXPECT_EQ(missing.standardError(),
              kLogging + std::string("sing-box: read config: open /nonexistent/tun-config.json: "
                                     "No such file or directory\n"));
}

TEST(SingBoxStandIn, RefusesAFaultVariableOutsideItsGrammar) {
    // The same fault named twice is refused before the start line, and the message quotes the
    // offending item, here the second one.
    StandIn standIn(kProxyOnAnyPort, "exit=1,exit=2");
    EXPECT_EQ(standIn.finish(), exited(2));
    EXPECT_EQ(standIn.standardOutput(), "");
    EXPECT_EQ(standIn.standardError(),
              "sing-box: invalid TARNEL_STANDIN_FAULT: \"exit=2\": a fault may be named once\n");
}

TEST(SingBoxStandIn, ExitFaultsEndTheRunAtOnceOrLater) {
    // At once: before the configuration is read, after the start lines.
    StandIn atOnce(StandIn::Arguments{{"run", "-c", "/nonexistent"}}, "exit=7");
    // The status comes from the fault, 7, and the missing file is never reported because the run
    // ends before reading it.
    EXPECT_EQ(atOnce.finish(), exited(7));
    EXPECT_EQ(atOnce.standardOutput(), kStarted);
    EXPECT_EQ(atOnce.standardError(), kLogging);

    // The @300 suffix delays the exit by 300 ms; reading the proxy port first makes sure the run
    // was up and listening before the delayed exit ends it.
    StandIn later(kProxyOnAnyPort, "exit=3@300");
    static_cast<void>(later.proxyPort());
    EXPECT_EQ(later.finish(), exited(3));
    // Measured on the test's uptime clock from launch: 300 ms is 0.3 s.
    EXPECT_GE(uptime() - later.launchedAt(), 0.3);
    // Timeout 0 is enough: the process has finished, so the line must already be in the collected
    // output.
    EXPECT_TRUE(later.waitForLine("exiting with status 3 (fault)", 0));
}

// Faults for one server wait for the configuration: its server runs them,
// any other runs as if there were none.
TEST(SingBoxStandIn, FaultsForOneServerApplyOnlyToAConfigurationWithThatServer) {
    const auto proxyTo = [](int port) {
        return R"({"inbounds":[{"type":"mixed","tag":"test","listen":"127.0.0.1","listen_port":0}],)"
               R"("outbounds":[{"type":"trojan","tag":"proxy","server":"203.0.113.5","server_port":)" +
               std::to_string(port) + R"(}],"route":{"final":"proxy"}})";
    };
    // With only-server, exit=3 and ignore-sigterm apply together, and only when the configuration
    // names that exact address and port.
    const std::string faults = "exit=3,ignore-sigterm,only-server=203.0.113.5:7001";
    StandIn named(proxyTo(7001), faults);
    // 7001 matches, so the run ends with 3 right after the start line.
    EXPECT_EQ(named.finish(), exited(3));
    EXPECT_EQ(named.standardOutput(), kStarted);

    // 7000 does not match, so no fault applies: the run keeps listening and SIGTERM ends it with
    // status 0.
    StandIn other(proxyTo(7000), faults);
    static_cast<void>(other.proxyPort());
    ASSERT_TRUE(other.process().signal(SIGTERM));
    EXPECT_EQ(other.finish(), exited(0));

    // The configuration is read first: one that cannot be read fails as such.
    StandIn unread(StandIn::Arguments{{"run", "-c", "/nonexistent"}}, faults);
    // Status 1 is the read failure, not the fault's 3, because no server is known until the file
    // has been read.
    EXPECT_EQ(unread.finish(), exited(1));
}

TEST(SingBoxStandIn, SigtermEndsTheRunWithStatusZeroUnlessIgnored) {
    // Without faults, SIGTERM ends the run with 0 and the stop line is logged.
    StandIn standIn(kProxyOnAnyPort);
    static_cast<void>(standIn.proxyPort());
    ASSERT_TRUE(standIn.process().signal(SIGTERM));
    EXPECT_EQ(standIn.finish(), exited(0));
    EXPECT_TRUE(standIn.waitForLine("stopping on SIGTERM", 0));

    // With ignore-sigterm neither SIGTERM nor SIGINT ends the run: it is still alive after 0.3 s,
    // so only SIGKILL ends it, and finish then reports a signal rather than an exit.
    StandIn stubborn(kProxyOnAnyPort, "ignore-sigterm");
    static_cast<void>(stubborn.proxyPort());
    ASSERT_TRUE(stubborn.process().signal(SIGTERM));
    ASSERT_TRUE(stubborn.process().signal(SIGINT));
    EXPECT_FALSE(stubborn.process().waitForExit(0.3));
    ASSERT_TRUE(stubborn.process().signal(SIGKILL));
    EXPECT_EQ(stubborn.finish(), (Exit{Exit::Kind::signaled, SIGKILL}));
}

TEST(SingBoxStandIn, RefusesTunnelModeInTheMachinesNetworkNamespace) {
    // Skipped when the test already runs in its own network namespace, because the refusal applies
    // only in the machine's own namespace.
    if (NetworkIsolation::inSeparateNamespace()) GTEST_SKIP() << "the test itself runs in a separate namespace";
    // The fixture holds a tun inbound, whose interface is refused with status 1 after the logging
    // line.
    StandIn standIn(readFixture("tunnel-config/automatic-interface.json"));
    EXPECT_EQ(standIn.finish(), exited(1));
    EXPECT_EQ(standIn.standardError(),
              kLogging + std::string("sing-box: refusing to create a TUN interface in the machine's own "
                                     "network namespace\n"));

    StandIn wide(R"({"inbounds":[{"type":"mixed","tag":"wide","listen":"0.0.0.0","listen_port":0}]})");
    EXPECT_EQ(wide.finish(), exited(1));
    EXPECT_TRUE(
        wide.waitForLine("refusing to listen on 0.0.0.0 outside loopback in the machine's own network namespace", 0));
}

// Keeps at most 65536 bytes of curl's output and bounds the run at 20 s, so a stalled proxy fails
// the test instead of hanging it.
BoundedCommandResult runCurl(std::vector<std::string> arguments) {
    return BoundedCommandRunner::run(curl(std::move(arguments)), 65536, withinSeconds(20));
}

TEST(SingBoxStandIn, ProxiesHttpConnectAndSocks5ToLoopback) {
    HttpTestServer server("127.0.0.1", "hello through the stand-in");
    StandIn standIn(kProxyOnAnyPort);
    const std::string proxy = "127.0.0.1:" + std::to_string(standIn.proxyPort());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/path?query=1";
    const std::string named = "http://localhost:" + std::to_string(server.port()) + "/path?query=1";
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    // Each way names the log line it must produce: -x alone forwards the request, -p tunnels with
    // CONNECT, --socks5 sends the address, and --socks5-hostname sends the name for the proxy to
    // handle.
    const struct {
        std::vector<std::string> arguments;
        std::string logged;
    } ways[] = {
        {{"-x", "http://" + proxy, url}, "http forward to " + target},
        {{"-p", "-x", "http://" + proxy, url}, "http connect to " + target},
        {{"--socks5", proxy, url}, "socks5 to " + target},
        {{"--socks5-hostname", proxy, named}, "socks5 to localhost:" + std::to_string(server.port())},
    };
    for (const auto& [arguments, logged] : ways) {
        const auto result = runCurl(arguments);
        EXPECT_EQ(result.terminationStatus, 0) << arguments[0];
        EXPECT_EQ(result.output, "hello through the stand-in") << arguments[0];
        EXPECT_TRUE(standIn.waitForLine("mixed[test]: " + logged)) << standIn.standardError();
    }
    const auto requests = server.requests();
    // One request reaches the server per way, four in all, in the order of the ways.
    ASSERT_EQ(requests.size(), 4u);
    // Forwarded in origin form, for one exchange.
    EXPECT_TRUE(requests[0].starts_with("GET /path?query=1 HTTP/1.1\r\n")) << requests[0];
    // The forwarded request carries Connection: close and has no Proxy-Connection header, so the
    // server sees a plain request for one exchange.
    EXPECT_NE(requests[0].find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(requests[0].find("Proxy-Connection"), std::string::npos);

    // A name is never looked up, and the refusal reaches the client.
    const auto unnamed = runCurl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy,
                               "http://nowhere.invalid:" + std::to_string(server.port()) + "/"});
    // The proxy answers 502 when the target is a name, and -w %{http_code} prints that status.
    EXPECT_EQ(unnamed.output, "502");
    EXPECT_TRUE(standIn.waitForLine("mixed[test]: nowhere.invalid:" + std::to_string(server.port()) +
                                    " is not an IP address (the stand-in resolves no names)"));
    // Through SOCKS the refusal makes curl itself fail; the count staying at 4 shows that neither
    // refused request reached the server.
    EXPECT_NE(runCurl({"--socks5-hostname", proxy, "http://nowhere.invalid/"}).terminationStatus, 0);
    EXPECT_EQ(server.requests().size(), 4u);
}

// A loopback port that nothing listens on (bound for a moment, then freed).
std::uint16_t freeLoopbackPort() { return BoundLoopbackPort().port(); }

// listen-delay=600 holds the listener back for 600 ms after launch, so a connect before then is
// refused.
TEST(SingBoxStandIn, ADelayedListenerRefusesUntilItsTimeThenServes) {
    HttpTestServer server("127.0.0.1", "late but served");
    // The port is fixed in the configuration so that curl can try it before the listener exists.
    const std::string port = std::to_string(freeLoopbackPort());
    StandIn standIn(R"({"inbounds":[{"type":"mixed","tag":"late","listen":"127.0.0.1","listen_port":)" + port + "}]}",
                    "listen-delay=600");
    const std::vector<std::string> request{"-x", "http://127.0.0.1:" + port,
                                           "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
    // curl's "Failed to connect": nothing listens yet.
    EXPECT_EQ(runCurl(request).terminationStatus, 7);
    EXPECT_TRUE(standIn.waitForLine("mixed[late]: listening on 127.0.0.1:" + port)) << standIn.standardError();
    // The listening line comes only once 0.6 s of uptime have passed since launch.
    EXPECT_GE(uptime() - standIn.launchedAt(), 0.6);
    const auto served = runCurl(request);
    EXPECT_EQ(served.terminationStatus, 0);
    EXPECT_EQ(served.output, "late but served");
}

TEST(SingBoxStandIn, ConnectMappingsSendAMappedNameToItsAddressAndRefuseEveryOtherName) {
    HttpTestServer server("127.0.0.1", "mapped");
    // The fourth argument maps trace.tarnel.test on port 443 to the server's loopback address and
    // port; the empty fault text means no faults.
    StandIn standIn(kProxyOnAnyPort, "", nullptr, "trace.tarnel.test:443:127.0.0.1:" + std::to_string(server.port()));
    const std::string proxy = "127.0.0.1:" + std::to_string(standIn.proxyPort());
    // The second URL is in mixed case: with --socks5-hostname the name reaches the proxy as curl
    // sent it, and it still matches the lower-case mapping.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"-p", "-x", "http://" + proxy, "http://trace.tarnel.test:443/probe"},
             {"--socks5-hostname", proxy, "http://Trace.Tarnel.Test:443/probe"}}) {
        const auto result = runCurl(arguments);
        EXPECT_EQ(result.terminationStatus, 0) << arguments[0] << standIn.standardError();
        EXPECT_EQ(result.output, "mapped") << arguments[0];
    }
    EXPECT_TRUE(standIn.waitForLine("mixed[test]: http connect to trace.tarnel.test:443"));
    // The name as curl sent it: a mapping matches it in any letter case.
    const auto socks = standIn.waitForLine("mixed[test]: socks5 to ");
    ASSERT_TRUE(socks);
    EXPECT_TRUE(ascii::equalIgnoringCase(*socks, "trace.tarnel.test:443")) << *socks;

    // The same name on port 80 has no mapping, so CONNECT is refused with 502, which -w
    // %{http_connect} prints; the server still counts only the two mapped requests.
    const auto unmapped = runCurl({"-o", "/dev/null", "-w", "%{http_connect}", "-p", "-x", "http://" + proxy,
                                   "http://trace.tarnel.test:80/"});
    EXPECT_EQ(unmapped.output, "502");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(SingBoxStandIn, RefusesAConnectMappingOutsideItsGrammar) {
    // A mapping with three fields instead of four is refused with status 2 before the start line,
    // and the message gives the expected form.
    StandIn standIn(kProxyOnAnyPort, "", nullptr, "trace.tarnel.test:443");
    EXPECT_EQ(standIn.finish(), exited(2));
    EXPECT_EQ(standIn.standardOutput(), "");
    EXPECT_EQ(standIn.standardError(), "sing-box: invalid TARNEL_STANDIN_CONNECT_TO: \"trace.tarnel.test:443\": "
                                       "expected HOST:PORT:ADDRESS:PORT\n");
}

}  // namespace
}  // namespace tarnel::testing
