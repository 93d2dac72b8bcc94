/*
 * Holds the application state's start-up, its published fields and its task launching. The
 * constructor builds the task host from the environment's pool and sleeper and then runs start-up.
 * Start-up moves the legacy stored access into the keychain, derives the anti-rollback floor,
 * restores the cached subscription and starts the import and launch-recovery tasks. Most setters
 * pass the new value to publish together with their change signal, and the route setters rebuild
 * the route list items before they signal. Every mutation is meant to happen on the object's
 * thread, and the destructor abandons the task host so that no body runs against a destroyed
 * state.
 */
#include "app/state/app_state.hpp"

#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/catalog/subscription_import_parser.hpp"
#include "app/catalog/unicode_text.hpp"
#include "app/state/direct_secure_subscription_store.hpp"
#include "app/tunnel/helper_timeouts.hpp"
#include "common/base/error.hpp"
#include "common/base/iso8601.hpp"

namespace tarnel {

namespace {

// Start-up appends these notices to the log without a time stamp; a migration notice and the
// rollback content notice are joined with a single space.
constexpr std::string_view kSecureStorageMigrationNotice =
    "Secure storage migration did not finish. Existing access remains available; re-import the link before "
    "removing the app.";
constexpr std::string_view kRollbackProtectionMigrationNotice =
    "Rollback protection migration did not finish. Re-import the access link before removing the app.";
constexpr std::string_view kRollbackContentNotice =
    "Rollback content state is invalid. Refresh the subscription before connecting.";
constexpr std::string_view kSelectedRouteOnlyDiagnosticLine =
    "\nSelected-route-only diagnostic mode is active with a 30-second traffic gate.";

// This one error stands for every inconsistency in a stored floor, so that all of them reach the
// callers' handlers as the same failure.
SignedTransportManifestError invalidManifest() {
    return SignedTransportManifestError(SignedTransportManifestError::Case::invalidManifest);
}

// The record with the floor of a revision saved before floors had an
// identity: the identity of the record's link (its source, else its
// subscription). Nothing when the revision is negative, the record has a
// floor revision already, or the link has no floor identity.
std::optional<DirectStoredAccess> withLegacyRevision(const DirectStoredAccess& record, std::int64_t revision) {
    // A record that already has a floor revision is newer than this legacy key, so the key is not
    // applied to it.
    if (revision < 0 || record.manifestFloorRevision) return std::nullopt;
    // The source link is preferred; when the source is empty, the identity comes from the
    // subscription text.
    auto identity =
        SubscriptionImportParser::floorIdentity(record.source.empty() ? record.subscription : record.source);
    if (!identity) return std::nullopt;
    DirectStoredAccess migrated = record;
    migrated.manifestFloorIdentity = std::move(identity);
    migrated.manifestFloorRevision = revision;
    // Both hashes are cleared, so contentFloorOf later sees a revision with no hashes and returns
    // no content floor instead of throwing.
    migrated.manifestFloorLegacySHA256.reset();
    migrated.manifestFloorCompactV2SHA256.reset();
    return migrated;
}

// The record's content floor: none without hashes; a revision needs a legacy
// hash for a compact one, and both must be valid. Throws
// SignedTransportManifestError(invalidManifest) otherwise.
std::optional<ManifestContentFloor> contentFloorOf(const DirectStoredAccess& record) {
    const auto& revision = record.manifestFloorRevision;
    const auto& legacy = record.manifestFloorLegacySHA256;
    const auto& compact = record.manifestFloorCompactV2SHA256;
    // Hashes without a revision cannot be checked, so they make the record invalid.
    if (!revision) {
        if (!legacy && !compact) return std::nullopt;
        throw invalidManifest();
    }
    if (*revision < 0) throw invalidManifest();
    // A legacy hash together with a revision gives a validated floor, with or without the compact
    // hash.
    if (legacy) return ManifestContentFloor::validated(*revision, *legacy, compact);
    // A revision with no hashes means no content floor, while the revision itself is still
    // enforced elsewhere.
    if (!compact) return std::nullopt;
    throw invalidManifest();
}

// The access link of a text once trimmed, as the access field is read.
std::optional<std::string> accessLinkOf(std::string_view text) {
    // Surrounding whitespace and newlines are trimmed first, so a pasted link with padding still
    // counts as a link.
    return AppState::accessLinkURL(unicode::trimmingWhitespaceAndNewlines(text));
}

}  // namespace

AppState::AppState(AppEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), tasks_(environment_.pool, environment_.sleeper) {
    // Start-up dereferences settings, keychain and clock, so each must be non-null when the state
    // is built.
    runStartup();
}

// Abandoning the tasks first means no body that captured `this` runs once the members start to be
// destroyed.
AppState::~AppState() { tasks_.abandon(); }

void AppState::assertOnMainThread() const { Q_ASSERT(QThread::currentThread() == thread()); }

// ----- Published fields -----

void AppState::setSubscriptionInput(std::string value) {
    publish(subscriptionInput_, std::move(value), &AppState::subscriptionInputChanged);
}
void AppState::setRoutes(std::vector<RouteNode> value) {
    assertOnMainThread();
    routes_ = std::move(value);
    publishRouteList(true, false);
}
void AppState::setRouteCatalog(std::vector<RouteCatalogItem> value) {
    assertOnMainThread();
    routeCatalog_ = std::move(value);
    publishRouteList(false, true);
}
void AppState::setRoutesAndCatalog(std::vector<RouteNode> routes, std::vector<RouteCatalogItem> catalog) {
    assertOnMainThread();
    routes_ = std::move(routes);
    routeCatalog_ = std::move(catalog);
    publishRouteList(true, true);
}
void AppState::publishRouteList(bool routesSet, bool catalogSet) {
    // The items are rebuilt before any signal is emitted, so every listener reads a list that
    // matches the routes and the catalog.
    makeRouteListItems();
    if (routesSet) emit routesChanged();
    if (catalogSet) emit routeCatalogChanged();
    emit routeListChanged();
}
void AppState::setRouteAvailability(RouteAvailabilityMap value) {
    publish(routeAvailability_, std::move(value), &AppState::routeAvailabilityChanged);
}
void AppState::setSelectedRouteID(std::optional<std::string> value) {
    publish(selectedRouteID_, std::move(value), &AppState::selectedRouteIDChanged);
}
void AppState::setTunnelStatus(TunnelStatus value) { publish(tunnelStatus_, value, &AppState::tunnelStatusChanged); }
void AppState::setConnectionMode(ConnectionMode value) {
    // This is computed before publish overwrites connectionMode_; only a change into proxy mode,
    // not setting proxy again, prepares the runtime.
    const bool toProxy = value == ConnectionMode::proxy && connectionMode_ != ConnectionMode::proxy;
    publish(connectionMode_, value, &AppState::connectionModeChanged);
    if (!toProxy) return;
    startTask([](AppState& state, std::stop_token) -> QCoro::Task<> {
        // The closure copies the process pointer instead of reading the state on the pool, and
        // only a failure seen at the await is swallowed.
        auto preparation = state.onPool([process = state.proxyProcess] { process->prepare(); });
        try {
            co_await preparation;
        } catch (const std::exception&) {
            // The start asks the runtime itself.
        }
    });
}
void AppState::setManageSystemProxy(bool value) {
    publish(manageSystemProxy_, value, &AppState::manageSystemProxyChanged);
}
void AppState::setSystemProxyService(std::string value) {
    publish(systemProxyService_, std::move(value), &AppState::systemProxyServiceChanged);
}
void AppState::setSystemProxyEnabled(bool value) {
    publish(systemProxyEnabled_, value, &AppState::systemProxyEnabledChanged);
}
void AppState::setIsImporting(bool value) { publish(isImporting_, value, &AppState::isImportingChanged); }
void AppState::setIsOpeningAccount(bool value) {
    publish(isOpeningAccount_, value, &AppState::isOpeningAccountChanged);
}
void AppState::setAccountPortalURL(std::optional<std::string> value) {
    publish(accountPortalURL_, std::move(value), &AppState::accountPortalURLChanged);
}
void AppState::setAccountMessage(std::string value) {
    publish(accountMessage_, std::move(value), &AppState::accountMessageChanged);
}
void AppState::setConnectionNotice(std::string value, std::string russian) {
    // Both before the signal; a notice's English text decides its Russian one.
    connectionNoticeRussian_ = std::move(russian);
    publish(connectionNotice_, std::move(value), &AppState::connectionNoticeChanged);
}
void AppState::setRouteTestProgress(std::optional<RouteTestProgress> value) {
    publish(routeTestProgress_, std::move(value), &AppState::routeTestProgressChanged);
}

void AppState::appendToLog(std::string_view text) {
    assertOnMainThread();
    diagnosticLog_ += text;
    emit diagnosticLogChanged();
}

void AppState::appendLog(std::string_view message) {
    // The time stamp uses wall time; deadlines elsewhere use uptime.
    std::string line = "\n[" + iso8601::format(environment_.clock->wallSeconds()) + "] ";
    line += message;
    appendToLog(line);
}

// ----- Tasks -----

void AppState::replaceTask(TaskSlot& slot, AppTaskBody body) {
    assertOnMainThread();
    // The host runs the body only while this state exists.
    tasks_.replace(slot,
                   [this, body = std::move(body)](std::stop_token stop) { return body(*this, std::move(stop)); });
}

void AppState::startTask(AppTaskBody body) {
    assertOnMainThread();
    tasks_.start([this, body = std::move(body)](std::stop_token stop) { return body(*this, std::move(stop)); });
}

// ----- Start-up -----

void AppState::runStartup() {
    // The batch lives until runStartup returns, so every settings change made during start-up
    // reaches the file in one write.
    Settings& settings = *environment_.settings;
    // What the start-up changes of the settings reaches their file in one write.
    const Settings::Batch batch(settings);

    // Step 1: the fields hold their initial values; the launch argument.
    selectedRouteOnlyDiagnostic =
        std::ranges::find(environment_.arguments, selectedRouteOnlyDiagnosticArgument) != environment_.arguments.end();
    // Only whether the variable is present matters, so a variable that is set but empty still
    // means a test host.
    const bool underTestHost =
        environment_.environmentVariable && environment_.environmentVariable(testHostVariable).has_value();

    // Step 2: the legacy settings form the provisional record.
    DirectStoredAccess record;
    record.subscription = settings.string(savedSubscriptionKey).value_or("");
    record.source = settings.string(savedSubscriptionSourceKey).value_or("");
    record.cache = settings.string(savedSubscriptionCacheKey).value_or("");

    // Steps 3 and 4.
    std::optional<std::string> notice = migrateStoredAccess(record, underTestHost);

    // Steps 5 to 7: the floor and the format in memory.
    subscriptionOrigins = record.subscriptionOrigins;
    manifestFloorIdentity = record.manifestFloorIdentity;
    manifestFloorRevision = record.manifestFloorRevision;
    try {
        manifestContentFloor = contentFloorOf(record);
    } catch (const std::exception&) {
        manifestContentFloor.reset();
        // When both migration and content fail, the log gets the migration notice followed by the
        // rollback content notice, separated by a space.
        notice = notice ? *notice + " " + std::string(kRollbackContentNotice) : std::string(kRollbackContentNotice);
    }
    subscriptionManifestFormat = record.manifestFormat;

    // Steps 8 to 11: the access field, the saved selection and active route;
    // availability never survives a restart.
    setSubscriptionInput(!record.source.empty() ? record.source : record.subscription);
    setSelectedRouteID(settings.string(savedRouteIDKey));
    automaticCrossNodeSelection = settings.boolean(savedAutomaticCrossNodeSelectionKey);
    publish(activeRouteID_, settings.string(savedActiveRouteIDKey), &AppState::activeRouteIDChanged);
    // Any availability that was persisted earlier is deleted, which is why none survives a
    // restart.
    settings.remove(savedRouteAvailabilityKey);

    // Step 12: the cached body, or a pasted body kept as the subscription.
    std::string_view cached = record.cache;
    // With no cache, a subscription that is not a link is treated as a pasted body and restored as
    // if it were the cache.
    if (cached.empty() && !accessLinkOf(record.subscription)) cached = record.subscription;
    const std::string restored = unicode::trimmingWhitespaceAndNewlines(cached);
    // The source URL is the link in the access field, or none when that field holds pasted text,
    // in which case no saved floor applies.
    if (!restored.empty()) restoreCachedSubscription(restored, accessLinkOf(subscriptionInput_));

    // Steps 13 and 14: the notices, without time stamps.
    if (notice) appendToLog("\n" + *notice);
    if (selectedRouteOnlyDiagnostic) appendToLog(kSelectedRouteOnlyDiagnosticLine);

    // Steps 15 and 16, independent of each other.
    if (hasAccessLink()) {
        // The import runs as a task instead of inline, after construction has set up the rest of
        // the state.
        startTask([](AppState& state, std::stop_token) -> QCoro::Task<> {
            state.importSubscription(true, true);
            co_return;
        });
    }
    if (underTestHost) {
        // A test host clears the saved active route, which also removes it from the settings, and
        // never runs recovery.
        setActiveRouteID(std::nullopt);
    } else if (environment_.launchRecovery) {
        // Unknown from here on, so that a Connect before the probe's first
        // question asks the helper itself.
        privilegedStateUnknown = true;
        startTask(environment_.launchRecovery);
    }
}

std::optional<std::string> AppState::migrateStoredAccess(DirectStoredAccess& record, bool underTestHost) {
    Settings& settings = *environment_.settings;
    std::optional<std::string> notice;

    // A test host's keychain is never touched: the legacy values stay in use.
    if (!underTestHost) {
        try {
            // A record in the keychain takes precedence; the legacy keys are removed only after a
            // successful load or save, so after a failure they are still there on the next start.
            if (auto stored = DirectSecureSubscriptionStore::load(*environment_.keychain)) {
                record = std::move(*stored);
                removeLegacySubscriptionKeys();
            } else if (!record.subscription.empty() || !record.source.empty() || !record.cache.empty()) {
                DirectSecureSubscriptionStore::save(*environment_.keychain, encodeDirectStoredAccess(record));
                removeLegacySubscriptionKeys();
            }
        } catch (const std::exception&) {
            notice = kSecureStorageMigrationNotice;
        }
    }

    if (settings.contains(savedManifestRevisionKey)) {
        if (auto migrated = withLegacyRevision(record, settings.integer(savedManifestRevisionKey))) {
            // The migrated record is used in memory even on a test host or after a failed save;
            // the legacy key stays, so the migration is tried again on the next start.
            if (!underTestHost) {
                try {
                    DirectSecureSubscriptionStore::save(*environment_.keychain, encodeDirectStoredAccess(*migrated));
                    settings.remove(savedManifestRevisionKey);
                } catch (const std::exception&) {
                    // This assignment replaces any secure storage notice, so when both steps fail
                    // only this notice is logged.
                    notice = kRollbackProtectionMigrationNotice;
                }
            }
            record = std::move(*migrated);
        }
    }
    return notice;
}

void AppState::removeLegacySubscriptionKeys() {
    Settings& settings = *environment_.settings;
    for (const std::string_view key : {savedSubscriptionKey, savedSubscriptionSourceKey, savedSubscriptionCacheKey}) {
        settings.remove(key);
    }
}

// ----- The cached subscription and its floor -----

void AppState::restoreCachedSubscription(std::string_view text, const std::optional<std::string>& sourceURL) {
    try {
        const auto savedFloor =
            SubscriptionImportParser::savedFloor(sourceURL, manifestFloorIdentity, manifestFloorRevision);
        const auto enforcedFloor = enforcedContentFloor(sourceURL);
        auto parsed = SubscriptionImportParser::parse(
            text, environment_.trustRootSPKI,
            savedFloor ? std::optional<std::int64_t>(savedFloor->revision) : std::nullopt, enforcedFloor,
            *environment_.clock);
        // Without a saved floor, the parsed floor is ignored and the floor held in memory stays as
        // it was.
        if (savedFloor) {
            // The held floor's subscription must still be a signed one.
            if (!parsed.manifestRevision || !parsed.manifestContentFloor) throw invalidManifest();
            manifestContentFloor = parsed.manifestContentFloor;
        }
        // Pruning compares the old routes_ with the new routes, so it must run before
        // setRoutesAndCatalog replaces them.
        pruneRouteAvailability(parsed.routes);
        setRoutesAndCatalog(std::move(parsed.routes), std::move(parsed.catalog));
        // The service class is always replaced, while the origins and the format are replaced only
        // when the parse produced them.
        subscriptionServiceClass = std::move(parsed.serviceClass);
        if (parsed.subscriptionOrigins) subscriptionOrigins = std::move(parsed.subscriptionOrigins);
        if (parsed.manifestFormat) subscriptionManifestFormat = parsed.manifestFormat;
        const bool selectionKept =
            selectedRouteID_ && std::ranges::find(routes_, *selectedRouteID_, &RouteNode::id) != routes_.end();
        // The selection is kept only if its ID is still among the routes; otherwise the preferred
        // default is chosen, or none when there are no routes.
        if (!selectionKept) setSelectedRouteID(preferredDefaultRouteID(routes_));
        appendToLog("\nLoaded " + std::to_string(routes_.size()) + " cached route(s).");
    } catch (const std::exception& error) {
        appendToLog("\nCached subscription rejected: " + errorMessage(error));
    }
}

std::optional<ManifestContentFloor> AppState::enforcedContentFloor(const std::optional<std::string>& sourceURL) const {
    const auto savedFloor =
        SubscriptionImportParser::savedFloor(sourceURL, manifestFloorIdentity, manifestFloorRevision);
    if (!savedFloor || !manifestContentFloor) return std::nullopt;
    // A saved revision that differs from the content floor's revision means the stored state is
    // inconsistent, so the parse is refused instead of using either value.
    if (savedFloor->revision != manifestContentFloor->revision()) throw invalidManifest();
    return manifestContentFloor;
}

void AppState::pruneRouteAvailability(std::span<const RouteNode> newRoutes) {
    // By identifier, the later of two routes with one identifier winning;
    // only the routes that have an availability to keep.
    const auto byID = [this](std::span<const RouteNode> routes) {
        std::map<std::string_view, const RouteNode*> index;
        for (const RouteNode& route : routes) {
            // Routes without an entry in the availability map are skipped, and an ID that appears
            // twice points at its later route.
            if (routeAvailability_.contains(route.id)) index[route.id] = &route;
        }
        return index;
    };
    const auto current = byID(routes_);
    const auto next = byID(newRoutes);
    RouteAvailabilityMap kept;
    for (const auto& [id, availability] : routeAvailability_) {
        const auto before = current.find(id);
        const auto after = next.find(id);
        // An availability is kept only when its route exists, unchanged, in both lists: a removed
        // route or one whose fields changed loses its entry.
        if (before != current.end() && after != next.end() && *before->second == *after->second) {
            kept.emplace(id, availability);
        }
    }
    setRouteAvailability(std::move(kept));
}

// ----- Connection helpers -----

void AppState::setRouteAvailability(RouteAvailability availability, const std::string& routeID) {
    // The map is copied, changed and handed to the other overload, so publish receives the whole
    // new value.
    RouteAvailabilityMap updated = routeAvailability_;
    updated.insert_or_assign(routeID, availability);
    ++routeAvailabilityGeneration[routeID];
    setRouteAvailability(std::move(updated));
}

void AppState::setActiveRouteID(std::optional<std::string> routeID) {
    Settings& settings = *environment_.settings;
    if (routeID) {
        // The setting is written before the value is published, so a listener that reads the
        // settings sees the new route.
        settings.set(savedActiveRouteIDKey, *routeID);
    } else {
        settings.remove(savedActiveRouteIDKey);
    }
    publish(activeRouteID_, std::move(routeID), &AppState::activeRouteIDChanged);
}

std::optional<std::string> AppState::preferredDefaultRouteID(std::span<const RouteNode> routes) {
    // Example: [DE, RO tcp, RO hysteria2] gives the RO hysteria2 route, [DE, RO tcp] gives RO tcp,
    // and [DE] gives DE.
    if (routes.empty()) return std::nullopt;
    const RouteNode* firstRomanian = nullptr;
    for (const RouteNode& route : routes) {
        if (route.regionCode() != "RO") continue;
        if (route.transport == RouteTransport::hysteria2) return route.id;
        if (firstRomanian == nullptr) firstRomanian = &route;
    }
    return firstRomanian != nullptr ? firstRomanian->id : routes.front().id;
}

QCoro::Task<bool> AppState::isTunnelProtectionActive() {
    // Asked apart from the caller's task: its stop does not end the question.
    auto question =
        onPool([helper = environment_.helper] { return helper->tunnelProtectionStatus(helper_timeouts::kStatus); });
    co_return co_await question;
}

QCoro::Task<std::optional<std::string>> AppState::runCompatibilityPreflight(Uuid attemptID, std::stop_token stop) {
    // The deadline is 12 seconds of uptime from now, which keeps it unaffected by changes to the
    // wall clock.
    const double deadlineUptime = environment_.clock->uptime() + 12.0;
    // The stop token is passed on to the snapshot, which throws CancellationError once a stop is
    // requested.
    auto preflight = onPool([snapshot = environment_.tailscaleSnapshot, attemptID, deadlineUptime, stop] {
        return snapshot(attemptID, deadlineUptime, stop);
    });
    co_return co_await preflight;
}

void AppState::finishRouteTestSession() {
    // The session's stored compatibility is cleared while its ID is still known, before the ID is
    // reset.
    if (routeTestSessionID) routeTestCompatibility.store(std::nullopt, *routeTestSessionID);
    routeTestSessionID.reset();
    routeTestTask.reset();
    setRouteTestProgress(std::nullopt);
}

}  // namespace tarnel
