// The values the window reads from the state, computed on every read: the
// selected, active and displayed route, the route list, what each button may
// do, and the hint texts; and the text formats of elapsed times.

#include <algorithm>
#include <charconv>
#include <map>

#include "app/catalog/unicode_text.hpp"
#include "app/state/app_state.hpp"
#include "common/base/ascii.hpp"
#include "common/base/url.hpp"

namespace tarnel {

namespace {

// Returns the first route with the given ID. There is no match when the ID is absent or not in the
// list.
const RouteNode* routeWithID(const std::vector<RouteNode>& routes, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    const auto found = std::ranges::find(routes, *id, &RouteNode::id);
    return found == routes.end() ? nullptr : &*found;
}

// The transport part of a route's catalog key.
std::string_view keyTransportID(const RouteNode& route) {
    // Vless and naive get fixed catalog IDs, naive split by whether it uses QUIC; every other
    // transport uses its raw value.
    switch (route.transport) {
        case RouteTransport::vless: return "reality";
        case RouteTransport::naive: return route.quic ? "naive-h3" : "naive-h2";
        default: return rawValue(route.transport);
    }
}

// "<region code>:<key transport id>"; none for a route without a region.
std::optional<std::string> catalogKey(const RouteNode& route, const std::optional<std::string>& regionCode) {
    // A route with no region code has no key and is left out of the fallback list.
    if (!regionCode) return std::nullopt;
    return *regionCode + ":" + std::string(keyTransportID(route));
}

// The catalog entry of a route when the subscription has no catalog.
RouteCatalogItem fallbackCatalogItem(const RouteNode& route, std::string key, std::string regionCode) {
    const std::string transportID(rawValue(route.transport));
    return RouteCatalogItem{std::move(key), std::move(regionCode), route.regionLabel(), transportID,
                            std::string(route.transportDisplayName()), transportID, CatalogRouteStatus::available};
}

// "%.3f" of the seconds, 0 for anything not above 0, in the C locale's
// digits whatever the process's locale, then "s".
std::string secondsText(double seconds) {
    // to_chars never reads the locale. The fixed format rounds to three decimals, so 2.5 becomes
    // "2.500" and -1 becomes "0.000".
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, seconds > 0.0 ? seconds : 0.0,
                                       std::chars_format::fixed, 3);
    return std::string(buffer, written.ptr) + "s";
}

}  // namespace

// Falls back to the first route when the stored selection is missing or stale, so the result is
// null only for an empty list.
const RouteNode* AppState::selectedRoute() const {
    if (const RouteNode* selected = routeWithID(routes_, selectedRouteID_)) return selected;
    return routes_.empty() ? nullptr : &routes_.front();
}

const RouteNode* AppState::activeRoute() const { return routeWithID(routes_, activeRouteID_); }

// While connected or failed the active route is shown; when there is none, or in any other status,
// the selection is shown.
const RouteNode* AppState::displayedRoute() const {
    if (tunnelStatus_ == TunnelStatus::connected || tunnelStatus_ == TunnelStatus::failed) {
        if (const RouteNode* active = activeRoute()) return active;
    }
    return selectedRoute();
}

void AppState::makeRouteListItems() {
    std::vector<RouteListItem> items;
    // With no catalog, items follow route order and carry a generated catalog entry. With a
    // catalog, items follow catalog order, one per entry, and each entry with no matching route
    // gets no route.
    if (routeCatalog_.empty()) {
        items.reserve(routes_.size());
        for (const RouteNode& route : routes_) {
            auto regionCode = route.regionCode();
            auto key = catalogKey(route, regionCode);
            if (!key) continue;
            items.push_back({fallbackCatalogItem(route, std::move(*key), std::move(*regionCode)), route});
        }
    } else {
        // Of routes that share a catalog key, the first in list order joins.
        std::map<std::string, const RouteNode*, std::less<>> byKey;
        for (const RouteNode& route : routes_) {
            if (auto key = catalogKey(route, route.regionCode())) byKey.try_emplace(std::move(*key), &route);
        }
        items.reserve(routeCatalog_.size());
        for (const RouteCatalogItem& entry : routeCatalog_) {
            const auto found = byKey.find(entry.id);
            items.push_back({entry, found == byKey.end() ? std::nullopt : std::optional<RouteNode>(*found->second)});
        }
    }
    routeListItems_ = std::move(items);
}

// A catalog entry without a route is paidRequired only when its catalog status says so, and
// unavailable otherwise. A route with no recorded result is untested.
RouteAvailability AppState::availability(const RouteListItem& item) const {
    if (!item.route) {
        return item.catalog.status == CatalogRouteStatus::paidRequired ? RouteAvailability::paidRequired
                                                                       : RouteAvailability::unavailable;
    }
    const auto found = routeAvailability_.find(item.route->id);
    return found == routeAvailability_.end() ? RouteAvailability::untested : found->second;
}

std::optional<std::string> AppState::routeTestCurrentRouteName() const {
    if (!routeTestProgress_) return std::nullopt;
    const RouteNode* current = routeWithID(routes_, routeTestProgress_->currentRouteID);
    if (current == nullptr) return std::nullopt;
    return current->displayTitle();
}

// A failed status counts as engaged only while a mode is still set, as after a health failure; a
// failed state without a mode needs no stopping.
bool AppState::isConnectionEngaged() const {
    switch (tunnelStatus_) {
        case TunnelStatus::connecting:
        case TunnelStatus::connected: return true;
        case TunnelStatus::failed: return activeMode.has_value();
        case TunnelStatus::disconnected: return false;
    }
    return false;
}

// Not allowed while connecting or testing. When connected, Connect is allowed only if a different
// route is selected, which switches routes.
bool AppState::canConnect() const {
    if (selectedRoute() == nullptr || tunnelStatus_ == TunnelStatus::connecting || routeTestProgress_) return false;
    // Connected: Connect switches to another selected route.
    if (tunnelStatus_ == TunnelStatus::connected) return selectedRouteID_ != activeRouteID_;
    return true;
}

// Import needs non-blank input and is blocked while a connection is engaged, an import is running
// or a route test is in progress.
bool AppState::canImport() const {
    return !unicode::trimmingWhitespaceAndNewlines(subscriptionInput_).empty() && !isConnectionEngaged() &&
           !isImporting_ && !routeTestProgress_;
}

bool AppState::canRefresh() const {
    return hasAccessLink() && tunnelStatus_ != TunnelStatus::connecting && !isImporting_ && !routeTestProgress_;
}

bool AppState::canTestAllRoutes() const {
    // Each step is a TUN Connect, which a start the helper refuses cannot make.
    return !routes_.empty() && connectionMode_ == ConnectionMode::tun && !environment_.unprovenStart &&
           tunnelStatus_ == TunnelStatus::disconnected && !connectionAttemptID && !isImporting_ &&
           !routeTestProgress_;
}

// Only http or https links, with the scheme compared case-insensitively, count. The text itself is
// returned unchanged rather than a rebuilt URL.
std::optional<std::string> AppState::accessLinkURL(std::string_view text) {
    const auto url = UrlComponents::parse(text);
    if (!url || !url->scheme()) return std::nullopt;
    const std::string& scheme = *url->scheme();
    if (!ascii::equalIgnoringCase(scheme, "http") && !ascii::equalIgnoringCase(scheme, "https")) return std::nullopt;
    return std::string(text);
}

bool AppState::hasAccessLink() const {
    return accessLinkURL(unicode::trimmingWhitespaceAndNewlines(subscriptionInput_)).has_value();
}

// Three texts, chosen in order: no access link first, then a running connection, then the saved
// link.
std::string AppState::refreshHint() const {
    if (!hasAccessLink()) return "Один раз импортируйте ссылку доступа, чтобы включить обновления.";
    if (tunnelStatus_ == TunnelStatus::connected) return "Загрузить свежие маршруты через работающий VPN.";
    return "Загрузить свежие маршруты по сохранённой ссылке.";
}

std::string AppState::savedAccessHint() const {
    // Input that is not an http or https link is still saved, and is shown with the key text.
    if (unicode::trimmingWhitespaceAndNewlines(subscriptionInput_).empty()) return "No access link saved";
    return hasAccessLink() ? "Ссылка сохранена только на этом Mac" : "Ключ сохранён только на этом Mac";
}

// Elapsed time since the given uptime. A start time in the future clamps to "0.000s".
std::string AppState::elapsedText(double startUptime) const {
    return secondsText(environment_.clock->uptime() - startUptime);
}

// For example, passed with 1.5 seconds gives "pass/1.500s".
std::string AppState::checkResultText(bool passed, double seconds) {
    return std::string(passed ? "pass/" : "fail/") + secondsText(seconds);
}

}  // namespace tarnel
