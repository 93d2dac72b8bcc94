// The helper client against scripted helpers over real sockets: the reply
// rules, the deadline windows, and calls that are lost on the way.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnel/privileged_helper_client.hpp"
#include "common/base/error.hpp"
#include "common/base/unique_fd.hpp"
#include "tests/tunnel/fake_helper.hpp"

namespace tarnel::testing {
namespace {

using ipc::Dictionary;
namespace selector = Protocol::selector;

// kAttempt is parsed from the same text as kAttemptText, and requests are checked against that
// text in the attemptIdentifier argument. The two spellings must therefore stay identical, or
// every argument comparison below fails.
const Uuid kAttempt = *Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
const std::string kAttemptText = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
// The token in upper-case canonical form, which is the only spelling prepareRuntime accepts in
// TakesOnlyACanonicalPreparedRuntimeToken. Lower-case or braced copies of it are rejected there as
// an invalid reply.
const std::string kToken = "0B5E5A53-7C9E-4D52-8E2B-5F0A3C1D2E4F";

// The client's user-facing messages, compared verbatim after the type prefix that clientError
// adds. A wording change in the client has to be repeated here.
const std::string kInvalidReply = "The privileged helper returned an invalid response.";
const std::string kInvalidIdentity = "The privileged helper returned an invalid live process identity.";
const std::string kTimedOut = "The privileged helper did not respond in time.";
const std::string kInterrupted = "The privileged helper connection was interrupted.";
const std::string kClosed = "The privileged helper connection was closed.";
const std::string kNotRunning = "The privileged helper is not running.";
const std::string kUnavailable = "The privileged helper interface is unavailable.";
const std::string kInvalidRequest = "The privileged tunnel startup request is not valid.";

// Uptime on the shared system clock, the clock the real endpoints below are built with. A deadline
// of now() + N is therefore judged against the same time the client reads.
double now() { return SystemClock::shared().uptime(); }

// How a call ended: "success", or the error's module-qualified type and
// message.
std::string outcome(const std::function<void()>& call) {
    // Only std::exception is caught. Anything else thrown escapes the lambda and fails the test
    // rather than becoming an outcome string.
    try {
        call();
    } catch (const std::exception& error) {
        return errorTypeName(error) + ": " + errorMessage(error);
    }
    // Reached only when the call returns normally. A call that returns a wrong value still reads
    // as "success", so tests that care compare the value separately.
    return "success";
}
// The type prefix that errorTypeName gives the client's own errors; contract, cancellation and
// Tailscale errors carry other prefixes further down.
std::string clientError(const std::string& message) { return "TarnelDirect.PrivilegedHelperClientError: " + message; }

// The calls that check the helper first, each as the application makes it.
struct PreCheckedCall {
    // Used only for SCOPED_TRACE, so a failing row names the call it came from.
    const char* name;
    // The wire selector of the call's own request. It is the name a test scripts an answer for and
    // the third name expected after the two pre-check requests.
    const char* selector;
    // Each call passes client-side validation. The 45 s and 12 s deadlines lie inside the 47 s and
    // 27 s windows shown in SendsAPreparationOrStartOnlyWithinItsWindow, so a failure can only
    // come from the helper's answers.
    std::function<void(const PrivilegedHelperClient&)> call;
};
// Built afresh on each call, so each loop below gets its own lambdas. Lease renewal and proxy
// enable use their default pre-check flag, which SendsThePreCheckOnlyWhenAsked shows is on.
std::vector<PreCheckedCall> preCheckedCalls() {
    return {
        {"lease renewal", "renewTunnelProtectionLeaseWithReply:",
         [](const PrivilegedHelperClient& client) { client.renewTunnelProtectionLease(2.0); }},
        {"preparation", "prepareRuntimeWithAttemptIdentifier:deadlineUptime:withReply:",
         [](const PrivilegedHelperClient& client) { (void)client.prepareRuntime(kAttempt, now() + 45.0); }},
        {"start", "startTunnelWithConfiguration:tailscaleCompatibility:preparedRuntimeToken:attemptIdentifier:"
                  "deadlineUptime:withReply:",
         [](const PrivilegedHelperClient& client) {
             (void)client.startTunnel("{}", std::nullopt, kToken, kAttempt, now() + 12.0);
         }},
        {"stop for attempt", "stopTunnelForAttemptWithAttemptIdentifier:withReply:",
         [](const PrivilegedHelperClient& client) {
             (void)client.performVersionCheckedBooleanRequest(
                 PrivilegedHelperClient::requestStopTunnelForAttempt(kAttempt), 8.0);
         }},
        {"proxy enable", "enableSystemProxyWithServiceName:withReply:",
         [](const PrivilegedHelperClient& client) { client.enableSystemProxy("Wi-Fi", 8.0); }},
    };
}

// Crosses every pre-checked call with every bad version or identity reply. The request must fail
// with the given error before it is sent.
TEST(PrivilegedHelperClient, PreCheckPassesOnlyAHelperOfItsVersionWithALiveProcess) {
    // The identity reply that passes, so rows that use it fail on the version reply alone.
    const Dictionary live{{"version", std::int64_t{35}}, {"processIdentifier", kFakeHelperPid}};
    // `sent` is the selectors the one connection carries. A version failure stops before the
    // identity request, so those rows list a single name.
    const struct {
        Dictionary version;
        Dictionary identity;
        std::string error;
        std::vector<std::string> sent;
    } cases[] = {
        {{{"version", std::int64_t{34}}}, live,
         clientError("The privileged helper is incompatible (expected version 35, received 34)."),
         {"protocolVersionWithReply:"}},
        {{}, live, clientError("The privileged helper is incompatible (expected version 35, received 0)."),
         {"protocolVersionWithReply:"}},
        {{{"version", std::int64_t{35}}, {"error", std::string("busy")}}, live, clientError("busy"),
         {"protocolVersionWithReply:"}},
        {{{"version", std::string("35")}}, live, clientError(kInvalidReply), {"protocolVersionWithReply:"}},
        {{{"version", std::int64_t{35}}},
         {{"version", std::int64_t{35}}, {"processIdentifier", std::int64_t{0}}},
         clientError(kInvalidIdentity),
         {"protocolVersionWithReply:", "helperIdentityWithReply:"}},
        {{{"version", std::int64_t{35}}},
         {{"version", std::int64_t{35}}, {"processIdentifier", std::int64_t{-1}}},
         clientError(kInvalidIdentity),
         {"protocolVersionWithReply:", "helperIdentityWithReply:"}},
        {{{"version", std::int64_t{35}}},
         {{"version", std::int64_t{35}}, {"processIdentifier", std::int64_t{4294967296}}},
         clientError(kInvalidIdentity),
         {"protocolVersionWithReply:", "helperIdentityWithReply:"}},
        {{{"version", std::int64_t{35}}},
         {{"version", std::int64_t{36}}, {"processIdentifier", std::int64_t{7}}},
         clientError("The privileged helper is incompatible (expected version 35, received 36)."),
         {"protocolVersionWithReply:", "helperIdentityWithReply:"}},
    };
    // Each pair gets a fresh FakeHelper, so selectors() holds only that run's connections. A stray
    // second connection, such as a cancel, would break the single-list comparison.
    for (const auto& call : preCheckedCalls()) {
        for (const auto& check : cases) {
            SCOPED_TRACE(std::string(call.name) + ": " + check.error);
            FakeHelper helper;
            helper.answer(selector::protocolVersion, Answer::reply(check.version));
            helper.answer(selector::helperIdentity, Answer::reply(check.identity));
            // A missing version reads as received 0, and a version of the wrong type is an invalid
            // reply. An error beside a matching version wins. A process identifier of 0, -1 or
            // 2^32 is an invalid identity, and a mismatched identity version is reported as
            // incompatible.
            EXPECT_EQ(outcome([&] { call.call(PrivilegedHelperClient(helper.endpoint())); }), check.error);
            // The request never went out, and nothing was cancelled.
            EXPECT_EQ(helper.selectors(), std::vector<std::vector<std::string>>{check.sent});
        }
    }
}

// Closing on the request's own selector makes every call fail after sending. Only the order of
// names on the first connection is checked: any cancel connection that follows is ignored.
TEST(PrivilegedHelperClient, SendsThePreCheckAndTheRequestOnOneConnection) {
    for (const auto& call : preCheckedCalls()) {
        SCOPED_TRACE(call.name);
        FakeHelper helper;
        helper.answer(call.selector, Answer::close());
        (void)outcome([&] { call.call(PrivilegedHelperClient(helper.endpoint())); });
        // Guards the indexing on the next line when the client opened no connection at all.
        ASSERT_FALSE(helper.selectors().empty());
        EXPECT_EQ(helper.selectors()[0], (std::vector<std::string>{"protocolVersionWithReply:",
                                                                   "helperIdentityWithReply:", call.selector}));
    }
}

// Renewal succeeds only for "ok" exactly true with no "error". Any "error" string, even an empty
// one and even beside ok true, becomes the message. An integer "ok" or a Data-typed "error" is an
// invalid reply, as is a false "ok" with no message.
TEST(PrivilegedHelperClient, AcceptsOnlyATrueAcknowledgement) {
    const struct {
        Dictionary reply;
        std::string outcome;
    } cases[] = {
        {{{"ok", false}}, clientError(kInvalidReply)},
        {{{"ok", false}, {"error", std::string("t")}}, clientError("t")},
        {{{"ok", true}, {"error", std::string("t")}}, clientError("t")},
        {{{"error", std::string("")}}, clientError("")},
        {{{"ok", true}}, "success"},
        {{}, clientError(kInvalidReply)},
        {{{"ok", std::int64_t{1}}}, clientError(kInvalidReply)},
        {{{"ok", true}, {"error", ipc::Data("t")}}, clientError(kInvalidReply)},
    };
    // A fresh helper per row keeps an earlier row's answer from leaking into the next.
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(expected);
        FakeHelper helper;
        helper.answer(selector::renewTunnelProtectionLease, Answer::reply(reply));
        EXPECT_EQ(outcome([&] { PrivilegedHelperClient(helper.endpoint()).renewTunnelProtectionLease(2.0); }),
                  expected);
    }
}

// One helper and one client for every call. Each call opens its own connection, so selectors()
// holds one inner list per call, in call order.
TEST(PrivilegedHelperClient, SendsThePreCheckOnlyWhenAsked) {
    FakeHelper helper;
    for (const auto name : {selector::disconnectTunnel, selector::disableSystemProxy, selector::enableSystemProxy,
                            selector::renewTunnelProtectionLease, selector::stopTunnelForAttempt}) {
        // Only these selectors are answered. A pre-check request here would go unanswered and the
        // test would not pass, so success also shows that no pre-check was sent.
        helper.answer(name, Answer::reply({{"ok", true}}));
    }
    const PrivilegedHelperClient client(helper.endpoint());
    // disconnectTunnel and disableSystemProxy skip the pre-check by default. enableSystemProxy and
    // renewTunnelProtectionLease skip it only when passed false, and performBooleanRequest never
    // sends it.
    client.disconnectTunnel(8.0);
    client.disableSystemProxy(8.0);
    client.enableSystemProxy("Wi-Fi", 8.0, false);
    client.renewTunnelProtectionLease(2.0, false);
    client.performBooleanRequest(PrivilegedHelperClient::requestCancelTunnelStart(kAttempt), 0.75);
    // The explicit true turns the pre-check on for a call that is otherwise sent bare, giving the
    // only three-name list in the expectation.
    client.disconnectTunnel(8.0, true);
    const std::vector<std::string> preCheck{"protocolVersionWithReply:", "helperIdentityWithReply:"};
    // Builds the expected list of one pre-checked connection: the two pre-check names followed by
    // the request.
    const auto withPreCheck = [&](std::string_view name) {
        auto names = preCheck;
        names.emplace_back(name);
        return names;
    };
    EXPECT_EQ(helper.selectors(), (std::vector<std::vector<std::string>>{
                                      {"disconnectTunnelWithReply:"},
                                      {"disableSystemProxyWithReply:"},
                                      {"enableSystemProxyWithServiceName:withReply:"},
                                      {"renewTunnelProtectionLeaseWithReply:"},
                                      {"cancelTunnelStartWithAttemptIdentifier:withReply:"},
                                      withPreCheck("disconnectTunnelWithReply:"),
                                  }));
    // Connection 2 is the proxy enable and connection 4 is the cancel, following the call order
    // above. They check that the arguments travel unchanged with the pre-check off.
    EXPECT_EQ(helper.connections()[2][0].request.arguments, (Dictionary{{"serviceName", std::string("Wi-Fi")}}));
    EXPECT_EQ(helper.connections()[4][0].request.arguments, (Dictionary{{"attemptIdentifier", kAttemptText}}));
}

// One helper is re-answered between calls. Each answer replaces the previous one for its selector,
// and every call opens a new connection.
TEST(PrivilegedHelperClient, ReadsStatusProtectionAndStopForAttempt) {
    FakeHelper helper;
    const PrivilegedHelperClient client(helper.endpoint());
    // Turns each tunnelStatus outcome into one string: the process number, "no process" for an
    // empty optional, or the error text.
    const auto status = [&](Dictionary reply) {
        helper.answer(selector::tunnelStatus, Answer::reply(std::move(reply)));
        std::optional<std::int32_t> process;
        const std::string ended = outcome([&] { process = client.tunnelStatus(2.0); });
        return ended == "success" ? (process ? std::to_string(*process) : "no process") : ended;
    };
    // An absent processIdentifier is no process, not an error.
    EXPECT_EQ(status({}), "no process");
    EXPECT_EQ(status({{"processIdentifier", std::int64_t{77}}}), "77");
    EXPECT_EQ(status({{"processIdentifier", std::int64_t{77}}, {"error", std::string("e")}}), clientError("e"));
    // 2^32 does not fit the int32 result and 77.0 is not an integer, so both are invalid replies
    // rather than being narrowed or rounded.
    EXPECT_EQ(status({{"processIdentifier", std::int64_t{4294967296}}}), clientError(kInvalidReply));
    EXPECT_EQ(status({{"processIdentifier", 77.0}}), clientError(kInvalidReply));

    // The protection status is the "active" boolean as sent. An empty reply is invalid, not false.
    for (const bool active : {false, true}) {
        helper.answer(selector::tunnelProtectionStatus, Answer::reply({{"active", active}}));
        EXPECT_EQ(client.tunnelProtectionStatus(2.0), active);
    }
    helper.answer(selector::tunnelProtectionStatus, Answer::reply({}));
    EXPECT_EQ(outcome([&] { (void)client.tunnelProtectionStatus(2.0); }), clientError(kInvalidReply));

    // Stop-for-attempt returns the "ok" value itself, so false is a result, not an error. Only a
    // message turns it into a thrown error.
    const auto stop = PrivilegedHelperClient::requestStopTunnelForAttempt(kAttempt);
    for (const bool stopped : {false, true}) {
        helper.answer(selector::stopTunnelForAttempt, Answer::reply({{"ok", stopped}}));
        EXPECT_EQ(client.performVersionCheckedBooleanRequest(stop, 8.0), stopped);
    }
    helper.answer(selector::stopTunnelForAttempt,
                  Answer::reply({{"ok", false}, {"error", std::string("The privileged tunnel state is corrupt.")}}));
    EXPECT_EQ(outcome([&] { (void)client.performVersionCheckedBooleanRequest(stop, 8.0); }),
              clientError("The privileged tunnel state is corrupt."));
    // The last request on the last connection is the stop. It carries the attempt as text.
    EXPECT_EQ(helper.connections().back().back().request.arguments,
              (Dictionary{{"attemptIdentifier", kAttemptText}}));

    // 2147483647, the largest int32, is accepted as a process identifier, and the version and
    // process pass through unchanged into the identity.
    helper.answer(selector::helperIdentity,
                  Answer::reply({{"version", std::int64_t{35}}, {"processIdentifier", std::int64_t{2147483647}}}));
    EXPECT_EQ(client.helperIdentity(2.0), (PrivilegedHelperIdentity{35, 2147483647}));
}

// An errorCode beside a valid token and with no errorMessage is ignored. Compare the next test,
// where an errorMessage is present and decides the outcome.
TEST(PrivilegedHelperClient, TakesOnlyACanonicalPreparedRuntimeToken) {
    const struct {
        Dictionary reply;
        std::string outcome;
    } cases[] = {
        {{{"token", kToken}}, "success"},
        {{{"token", std::string("0b5e5a53-7c9e-4d52-8e2b-5f0a3c1d2e4f")}}, clientError(kInvalidReply)},
        {{{"token", std::string("{" + kToken + "}")}}, clientError(kInvalidReply)},
        {{}, clientError(kInvalidReply)},
        {{{"token", kToken}, {"errorCode", std::string("cancelled")}}, "success"},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(expected);
        FakeHelper helper;
        helper.answer(selector::prepareRuntime, Answer::reply(reply));
        // Fixed before the call so the deadlineUptime sent can be compared exactly, and it is sent
        // even when the reply is then rejected.
        const double deadline = now() + 45.0;
        std::string token;
        EXPECT_EQ(outcome([&] { token = PrivilegedHelperClient(helper.endpoint()).prepareRuntime(kAttempt, deadline); }),
                  expected);
        if (expected == "success") {
            EXPECT_EQ(token, kToken);
        }
        // back() skips the two pre-check requests on the same connection.
        EXPECT_EQ(helper.connections()[0].back().request.arguments,
                  (Dictionary{{"attemptIdentifier", kAttemptText}, {"deadlineUptime", deadline}}));
        EXPECT_EQ(helper.connections().size(), 1u);  // no cancel after an answer
    }
}

// With an errorMessage present, prepareRuntime and startTunnel map errorCode to the application's
// error types. An unknown code, including "Cancelled" in another case, or no code at all falls
// back to the message as a client error.
TEST(PrivilegedHelperClient, TurnsAFailedPreparationOrStartIntoTheApplicationsError) {
    const struct {
        std::optional<std::string> code;
        std::string outcome;
    } cases[] = {
        {"cancelled", "TarnelDirect.CancellationError: The operation was cancelled."},
        {"runtime_not_prepared", clientError("The signed tunnel runtime must be prepared again before connecting.")},
        {"runtime_preparation_deadline_exceeded",
         clientError("Preparing the signed tunnel runtime exceeded its deadline.")},
        {"tailscale_compatibility_unavailable",
         "TarnelDirect.TailscaleCompatibilityError: Tailscale is connected but did not provide compatibility state."},
        {"tailscale_compatibility_validation_failed",
         "TarnelDirect.TailscaleCompatibilityError: The installed Tailscale application could not be validated for "
         "safe compatibility."},
        {"Cancelled", clientError("m")},
        {std::nullopt, clientError("m")},
    };
    for (const bool start : {false, true}) {
        for (const auto& [code, expected] : cases) {
            SCOPED_TRACE((start ? "start " : "prepare ") + code.value_or("(none)"));
            FakeHelper helper;
            // Every row carries the message "m". The fallback rows expect exactly that text.
            Dictionary reply{{"errorMessage", std::string("m")},
                             // A token or a process beside the message changes nothing.
                             {"token", kToken},
                             {"processIdentifier", std::int64_t{9}}};
            // Rows with no code leave "errorCode" out entirely, rather than sending an empty
            // value.
            if (code) reply.emplace("errorCode", *code);
            helper.answer(start ? selector::startTunnel : selector::prepareRuntime, Answer::reply(reply));
            const PrivilegedHelperClient client(helper.endpoint());
            EXPECT_EQ(outcome([&] {
                          if (start) {
                              (void)client.startTunnel("{}", std::nullopt, kToken, kAttempt, now() + 12.0);
                          } else {
                              (void)client.prepareRuntime(kAttempt, now() + 45.0);
                          }
                      }),
                      expected);
            EXPECT_EQ(helper.connections().size(), 1u);  // a rejection is no lost call: no cancel
        }
    }
}

// Without compatibility data the route deadline must equal the start deadline exactly, so ±0.001 s
// fails. With data, deadline through deadline + 5 s passes here, while 5.001 s, NaN, 0 and
// -infinity fail. A missing process or route deadline is always invalid.
TEST(PrivilegedHelperClient, TakesTheRouteDeadlineOnlyWithinItsAllowance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        bool withData;
        std::optional<double> routeDeadlineAfterD;  // nothing: absent
        std::optional<double> routeDeadlineItself;  // a fixed value instead
        bool withProcess;
        bool accepted;
    } cases[] = {
        {false, 0.0, std::nullopt, true, true},
        {false, 0.001, std::nullopt, true, false},
        {false, -0.001, std::nullopt, true, false},
        {false, 0.0, std::nullopt, false, false},
        {false, std::nullopt, std::nullopt, true, false},
        {true, 5.0, std::nullopt, true, true},
        {true, 0.0, std::nullopt, true, true},
        {true, 5.001, std::nullopt, true, false},
        {true, std::nullopt, nan, true, false},
        {true, std::nullopt, 0.0, true, false},
        {true, std::nullopt, -std::numeric_limits<double>::infinity(), true, false},
    };
    for (const auto& check : cases) {
        // -1 stands for "absent" in the trace label only; it is never placed in a reply.
        SCOPED_TRACE(::testing::Message() << "data " << check.withData << " +" << check.routeDeadlineAfterD.value_or(-1));
        FakeHelper helper;
        const double deadline = now() + 12.0;
        Dictionary reply;
        if (check.withProcess) reply.emplace("processIdentifier", std::int64_t{31337});
        // Each row sets at most one of these two, so "routeDeadline" is emplaced at most once.
        if (check.routeDeadlineAfterD) reply.emplace("routeDeadline", deadline + *check.routeDeadlineAfterD);
        if (check.routeDeadlineItself) reply.emplace("routeDeadline", *check.routeDeadlineItself);
        helper.answer(selector::startTunnel, Answer::reply(reply));
        // The data goes out as the tailscaleCompatibility argument and selects the wider
        // route-deadline allowance.
        const std::optional<std::string> data = check.withData ? std::optional<std::string>(R"({"schema":2})") : std::nullopt;
        PrivilegedTunnelStartResult result;
        const std::string ended = outcome([&] {
            result = PrivilegedHelperClient(helper.endpoint()).startTunnel("{\"log\":{}}", data, kToken, kAttempt, deadline);
        });
        if (check.accepted) {
            EXPECT_EQ(ended, "success");
            // Every accepted row has an offset, so the dereference holds.
            EXPECT_EQ(result, (PrivilegedTunnelStartResult{31337, deadline + *check.routeDeadlineAfterD}));
        } else {
            EXPECT_EQ(ended, clientError(kInvalidReply));
        }
        // The configuration travels as Data bytes and the token and attempt as text. The data key
        // appears only when data was given. The request is sent identically whether or not its
        // reply is then accepted.
        Dictionary sent{{"configuration", ipc::Data("{\"log\":{}}")},
                        {"preparedRuntimeToken", kToken},
                        {"attemptIdentifier", kAttemptText},
                        {"deadlineUptime", deadline}};
        if (data) sent.emplace("tailscaleCompatibility", ipc::Data(*data));
        EXPECT_EQ(helper.connections()[0].back().request.arguments, sent);
    }
}

// Deadlines are judged on the endpoint's clock before anything is sent.
TEST(PrivilegedHelperClient, SendsAPreparationOrStartOnlyWithinItsWindow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The clock reaches the client through endpoint(clock), so every window below is measured from
    // 1000. Preparation allows up to 47 s and start up to 27 s, or 22 s with compatibility data,
    // and a deadline must lie after now.
    const FakeClock clock(1000.0);
    FakeHelper helper;
    helper.answer(selector::prepareRuntime, Answer::reply({{"token", kToken}}));
    // Echoes a route deadline that the client accepts: the start deadline, plus 5 s when data is
    // present. A start that was sent can then end only as "sent".
    helper.script(selector::startTunnel, [](const ipc::Request& request) {
        const bool withData = request.arguments.contains("tailscaleCompatibility");
        return Answer::reply({{"processIdentifier", std::int64_t{5}},
                              {"routeDeadline", ipc::numberOrZero(request.arguments, "deadlineUptime") +
                                                    (withData ? 5.0 : 0.0)}});
    });
    const PrivilegedHelperClient client(helper.endpoint(clock));
    // Counting connections tells a refusal before connecting, reported as the bare error, from a
    // failure after connecting. A sent request that failed would read as "connected and …".
    const auto sent = [&](const std::function<void()>& call) {
        const std::size_t before = helper.connections().size();
        const std::string ended = outcome(call);
        const bool connected = helper.connections().size() != before;
        if (ended == "success" && connected) return std::string("sent");
        if (!connected) return ended;
        return "connected and " + ended;
    };
    // Window violations are contract errors, not client errors, and they open no connection.
    const std::string refused = "TarnelDirect.PrivilegedHelperContractError: " + kInvalidRequest;

    EXPECT_EQ(sent([&] { (void)client.prepareRuntime(kAttempt, 1047.0); }), "sent");
    // 1047.001 is past the window, 1000 is not after now, and NaN and ±infinity fail the same
    // checks.
    for (const double deadline : {1047.001, 1000.0, 999.0, nan, infinity, -infinity}) {
        SCOPED_TRACE(deadline);
        EXPECT_EQ(sent([&] { (void)client.prepareRuntime(kAttempt, deadline); }), refused);
    }

    const auto start = [&](double deadline, const std::optional<std::string>& data) {
        return sent([&] { (void)client.startTunnel("{}", data, kToken, kAttempt, deadline); });
    };
    EXPECT_EQ(start(1027.0, std::nullopt), "sent");
    EXPECT_EQ(start(1027.001, std::nullopt), refused);
    EXPECT_EQ(start(1000.0, std::nullopt), refused);
    EXPECT_EQ(start(nan, std::nullopt), refused);
    EXPECT_EQ(start(1022.0, "{}"), "sent");
    EXPECT_EQ(start(1022.001, "{}"), refused);
    // Empty data is data: it travels, and it takes the Tailscale allowance.
    EXPECT_EQ(start(1022.0, ""), "sent");
    EXPECT_EQ(start(1022.001, ""), refused);
    // The last connection is the start at 1022.0 with "", since the refused 1022.001 opened none.
    // The empty data is sent as empty Data, not dropped.
    EXPECT_EQ(helper.connections().back().back().request.arguments.at("tailscaleCompatibility"),
              ipc::Value(ipc::Data("")));
}

TEST(PrivilegedHelperClient, TakesAReplyFollowedAtOnceByACloseAsTheOutcome) {
    // A scripted helper that says its hello, answers with this dictionary and then closes. The
    // client must return the answer and not report the close.
    const RawHelper helper(ipc::encodeHello(), Dictionary{{"processIdentifier", std::int64_t{12}}});
    EXPECT_EQ(PrivilegedHelperClient(helper.endpoint()).tunnelStatus(2.0), 12);
}

TEST(PrivilegedHelperClient, ReportsAHelperThatIsNotThereOrNotTheHelper) {
    // Nothing listens: no socket, or the socket of a helper that has ended
    // (bound, then closed), which refuses the connect.
    {
        TemporaryDirectory nothing;
        // The directory holds no socket at that path, so connect finds nothing, which means not
        // running.
        HelperEndpoint endpoint{nothing.path() / "helper.socket", ::geteuid(), &SystemClock::shared()};
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(endpoint).tunnelStatus(2.0); }),
                  clientError(kNotRunning));
    }
    {
        TemporaryDirectory directory;
        const std::filesystem::path path = directory.path() / "helper.socket";
        {
            // The socket is bound but never listened on, and it is closed when this scope ends.
            // The file stays behind and connect is refused.
            const UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying at most size - 1 bytes leaves the final byte zero from the value-initialized
            // address, so sun_path stays terminated.
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        }
        ASSERT_TRUE(std::filesystem::is_socket(path));
        HelperEndpoint endpoint{path, ::geteuid(), &SystemClock::shared()};
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(endpoint).tunnelStatus(2.0); }),
                  clientError(kNotRunning));
    }
    // A connect that fails for another reason leaves open whether a helper
    // runs.
    {
        // The path is longer than sun_path can hold, so connect fails for a reason other than
        // refusal. That is reported as closed, since a helper may still be running.
        HelperEndpoint endpoint{std::filesystem::path("/tmp/" + std::string(200, 'h')), ::geteuid(),
                                &SystemClock::shared()};
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(endpoint).tunnelStatus(2.0); }), clientError(kClosed));
    }
    // A helper that turns the caller away before its hello.
    {
        FakeHelper helper;
        helper.refuseConnections();
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(helper.endpoint()).tunnelStatus(2.0); }),
                  clientError(kClosed));
    }
    {
        // A listener that does not run as the endpoint's user is never spoken to.
        FakeHelper helper;
        HelperEndpoint endpoint = helper.endpoint();
        // The endpoint expects a user other than the listener's. The client turns away before any
        // request, so the helper records nothing.
        endpoint.serviceUser = ::geteuid() + 1;
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(endpoint).tunnelStatus(2.0); }), clientError(kClosed));
        EXPECT_EQ(helper.selectors(), std::vector<std::vector<std::string>>{});
    }
    {
        // A hello of another version of the channel.
        const std::vector<std::uint8_t> payload =
            nlohmann::json::to_cbor(nlohmann::json{{"kind", "hello"}, {"version", 2}});
        // A four-byte length whose first three bytes are zero, then the CBOR payload. The single
        // size byte holds only while the payload stays under 256 bytes.
        std::string frame{'\0', '\0', '\0', static_cast<char>(payload.size())};
        frame.append(payload.begin(), payload.end());
        // No reply is scripted. The hello's version alone must end the call as unavailable.
        const RawHelper helper(frame, std::nullopt);
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(helper.endpoint()).tunnelStatus(2.0); }),
                  clientError(kUnavailable));
    }
    {
        // A request that the channel cannot carry is never sent.
        FakeHelper helper;
        // The service name ends in byte 0xFF, which cannot appear in UTF-8 text. Encoding fails
        // after both pre-check requests went out, so only those two names were recorded.
        EXPECT_EQ(outcome([&] { PrivilegedHelperClient(helper.endpoint()).enableSystemProxy("Wi\xff", 8.0); }),
                  clientError(kUnavailable));
        EXPECT_EQ(helper.selectors(), (std::vector<std::vector<std::string>>{
                                          {"protocolVersionWithReply:", "helperIdentityWithReply:"}}));
    }
}

// These waits are the behaviour itself, so they run on the real clock, with
// room for a slow machine.
TEST(PrivilegedHelperClient, GivesUpOnASilentHelperAtTheTimeout) {
    FakeHelper helper;
    // The helper reads the request but never answers, so only the client's own time-out can end
    // the call.
    helper.answer(selector::tunnelStatus, Answer::silence());
    const double began = now();
    EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(helper.endpoint()).tunnelStatus(0.3); }),
              clientError(kTimedOut));
    const double waited = now() - began;
    // The call may not end before its 0.3 s. The 3 s above it allow for a slow machine.
    EXPECT_GE(waited, 0.3);
    EXPECT_LE(waited, 0.3 + 3.0);
}

// A helper that is there but has not said its hello (still reconciling what
// an earlier run left, or hung) is silent, never "not running": it may keep a
// VPN. Whether it took the connection from its backlog or not.
TEST(PrivilegedHelperClient, AHelperThatNeverSaysHelloIsSilentNotAbsent) {
    // The first endpoint accepts and then says nothing, as the empty hello. The second is a bare
    // listening socket that never accepts, leaving the connection in its backlog.
    const RawHelper accepting("", std::nullopt);
    TemporaryDirectory directory;
    const std::filesystem::path backlog = directory.path() / "helper.socket";
    const UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, backlog.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening but never accepting is what keeps the connect pending in the backlog rather than
    // refused.
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    for (const HelperEndpoint& endpoint :
         {accepting.endpoint(), HelperEndpoint{backlog, ::geteuid(), &SystemClock::shared()}}) {
        SCOPED_TRACE(endpoint.socketPath.string());
        const double began = now();
        // Both must time out. Neither may read as not running.
        EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(endpoint).tunnelStatus(0.3); }), clientError(kTimedOut));
        EXPECT_GE(now() - began, 0.3);
        EXPECT_LE(now() - began, 0.3 + 3.0);
    }
}

TEST(PrivilegedHelperClient, CancelsALostPreparationBeforeReportingIt) {
    FakeHelper helper;
    // The deadline is one second after began. Per the comment below, the client waits to about
    // began + 2 s and only then sends the cancel on a new connection.
    helper.answer(selector::prepareRuntime, Answer::silence());
    const double began = now();
    EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(helper.endpoint()).prepareRuntime(kAttempt, began + 1.0); }),
              clientError(kTimedOut));
    const auto connections = helper.connections();
    // Exactly two connections: the pre-checked preparation and the cancel alone on its own
    // connection, with no pre-check before it.
    ASSERT_EQ(connections.size(), 2u);
    ASSERT_EQ(connections[1].size(), 1u);
    const ReceivedRequest& cancel = connections[1][0];
    // The cancel equals the request the client's own builder makes for the same attempt, and it
    // names the attempt as text.
    EXPECT_EQ(cancel.request, PrivilegedHelperClient::requestCancelTunnelStart(kAttempt));
    EXPECT_EQ(cancel.request.arguments.at("attemptIdentifier"), ipc::Value(kAttemptText));
    // The wait lasts one second past the deadline.
    EXPECT_GE(cancel.uptime - began, 1.95);
    // The lower bound leaves 0.05 s of room below the expected 2 s. The upper bound allows 3 s for
    // a slow machine.
    EXPECT_LE(cancel.uptime - began, 2.0 + 3.0);
}

TEST(PrivilegedHelperClient, CancelsAStartWhoseConnectionBrokeBeforeReportingIt) {
    FakeHelper helper;
    // Closing right after the start request makes the call a lost one, reported as interrupted,
    // and the client sends a cancel first.
    helper.answer(selector::startTunnel, Answer::close());
    EXPECT_EQ(outcome([&] {
                  (void)PrivilegedHelperClient(helper.endpoint())
                      .startTunnel("{}", std::nullopt, kToken, kAttempt, now() + 12.0);
              }),
              clientError(kInterrupted));
    EXPECT_EQ(helper.selectors(),
              (std::vector<std::vector<std::string>>{
                  {"protocolVersionWithReply:", "helperIdentityWithReply:",
                   "startTunnelWithConfiguration:tailscaleCompatibility:preparedRuntimeToken:attemptIdentifier:"
                   "deadlineUptime:withReply:"},
                  {"cancelTunnelStartWithAttemptIdentifier:withReply:"}}));

    // A helper that is not there gets the cancel too, which changes nothing.
    helper.refuseConnections();
    // Both the refused preparation and its cancel count as connection attempts with
    // refuseConnections on, raising the total from 2 to 4. A preparation lost before its hello is
    // cancelled too.
    EXPECT_EQ(outcome([&] { (void)PrivilegedHelperClient(helper.endpoint()).prepareRuntime(kAttempt, now() + 45.0); }),
              clientError(kClosed));
    EXPECT_EQ(helper.connections().size(), 4u);
}

TEST(PrivilegedHelperClient, TheCancelOfALostPreparationOrStartWaitsAtMostThreeQuartersOfASecond) {
    const struct {
        const char* name;
        std::string_view selector;
        Answer answer;
        std::function<void(const PrivilegedHelperClient&)> call;
        std::string error;
        double firstWait;  // the least time the first call takes
    } cases[] = {
        {"a preparation unanswered", selector::prepareRuntime, Answer::silence(),
         [](const PrivilegedHelperClient& client) { (void)client.prepareRuntime(kAttempt, now() + 0.5); },
         kTimedOut, 0.5},
        {"a start whose connection broke", selector::startTunnel, Answer::close(),
         [](const PrivilegedHelperClient& client) {
             (void)client.startTunnel("{}", std::nullopt, kToken, kAttempt, now() + 12.0);
         },
         kInterrupted, 0.0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeHelper helper;
        helper.answer(row.selector, row.answer);
        // The cancel itself goes unanswered, so the client must end it on its own 0.75 s limit
        // before reporting the first error.
        helper.answer(selector::cancelTunnelStart, Answer::silence());
        const double begun = now();
        EXPECT_EQ(outcome([&] { row.call(PrivilegedHelperClient(helper.endpoint())); }), clientError(row.error));
        const double ended = now();
        const auto connections = helper.connections();
        // Exactly one cancel connection: the unanswered cancel is not retried.
        ASSERT_EQ(connections.size(), 2u);
        ASSERT_EQ(connections[1].size(), 1u);
        EXPECT_EQ(connections[1][0].request, PrivilegedHelperClient::requestCancelTunnelStart(kAttempt));
        // The original error comes once the unanswered cancel's 0.75 s are
        // over, not before: the cancel begins after the first call, whose
        // own wait comes first (a lower bound that load cannot break, unlike
        // the helper's later reading of the cancel's arrival). From that
        // arrival it is bounded by them, with room for a slow machine (the
        // wait around them takes about a millisecond here) but none for the
        // next longer time-out of the helper's calls, 2 s.
        EXPECT_GE(ended - begun, row.firstWait + 0.75 - 0.01);
        // Measured from the helper's record of the cancel's arrival, the client ends within its
        // 0.75 s wait plus 0.75 s of slack.
        EXPECT_LE(ended - connections[1][0].uptime, 0.75 + 0.75);
    }
}

}  // namespace
}  // namespace tarnel::testing
