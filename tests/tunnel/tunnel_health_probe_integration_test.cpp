/*
 * Tests the tunnel health probe against real loopback sockets, a local HTTPS server and a resolver
 * the test controls. Each run yields three checks in a fixed order: index 0 is the IP check, 1 the
 * DNS check and 2 the HTTPS check; failedCheckNames reports the last two as "DNS" and "HTTPS". The
 * fixture's probe() builds a fresh probe from whatever the fixture holds at that moment, so a test
 * changes the resolver, CA or server answers before it calls probe(). The probe's lookup workers
 * are detached and may outlive a test, so anything they touch (the resolver and the Hang) is held
 * through shared_ptr and captured by value.
 */
#include "app/tunnel/tunnel_health_probe.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/http/curl_http_client.hpp"
#include "common/base/error.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/uuid.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_certificates.hpp"

namespace tarnel {
namespace {

using testing::HttpsTestServer;
using testing::TestHttpAnswer;

// Seconds from the shared clock's uptime, used to time a whole run from outside the probe.
double uptime() { return SystemClock::shared().uptime(); }

// A TCP port on 127.0.0.1 that the test holds: one that accepts connections,
// one that refuses them (bound, not listening) until `listen()`, or one whose
// accept queue is full, so that the kernel drops every further SYN and a
// connection waits.
class LoopbackPort {
public:
    // accepting listens at once; refusing is bound but not listening, so each connect is refused
    // until listen(); fullQueue listens with a backlog it then fills, so further SYNs go
    // unanswered.
    enum class Kind { accepting, refusing, fullQueue };

    explicit LoopbackPort(Kind kind) {
        if (kind == Kind::accepting) listen();
        if (kind == Kind::fullQueue) fill();
    }
    // Joins the listenAfter thread so it cannot call listen() on a destroyed object.
    ~LoopbackPort() {
        if (listener_.joinable()) listener_.join();
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return bound_.port(); }

    // Throws SystemError with errno on failure; a refusing port calls this to start accepting.
    void listen(int backlog = 128) const {
        if (::listen(bound_.fd(), backlog) != 0) throw SystemError("listen", errno);
    }
    // Starts listening `seconds` from now.
    void listenAfter(double seconds) {
        // Captures this, which the destructor's join keeps alive; call this at most once, since
        // assigning to a thread that is still joinable terminates the program.
        listener_ = std::thread([this, seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            listen();
        });
    }

private:
    // Connects until a connection stays unanswered: the queue is then full.
    void fill() {
        // A backlog of 0 keeps the accept queue as short as the kernel allows, so only a few
        // connections fill it.
        listen(0);
        // Gives up after 16 connections have all completed.
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Non-blocking, so connect returns at once and poll measures whether the handshake
            // ever completes.
            UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port());
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd descriptor{client.get(), POLLOUT, 0};
            // A poll that returns 0 means the connection is still pending after 300 ms: the queue
            // is full. The pending client closes on return, while the earlier fillers keep the
            // queue occupied.
            if (::poll(&descriptor, 1, 300) == 0) return;
            // Completed connections are kept open and never accepted, so they keep their places in
            // the queue.
            fillers_.push_back(std::move(client));
        }
        // All 16 connections completed, so this port cannot be made to hang.
        throw std::runtime_error("the accept queue did not fill");
    }

    testing::BoundLoopbackPort bound_;
    // Open clients that occupy the accept queue for as long as the port lives.
    std::vector<UniqueFd> fillers_;
    // Only set by listenAfter; the destructor joins it.
    std::thread listener_;
};

// Answers what the test says and records every name it was asked. The
// probe's lookups run on detached workers that may outlive the run and the
// test: an answer holds whatever it uses by value (never the fixture or a
// local of the test), and the resolver itself is shared with every worker.
class FakeResolver final : public HostResolver {
public:
    // The answer runs on the probe's worker threads, so it must own everything it uses.
    explicit FakeResolver(std::function<std::vector<std::string>(const std::string&)> answer)
        : answer_(std::move(answer)) {}

    // Records the name under the lock, then answers outside it, so an answer that hangs blocks
    // neither asked() nor other lookups.
    std::vector<std::string> resolve(const std::string& host) const override {
        {
            const std::lock_guard lock(mutex_);
            asked_.push_back(host);
        }
        return answer_(host);
    }
    // Returns a copy taken under the lock, because workers may still be appending.
    [[nodiscard]] std::vector<std::string> asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::function<std::vector<std::string>(const std::string&)> answer_;
    mutable std::mutex mutex_;
    // Mutable because resolve() is const and still records each call.
    mutable std::vector<std::string> asked_;
};

// Holds whoever waits at it until it is released (or `seconds` pass). Shared
// with the lookup workers that wait at it, which outlive the test.
class Hang {
public:
    // Returns when released or after `seconds`. released_ never resets, so once release() has been
    // called every later wait returns at once.
    void wait(double seconds) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return released_; });
    }
    // notify_all wakes every worker waiting on the hang, not just one.
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

constexpr std::string_view kProbeLabels = ".1-1-1-1.tarnel.test";

// The test's names: "*.1-1-1-1.tarnel.test" and "trace.tarnel.test" are 127.0.0.1.
std::vector<std::string> testNames(const std::string& host) {
    // For example, "x.1-1-1-1.tarnel.test" resolves to 127.0.0.1. The suffix alone,
    // ".1-1-1-1.tarnel.test", fails the length test and gets no address.
    if (host == "trace.tarnel.test" || (host.ends_with(kProbeLabels) && host.size() > kProbeLabels.size())) {
        return {"127.0.0.1"};
    }
    // An empty list is how this resolver reports that a name has no address.
    return {};
}

// The UUID text of a DNS probe name, or nothing when it is not one.
std::optional<std::string> probeLabel(const std::string& host) {
    if (!host.ends_with(kProbeLabels)) return std::nullopt;
    // For example, "abc.1-1-1-1.tarnel.test" gives "abc". The suffix alone gives an empty string,
    // not nullopt.
    return host.substr(0, host.size() - kProbeLabels.size());
}

// Any port left unset falls back to the fixture's default in probe().
struct Ports {
    std::optional<std::uint16_t> ip;
    std::optional<std::uint16_t> dns;
    std::optional<std::uint16_t> trace;
};

class TunnelHealthProbeTest : public ::testing::Test {
protected:
    void SetUp() override { answerTrace(server_); }
    // Releases the hang so that detached workers still waiting in hangResolver return now instead
    // of after 10 s.
    void TearDown() override { hang_->release(); }

    // The endpoints of the test: IP route and DNS checks on 127.0.0.1 at
    // their ports, the trace host at its port (by default the accepting port
    // and the HTTPS server).
    TunnelHealthProbe probe(double timeout, Ports ports = Ports{}) {
        TunnelHealthProbe::Services services;
        // The endpoints in order: IP check host and port, DNS check domain and port, trace host
        // and port.
        services.endpoints = {"127.0.0.1", ports.ip.value_or(accepting_.port()), "tarnel.test",
                              ports.dns.value_or(accepting_.port()), "trace.tarnel.test",
                              ports.trace.value_or(server_.port())};
        services.resolver = resolver_;
        HttpClientSettings settings;
        // trustedCA_ overrides the server's own CA, so a test can trust a different authority or
        // make the server's certificate fail to verify.
        settings.caFile = trustedCA_ ? *trustedCA_ : server_.caFile();
        // A new client for each probe, so a CA change takes effect on the next probe() call.
        services.http = std::make_shared<CurlHttpClient>(settings);
        return TunnelHealthProbe(std::move(services), timeout);
    }

    // Replaces the resolver; only probes built after this call use the new one.
    void answerNames(std::function<std::vector<std::string>(const std::string&)> answer) {
        resolver_ = std::make_shared<FakeResolver>(std::move(answer));
    }
    // Every name hangs the resolver for 10 s (until the test ends).
    void hangResolver() {
        // Captures a copy of the shared_ptr, so a worker keeps the Hang alive after the fixture is
        // gone.
        answerNames([hang = hang_](const std::string&) {
            hang->wait(10.0);
            return std::vector<std::string>{"127.0.0.1"};
        });
    }

    HttpsTestServer server_;
    LoopbackPort accepting_{LoopbackPort::Kind::accepting};
    // By default the resolver answers with testNames.
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>(testNames);
    std::optional<std::filesystem::path> trustedCA_;
    std::shared_ptr<Hang> hang_ = std::make_shared<Hang>();
};

std::vector<bool> outcomes(const TunnelHealthProbe::Result& result) {
    return {result[0].succeeded, result[1].succeeded, result[2].succeeded};
}

TEST_F(TunnelHealthProbeTest, AllServedPassesEveryCheckWithFreshNamesAndProbesEachRun) {
    const auto healthy = probe(1.0);
    std::set<std::string> labels;
    std::set<std::string> probes;
    for (int run = 1; run <= 2; ++run) {
        const auto result = healthy.run();
        EXPECT_EQ(outcomes(result), (std::vector<bool>{true, true, true})) << "run " << run;
        EXPECT_TRUE(TunnelHealthProbe::failedCheckNames(result).empty());

        // A lower-case UUID before the wildcard labels, and the trace host.
        const auto asked = resolver_->asked();
        // Each run asks exactly two names, the DNS probe name and the trace host, so after run n
        // there are 2n entries.
        ASSERT_EQ(asked.size(), 2u * run);
        std::set<std::string> names(asked.end() - 2, asked.end());
        EXPECT_TRUE(names.contains("trace.tarnel.test"));
        names.erase("trace.tarnel.test");
        ASSERT_EQ(names.size(), 1u);
        const auto label = probeLabel(*names.begin());
        ASSERT_TRUE(label) << *names.begin();
        ASSERT_TRUE(Uuid::parse(*label)) << *label;
        // The label must equal the lower-cased text of the UUID parsed from it, which shows the
        // label is written in lower case.
        EXPECT_EQ(*label, [&] {
            std::string lower = Uuid::parse(*label)->text();
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());
        labels.insert(*label);

        const auto requests = server_.requests();
        // Exactly one HTTPS request per run.
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(run));
        const auto& request = requests.back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Host"), "trace.tarnel.test");
        constexpr std::string_view prefix = "/cdn-cgi/trace?tarnel_probe=";
        ASSERT_TRUE(request.target.starts_with(prefix)) << request.target;
        const std::string uuid = request.target.substr(prefix.size());
        ASSERT_TRUE(Uuid::parse(uuid)) << uuid;
        // The query's UUID equals Uuid::text() of itself, unlike the DNS label, which is
        // lower-cased.
        EXPECT_EQ(Uuid::parse(uuid)->text(), uuid);  // upper case
        probes.insert(uuid);
    }
    // Both sets hold two values: each run draws a new label and a new probe UUID.
    EXPECT_EQ(labels.size(), 2u);
    EXPECT_EQ(probes.size(), 2u);
}

TEST_F(TunnelHealthProbeTest, HttpsTriesEveryAddressOfItsLookupAtOnceEachPinnedToItsOwn) {
    enum class Served { nothing, answer, stall };
    const struct {
        const char* name;
        std::vector<std::string> lookup;
        Served ipv4;
        Served ipv6;
    } cases[] = {
        {"IPv6 first, served on IPv4 only", {"::1", "127.0.0.1"}, Served::answer, Served::nothing},
        {"IPv4 first, served on IPv6 only", {"127.0.0.1", "::1"}, Served::nothing, Served::answer},
        {"the first address holds the request, the second answers", {"127.0.0.1", "::1"}, Served::stall,
         Served::answer},
    };
    const testing::TestCertificateAuthority authority("Trace CA");
    trustedCA_ = authority.certificateFile();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The servers of one row share a port, the one the pin names.
        std::vector<std::unique_ptr<HttpsTestServer>> servers;
        std::uint16_t port = 0;
        // ::1 is set up first, so when both addresses are served the IPv4 server reuses the IPv6
        // server's port.
        for (const auto& [address, served] : {std::pair{"::1", row.ipv6}, std::pair{"127.0.0.1", row.ipv4}}) {
            if (served == Served::nothing) continue;
            HttpsTestServer::Options options;
            options.address = address;
            options.port = port;
            options.authority = &authority;
            servers.push_back(std::make_unique<HttpsTestServer>(options));
            port = servers.back()->port();
            servers.back()->answer("/cdn-cgi/trace",
                                   served == Served::answer ? TestHttpAnswer::ok() : TestHttpAnswer::stalling());
        }
        // The lookup is captured by value because workers may outlive this loop iteration.
        answerNames([lookup = row.lookup](const std::string& host) {
            return host == "trace.tarnel.test" ? lookup : testNames(host);
        });

        // Only the trace port is overridden; a 3 s timeout lets the stalling case wait on its
        // first address while the second answers.
        const auto result = probe(3.0, Ports{.ip = std::nullopt, .dns = std::nullopt, .trace = port}).run();
        EXPECT_EQ(outcomes(result), (std::vector<bool>{true, true, true}));
        for (const auto& server : servers) {
            for (const auto& request : server->requests()) {
                EXPECT_EQ(request.header("Host"), "trace.tarnel.test");
                // Each request reached a server at that server's own address and still carried the
                // trace host name, so every connection kept its own resolved address.
                EXPECT_EQ(request.peerAddress, server->address());
            }
        }
    }
}

TEST_F(TunnelHealthProbeTest, ATraceServerThatAcceptsAndNeverAnswersFailsHttpsAtItsTimeOut) {
    server_.answer("/cdn-cgi/trace", TestHttpAnswer::stalling());
    const struct {
        const char* name;
        std::uint16_t port;
    } cases[] = {
        {"no TLS handshake", accepting_.port()},
        {"no answer to the request", server_.port()},
    };
    for (const auto& [name, port] : cases) {
        SCOPED_TRACE(name);
        const auto result = probe(1.0, Ports{.ip = std::nullopt, .dns = std::nullopt, .trace = port}).run();
        EXPECT_EQ(outcomes(result), (std::vector<bool>{true, true, false}));
        // Not before its time-out; bounded by it, with room for a slow machine.
        EXPECT_GE(result[2].durationSeconds, 1.0);
        EXPECT_LE(result[2].durationSeconds, 6.0);
    }
    // The stalling server did receive the request, so the failure came from the missing answer,
    // not from a refused connection.
    EXPECT_TRUE(server_.waitForRequests(1));
}

TEST_F(TunnelHealthProbeTest, HttpsPassesOnAStatusFrom200To399WithoutFollowingARedirect) {
    // The redirect target answers 500, so following the redirect would turn the 3xx cases into
    // failures.
    server_.answer("/elsewhere", TestHttpAnswer::withStatus(500));
    const struct {
        int status;
        bool passes;
    } cases[] = {{200, true}, {204, true}, {301, true}, {399, true}, {404, false}, {500, false}};
    const auto prober = probe(1.0);
    for (const auto& [status, passes] : cases) {
        server_.answer("/cdn-cgi/trace", TestHttpAnswer::withStatus(status, "body").header("Location", "/elsewhere"));
        EXPECT_EQ(prober.run()[2].succeeded, passes) << status;
    }
    // No request ever reached /elsewhere: the Location header was never followed.
    for (const auto& request : server_.requests()) EXPECT_EQ(request.path, "/cdn-cgi/trace");

    // A CA the server was not issued by makes the certificate check fail, so only HTTPS fails.
    const testing::TestCertificateAuthority stranger("Stranger CA");
    trustedCA_ = stranger.certificateFile();
    server_.answer("/cdn-cgi/trace", TestHttpAnswer::ok());
    EXPECT_EQ(outcomes(probe(1.0).run()), (std::vector<bool>{true, true, false}));
}

TEST_F(TunnelHealthProbeTest, WithoutNamesDNSWaitsItsTimeAndHTTPSFailsAtOnce) {
    // Every name resolves to nothing.
    answerNames([](const std::string&) { return std::vector<std::string>{}; });
    const auto result = probe(1.0).run();
    EXPECT_EQ(outcomes(result), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(TunnelHealthProbe::failedCheckNames(result), (std::vector<std::string>{"DNS", "HTTPS"}));
    // DNS keeps trying until its 1 s timeout (allowing 0.3 s of slack), while HTTPS gives up under
    // 0.5 s without sending any request.
    EXPECT_GE(result[1].durationSeconds, 1.0);
    EXPECT_LE(result[1].durationSeconds, 1.3);
    EXPECT_LT(result[2].durationSeconds, 0.5);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TunnelHealthProbeTest, ATcpCheckRetriesAWaitingConnectionUntilItsTimeOut) {
    LoopbackPort full(LoopbackPort::Kind::fullQueue);
    LoopbackPort refusing(LoopbackPort::Kind::refusing);
    LoopbackPort late(LoopbackPort::Kind::refusing);
    const struct {
        const char* what;
        const LoopbackPort* port;
        bool passes;
        double atLeast;
        double atMost;
    } cases[] = {
        {"full accept queue", &full, false, 1.0, 1.3},
        {"refused", &refusing, false, 1.0, 1.3},
        {"accepting 0.4 s in", &late, true, 0.4, 0.9},
    };
    for (const auto& [what, port, passes, atLeast, atMost] : cases) {
        const auto prober = probe(1.0, Ports{.ip = port->port(), .dns = std::nullopt, .trace = std::nullopt});
        // Listening starts just before run(), so "0.4 s in" counts from about the start of the
        // run; the check then passes within 0.4–0.9 s.
        if (port == &late) late.listenAfter(0.4);
        const auto result = prober.run();
        EXPECT_EQ(result[0].succeeded, passes) << what;
        EXPECT_GE(result[0].durationSeconds, atLeast) << what;
        EXPECT_LE(result[0].durationSeconds, atMost) << what;
    }
}

TEST_F(TunnelHealthProbeTest, ATimeOutOfZeroOrLessOrNoFiniteNumberGivesEachCheckTheFloor) {
    LoopbackPort full(LoopbackPort::Kind::fullQueue);
    for (const double timeout : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        // run(timeout) overrides the 4 s given to the probe. Zero, negative, NaN and infinite
        // timeouts all fall to the 0.05 s floor. Every port is the full queue, so each check hangs
        // until that floor.
        const auto result = probe(4.0, {full.port(), full.port(), full.port()}).run(timeout);
        // The floor (0.05 s), not the 4 s the probe was given: the upper
        // bound leaves a slow machine room and still tells the two apart.
        for (const auto& check : result) {
            EXPECT_FALSE(check.succeeded) << timeout;
            EXPECT_GE(check.durationSeconds, 0.05) << timeout;
            EXPECT_LE(check.durationSeconds, 2.0) << timeout;
        }
    }
}

TEST_F(TunnelHealthProbeTest, AHangingResolverHoldsNoCheckPastItsTimeOut) {
    hangResolver();
    const double start = uptime();
    // The resolver hangs for 10 s, but the run ends within 0.8 s of a 0.5 s timeout. Only the IP
    // check, which needs no lookup, passes.
    const auto result = probe(0.5).run();
    EXPECT_LE(uptime() - start, 0.8);
    EXPECT_EQ(outcomes(result), (std::vector<bool>{true, false, false}));
}

TEST_F(TunnelHealthProbeTest, AStopEndsTheRunAtOnceWithItsUnfinishedChecksFailed) {
    hangResolver();
    LoopbackPort full(LoopbackPort::Kind::fullQueue);
    std::stop_source stop;
    // The IP port has a full queue and the resolver hangs, so no check can finish before the 5 s
    // timeout unless the stop ends it.
    const auto prober = probe(5.0, Ports{.ip = full.port(), .dns = std::nullopt, .trace = std::nullopt});
    const double start = uptime();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    // nullopt keeps the probe's own 5 s timeout; the token is stopped 200 ms in.
    const auto result = prober.run(std::nullopt, stop.get_token());
    // Not before the stop, and at once after it.
    EXPECT_GE(uptime() - start, 0.2);
    EXPECT_LE(uptime() - start, 0.5);
    for (const auto& check : result) EXPECT_FALSE(check.succeeded);
}

#if defined(TARNEL_HTTP_ADDRESS_GUARD)
TEST_F(TunnelHealthProbeTest, TheTestBuildRefusesAnAnswerOutsideLoopbackAtOnce) {
    // An address outside loopback fails DNS and HTTPS at once instead of waiting for the 1 s
    // timeout.
    answerNames([](const std::string&) { return std::vector<std::string>{"192.0.2.1"}; });
    const auto result = probe(1.0).run();
    EXPECT_EQ(outcomes(result), (std::vector<bool>{true, false, false}));
    EXPECT_LT(result[1].durationSeconds, 0.5);
    EXPECT_LT(result[2].durationSeconds, 0.5);
}
#endif

}  // namespace
}  // namespace tarnel
