/*
 * Unit tests of AppState's import, update and forget, with fetches answered by fetchAnswer or by a
 * fetch lambda a test builds, and a FakeKeychain whose operations can be queued to fail with a
 * status. Tests that import signed lists call trustFixtureRoot first, so the envelopes verify at
 * the fixture instant. importedLine builds the expected success line from the route the state
 * selected, so it must be called after the import. Several tests keep a snapshot of routes, record
 * and settings from before an import and compare it afterwards, showing that a failure changed
 * nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/catalog/subscription_import_parser.hpp"
#include "common/base/base64.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/support/test_support.hpp"

// The subscription's import, update and forget over a fetch that the tests
// answer: the entry, pasted bodies, the commit's availability pruning, a
// keychain that refuses the record, the held content floor, and forget.

namespace tarnel {
namespace {

using testing::FakeKeychain;
using testing::kLink;

// The failure text for a signed list that fails verification or lies below the saved revision.
const std::string kInvalidManifest =
    "The signed transport manifest is invalid, expired, or older than the saved revision.";
// 2031-03-15T12:00:00Z: inside the fixture envelopes' delegation window.
constexpr double kFixtureNow = 1'931'342'400.0;

// Two routes of one host each, and their variants under the same identifier.
const std::string kRouteA = "hy2://pa@a.example.net:443?sni=one.example.net#RO%20A";
// Shares kRouteA's identifier, since only the server name (sni) differs.
const std::string kRouteAOtherSNI = "hy2://pa@a.example.net:443?sni=two.example.net#RO%20A";
const std::string kRouteB = "hy2://pb@b.example.net:443#EE%20B";
// Shares kRouteB's identifier, since only the password differs.
const std::string kRouteBOtherPassword = "hy2://other@b.example.net:443#EE%20B";
// Identifiers join the transport, the fragment name, the host and the port, as these two show.
const std::string kRouteAID = "hysteria2-RO A-a.example.net-443";
const std::string kRouteBID = "hysteria2-EE B-b.example.net-443";

class AppStateImportTest : public testing::AppStateFixture {
protected:
    // Imports ask no helper: no launch probe adds its line to theirs.
    AppStateImportTest() { launchRecovery = false; }

    // The signed route lists verify at the fixtures' instant against their root.
    void trustFixtureRoot() {
        // The root key the fixture envelopes are signed under.
        trustRoot = testing::readFixture("manifest/root.spki.der");
        clock->setWallSeconds(kFixtureNow);
    }

    // E.g. verb "Imported" and count 2 give "Imported 2 route(s). Selected <selected route's
    // description>."
    std::string importedLine(std::string_view verb, std::size_t count) const {
        return std::string(verb) + " " + std::to_string(count) + " route(s). Selected " +
               state->selectedRoute()->diagnosticDescription() + ".";
    }
};

// A field of only whitespace fails before any fetch; a quiet import logs nothing about it.
TEST_F(AppStateImportTest, AnEmptyFieldLogsOnceUnlessQuietAndStartsNothing) {
    start();
    newLogLines();
    for (const bool quietly : {false, true}) {
        SCOPED_TRACE(quietly);
        import("  \n", quietly);
        EXPECT_EQ(newLogLines(), quietly ? std::vector<std::string>{}
                                       : std::vector<std::string>{
                                             "Import failed: paste your access link or subscription body first."});
    }
    EXPECT_TRUE(fetchedURLs().empty());
}

// The second importSubscription, issued while the first still runs, starts nothing: there is one
// fetch and one pair of lines.
TEST_F(AppStateImportTest, OneImportAtATimeAndAQuietOneLogsOnlyFailures) {
    fetchAnswer = [](const SubscriptionFetchRequest&) {
        return FetchAnswer{{}, std::string(testing::kVlessLink)};
    };
    start();
    newLogLines();
    state->setSubscriptionInput(std::string(kLink));
    state->importSubscription(false, false);
    state->importSubscription(false, false);
    finishImports();
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Importing subscription...", importedLine("Imported", 1)}));
    EXPECT_EQ(fetchedURLs(), std::vector<std::string>{std::string(kLink)});

    import(std::string(kLink), true, true);
    // A quiet update that succeeds logs nothing.
    EXPECT_TRUE(newLogLines().empty());
    // A quiet update that fails logs one background line and keeps the one imported route.
    fetchAnswer = [](const SubscriptionFetchRequest&) -> FetchAnswer {
        throw DirectAppError::httpStatus(503);
    };
    import(std::string(kLink), true, true);
    EXPECT_EQ(newLogLines(),
              std::vector<std::string>{"Background update failed: Subscription download failed with HTTP 503."});
    EXPECT_EQ(state->routes().size(), 1U);
}

TEST_F(AppStateImportTest, PastedBodies) {
    trustFixtureRoot();
    const std::string envelope = testing::readFixture("manifest/envelope-v2.json");
    const std::string links = std::string(testing::kVlessLink) + "\n" + kRouteA;
    start();
    newLogLines();

    // A signed list counts only through its link, in Base64 too, and is
    // refused before it is verified.
    for (const std::string& signedBody :
         {envelope, base64Encode(envelope), testing::readFixture("manifest/envelope-v2-untrusted-root.json")}) {
        import(signedBody);
        // A signed envelope pasted as a body, plain or Base64, or under another root, is refused
        // with the manifest failure.
        EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Importing subscription...", "Import failed: " + kInvalidManifest}));
    }
    import("hello");
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Importing subscription...",
                                                    "Import failed: No supported Tarnel routes were found."}));
    // The failed pastes stored no record.
    EXPECT_FALSE(storedRecord());

    import(links);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Importing subscription...", importedLine("Imported", 2)}));
    // The Hysteria2 route is selected over the VLESS link.
    EXPECT_EQ(state->selectedRouteID(), kRouteAID);
    // The two lines need no escape but their line feed.
    const std::string quoted = "\"" + std::string(testing::kVlessLink) + "\\n" + kRouteA + "\"";
    // A pasted body is stored as both subscription and cache, with an empty source and no origins.
    EXPECT_EQ(storedRecord(), "{\"subscription\":" + quoted + ",\"source\":\"\",\"cache\":" + quoted +
                                  ",\"subscriptionOrigins\":[]}");
    EXPECT_EQ(state->subscriptionInput(), links);
    // A pasted body fetches nothing.
    EXPECT_TRUE(fetchedURLs().empty());
}

TEST_F(AppStateImportTest, ACommitKeepsTheAvailabilityOfRoutesThatStayTheSame) {
    struct Case {
        std::string name;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::vector<std::string> tested;
        std::vector<std::string> kept;
    };
    // Row 1: A's server name changes, so A's mark is dropped, B's is kept and the unknown Z is
    // dropped. Row 2: the later duplicate of B carries another password and wins, so B changed and
    // its mark goes. Row 3: the later duplicate is the original B, so its mark stays.
    const std::vector<Case> cases{
        {"a changed server name", {kRouteA, kRouteB}, {kRouteAOtherSNI, kRouteB}, {kRouteAID, kRouteBID, "Z"},
         {kRouteBID}},
        {"a later route of the same identifier wins", {kRouteB}, {kRouteB, kRouteBOtherPassword}, {kRouteBID}, {}},
        {"an earlier one does not", {kRouteB}, {kRouteBOtherPassword, kRouteB}, {kRouteBID}, {kRouteBID}},
    };
    const auto body = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        state.reset();
        start();
        import(body(test.before));
        for (const auto& id : test.tested) state->setRouteAvailability(RouteAvailability::slow, id);
        // Pruning availability on commit must leave the generations untouched.
        const auto generations = state->routeAvailabilityGeneration;
        import(body(test.after));
        RouteAvailabilityMap kept;
        for (const auto& id : test.kept) kept.emplace(id, RouteAvailability::slow);
        EXPECT_EQ(state->routeAvailability(), kept);
        EXPECT_EQ(state->routeAvailabilityGeneration, generations);
    }
}

TEST_F(AppStateImportTest, ACommitRemovesTheLegacyKeysAndAKeychainRefusalChangesNothing) {
    trustFixtureRoot();
    fetchAnswer = [](const SubscriptionFetchRequest&) {
        return FetchAnswer{{testing::readFixture("manifest/envelope-v2.json")}};
    };
    start();
    // Legacy settings plus a saved revision of 3, which the commit must remove.
    setLegacy("s", "s", "c");
    settings->set(AppState::savedManifestRevisionKey, std::int64_t{3});
    import(std::string(kLink));
    for (const std::string_view key : {AppState::savedSubscriptionKey, AppState::savedSubscriptionSourceKey,
                                       AppState::savedSubscriptionCacheKey, AppState::savedManifestRevisionKey}) {
        EXPECT_FALSE(hasSetting(key)) << key;
    }
    ASSERT_EQ(state->manifestFloorRevision, 42);
    newLogLines();

    const auto fields = [this] {
        return std::tuple(state->routes(), state->routeCatalog(), state->selectedRouteID(), state->manifestFloorIdentity,
                          state->manifestFloorRevision, state->manifestContentFloor, state->subscriptionOrigins,
                          state->subscriptionManifestFormat, state->subscriptionServiceClass, settings->changes(),
                          storedRecord());
    };
    const auto before = fields();
    // The next keychain update fails with status -61.
    keychain->queue(FakeKeychain::Operation::update, {-61});
    import(std::string(kLink), false, true);
    EXPECT_EQ(newLogLines(),
              (std::vector<std::string>{"Updating subscription...", "Import failed: Secure storage is unavailable."}));
    // The refused update leaves every field, every settings change and the record as they were.
    EXPECT_EQ(fields(), before);
    EXPECT_FALSE(state->isImporting());
}

TEST_F(AppStateImportTest, ACommitWritesTheRecordOnceAndTheSettingsFileOnce) {
    using Operation = FakeKeychain::Operation;
    trustFixtureRoot();
    fetchAnswer = [](const SubscriptionFetchRequest&) {
        return FetchAnswer{{testing::readFixture("manifest/envelope-v2.json")}};
    };
    start();
    // A first import adds the record (its update finds none); the next one
    // updates it.
    for (const std::vector<Operation>& writes : {std::vector{Operation::update, Operation::add},
                                                 std::vector{Operation::update}}) {
        setLegacy("s", "s", "c");
        settings->set(AppState::savedManifestRevisionKey, std::int64_t{3});
        const std::size_t callsBefore = keychain->calls().size();
        const std::size_t changesBefore = settings->changes().size();
        const std::size_t fileWritesBefore = settings->fileWrites();
        import(std::string(kLink));
        ASSERT_EQ(state->manifestFloorRevision, 42);

        std::vector<Operation> operations;
        for (std::size_t index = callsBefore; index < keychain->calls().size(); ++index) {
            operations.push_back(keychain->calls()[index].operation);
        }
        EXPECT_EQ(operations, writes);
        // The six settings changes of a commit reach the settings file in a single write.
        EXPECT_EQ(settings->fileWrites(), fileWritesBefore + 1);
        // The three legacy keys and the saved revision are removed, the selected route is saved
        // and the automatic flag is saved as false, in this order.
        const std::vector<MemorySettings::Change> changes{
            {std::string(AppState::savedSubscriptionKey), std::nullopt},
            {std::string(AppState::savedSubscriptionSourceKey), std::nullopt},
            {std::string(AppState::savedSubscriptionCacheKey), std::nullopt},
            {std::string(AppState::savedRouteIDKey), *state->selectedRouteID()},
            {std::string(AppState::savedManifestRevisionKey), std::nullopt},
            {std::string(AppState::savedAutomaticCrossNodeSelectionKey), false},
        };
        EXPECT_EQ(std::vector(settings->changes().begin() + static_cast<std::ptrdiff_t>(changesBefore),
                              settings->changes().end()),
                  changes);
    }
}

// Signed lists that the state must refuse, handed on by a fetch that
// verifies them as the application's does, at the fixtures' instant, but
// against the key each row names: at an import, and at an update over a held
// floor of revision 0, which each list's revision 42 would pass.
TEST_F(AppStateImportTest, AListOfAnotherRootKeyOrOneThatExpiredIsRefusedAtImportAndUpdate) {
    trustFixtureRoot();
    const struct Case {
        const char* name;
        const char* list;
        const char* verifiedWith;
        std::string failure;
    } cases[] = {
        {"verified against another root key", "envelope-v2-untrusted-root", "untrusted-root",
         "The transport manifest signing key is not trusted."},
        {"an expired manifest", "envelope-v1-manifest-expired", "root", kInvalidManifest},
        {"an expired signing key", "envelope-v2-delegation-expired", "root",
         "The transport manifest signing key has expired."},
    };
    std::string served;
    std::string key;
    // Verifies the scripted envelope against the row's key, with the request's saved revision and
    // floor and the state's clock, then hands the result to the state as the application's fetch
    // would.
    fetch = [&](const SubscriptionFetchRequest& request, std::stop_token) {
        SubscriptionFetchResult result;
        result.lists.push_back(SubscriptionImportParser::verifySignedList(
            testing::readFixture("manifest/" + served + ".json"), testing::readFixture("manifest/" + key + ".spki.der"),
            request.savedRevision, request.savedFloor, *clock));
        return result;
    };
    for (const Case& row : cases) {
        for (const bool isUpdate : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (isUpdate ? ", update" : ", import"));
            state.reset();
            keychain = std::make_shared<FakeKeychain>();
            start();
            // Update rows first import revision 0 under the trusted root, which holds a floor of
            // 0.
            if (isUpdate) {
                served = "envelope-v1-revision-0";
                key = "root";
                import(std::string(kLink));
                ASSERT_EQ(state->manifestFloorRevision, 0);
            }
            const auto routes = state->routes();
            const auto record = storedRecord();
            newLogLines();

            served = row.list;
            key = row.verifiedWith;
            import(std::string(kLink), false, isUpdate);
            EXPECT_EQ(newLogLines(), (std::vector<std::string>{isUpdate ? "Updating subscription..."
                                                                        : "Importing subscription...",
                                                               "Import failed: " + row.failure}));
            EXPECT_EQ(state->routes(), routes);
            EXPECT_EQ(storedRecord(), record);
            // An import sets no floor; an update keeps the floor of 0.
            EXPECT_EQ(state->manifestFloorRevision, isUpdate ? std::optional<std::int64_t>(0) : std::nullopt);
        }
    }
}

TEST_F(AppStateImportTest, AHeldFloorThatDisagreesWithItsContentFloorFailsBeforeAnyRequest) {
    start();
    state->manifestFloorIdentity = SubscriptionImportParser::floorIdentity(kLink);
    state->manifestFloorRevision = 42;
    // A content floor of revision 41 (a digest of 64 'a' characters) against a held revision of
    // 42: the mismatch alone fails the import.
    state->manifestContentFloor = ManifestContentFloor::validated(41, std::string(64, 'a'), std::nullopt);
    newLogLines();
    import(std::string(kLink));
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{"Importing subscription...", "Import failed: " + kInvalidManifest}));
    EXPECT_TRUE(fetchedURLs().empty());
}

TEST_F(AppStateImportTest, ForgetRemovesTheRecordThenEverythingOfTheSubscription) {
    trustFixtureRoot();
    fetchAnswer = [](const SubscriptionFetchRequest&) {
        return FetchAnswer{{testing::readFixture("manifest/envelope-v2.json")}};
    };
    const std::vector<std::string_view> keys{
        AppState::savedSubscriptionKey,       AppState::savedSubscriptionSourceKey,
        AppState::savedSubscriptionCacheKey,  AppState::savedRouteIDKey,
        AppState::savedAutomaticCrossNodeSelectionKey, AppState::savedActiveRouteIDKey,
        AppState::savedManifestRevisionKey,   AppState::savedRouteAvailabilityKey};
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> refusal;  // the lines when nothing is removed
    };
    // A missing item counts as removed; status -61 refuses the removal; a connected tunnel whose
    // disconnect throws while protection still reports active blocks the forget.
    const std::vector<Case> cases{
        {"a stored record", [] {}, {}},
        {"no item", [this] { keychain->queue(FakeKeychain::Operation::remove, {keychainItemNotFound}); }, {}},
        {"the keychain fails", [this] { keychain->queue(FakeKeychain::Operation::remove, {-61}); },
         {"Saved access was not removed because secure storage is unavailable."}},
        {"a connection that does not stop",
         [this] {
             state->setTunnelStatus(TunnelStatus::connected);
             // The helper refuses to disconnect, and the tunnel protection status keeps reporting
             // true.
             helper->onDisconnectTunnel = [](double, bool) {
                 throw PrivilegedHelperClientError::helperRejected("PF busy");
             };
             helper->onTunnelProtectionStatus = [](double) { return true; };
         },
         {"Disconnect failed: PF busy",
          "Subscription was not forgotten because the active VPN process did not stop."}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        state.reset();
        keychain = std::make_shared<FakeKeychain>();
        start();
        import(std::string(kLink));
        ASSERT_TRUE(storedRecord());
        state->setRouteAvailability(RouteAvailability::available, state->routes().front().id);
        for (const std::string_view key : keys) settings->set(key, std::string("x"));
        test.prepare();
        const std::size_t changesBefore = settings->changes().size();
        const std::size_t routesBefore = state->routes().size();
        newLogLines();

        state->forgetSavedSubscription();
        // On refusal nothing is forgotten: record, input, routes, floor and settings all stay.
        if (!test.refusal.empty()) {
            EXPECT_EQ(newLogLines(), test.refusal);
            EXPECT_TRUE(storedRecord());
            EXPECT_EQ(state->subscriptionInput(), kLink);
            EXPECT_EQ(state->routes().size(), routesBefore);
            EXPECT_EQ(state->manifestFloorRevision, 42);
            EXPECT_EQ(settings->changes().size(), changesBefore);
            continue;
        }
        EXPECT_EQ(newLogLines(), std::vector<std::string>{"Forgot saved subscription on this Mac."});
        // Only this row's removal reaches the stored record; the other rows answer the remove with
        // a queued status.
        if (test.name == "a stored record") {
            EXPECT_FALSE(storedRecord());
        }
        EXPECT_EQ(state->subscriptionInput(), "");
        EXPECT_TRUE(state->routes().empty() && state->routeCatalog().empty() && state->routeAvailability().empty() &&
                    state->routeAvailabilityGeneration.empty());
        EXPECT_FALSE(state->subscriptionServiceClass || state->subscriptionOrigins || state->manifestFloorIdentity ||
                     state->manifestFloorRevision || state->manifestContentFloor ||
                     state->subscriptionManifestFormat || state->selectedRouteID());
        std::vector<MemorySettings::Change> removals;
        for (const std::string_view key : keys) removals.push_back({std::string(key), std::nullopt});
        // Every listed key is removed, in the order of keys.
        EXPECT_EQ(std::vector(settings->changes().begin() + static_cast<std::ptrdiff_t>(changesBefore),
                              settings->changes().end()),
                  removals);
    }
}

}  // namespace
}  // namespace tarnel
