/*
 * Checks SubscriptionFetcher end to end against two scripted local servers, a primary and one
 * mirror, with a recording sleeper and a fake clock. The tests pin the order the fetcher walks for
 * a /sub/f/ link. It asks for the compact signed list (.v2.json) on each origin until one is
 * accepted, then for the full list (.json) on the origins, and only then for the plain body at the
 * link itself. Accepted lists are compared with what the parser's own verification gives for the
 * same fixture, and failures are compared by message. All fetches in one test share a server pair,
 * so its request log grows across calls.
 */
#include "app/catalog/subscription_fetcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/catalog/direct_app_error.hpp"
#include "app/catalog/manifest_errors.hpp"
#include "app/catalog/signed_transport_manifest_verifier.hpp"
#include "app/catalog/subscription_import_parser.hpp"
#include "app/http/curl_http_client.hpp"
#include "app/http/http_error.hpp"
#include "common/base/clock.hpp"
#include "common/process/cancellation_error.hpp"
#include "tests/catalog/subscription_fetch_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

using testing::kMirrorHost;
using testing::kPrimaryHost;
using testing::TestHttpAnswer;

// A link of the /sub/f/<token>.txt form, so the signed list paths /sub/m/T.v2.json and
// /sub/m/T.json are derived from it and tried before the link itself.
constexpr const char* kLink = "https://sub.tarnel.test/sub/f/T.txt";
// One reality VLESS line; the plain fallback hands it back as plainBody byte for byte, so those
// results compare equal to {{}, kPlainBody}.
constexpr const char* kPlainBody = "vless://u1@h.example:443?security=reality&pbk=KEY#RO%20one\n";

// Reads a signed envelope fixture by name: "envelope-v2" gives manifest/envelope-v2.json.
std::string envelope(const std::string& name) { return testing::readFixture("manifest/" + name + ".json"); }

TestHttpAnswer ok(const std::string& body) { return TestHttpAnswer::ok(body); }
// A 404 counts as nothing found: the fetch goes on to the next candidate and, as the tests show,
// keeps no error from it.
TestHttpAnswer missing() { return TestHttpAnswer::withStatus(404); }

// A fetch of the link with the mirror origin [https://mirror1.tarnel.test] at
// the fixtures' instant, against the fixture root key.
class SubscriptionFetch : public ::testing::Test {
protected:
    // Builds a new fetcher for each call over the fixture's shared client, sleeper and clock. It
    // passes no saved revision or floor and a stop token that never stops; std::nullopt as root
    // makes a build with no trusted key.
    SubscriptionFetchResult fetch(bool signedOnly, const std::string& url = kLink,
                                  std::optional<std::string> root = rootKey()) {
        const SubscriptionFetcher fetcher(client, sleeper, clock, std::move(root));
        return fetcher.fetchSubscriptionText(url, signedOnly, origins, std::nullopt, std::nullopt, {});
    }

    // Returns the message of what fetch throws; testing::failureOf gives "no error" when nothing
    // is thrown, which the time-out test relies on.
    std::string failure(bool signedOnly, const std::string& url = kLink, std::optional<std::string> root = rootKey()) {
        return testing::failureOf([&] { (void)fetch(signedOnly, url, std::move(root)); });
    }

    // The scripted paths' first requests in order, ranges and repeats left out.
    std::vector<std::string> pathsRequested() const {
        std::vector<std::string> paths;
        for (const auto& request : servers.requests()) {
            // Keeps the text up to the second space, which is the host and path, dropping anything
            // after them such as a range. A line with no second space stays whole, because find
            // then returns npos and substr takes everything.
            const std::string path = request.substr(0, request.find(' ', request.find(' ') + 1));
            // A linear search keeps the first occurrence only, so a list retried in ranges counts
            // once and the vector stays in first-request order.
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        }
        return paths;
    }

    // Every request both servers read, scripted or not.
    std::size_t allRequests() {
        // Used while a request is held on a gate: a second request from the fetcher would show up
        // here on either server, whether scripted or not.
        return servers.server(kPrimaryHost).requests().size() + servers.server(kMirrorHost).requests().size();
    }

    static std::string rootKey() { return testing::readFixture("manifest/root.spki.der"); }

    // What a fetch that accepts these fixture envelopes gives: their texts,
    // each with what its own verification and route building give under the
    // saved floor.
    SubscriptionFetchResult accepted(const std::vector<std::string>& names,
                                     std::optional<std::int64_t> savedRevision = std::nullopt,
                                     const std::optional<ManifestContentFloor>& savedFloor = std::nullopt) const {
        // Verifies each fixture on its own with the same root key, clock and saved values, in the
        // given order. Equality with a fetch therefore checks both the lists and their acceptance
        // order; plainBody stays empty, as in a fetch that accepted a list.
        SubscriptionFetchResult result;
        for (const std::string& name : names) {
            result.lists.push_back(
                SubscriptionImportParser::verifySignedList(envelope(name), rootKey(), savedRevision, savedFloor, clock));
        }
        return result;
    }

    testing::SubscriptionServers servers;
    // Built from the servers' client settings so that its requests to the test hosts reach the
    // scripted servers.
    CurlHttpClient client{servers.clientSettings()};
    testing::RecordingSleeper sleeper;
    // Uptime starts at 1000 s and wall time at the fixtures' instant, which keeps the fixture
    // envelopes inside their validity window.
    FakeClock clock{1000.0, testing::kFixtureNow};
    // The only mirror; it is the host scripted as kMirrorHost, so each signed list has two
    // candidate URLs.
    std::vector<std::string> origins{"https://mirror1.tarnel.test"};
};

TEST_F(SubscriptionFetch, CompactListAloneWhenTheFullListIsMissing) {
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {ok(envelope("envelope-v2"))});
    servers.script(kPrimaryHost, "/sub/m/T.json", {missing()});
    servers.script(kMirrorHost, "/sub/m/T.json", {missing()});
    EXPECT_EQ(fetch(false), accepted({"envelope-v2"}));
    // The compact attempt ends with its first acceptance: the mirror's compact list is never asked for.
    EXPECT_EQ(servers.requests(), (std::vector<std::string>{"sub.tarnel.test /sub/m/T.v2.json",
                                                            "sub.tarnel.test /sub/m/T.json",
                                                            "mirror1.tarnel.test /sub/m/T.json"}));
}

// Compact first, then full: the result's lists keep that order even though both come from the
// primary.
TEST_F(SubscriptionFetch, BothFormsInAcceptanceOrder) {
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {ok(envelope("envelope-v2"))});
    servers.script(kPrimaryHost, "/sub/m/T.json", {ok(envelope("envelope-v1"))});
    EXPECT_EQ(fetch(false), accepted({"envelope-v2", "envelope-v1"}));
}

TEST_F(SubscriptionFetch, AVerificationFailureOfEveryCompactURLEndsTheFetchBeforeTheFullForm) {
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {ok(envelope("envelope-v2-untrusted-root"))});
    servers.script(kPrimaryHost, "/sub/m/T.json", {ok(envelope("envelope-v1"))});
    servers.script(kMirrorHost, "/sub/m/T.json", {ok(envelope("envelope-v1"))});
    EXPECT_EQ(failure(false), "The transport manifest signing key is not trusted.");
    // Not one request for the full form was made: the compact failure is thrown as it is.
    for (const auto& request : servers.requests()) EXPECT_EQ(request.find("/sub/m/T.json"), std::string::npos);
}

// A v2 envelope served where the full list is expected is refused, and that refusal fails the
// whole fetch.
TEST_F(SubscriptionFetch, AFullListInTheCompactFormIsAnInvalidManifest) {
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {ok(envelope("envelope-v2"))});
    servers.script(kPrimaryHost, "/sub/m/T.json", {ok(envelope("envelope-v2"))});
    EXPECT_EQ(failure(false), "The signed transport manifest is invalid, expired, or older than the saved revision.");
}

TEST_F(SubscriptionFetch, DroppedListsFallBackToThePlainBodyOnlyWhenSignedListsAreNotRequired) {
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {TestHttpAnswer::dropping()});
    servers.script(kMirrorHost, "/sub/m/T.v2.json", {TestHttpAnswer::dropping()});
    servers.script(kPrimaryHost, "/sub/m/T.json", {missing()});
    servers.script(kMirrorHost, "/sub/m/T.json", {TestHttpAnswer::dropping()});
    servers.script(kPrimaryHost, "/sub/f/T.txt", {ok(kPlainBody)});
    // The primary full list answered 404, so no primary error is kept and the plain body stands in.
    EXPECT_EQ(fetch(false), (SubscriptionFetchResult{{}, kPlainBody}));
    // With signed lists required, the same drops end in a download failure and the plain body is
    // not used.
    EXPECT_EQ(failure(true), "The signed route list could not be downloaded reliably.");
    // Each dropped list was retried in ranges, waiting in virtual time.
    EXPECT_FALSE(sleeper.waits().empty());
}

TEST_F(SubscriptionFetch, TheFailureOfThePrimaryFullListWins) {
    servers.script(kPrimaryHost, "/sub/m/T.json", {TestHttpAnswer::withStatus(500)});
    servers.script(kPrimaryHost, "/sub/f/T.txt", {ok(kPlainBody)});
    // The primary's HTTP 500 for the full list is thrown, although the plain body was available.
    EXPECT_EQ(failure(false), "Subscription download failed with HTTP 500.");
}

TEST_F(SubscriptionFetch, NothingFoundIsA404WhenSignedListsAreRequiredAndThePlainBodyOtherwise) {
    for (const char* host : {kPrimaryHost, kMirrorHost}) {
        for (const char* path : {"/sub/m/T.v2.json", "/sub/m/T.json"}) servers.script(host, path, {missing()});
    }
    servers.script(kPrimaryHost, "/sub/f/T.txt", {ok(kPlainBody)});
    // With signed lists required, finding nothing is reported as the 404 instead of falling back
    // to the plain body.
    EXPECT_EQ(failure(true), "Subscription download failed with HTTP 404.");
    EXPECT_EQ(fetch(false), (SubscriptionFetchResult{{}, kPlainBody}));
    // One request at a time, in candidate order.
    EXPECT_EQ(pathsRequested(),
              (std::vector<std::string>{"sub.tarnel.test /sub/m/T.v2.json", "mirror1.tarnel.test /sub/m/T.v2.json",
                                        "sub.tarnel.test /sub/m/T.json", "mirror1.tarnel.test /sub/m/T.json",
                                        "sub.tarnel.test /sub/f/T.txt"}));
}

TEST_F(SubscriptionFetch, CandidatesAreRequestedOneAtATime) {
    auto gate = std::make_shared<testing::TestHttpGate>();
    // The first candidate's answer waits on the gate, so the fetch, run on another thread, stays
    // inside its first request.
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {missing().heldBy(gate)});
    servers.script(kPrimaryHost, "/sub/f/T.txt", {ok(kPlainBody)});
    auto result = std::async(std::launch::async, [&] { return fetch(false); });
    ASSERT_TRUE(gate->waitUntilReached());
    // Real time, giving any request started alongside the first one the chance to reach a server
    // before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(allRequests(), 1u) << "a second request started while the first was held";
    gate->release();
    // Once released, the fetch finishes and falls back to the plain body.
    EXPECT_EQ(result.get(), (SubscriptionFetchResult{{}, kPlainBody}));
}

TEST_F(SubscriptionFetch, ALinkWithoutSignedListsIsFetchedPlainEvenWhenSignedListsAreRequired) {
    servers.script(kPrimaryHost, "/plain/T.txt", {ok(kPlainBody)});
    // The link is not of the /sub/f/ form, so no signed list URL exists and signedOnly does not
    // stop the plain fetch; exactly one request is made.
    EXPECT_EQ(fetch(true, "https://sub.tarnel.test/plain/T.txt"), (SubscriptionFetchResult{{}, kPlainBody}));
    EXPECT_EQ(servers.requests(), (std::vector<std::string>{"sub.tarnel.test /plain/T.txt"}));
}

TEST_F(SubscriptionFetch, WithoutARootKeyNothingIsRequested) {
    servers.script(kPrimaryHost, "/sub/f/T.txt", {ok(kPlainBody)});
    // Without a root key the fetch fails before connecting, so neither server sees a connection.
    EXPECT_EQ(failure(false, kLink, std::nullopt), "This app build does not trust signed transport manifests yet.");
    EXPECT_TRUE(servers.server(kPrimaryHost).connections().empty());
    EXPECT_TRUE(servers.server(kMirrorHost).connections().empty());
}

TEST_F(SubscriptionFetch, ThePlainBodyMustBeUTF8AtMost8MiBOverHttpOrHttps) {
    servers.script(kPrimaryHost, "/plain/bad.txt", {ok("vless://\xff\xfe")});
    // 9 MiB is refused while exactly 8 MiB is accepted, so the size bound is inclusive.
    servers.script(kPrimaryHost, "/plain/large.txt", {ok(std::string(9 * 1024 * 1024, 'a'))});
    servers.script(kPrimaryHost, "/plain/limit.txt", {ok(std::string(8 * 1024 * 1024, 'a'))});
    servers.script(kPrimaryHost, "/plain/gone.txt", {TestHttpAnswer::withStatus(410)});
    EXPECT_EQ(failure(false, "https://sub.tarnel.test/plain/bad.txt"), "Subscription response is not valid UTF-8.");
    EXPECT_EQ(failure(false, "https://sub.tarnel.test/plain/large.txt"),
              "Subscription server returned an invalid response.");
    EXPECT_EQ(fetch(false, "https://sub.tarnel.test/plain/limit.txt").plainBody.value().size(), 8u * 1024 * 1024);
    EXPECT_EQ(failure(false, "https://sub.tarnel.test/plain/gone.txt"), "Subscription download failed with HTTP 410.");
    const std::size_t before = servers.requests().size();
    // Schemes other than http and https, and a URL with no scheme, are refused before any request,
    // as the unchanged request count shows.
    for (const char* url : {"file:///etc/hostname", "ftp://sub.tarnel.test/plain/bad.txt", "sub.tarnel.test/x"}) {
        EXPECT_EQ(failure(false, url), "Subscription server returned an invalid response.") << url;
    }
    EXPECT_EQ(servers.requests().size(), before);
}

TEST_F(SubscriptionFetch, ThePlainRequestFollowsRedirects) {
    servers.script(kPrimaryHost, "/plain/moved.txt",
                   {TestHttpAnswer::withStatus(301).header("Location", "https://mirror1.tarnel.test/plain/T.txt")});
    servers.script(kMirrorHost, "/plain/T.txt", {ok(kPlainBody)});
    // fetchPlainSubscription is called directly: the 301 to the mirror is followed, and the
    // mirror's 200 and body are returned.
    const SubscriptionFetcher fetcher(client, sleeper, clock, rootKey());
    const HttpResponse response = fetcher.fetchPlainSubscription("https://sub.tarnel.test/plain/moved.txt", {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, kPlainBody);
}

// An HTTP layer in virtual time whose server answers after `delay` seconds;
// a request whose own time-out comes first ends then, timed out.
class SlowServerHttpClient final : public HttpClient {
public:
    // Keeps a pointer to the clock, so the clock must outlive the client.
    SlowServerHttpClient(FakeClock& clock, double delay) : clock_(&clock), delay_(delay) {}

    [[nodiscard]] HttpResponse perform(const HttpRequest& request, std::stop_token) const override {
        // A delay equal to the time-out also times out. With a 20 s time-out, a 19.5 s delay
        // advances the clock 19.5 s and answers, while 20.5 s or 60 s advances it 20 s and throws
        // timedOut. The stop token is ignored.
        if (!(delay_ < request.timeoutSeconds)) {
            clock_->advance(request.timeoutSeconds);
            throw HttpTransportError(HttpTransportError::Case::timedOut, "virtual time-out");
        }
        clock_->advance(delay_);
        HttpResponse response;
        response.status = 200;
        response.body = kPlainBody;
        return response;
    }

private:
    FakeClock* clock_;
    double delay_;
};

TEST_F(SubscriptionFetch, ThePlainBodyHasTwentySecondsForItsWholeRequest) {
    // The expected message is taken from the same error case, so its text is not repeated here.
    const std::string timedOut = HttpTransportError(HttpTransportError::Case::timedOut, "").message();
    const struct {
        double delay;
        std::string outcome;  // the body, or the failure's message
        double elapsed;
    } cases[] = {{19.5, kPlainBody, 19.5}, {20.5, timedOut, 20.0}, {60.0, timedOut, 20.0}};
    for (const auto& [delay, outcome, elapsed] : cases) {
        SCOPED_TRACE(delay);
        // A fresh clock for each case, so the elapsed time starts again at uptime 1000.
        FakeClock virtualTime{1000.0, testing::kFixtureNow};
        const SlowServerHttpClient slow(virtualTime, delay);
        const SubscriptionFetcher fetcher(slow, sleeper, virtualTime, rootKey());
        // A link without signed lists is fetched plain.
        std::string result;
        const std::string failed = testing::failureOf([&] {
            result = fetcher.fetchSubscriptionText("https://sub.tarnel.test/plain/T.txt", true, origins, std::nullopt,
                                                   std::nullopt, {})
                         .plainBody.value();
        });
        // "no error" means the call returned, so the body is compared instead of a message.
        EXPECT_EQ(failed == "no error" ? result : failed, outcome);
        // Elapsed time is the lesser of the delay and 20 s. At 60 s it is 20, not 40, so a
        // timed-out plain request is not sent again through this client.
        EXPECT_EQ(virtualTime.uptime() - 1000.0, elapsed);
    }
}

TEST_F(SubscriptionFetch, ASavedFloorAcceptsItsOwnRevisionAndRefusesALowerOneAtTheFirstList) {
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {ok(envelope("envelope-v2"))});
    servers.script(kPrimaryHost, "/sub/m/T.json", {ok(envelope("envelope-v1"))});
    const std::string root = rootKey();
    // Verifies a fixture directly at the fixtures' instant with no saved revision or floor, and
    // takes its content floor to pass in as the saved one.
    const auto floorOf = [&](const std::string& name) {
        return SignedTransportManifestVerifier::verify(envelope(name), testing::kFixtureNow, std::nullopt,
                                                       std::nullopt, root)
            .contentFloor();
    };
    const SubscriptionFetcher fetcher(client, sleeper, clock, root);

    // The lists' own revision 42 with their own floor.
    EXPECT_EQ(fetcher.fetchSubscriptionText(kLink, true, origins, 42, floorOf("envelope-v2"), {}),
              accepted({"envelope-v2", "envelope-v1"}, 42, floorOf("envelope-v2")));

    // Revision 43 saved: the compact list of 42 is refused, and the full
    // form is never asked for.
    const std::size_t before = servers.requests().size();
    EXPECT_EQ(testing::failureOf([&] {
                  (void)fetcher.fetchSubscriptionText(kLink, true, origins, 43, floorOf("envelope-v1-revision-43"), {});
              }),
              "The signed transport manifest is invalid, expired, or older than the saved revision.");
    // Only the requests of the second fetch remain: the primary compact list was asked for and
    // refused, and the fetch ended there.
    const std::vector<std::string> requests = servers.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
              std::vector<std::string>{"sub.tarnel.test /sub/m/T.v2.json"});
}

TEST_F(SubscriptionFetch, AStopEndsTheFetchWithACancellation) {
    auto gate = std::make_shared<testing::TestHttpGate>();
    servers.script(kPrimaryHost, "/sub/m/T.v2.json", {missing().heldBy(gate)});
    servers.script(kPrimaryHost, "/sub/f/T.txt", {ok(kPlainBody)});
    const SubscriptionFetcher fetcher(client, sleeper, clock, rootKey());
    std::stop_source source;
    // Runs the fetch on another thread and captures its failure message; the fetch blocks in its
    // held first request.
    auto result = std::async(std::launch::async, [&] {
        return testing::failureOf([&] {
            (void)fetcher.fetchSubscriptionText(kLink, false, origins, std::nullopt, std::nullopt, source.get_token());
        });
    });
    ASSERT_TRUE(gate->waitUntilReached());
    // Stop is requested while the request is still held. result.get() returns before the gate is
    // released, so the cancellation does not wait for the server.
    source.request_stop();
    EXPECT_EQ(result.get(), CancellationError().message());
    // Released only afterwards, so the held server answer can complete.
    gate->release();
    // No request followed the cancellation, so the plain body was never asked for.
    EXPECT_EQ(allRequests(), 1u);
}

}  // namespace
}  // namespace tarnel
