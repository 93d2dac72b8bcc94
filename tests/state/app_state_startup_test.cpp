/*
 * Tests AppState start-up against the fixture's fake keychain, in-memory settings, fake clock and
 * recorded fetches. Each test arranges settings, keychain records, arguments or environment first,
 * then calls start(). It then checks the keychain calls, the settings left behind, the restored
 * routes and floor, the log lines, and the tasks or fetches that ran. Some tests call start()
 * again after state.reset() to see a second launch under new conditions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/catalog/subscription_import_parser.hpp"
#include "tests/state/app_state_fixture.hpp"
#include "tests/support/test_support.hpp"

// Start-up of the application state: the stored access record and its
// migrations, the floor, the restored subscription, the log's start-up
// lines and the two tasks it leaves running.

namespace tarnel {
namespace {

using testing::FakeKeychain;
using testing::kLink;
using testing::kLinkIdentity;
using testing::kVlessLink;
using testing::kVlessRouteID;

// The expected log fragments each begin with a newline because they are appended to the initial
// log text.
const std::string kInitialLog(AppState::initialDiagnosticLog);
const std::string kLoadedOne = "\nLoaded 1 cached route(s).";
const std::string kSecureStorageNotice =
    "\nSecure storage migration did not finish. Existing access remains available; re-import the link before "
    "removing the app.";
const std::string kRollbackRejection =
    "\nCached subscription rejected: The signed transport manifest is invalid, expired, or older than the saved "
    "revision.";

// Adds quotes without escaping, so it matches encoded records only for text that needs no
// escaping.
std::string json(std::string_view text) { return "\"" + std::string(text) + "\""; }

class AppStateStartupTest : public testing::AppStateFixture {
protected:
    // The start-up tasks are recorded, to show when they run.
    AppStateStartupTest() { launchRecovery = false; }

    // Requires all three legacy keys, while the next helper requires none of them. A partial set
    // satisfies neither helper.
    [[nodiscard]] bool hasLegacyKeys() const {
        return hasSetting(AppState::savedSubscriptionKey) && hasSetting(AppState::savedSubscriptionSourceKey) &&
               hasSetting(AppState::savedSubscriptionCacheKey);
    }
    [[nodiscard]] bool hasNoLegacyKey() const {
        return !hasSetting(AppState::savedSubscriptionKey) && !hasSetting(AppState::savedSubscriptionSourceKey) &&
               !hasSetting(AppState::savedSubscriptionCacheKey);
    }
    // The start-up tasks, once they have had their turn.
    std::vector<std::string> tasksRun() {
        // The start-up tasks are posted to the event loop, so they are run before the record is
        // read.
        testing::runPostedEvents();
        return taskRuns;
    }
};

TEST_F(AppStateStartupTest, AFreshInstallReadsTheKeychainOnceAndOnlyDropsTheAvailabilityKey) {
    // The settings start with only the availability key.
    settings = std::make_shared<MemorySettings>(
        std::map<std::string, SettingValue, std::less<>>{{std::string(AppState::savedRouteAvailabilityKey), "{}"}});
    const AppState& app = start();
    EXPECT_EQ(app.diagnosticLog(), kInitialLog);
    // The keychain is read once, with a single copy of the service's account, and nothing is
    // written to it.
    EXPECT_EQ(keychain->calls(), (std::vector<FakeKeychain::Call>{{FakeKeychain::Operation::copy,
                                                                   std::string(DirectSecureSubscriptionStore::kService),
                                                                   std::string(DirectSecureSubscriptionStore::kAccount),
                                                                   std::nullopt, std::nullopt}}));
    // The only settings change is removing the availability key, which leaves the settings empty.
    EXPECT_EQ(settings->changes(), (std::vector<MemorySettings::Change>{
                                       {std::string(AppState::savedRouteAvailabilityKey), std::nullopt}}));
    EXPECT_TRUE(settings->values().empty());
    EXPECT_EQ(app.subscriptionInput(), "");
    EXPECT_TRUE(app.routes().empty());
    // Launch recovery is the only task. Nothing is fetched because no link is saved.
    EXPECT_EQ(tasksRun(), std::vector<std::string>{"launch recovery"});
    EXPECT_TRUE(fetchedURLs().empty());
}

TEST_F(AppStateStartupTest, LegacySettingsMoveIntoTheKeychainAndTheirCachedRoutesAreShown) {
    setLegacy(kLink, kLink, kVlessLink);
    const AppState& app = start();
    const std::string record =
        "{\"subscription\":" + json(kLink) + ",\"source\":" + json(kLink) + ",\"cache\":" + json(kVlessLink) + "}";
    const std::string service(DirectSecureSubscriptionStore::kService);
    const std::string account(DirectSecureSubscriptionStore::kAccount);
    // The migration reads the keychain, tries an update, then adds the record as usable after
    // first unlock on this device only.
    EXPECT_EQ(keychain->calls(),
              (std::vector<FakeKeychain::Call>{
                  {FakeKeychain::Operation::copy, service, account, std::nullopt, std::nullopt},
                  {FakeKeychain::Operation::update, service, account, record, std::nullopt},
                  {FakeKeychain::Operation::add, service, account, record,
                   KeychainAccessibility::afterFirstUnlockThisDeviceOnly},
              }));
    // The legacy keys are removed only after the record is in the keychain.
    EXPECT_TRUE(hasNoLegacyKey());
    EXPECT_EQ(app.subscriptionInput(), kLink);
    // The selection comes from the cached vless body.
    EXPECT_EQ(app.selectedRouteID(), kVlessRouteID);
    EXPECT_EQ(app.diagnosticLog(), kInitialLog + kLoadedOne);
    EXPECT_EQ(tasksRun(), std::vector<std::string>{"launch recovery"});
    // The saved link is updated quietly: only a failure is logged.
    finishImports();
    // The only fetch is the update of the saved link. The fake answers it with HTTP 404, so the
    // log ends with a timestamped background-update failure.
    const SubscriptionFetchRequest update{std::string(kLink), true, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(fetchRequests(), std::vector<SubscriptionFetchRequest>{update});
    EXPECT_TRUE(app.diagnosticLog().ends_with(
        kLoadedOne + "\n[2024-03-05T06:07:08Z] Background update failed: Subscription download failed with HTTP 404."));
}

TEST_F(AppStateStartupTest, AMigrationThatCannotFinishKeepsTheLegacySettingsInUse) {
    // There are three ways the migration fails to finish: a copy that fails once, a stored record
    // with an unknown manifest format, and an add that always fails.
    const std::vector<std::pair<std::string, std::function<void()>>> failures{
        {"load fails", [this] { keychain->queue(FakeKeychain::Operation::copy, {-25308}); }},
        {"record of an unknown format",
         [this] {
             storeRecord("{\"subscription\":\"s\",\"source\":\"\",\"cache\":\"c\",\"manifestFormat\":\"v3\"}");
         }},
        {"add fails", [this] { keychain->always(FakeKeychain::Operation::add, -61); }},
    };
    for (const auto& [name, fail] : failures) {
        SCOPED_TRACE(name);
        // Fresh settings and keychain per case, so that one case's failure does not carry into the
        // next.
        settings = std::make_shared<MemorySettings>();
        keychain = std::make_shared<FakeKeychain>();
        setLegacy(kLink, kLink, kVlessLink);
        fail();
        const AppState& app = start();
        // In every case the legacy keys stay, the cached route is still shown, and the
        // secure-storage notice is appended after the loaded-route line.
        EXPECT_TRUE(hasLegacyKeys());
        EXPECT_EQ(app.selectedRouteID(), kVlessRouteID);
        EXPECT_EQ(app.diagnosticLog(), kInitialLog + kLoadedOne + kSecureStorageNotice);
    }
}

TEST_F(AppStateStartupTest, AnInvalidContentFloorIsDroppedWithItsNotice) {
    // The record has a floor revision 3 and a content hash of 64 'a' characters, but no identity
    // and an empty cache.
    storeRecord("{\"subscription\":\"x\",\"source\":\"\",\"cache\":\"\",\"manifestFloorRevision\":3,"
                "\"manifestFloorCompactV2SHA256\":\"" +
                std::string(64, 'a') + "\"}");
    const AppState& app = start();
    // The content floor is dropped but revision 3 is kept. The log gets two lines: the empty cache
    // is rejected, and the rollback state is reported invalid.
    EXPECT_EQ(app.manifestContentFloor, std::nullopt);
    EXPECT_EQ(app.manifestFloorRevision, 3);
    EXPECT_EQ(app.diagnosticLog(),
              kInitialLog +
                  "\nCached subscription rejected: No supported Tarnel routes were found.\nRollback content state is "
                  "invalid. Refresh the subscription before connecting.");
}

TEST_F(AppStateStartupTest, ALegacyRevisionBecomesTheLinksFloorWhenTheKeychainTakesIt) {
    storeRecord("{\"subscription\":" + json(kLink) + ",\"source\":" + json(kLink) + ",\"cache\":\"\"}");
    settings->set(AppState::savedManifestRevisionKey, std::int64_t{7});
    const AppState& app = start();
    // The record is rewritten with the link's floor identity and the legacy revision 7 added after
    // the existing fields.
    EXPECT_EQ(storedRecord(), "{\"subscription\":" + json(kLink) + ",\"source\":" + json(kLink) +
                                  ",\"cache\":\"\",\"manifestFloorIdentity\":" + json(kLinkIdentity) +
                                  ",\"manifestFloorRevision\":7}");
    // Once the revision is in the keychain, its settings key is removed, and no log line is added.
    EXPECT_FALSE(hasSetting(AppState::savedManifestRevisionKey));
    EXPECT_EQ(app.manifestFloorIdentity, kLinkIdentity);
    EXPECT_EQ(app.manifestFloorRevision, 7);
    EXPECT_EQ(app.diagnosticLog(), kInitialLog);

    // With a keychain that takes nothing, the revision is held in memory only.
    state.reset();
    settings = std::make_shared<MemorySettings>();
    keychain = std::make_shared<FakeKeychain>();
    // Every keychain operation fails, including the first copy.
    keychain->failEverything(-61);
    setLegacy(kLink, kLink, "");
    settings->set(AppState::savedManifestRevisionKey, std::int64_t{7});
    const AppState& failing = start();
    EXPECT_EQ(failing.diagnosticLog(),
              kInitialLog +
                  "\nRollback protection migration did not finish. Re-import the access link before removing the app.");
    // Nothing legacy is removed, and revision 7 is kept only in memory.
    EXPECT_TRUE(hasLegacyKeys());
    EXPECT_TRUE(hasSetting(AppState::savedManifestRevisionKey));
    EXPECT_EQ(failing.manifestFloorRevision, 7);
}

TEST_F(AppStateStartupTest, ALegacyRevisionThatCannotBeTiedToTheLinkIsLeftAlone) {
    const std::string linkRecord = "{\"subscription\":" + json(kLink) + ",\"source\":" + json(kLink) + ",\"cache\":\"\"";
    const struct {
        const char* name;
        std::string record;
        std::int64_t legacyRevision;
        std::optional<std::string> identity;
        std::optional<std::int64_t> revision;
        std::string log;
    } cases[] = {
        {"a negative revision", linkRecord + "}", -1, std::nullopt, std::nullopt, kInitialLog},
        {"a record with a floor revision already",
         linkRecord + ",\"manifestFloorIdentity\":" + json(kLinkIdentity) + ",\"manifestFloorRevision\":9}", 7,
         std::string(kLinkIdentity), 9, kInitialLog},
        {"a pasted body, which has no floor identity",
         "{\"subscription\":" + json(kVlessLink) + ",\"source\":\"\",\"cache\":\"\"}", 7, std::nullopt,
         std::nullopt, kInitialLog + kLoadedOne},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        settings = std::make_shared<MemorySettings>();
        keychain = std::make_shared<FakeKeychain>();
        storeRecord(row.record);
        settings->set(AppState::savedManifestRevisionKey, row.legacyRevision);
        const AppState& app = start();
        // Neither the stored record nor the settings key is touched.
        EXPECT_EQ(storedRecord(), row.record);
        EXPECT_EQ(settings->integer(AppState::savedManifestRevisionKey), row.legacyRevision);
        EXPECT_EQ(app.manifestFloorIdentity, row.identity);
        EXPECT_EQ(app.manifestFloorRevision, row.revision);
        EXPECT_EQ(app.diagnosticLog(), row.log);
        // Reset at the end of each case so that the next start() builds a new state.
        state.reset();
    }
}

TEST_F(AppStateStartupTest, AHeldFloorRefusesACachedBodyBelowIt) {
    // A plain cached body under a held floor of revision 5 for the link.
    storeRecord("{\"subscription\":" + json(kLink) + ",\"source\":" + json(kLink) + ",\"cache\":" + json(kVlessLink) +
                ",\"manifestFloorIdentity\":" + json(kLinkIdentity) + ",\"manifestFloorRevision\":5}");
    const AppState& app = start();
    EXPECT_EQ(app.diagnosticLog(), kInitialLog + kRollbackRejection);
    // The cache is refused with the rollback message, and no routes are loaded.
    EXPECT_TRUE(app.routes().empty());
}

TEST_F(AppStateStartupTest, ACachedSignedListIsVerifiedAgainstItsHeldFloor) {
    const std::string envelope = testing::readFixture("manifest/envelope-v2.json");
    trustRoot = testing::readFixture("manifest/root.spki.der");
    // The fake wall clock is set so that the fixture envelope verifies against the fixture trust
    // root.
    clock->setWallSeconds(static_cast<double>(*iso8601::parse("2031-03-15T12:00:00Z")));
    const auto verified = SubscriptionImportParser::parse(envelope, trustRoot, std::nullopt, std::nullopt, *clock);
    ASSERT_EQ(verified.manifestRevision, 42);
    const ManifestContentFloor floor = *verified.manifestContentFloor;
    // Builds a stored record that holds the envelope as its cache, together with the verified
    // content hashes at a chosen floor revision.
    const auto recordAt = [&](std::int64_t revision) {
        DirectStoredAccess record;
        record.subscription = record.source = std::string(kLink);
        record.cache = envelope;
        record.manifestFloorIdentity = std::string(kLinkIdentity);
        record.manifestFloorRevision = revision;
        record.manifestFloorLegacySHA256 = floor.legacySHA256();
        record.manifestFloorCompactV2SHA256 = floor.compactV2SHA256();
        return encodeDirectStoredAccess(record);
    };

    // A floor equal to the envelope's revision, 42, accepts it: routes, catalog, service class,
    // format and content floor are all restored from the cache.
    storeRecord(recordAt(42));
    const AppState& app = start();
    EXPECT_EQ(app.routes(), verified.routes);
    EXPECT_EQ(app.routeCatalog(), verified.catalog);
    EXPECT_EQ(app.subscriptionServiceClass, "paid");
    EXPECT_EQ(app.subscriptionManifestFormat, TransportManifestFormat::v2);
    EXPECT_EQ(app.manifestContentFloor, floor);
    EXPECT_EQ(app.diagnosticLog(), kInitialLog + "\nLoaded " + std::to_string(verified.routes.size()) +
                                       " cached route(s).");

    state.reset();
    // A floor of 43 is above the body's 42, so the cached list is refused and no routes load.
    storeRecord(recordAt(43));
    const AppState& newer = start();
    EXPECT_TRUE(newer.routes().empty());
    EXPECT_EQ(newer.diagnosticLog(), kInitialLog + kRollbackRejection);
}

TEST_F(AppStateStartupTest, UnderATestHostTheKeychainIsUntouchedAndNoRecoveryRuns) {
    // This environment variable marks a test host.
    variables["XCTestConfigurationFilePath"] = "/x";
    setLegacy(kLink, kLink, kVlessLink);
    settings->set(AppState::savedManifestRevisionKey, std::int64_t{7});
    settings->set(AppState::savedActiveRouteIDKey, std::string("a"));
    const AppState& app = start();
    // Under a test host the keychain is never called. The legacy keys and the revision setting
    // stay, and revision 7 is still read.
    EXPECT_TRUE(keychain->calls().empty());
    EXPECT_EQ(app.manifestFloorRevision, 7);
    EXPECT_TRUE(hasSetting(AppState::savedManifestRevisionKey));
    EXPECT_TRUE(hasLegacyKeys());
    // The saved active route id is cleared both in memory and in settings.
    EXPECT_EQ(app.activeRouteID(), std::nullopt);
    EXPECT_FALSE(hasSetting(AppState::savedActiveRouteIDKey));
    EXPECT_TRUE(tasksRun().empty());
    finishImports();
    // No start-up task runs, yet the saved link is still fetched.
    EXPECT_EQ(fetchedURLs(), std::vector<std::string>{std::string(kLink)});
}

TEST_F(AppStateStartupTest, OnlyTheExactDiagnosticArgumentRestrictsConnects) {
    const std::string line = "\nSelected-route-only diagnostic mode is active with a 30-second traffic gate.";
    for (const auto& [argument, active] : std::vector<std::pair<std::string, bool>>{
             {"--selected-route-only-diagnostic", true},
             {"--selected-route-only-diagnostic=1", false},
         }) {
        SCOPED_TRACE(argument);
        state.reset();
        // The first argument is the program name. Only the second is checked.
        arguments = {"Tarnel Direct", argument};
        // A cache with an empty subscription and source still loads one route.
        setLegacy("", "", kVlessLink);
        const AppState& app = start();
        // Only the exact flag turns the mode on. A value after "=" leaves it off, and no log line
        // is added.
        EXPECT_EQ(app.selectedRouteOnlyDiagnostic, active);
        EXPECT_EQ(app.diagnosticLog(), kInitialLog + kLoadedOne + (active ? line : ""));
    }
}

TEST_F(AppStateStartupTest, APastedBodyIsRestoredWithTheSavedSelectionAndActiveRoute) {
    const std::string body = std::string(kVlessLink) + "\nhy2://p@ro.example.net:443#RO%20two";
    // A pasted two-line body with no source is both the subscription and the cache.
    setLegacy(body, "", body);
    settings->set(AppState::savedRouteIDKey, std::string(kVlessRouteID));
    settings->set(AppState::savedAutomaticCrossNodeSelectionKey, true);
    settings->set(AppState::savedActiveRouteIDKey, std::string("gone"));
    const AppState& app = start();
    EXPECT_EQ(app.subscriptionInput(), body);
    EXPECT_EQ(app.routes().size(), 2U);
    EXPECT_EQ(app.selectedRouteID(), kVlessRouteID);
    EXPECT_TRUE(app.automaticCrossNodeSelection);
    // The saved active id "gone" is restored even though no route has that id.
    EXPECT_EQ(app.activeRouteID(), "gone");
    EXPECT_EQ(tasksRun(), std::vector<std::string>{"launch recovery"});
}

}  // namespace
}  // namespace tarnel
