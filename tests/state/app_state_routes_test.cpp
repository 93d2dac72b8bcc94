/*
 * Tests what the window reads from AppState once the fixture's start() has built it. The route
 * list pairs catalog entries with routes, or makes one entry per route when there is no catalog.
 * The tests also cover the order of signals when routes and catalog change, and which route is
 * selected, active and displayed. Further checks cover the button conditions under each tunnel
 * status, the access-link hints, the default route choice and the per-route availability records.
 * Times must be formatted the same way under a decimal-comma locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/state/app_state_fixture.hpp"
#include "tests/support/test_support.hpp"

// What the window reads from the application state (the route list, the
// buttons' conditions, the hints) and the small connection helpers.

namespace tarnel {
namespace {

// Every route gets the same server, port 443 and server name, so only the id, transport, region
// code and QUIC flag vary between tests. The title is made from the id, e.g. "Route naive".
RouteNode route(std::string id, RouteTransport transport, std::optional<std::string> nodeCode, bool quic = false) {
    RouteNode node;
    node.id = std::move(id);
    node.transport = transport;
    node.title = "Route " + node.id;
    node.nodeCode = std::move(nodeCode);
    node.server = "server.example.net";
    node.port = 443;
    node.serverName = "server.example.net";
    node.quic = quic;
    return node;
}

// Builds a catalog entry in which only the id and status vary. All the other fields are fixed,
// with region "RO" and name "Romania".
RouteCatalogItem catalogItem(std::string id, CatalogRouteStatus status) {
    return RouteCatalogItem{std::move(id), "RO", "Romania", "t", "label", "kind", status};
}

class AppStateRoutesTest : public testing::AppStateFixture {
protected:
    // Bound when the fixture is constructed, so each test begins with an AppState that start() has
    // already set up.
    AppState& app = start();
};

TEST_F(AppStateRoutesTest, TheRouteListJoinsTheCatalogByRegionAndTransport) {
    const RouteNode naive = route("naive", RouteTransport::naive, "RO", true);
    app.setRoutes({naive});
    app.setRouteCatalog({catalogItem("RO:naive-h3", CatalogRouteStatus::available),
                         catalogItem("RO:reality", CatalogRouteStatus::paidRequired),
                         catalogItem("EE:trojan", CatalogRouteStatus::temporarilyUnavailable)});
    // Gives one item per catalog entry, in catalog order. Only the first has a route: the QUIC
    // naive route in RO matches the "RO:naive-h3" key.
    const auto items = app.routeListItems();
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].route, naive);
    EXPECT_EQ(items[1].route, std::nullopt);
    std::vector<RouteAvailability> shown;
    // Availability is read per item. An entry with a matched route and no recorded result is
    // untested, while entries without a route take their catalog status: paidRequired stays
    // paidRequired and temporarilyUnavailable shows as unavailable.
    for (const auto& item : items) shown.push_back(app.availability(item));
    EXPECT_EQ(shown, (std::vector<RouteAvailability>{RouteAvailability::untested, RouteAvailability::paidRequired,
                                                     RouteAvailability::unavailable}));
    // A result recorded for the route id takes over at once. It applies even to the item copy
    // fetched before the write, because availability is looked up at call time.
    app.setRouteAvailability(RouteAvailability::slow, "naive");
    EXPECT_EQ(app.availability(items[0]), RouteAvailability::slow);

    // Of two routes with one catalog key, the first joins.
    const RouteNode first = route("first", RouteTransport::hysteria2, "RO");
    // The second route's code "ro " differs from "RO" only by case and a trailing space, yet it
    // yields the same catalog key. The first route in list order is the one joined.
    app.setRoutes({first, route("second", RouteTransport::hysteria2, "ro ")});
    app.setRouteCatalog({catalogItem("RO:hysteria2", CatalogRouteStatus::available)});
    EXPECT_EQ(app.routeListItems().at(0).route, first);

    // Without a catalog every route with a region is listed with an entry of its own.
    app.setRoutes({naive, route("nowhere", RouteTransport::vless, std::nullopt)});
    // With the catalog emptied, the route without a region code is left out: the list holds only
    // the entry made for the naive route.
    app.setRouteCatalog({});
    EXPECT_EQ(app.routeListItems(),
              (std::vector<RouteListItem>{{RouteCatalogItem{"RO:naive-h3", "RO", "Romania", "naive", "Naive H3",
                                                            "naive", CatalogRouteStatus::available},
                                           naive}}));
}

// An import's commit sets the routes and the catalog together: each of their
// signals comes once, when both hold their new values, and the list is made
// and signalled once; either set alone makes the list again too.
TEST_F(AppStateRoutesTest, TheRoutesAndTheCatalogSetTogetherSignalTheListOnce) {
    std::vector<std::string> seen;
    // Each handler records its signal name with the route, catalog and list counts at the moment
    // it fires. This shows both the order of signals and the state each one sees.
    const auto record = [&](const char* name) {
        return [&, name] {
            seen.push_back(std::string(name) + " " + std::to_string(app.routes().size()) + "/" +
                              std::to_string(app.routeCatalog().size()) + "/" +
                              std::to_string(app.routeListItems().size()));
        };
    };
    QObject::connect(&app, &AppState::routesChanged, record("routes"));
    QObject::connect(&app, &AppState::routeCatalogChanged, record("catalog"));
    QObject::connect(&app, &AppState::routeListChanged, record("list"));

    const RouteNode naive = route("naive", RouteTransport::naive, "RO", true);
    app.setRoutesAndCatalog({naive, route("b", RouteTransport::trojan, "EE")},
                            {catalogItem("RO:naive-h3", CatalogRouteStatus::available),
                             catalogItem("RO:reality", CatalogRouteStatus::paidRequired),
                             catalogItem("EE:trojan", CatalogRouteStatus::available)});
    // All three signals see 2 routes, 3 catalog entries and 3 list items. This shows both values
    // were stored before any signal fired, and that the list signal comes last.
    EXPECT_EQ(seen, (std::vector<std::string>{"routes 2/3/3", "catalog 2/3/3", "list 2/3/3"}));
    EXPECT_EQ(app.routeListItems().at(0).route, naive);

    seen.clear();
    app.setRouteCatalog({});
    app.setRoutes({naive});
    // Emptying the catalog alone gives a catalog signal and then a list signal with two made-up
    // entries, one each for the RO and EE routes. Setting one route then gives a routes signal and
    // a list signal with one entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"catalog 2/0/2", "list 2/0/2", "routes 1/0/1", "list 1/0/1"}));
}

TEST_F(AppStateRoutesTest, WithoutACatalogEachTransportGetsItsOwnEntry) {
    // Each row gives the catalog id, transport id and label expected for one transport. Naive
    // appears twice because its QUIC flag picks "naive-h3" or "naive-h2".
    const struct {
        RouteTransport transport;
        bool quic;
        const char* id;
        const char* transportID;
        const char* label;
    } cases[] = {
        {RouteTransport::vless, false, "RO:reality", "vless", "VLESS Reality"},
        {RouteTransport::hysteria2, false, "RO:hysteria2", "hysteria2", "Hysteria2"},
        {RouteTransport::anyTLS, false, "RO:anytls", "anytls", "AnyTLS"},
        {RouteTransport::naive, true, "RO:naive-h3", "naive", "Naive H3"},
        {RouteTransport::naive, false, "RO:naive-h2", "naive", "Naive H2"},
        {RouteTransport::shadowsocks, false, "RO:shadowsocks", "shadowsocks", "Shadowsocks 2022"},
        {RouteTransport::shadowTLS, false, "RO:shadowtls", "shadowtls", "ShadowTLS + Shadowsocks 2022"},
        {RouteTransport::trojan, false, "RO:trojan", "trojan", "Trojan TLS"},
        {RouteTransport::tuic, false, "RO:tuic", "tuic", "TUIC"},
        {RouteTransport::vmessWS, false, "RO:vmess-ws", "vmess-ws", "VMess WebSocket TLS"},
        {RouteTransport::vlessGRPC, false, "RO:vless-grpc", "vless-grpc", "VLESS gRPC TLS"},
        {RouteTransport::hysteria, false, "RO:hysteria", "hysteria", "Hysteria v1"},
    };
    // The catalog is emptied once, and each setRoutes call replaces the single route, so each
    // expectation concerns only one entry.
    app.setRouteCatalog({});
    for (const auto& row : cases) {
        SCOPED_TRACE(row.id);
        // Every row uses id "r" and region RO, so the made-up entries differ only by transport.
        const RouteNode node = route("r", row.transport, "RO", row.quic);
        app.setRoutes({node});
        EXPECT_EQ(app.routeListItems(),
                  (std::vector<RouteListItem>{{RouteCatalogItem{row.id, "RO", "Romania", row.transportID, row.label,
                                                                row.transportID, CatalogRouteStatus::available},
                                               node}}));
    }
}

TEST_F(AppStateRoutesTest, TheSelectedActiveAndDisplayedRoutes) {
    // With no routes, nothing is selected and neither connecting nor testing all routes is
    // allowed.
    EXPECT_EQ(app.selectedRoute(), nullptr);
    EXPECT_FALSE(app.canConnect());
    EXPECT_FALSE(app.canTestAllRoutes());

    app.setRoutes({route("a", RouteTransport::vless, "EE"), route("b", RouteTransport::trojan, "RO")});
    // An id that matches no route makes selectedRoute fall back to the first route, "a".
    app.setSelectedRouteID("gone");
    EXPECT_EQ(app.selectedRoute()->id, "a");
    app.setSelectedRouteID("b");
    app.setActiveRouteID("a");
    // Before any failure, the displayed route is the selected one, "b", not the active one.
    EXPECT_EQ(app.displayedRoute()->id, "b");
    app.setTunnelStatus(TunnelStatus::failed);
    // After a failed tunnel, the display switches to the active route "a".
    EXPECT_EQ(app.displayedRoute()->id, "a");
    EXPECT_EQ(app.activeRoute()->id, "a");
    // An active id that matches no route gives no active route, and the display falls back to the
    // selected route "b".
    app.setActiveRouteID("gone");
    EXPECT_EQ(app.activeRoute(), nullptr);
    EXPECT_EQ(app.displayedRoute()->id, "b");
    EXPECT_EQ(app.routeTestCurrentRouteName(), std::nullopt);
    // The progress names route "b". Its title is built from the made-up RO entry: region name
    // "Romania", a middle dot, then the transport label "Trojan TLS".
    app.setRouteTestProgress(RouteTestProgress{0, 2, "b"});
    EXPECT_EQ(app.routeTestCurrentRouteName(), "Romania · Trojan TLS");
}

TEST_F(AppStateRoutesTest, WhatEachButtonMayDo) {
    app.setRoutes({route("a", RouteTransport::vless, "EE"), route("b", RouteTransport::trojan, "RO")});
    // A saved access link is what allows import and refresh here.
    app.setSubscriptionInput(std::string(testing::kLink));
    EXPECT_TRUE(app.canConnect());
    EXPECT_TRUE(app.canImport());
    EXPECT_TRUE(app.canRefresh());
    EXPECT_TRUE(app.canTestAllRoutes());

    app.setTunnelStatus(TunnelStatus::connected);
    app.setSelectedRouteID("a");
    app.setActiveRouteID("a");
    // While connected, connecting to the route that is both selected and active is refused.
    EXPECT_FALSE(app.canConnect());
    // With the selection cleared, connecting is allowed again. Import and testing all routes stay
    // blocked while connected, but refresh remains allowed.
    app.setSelectedRouteID(std::nullopt);
    EXPECT_TRUE(app.canConnect());
    EXPECT_FALSE(app.canImport());
    EXPECT_TRUE(app.canRefresh());
    EXPECT_FALSE(app.canTestAllRoutes());

    app.setTunnelStatus(TunnelStatus::failed);
    EXPECT_TRUE(app.canImport());
    // Setting the active mode to tun makes the connection count as engaged even though the tunnel
    // has failed, and that blocks import again.
    app.activeMode = ConnectionMode::tun;
    EXPECT_TRUE(app.isConnectionEngaged());
    EXPECT_FALSE(app.canImport());

    app.setTunnelStatus(TunnelStatus::connecting);
    EXPECT_FALSE(app.canConnect());
    EXPECT_FALSE(app.canRefresh());

    app.setTunnelStatus(TunnelStatus::disconnected);
    // A route test in progress, even with no current route, blocks both connecting and refreshing.
    app.setRouteTestProgress(RouteTestProgress{0, 2, std::nullopt});
    EXPECT_FALSE(app.canConnect());
    EXPECT_FALSE(app.canRefresh());
    app.setRouteTestProgress(std::nullopt);
    // A pending connection attempt blocks testing all routes. Proxy mode blocks it as well, even
    // with no attempt pending.
    app.connectionAttemptID = Uuid::random();
    EXPECT_FALSE(app.canTestAllRoutes());
    app.connectionAttemptID.reset();
    app.setConnectionMode(ConnectionMode::proxy);
    EXPECT_FALSE(app.canTestAllRoutes());
}

TEST_F(AppStateRoutesTest, AccessLinksAndTheHints) {
    struct Case {
        std::string input;
        bool link;
        std::string savedHint;
    };
    // Two saved hints, one for an input that counts as an access link and one for anything else
    // that is not blank.
    const std::string linkHint = "Ссылка сохранена только на этом Mac";
    const std::string keyHint = "Ключ сохранён только на этом Mac";
    // A trailing no-break space and an upper-case scheme still count as a link. An ftp scheme, a
    // space inside the host and a vless link do not. Blank input gets the "No access link saved"
    // hint.
    for (const auto& [input, link, savedHint] : std::vector<Case>{
             {std::string(testing::kLink) + "\u00a0", true, linkHint},
             {"HTTPS://h.example/x", true, linkHint},
             {"ftp://x", false, keyHint},
             {"https://a b", false, keyHint},
             {std::string(testing::kVlessLink), false, keyHint},
             {"   ", false, "No access link saved"},
         }) {
        SCOPED_TRACE(input);
        app.setSubscriptionInput(input);
        EXPECT_EQ(app.hasAccessLink(), link);
        EXPECT_EQ(app.savedAccessHint(), savedHint);
    }
    // The static parser refuses a leading plain space, although a trailing no-break space is
    // accepted through the input.
    EXPECT_EQ(AppState::accessLinkURL(" https://h.example/x"), std::nullopt);

    app.setSubscriptionInput("ftp://x");
    // The refresh hint has three forms: no link saved, a link saved while disconnected, and a link
    // saved while connected through the VPN.
    EXPECT_EQ(app.refreshHint(), "Один раз импортируйте ссылку доступа, чтобы включить обновления.");
    app.setSubscriptionInput(std::string(testing::kLink));
    EXPECT_EQ(app.refreshHint(), "Загрузить свежие маршруты по сохранённой ссылке.");
    app.setTunnelStatus(TunnelStatus::connected);
    EXPECT_EQ(app.refreshHint(), "Загрузить свежие маршруты через работающий VPN.");
}

TEST_F(AppStateRoutesTest, TheDefaultRoutePrefersRomanianHysteria2) {
    const auto preferred = [](std::vector<RouteNode> routes) { return AppState::preferredDefaultRouteID(routes); };
    // The preference order shown is: a Romanian hysteria2 route first, then another Romanian
    // route, then a lone route from another region. An empty list gives no id.
    EXPECT_EQ(preferred({route("ee", RouteTransport::trojan, "EE"), route("ro-vless", RouteTransport::vless, "RO"),
                         route("ro-hy2", RouteTransport::hysteria2, "RO")}),
              "ro-hy2");
    EXPECT_EQ(preferred({route("ee", RouteTransport::trojan, "EE"), route("ro-vless", RouteTransport::vless, "RO")}),
              "ro-vless");
    EXPECT_EQ(preferred({route("ee", RouteTransport::vless, "EE")}), "ee");
    EXPECT_EQ(preferred({}), std::nullopt);
}

TEST_F(AppStateRoutesTest, AvailabilityWritesAndTheActiveRoutesSetting) {
    app.setRouteAvailability(RouteAvailability::available, "r");
    app.setRouteAvailability(RouteAvailability::available, "r");
    // Every write raises the id's generation by one, even when the value is the same. Two writes
    // give 2.
    EXPECT_EQ(app.routeAvailabilityGeneration.at("r"), 2U);
    EXPECT_EQ(app.routeAvailability().at("r"), RouteAvailability::available);

    app.setActiveRouteID("r");
    // The active route id is saved in settings. Clearing it removes the key rather than storing an
    // empty value.
    EXPECT_EQ(settings->string(AppState::savedActiveRouteIDKey), "r");
    app.setActiveRouteID(std::nullopt);
    EXPECT_FALSE(settings->contains(AppState::savedActiveRouteIDKey));
    EXPECT_EQ(app.activeRouteID(), std::nullopt);

    // Only routes equal in every field keep their availability.
    const RouteNode kept = route("kept", RouteTransport::vless, "RO");
    RouteNode moved = route("moved", RouteTransport::vless, "RO");
    app.setRoutes({kept, moved});
    app.setRouteAvailability(RouteAvailability::available, "kept");
    app.setRouteAvailability(RouteAvailability::slow, "moved");
    // Changing the port from 443 to 8443 makes "moved" differ from the stored route, so pruning
    // drops its slow result and keeps only "kept".
    moved.port = 8443;
    app.pruneRouteAvailability(std::vector<RouteNode>{kept, moved});
    EXPECT_EQ(app.routeAvailability(), (RouteAvailabilityMap{{"kept", RouteAvailability::available}}));
}

// A locale whose decimal separator is a comma, made with the system's
// locale compiler when none is installed.
class CommaDecimalLocale {
public:
    // Tries an installed de_DE.UTF-8 locale first. Failing that, it compiles one into the
    // temporary directory with localedef and points LOCPATH there. If both fail, active() stays
    // false.
    CommaDecimalLocale() {
        if (use("de_DE.UTF-8")) return;
        const std::string made = (directory_ / "de_DE.UTF-8").string();
        // The target path is single-quoted for the shell. All output is discarded, so only the
        // exit status tells whether compiling worked.
        const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            ::setenv("LOCPATH", directory_.path().c_str(), 1);
            use("de_DE.UTF-8");
        }
    }
    // Puts LC_NUMERIC back to "C" and removes LOCPATH, so later tests format numbers with a
    // decimal point again.
    ~CommaDecimalLocale() {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
    }
    // Copying is deleted so that the locale is reset and the directory removed only once.
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    [[nodiscard]] bool active() const { return active_; }

private:
    // A successful setlocale is not enough, so the locale is used only if formatting 0.5 gives
    // "0,5".
    bool use(const char* name) {
        if (std::setlocale(LC_NUMERIC, name) == nullptr) return false;
        char formatted[16];
        std::snprintf(formatted, sizeof formatted, "%.1f", 0.5);
        active_ = std::string(formatted) == "0,5";
        return active_;
    }

    // Holds any compiled locale for as long as the object lives.
    testing::TemporaryDirectory directory_;
    bool active_ = false;
};

TEST_F(AppStateRoutesTest, TimesAreWrittenWithThreeDecimalsAndAPointWhateverTheLocale) {
    // The same expectations run first under the default locale and then under the comma locale, so
    // any change in the output would come from the locale.
    const auto check = [this] {
        // Three decimals are always written: 1.5 gives 1.500, 0.1235 gives 0.123 and 0.0005 gives
        // 0.001. Negative zero and negative times both print 0.000.
        EXPECT_EQ(AppState::checkResultText(true, 1.5), "pass/1.500s");
        EXPECT_EQ(AppState::checkResultText(true, 0.1235), "pass/0.123s");
        EXPECT_EQ(AppState::checkResultText(true, 0.0005), "pass/0.001s");
        EXPECT_EQ(AppState::checkResultText(false, -0.0), "fail/0.000s");
        EXPECT_EQ(AppState::checkResultText(false, -2.0), "fail/0.000s");
        // The elapsed time is measured from the given start to the clock's uptime. A start 3 s
        // ahead gives 0.000s, and one 12.25 s back gives 12.250s.
        EXPECT_EQ(app.elapsedText(clock->uptime() + 3.0), "0.000s");
        EXPECT_EQ(app.elapsedText(clock->uptime() - 12.25), "12.250s");
    };
    check();
    const CommaDecimalLocale comma;
    // Stops the test instead of repeating the check under the default locale and passing
    // vacuously.
    ASSERT_TRUE(comma.active()) << "no locale with a decimal comma could be made";
    check();
}

}  // namespace
}  // namespace tarnel
