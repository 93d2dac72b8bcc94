/*
 * Integration tests that run AppState's subscription import and update through the application's
 * own fetcher against scripted HTTPS test servers, with records kept in a FileKeychain under a
 * temporary directory and the clock set to the fixture instant. RecordingHttpClient wraps the real
 * curl client and logs every request URL, so a test can check which hosts a fetch asked. The
 * fixture pins the manifests' origin hosts to a refused loopback port, so every mirror request
 * fails as a transport failure. Before each import a test scripts the compact and full list paths
 * with serve(). record() and storedRecordBytes() then read back what the commit stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/catalog/subscription_import_parser.hpp"
#include "app/catalog/transport_manifest.hpp"
#include "app/state/direct_secure_subscription_store.hpp"
#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/files.hpp"
#include "common/base/url.hpp"
#include "platform/keychain/file_keychain.hpp"
#include "tests/catalog/subscription_fetch_test_support.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/support/counting_clock.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tunnel/netstat_standin.hpp"

// The subscription's import and update over real HTTPS (the test servers of
// one test CA), with the application's fetch, a file keychain and the
// fixture envelopes at their instant; forget during an import; and the
// configuration file written on demand, with the netstat stand-in.

namespace tarnel {
namespace {

using testing::kFixtureNow;
using testing::kMirrorHost;
using testing::kPrimaryHost;
using testing::TestHttpAnswer;

// The link most tests import; importRevision42 pads it with spaces and a line feed, yet the record
// and the subscription input hold it trimmed.
const std::string kLink = "https://sub.tarnel.test/sub/f/T.txt";
// The failure text for a list that fails verification or lies below the held floor, e.g. a full
// list of revision 0 against a floor of 42.
const std::string kInvalidManifest =
    "The signed transport manifest is invalid, expired, or older than the saved revision.";
// The failure text when a full list of the held revision differs in content from what the floor
// recorded.
const std::string kPairMismatch = "The equal-revision v1 and v2 transport manifests disagree.";
// The failure text an import ends with when forgetSavedSubscription ran while its request was
// held.
const std::string kForgotten = "the saved subscription was forgotten during the import.";
// The subscription origins of the fixture manifests (expected.json).
const std::vector<std::string> kFixtureOrigins{"https://subscribe.example.net", "https://mirror.example.org"};

// Reads a fixture envelope by name, e.g. envelope("envelope-v2") reads manifest/envelope-v2.json.
std::string envelope(const std::string& name) { return testing::readFixture("manifest/" + name + ".json"); }
TestHttpAnswer ok(const std::string& body) { return TestHttpAnswer::ok(body); }
// A 404 answer: scripting the compact path with it leaves only the full list to be offered, as an
// update of revision 43 needs.
TestHttpAnswer missing() { return TestHttpAnswer::withStatus(404); }

// The HTTP layer, recording the URL of every request.
class RecordingHttpClient final : public HttpClient {
public:
    // The real curl client, built with the test servers' settings (their CA and the connect pins
    // set up in the fixture).
    explicit RecordingHttpClient(const HttpClientSettings& settings) : inner_(settings) {}

    // The URL is recorded under mutex_ before the request is forwarded, so takeHosts sees the
    // request even if the request itself fails.
    [[nodiscard]] HttpResponse perform(const HttpRequest& request, std::stop_token stop) const override {
        {
            std::lock_guard lock(mutex_);
            urls_.push_back(request.url);
        }
        return inner_.perform(request, std::move(stop));
    }

    // The hosts asked since the last call, each once, in order.
    [[nodiscard]] std::vector<std::string> takeHosts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> hosts;
        // std::exchange empties the list, so each call reports only requests made since the
        // previous one. Repeats are dropped in first-seen order, e.g. primary, primary, subscribe,
        // mirror gives {primary, subscribe, mirror}.
        for (const auto& url : std::exchange(urls_, {})) {
            const std::string host(*UrlComponents::parse(url)->host());
            if (std::ranges::find(hosts, host) == hosts.end()) hosts.push_back(host);
        }
        return hosts;
    }

private:
    CurlHttpClient inner_;
    // Mutable because both perform and takeHosts are const yet must change the list.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> urls_;
};

class AppStateImportIntegrationTest : public testing::AppStateFixture {
protected:
    AppStateImportIntegrationTest() {
        // Imports ask no helper: no launch probe adds its line to theirs.
        launchRecovery = false;
        // The root that the fetched envelopes' signatures are checked against; the wall clock is
        // set to kFixtureNow so their delegation and expiry windows hold.
        trustRoot = testing::readFixture("manifest/root.spki.der");
        clock->setWallSeconds(kFixtureNow);
        // The state keeps its record in the file keychain, so record() and storedRecordBytes()
        // read what a commit actually wrote.
        keychainInUse = fileKeychain;
        // The fixture origins lead to a refused port on loopback: each of
        // their requests fails as a transport failure.
        HttpClientSettings httpSettings = servers.clientSettings();
        for (const char* host : {"subscribe.example.net", "mirror.example.org"}) {
            httpSettings.connectPins.push_back({host, 443, "127.0.0.1", 1});
        }
        http = std::make_shared<RecordingHttpClient>(httpSettings);
        // The application's own subscription fetcher, over the recording client, the fixture
        // clock, the trusted root and fetchSleeper; tests that need another clock rebuild it the
        // same way.
        fetch = AppEnvironment::subscriptionFetcher(http, clock, trustRoot, fetchSleeper);
    }

    // Scripts one answer for the compact list (T.v2.json) and one for the full list (T.json) on
    // the primary host; each import needs a fresh call.
    void serve(const TestHttpAnswer& compact, const TestHttpAnswer& full) {
        servers.script(kPrimaryHost, "/sub/m/T.v2.json", {compact});
        servers.script(kPrimaryHost, "/sub/m/T.json", {full});
    }

    // Decodes the record that a commit stored in the file keychain.
    [[nodiscard]] std::optional<DirectStoredAccess> record() const {
        return DirectSecureSubscriptionStore::load(*fileKeychain);
    }
    // The raw stored bytes, so a failed update can be shown to have left the record byte-for-byte
    // unchanged.
    [[nodiscard]] std::optional<std::string> storedRecordBytes() const {
        return fileKeychain->copy(DirectSecureSubscriptionStore::baseQuery()).data;
    }

    // The Romanian Hysteria2 route and the Estonian AnyTLS one.
    [[nodiscard]] const RouteNode& route(std::string_view region, RouteTransport transport) const {
        // Finds the first route with this region code and transport; a missing one is reported as
        // a test failure.
        const auto found = std::ranges::find_if(state->routes(), [&](const RouteNode& candidate) {
            return candidate.regionCode() == region && candidate.transport == transport;
        });
        EXPECT_NE(found, state->routes().end());
        return *found;
    }
    [[nodiscard]] const RouteNode& roHysteria2() const { return route("RO", RouteTransport::hysteria2); }

    // Row 1: the compact and the full list of revision 42.
    void importRevision42() {
        // The compact list is the v2 envelope and the full list the v1 envelope, both of revision
        // 42.
        serve(ok(envelope("envelope-v2")), ok(envelope("envelope-v1")));
        import("  " + kLink + "\n");
    }

    // Declared before fileKeychain so that, by member order, the directory exists when the
    // keychain is built on its path.
    testing::TemporaryDirectory directory;
    std::shared_ptr<FileKeychain> fileKeychain = std::make_shared<FileKeychain>(directory.path());
    testing::SubscriptionServers servers;
    testing::RecordingSleeper fetchSleeper;
    // Built in the constructor, after the pins are added to the servers' settings.
    std::shared_ptr<RecordingHttpClient> http;
};

TEST_F(AppStateImportIntegrationTest, ALinksSignedListsAreImportedAndUpdatedOnlyAboveTheirFloor) {
    start();
    newLogLines();
    importRevision42();
    // Six routes are built from the revision-42 lists, and the default choice is the Romanian
    // Hysteria2 route.
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Importing subscription...", "Imported 6 route(s). Selected " +
                                                                                     roHysteria2().diagnosticDescription() +
                                                                                     "."}));
    // Subscription and source are both the link, the cache holds the compact envelope, the origins
    // come from the manifest, the floor is revision 42 with both content digests, and the format
    // is v2.
    DirectStoredAccess expected{kLink, kLink, envelope("envelope-v2"), kFixtureOrigins,
                                SubscriptionImportParser::floorIdentity(kLink), 42,
                                "0a9c229fc118e4a6dfb225f5aecd181311d222d3e40eae6596aaa50648f62995",
                                "823b157ac30448dadbffc34c3fa8cdbae2d52b4aad22c28c382ce0b48a632421",
                                TransportManifestFormat::v2};
    EXPECT_EQ(record(), expected);
    EXPECT_EQ(state->subscriptionInput(), kLink);
    EXPECT_EQ(state->selectedRouteID(), roHysteria2().id);
    EXPECT_EQ(settings->string(AppState::savedRouteIDKey), roHysteria2().id);
    EXPECT_EQ(settings->values().at(std::string(AppState::savedAutomaticCrossNodeSelectionKey)), SettingValue(false));
    EXPECT_EQ(state->subscriptionServiceClass, "paid");
    // Only the primary host is asked when both lists answer there.
    EXPECT_EQ(http->takeHosts(), std::vector<std::string>{kPrimaryHost});

    // Refreshes that fail keep everything; the mirrors the list named are asked too.
    const std::string storedBytes = *storedRecordBytes();
    const auto routes = state->routes();
    const auto values = settings->values();
    // Each row's full list must be refused: revision 0 lies below the floor of 42, and a different
    // revision-42 body disagrees with the held pair.
    for (const auto& [full, failure] : std::vector<std::pair<std::string, std::string>>{
             {"envelope-v1-revision-0", kInvalidManifest},
             {"envelope-v1-revision-42-other-content", kPairMismatch},
         }) {
        SCOPED_TRACE(full);
        serve(missing(), ok(envelope(full)));
        import(kLink, false, true);
        EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Updating subscription...", "Import failed: " + failure}));
        EXPECT_EQ(storedRecordBytes(), storedBytes);
        EXPECT_EQ(state->routes(), routes);
        EXPECT_EQ(state->selectedRouteID(), roHysteria2().id);
        EXPECT_EQ(settings->values(), values);
        // After the primary host fails the update, the fetcher also asks the held list's origins,
        // and both fail at the pinned port.
        EXPECT_EQ(http->takeHosts(),
                  (std::vector<std::string>{kPrimaryHost, "subscribe.example.net", "mirror.example.org"}));
    }

    // A full-only revision 43 passes the floor and is committed.
    serve(missing(), ok(envelope("envelope-v1-revision-43")));
    import(kLink, false, true);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Updating subscription...", "Updated 5 route(s). Selected " +
                                                                                    roHysteria2().diagnosticDescription() +
                                                                                    "."}));
    // With no compact list, the update stores the v1 envelope, raises the floor to 43, records
    // only the legacy digest and switches the format to v1.
    expected.cache = envelope("envelope-v1-revision-43");
    expected.manifestFloorRevision = 43;
    expected.manifestFloorLegacySHA256 = "6ea686528c03659701f56c7c0028be6b6c0772d12b02f2736b119e7a78ec1bcd";
    expected.manifestFloorCompactV2SHA256.reset();
    expected.manifestFormat = TransportManifestFormat::v1;
    EXPECT_EQ(record(), expected);
    // The cleared compact digest is left out of the stored encoding entirely, not written as an
    // empty value.
    EXPECT_EQ(storedRecordBytes()->find("manifestFloorCompactV2SHA256"), std::string::npos);
}

// A verification and a route build each read the wall time once: clocks
// given only to them count them (testing::CountingClock).
TEST_F(AppStateImportIntegrationTest, EachListIsVerifiedAndItsRoutesBuiltOnce) {
    // A clock given only to the fetch, so its readings count the fetch's own verifications and
    // route builds.
    const auto fetchClock = std::make_shared<testing::CountingClock>(kFixtureNow);
    fetch = AppEnvironment::subscriptionFetcher(http, fetchClock, trustRoot, fetchSleeper);
    // The state's own clock is past every list's expiry: the import commits
    // only if the state verifies and builds nothing of what the fetch
    // accepted again.
    clock->setWallSeconds(kFixtureNow + 365 * 86400.0);
    start();
    // The compact and the full list accepted: the fetch hands on what it
    // verified and built of each, and the state chooses among that.
    importRevision42();
    ASSERT_EQ(state->manifestFloorRevision, 42);
    // 4 = two lists (compact and full), each verified once and built once.
    EXPECT_EQ(fetchClock->wallReadings(), 4);

    // A start restores the stored list: verified and built once.
    endState();
    const auto startClock = std::make_shared<testing::CountingClock>(kFixtureNow);
    // A fresh counting clock for the restarted state; 2 = one verification and one route build of
    // the stored list.
    clockInUse = startClock;
    start();
    EXPECT_EQ(state->routes().size(), 6U);
    EXPECT_EQ(startClock->wallReadings(), 2);
}

// A chosen route and the automatic cross-node flag outlast a re-import of the same revision, but
// an update to a newer revision resets both.
TEST_F(AppStateImportIntegrationTest, AFailoversSelectionStaysOnlyWhileTheSubscriptionDoesNotMoveOn) {
    start();
    importRevision42();
    const std::string anyTLS = route("EE", RouteTransport::anyTLS).id;
    state->setSelectedRouteID(anyTLS);
    state->automaticCrossNodeSelection = true;

    // The same revision 42 again moves nothing, so the choice and the saved flag stay.
    importRevision42();
    EXPECT_EQ(state->selectedRouteID(), anyTLS);
    EXPECT_TRUE(state->automaticCrossNodeSelection);
    EXPECT_EQ(settings->values().at(std::string(AppState::savedAutomaticCrossNodeSelectionKey)), SettingValue(true));

    serve(missing(), ok(envelope("envelope-v1-revision-43")));
    import(kLink, false, true);
    // Revision 43 restores the default choice and clears the flag, both in the state and in the
    // saved setting.
    EXPECT_EQ(state->selectedRouteID(), roHysteria2().id);
    EXPECT_FALSE(state->automaticCrossNodeSelection);
    EXPECT_EQ(settings->values().at(std::string(AppState::savedAutomaticCrossNodeSelectionKey)), SettingValue(false));
}

TEST_F(AppStateImportIntegrationTest, APlainBodyAtAFloorIdentityAddressIsHeldToItsFloor) {
    // A plain address with no compact companion; serving a signed envelope there still sets a
    // floor of 42 under this address's floor identity.
    const std::string plain = "https://sub.tarnel.test/sub/m/P.json";
    // Two unsigned route links: as a quiet update at a floor-held address, they fail as an invalid
    // manifest.
    const std::string twoLinks = std::string(testing::kVlessLink) + "\nhy2://p@ro.example.net:443#RO%20two\n";
    start();
    servers.script(kPrimaryHost, "/sub/m/P.json", {ok(envelope("envelope-v2"))});
    import(plain);
    ASSERT_EQ(state->manifestFloorRevision, 42);
    EXPECT_EQ(state->manifestFloorIdentity, SubscriptionImportParser::floorIdentity(plain));
    newLogLines();

    struct Case {
        std::string body;
        bool quietly;
        std::vector<std::string> lines;
    };
    // Each row must fail, and the floor must stay at 42.
    for (const Case& test : std::vector<Case>{
             {twoLinks, true, {"Background update failed: " + kInvalidManifest}},
             {envelope("envelope-v1-revision-0"), false, {"Importing subscription...", "Import failed: " + kInvalidManifest}},
             {envelope("envelope-v1-revision-42-other-content"), false,
              {"Importing subscription...", "Import failed: " + kPairMismatch}},
         }) {
        servers.script(kPrimaryHost, "/sub/m/P.json", {ok(test.body)});
        import(plain, test.quietly, test.quietly);
        EXPECT_EQ(newLogLines(), test.lines);
        EXPECT_EQ(state->manifestFloorRevision, 42);
    }
    // Only the address itself was asked: it has no signed lists.
    EXPECT_EQ(servers.requests(), std::vector<std::string>(4, "sub.tarnel.test /sub/m/P.json"));
}

TEST_F(AppStateImportIntegrationTest, AnImportRunningWhenTheSubscriptionIsForgottenCommitsNothing) {
    struct Case {
        std::string name;
        // Each row starts from a new state and new settings, so settings->changes() holds only the
        // writes of that row.
        bool atStartup;  // start-up's quiet update of a saved link, else Import
        std::vector<std::string> lines;
    };
    for (const Case& test : std::vector<Case>{
             {"Import", false,
              {"Importing subscription...", "Forgot saved subscription on this Mac.", "Import failed: " + kForgotten}},
             {"start-up's update", true,
              {"Forgot saved subscription on this Mac.", "Background update failed: " + kForgotten}},
         }) {
        SCOPED_TRACE(test.name);
        state.reset();
        settings = std::make_shared<MemorySettings>();
        // The gate holds the full list's answer, so the import stops mid-fetch after the compact
        // list is served.
        auto gate = std::make_shared<testing::TestHttpGate>();
        serve(ok(envelope("envelope-v2")), ok(envelope("envelope-v1")).heldBy(gate));
        if (test.atStartup) {
            // A saved record with a link and an empty cache makes start() begin its quiet update
            // of that link.
            DirectSecureSubscriptionStore::save(*fileKeychain, encodeDirectStoredAccess({kLink, kLink, ""}));
        }
        start();
        newLogLines();
        if (!test.atStartup) {
            state->setSubscriptionInput(kLink);
            state->importSubscription(false, false);
        }
        // Waits until the held request has reached the gate before forgetting.
        ASSERT_TRUE(testing::runEventsUntil([&] { return gate->reached() > 0; }));
        state->forgetSavedSubscription();
        // Releasing only after forget makes the import resume against a forgotten subscription, so
        // its commit must find nothing to write.
        gate->release();
        finishImports();

        EXPECT_EQ(newLogLines(), test.lines);
        // The record that forget removed is not written back.
        EXPECT_FALSE(storedRecordBytes());
        EXPECT_EQ(state->subscriptionInput(), "");
        EXPECT_TRUE(state->routes().empty());
        EXPECT_FALSE(state->isImporting());
        // Every settings change in the row is a removal; any stored value would mean the import
        // committed.
        for (const auto& change : settings->changes()) EXPECT_FALSE(change.value) << change.key << " was written";
    }
}

TEST_F(AppStateImportIntegrationTest, TheSelectedRoutesConfigurationIsWrittenOnDemand) {
    testing::NetstatStandIn netstat;
    // The default route printed on en0, which the VPN config must name as its default interface.
    netstat.printing("default 192.168.1.1 UGScg en0\n");
    start();
    newLogLines();
    // Waits for the one line of a write.
    const auto written = [this] {
        const std::size_t before = state->diagnosticLog().size();
        state->writeRedactedConfig();
        EXPECT_TRUE(testing::runEventsUntil([&] { return state->diagnosticLog().size() > before; }));
        return newLogLines();
    };
    // With nothing selected, the write only logs that there is no selected route.
    EXPECT_EQ(written(), std::vector<std::string>{"No selected route."});

    import("hy2://pa@a.example.net:443?sni=one.example.net#RO%20A");
    newLogLines();
    const std::string description = state->selectedRoute()->diagnosticDescription();
    const auto tunnel = netstat.folder() / "tun-config.json";
    EXPECT_EQ(written(), std::vector<std::string>{"Wrote redacted VPN config for " + description + " to " +
                                                  tunnel.string() + "."});
    struct stat status {};
    ASSERT_EQ(::stat(tunnel.c_str(), &status), 0);
    // Masked with 07777, the file's permissions are exactly 0600: read and write for the owner
    // only.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(files::readIfExists(tunnel)->find("\"default_interface\" : \"en0\""), std::string::npos);

    state->setConnectionMode(ConnectionMode::proxy);
    EXPECT_EQ(written(), std::vector<std::string>{"Wrote redacted Proxy config for " + description + " to " +
                                                  (netstat.folder() / "proxy-config.json").string() + "."});

    std::filesystem::remove_all(netstat.folder());
    // A regular file now stands where the folder belongs, so creating the directory fails;
    // failureOf captures that same call's message for comparison.
    files::writeAtomically(netstat.folder(), "not a folder");
    const std::string failure = testing::failureOf([] { TunnelRuntimeFiles::createDirectory(); });
    EXPECT_EQ(written(), std::vector<std::string>{"Config write failed: " + failure});
    // The failed write leaves the file in the folder's place untouched.
    EXPECT_EQ(files::readIfExists(netstat.folder()), "not a folder");
}

}  // namespace
}  // namespace tarnel
