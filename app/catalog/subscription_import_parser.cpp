// Subscription bodies and access links.

#include "app/catalog/subscription_import_parser.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "app/catalog/unicode_text.hpp"
#include "common/base/base64.hpp"
#include "common/base/json.hpp"
#include "common/base/url.hpp"
#include "common/base/utf8.hpp"

namespace tarnel {

// The message is the same whatever the error's case.
std::string SubscriptionImportError::message() const { return "No supported Tarnel routes were found."; }

namespace {

using unicode::trimmingWhitespaceAndNewlines;

// containsAccessLink matches these marks anywhere in a text, case-sensitively.
constexpr std::array<std::string_view, 3> kAccessLinkMarks = {"vless://", "hysteria2://", "hy2://"};

bool startsWithBrace(std::string_view text) noexcept { return !text.empty() && text.front() == '{'; }

// The query items by lower-cased name; a missing value is empty, and of a
// repeated name the later value wins.
std::map<std::string, std::string, std::less<>> queryDictionary(const UrlComponents& url) {
    // std::less<> lets lookups take a string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> dictionary;
    if (!url.queryItems()) return dictionary;
    for (const auto& item : *url.queryItems()) {
        // Example: ?SNI=a&sni=b gives sni = "b", and ?flag gives flag = "".
        dictionary[unicode::lowercased(item.name)] = item.value.value_or(std::string());
    }
    return dictionary;
}

// The first value among `names` that is not empty once trimmed, trimmed.
template <std::size_t Count>
std::optional<std::string> firstNonEmptyValue(const std::map<std::string, std::string, std::less<>>& query,
                                              const std::array<std::string_view, Count>& names) {
    // The order of names is their priority. An empty value under an earlier name falls through to
    // the next name, and names absent from the query are skipped.
    for (const auto name : names) {
        const auto found = query.find(name);
        if (found == query.end()) continue;
        std::string value = trimmingWhitespaceAndNewlines(found->second);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// A decimal integer with an optional sign, ASCII digits only, within 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A bare sign, or empty text, is refused.
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range includes the 64-bit minimum.
    std::int64_t value = 0;
    constexpr std::int64_t kMinimum = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // This test refuses a value whose next step value * 10 - digit would fall below the
        // minimum. Integer division truncates toward zero, so the bound is exact. Example: for
        // "-9223372036854775808", the last digit 8 meets the bound exactly and gives the minimum.
        // A last digit of 9 is refused.
        if (value < (kMinimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // "9223372036854775808" also accumulates to the minimum, but it has no positive counterpart.
    if (value == kMinimum) return std::nullopt;
    return -value;
}

// A link's host and port as a route needs them: a host that is not empty and
// a port of 1 to 65535 (no default port).
struct LinkEndpoint {
    std::string host;
    std::int64_t port;
};

std::optional<LinkEndpoint> linkEndpoint(const UrlComponents& url) {
    // An absent port is refused rather than defaulted from the scheme, and so is port 0.
    if (!url.host() || url.host()->empty() || !url.port() || *url.port() == 0) return std::nullopt;
    return LinkEndpoint{*url.host(), *url.port()};
}

// The link's name: its fragment, trimmed, when that is not empty.
std::optional<std::string> fragmentTitle(const UrlComponents& url) {
    if (!url.fragment()) return std::nullopt;
    std::string title = trimmingWhitespaceAndNewlines(*url.fragment());
    if (title.empty()) return std::nullopt;
    return title;
}

// Example: prefix "vless-", title "Home", host "h" and port 443 give "vless-Home-h-443".
std::string routeID(std::string_view prefix, std::string_view title, const LinkEndpoint& endpoint) {
    return std::string(prefix)
        .append(title)
        .append("-")
        .append(endpoint.host)
        .append("-")
        .append(std::to_string(endpoint.port));
}

// The ALPN list of a value: its pieces between "," and ";", trimmed, without
// empty ones.
std::vector<std::string> alpnList(std::string_view value) {
    std::vector<std::string> protocols;
    std::size_t start = 0;
    // Testing start <= size lets the empty last piece after a trailing separator be examined and
    // dropped. Example: "h2, ;http/1.1" gives h2 and http/1.1.
    while (start <= value.size()) {
        const std::size_t end = value.find_first_of(",;", start);
        const std::size_t stop = end == std::string_view::npos ? value.size() : end;
        std::string piece = trimmingWhitespaceAndNewlines(value.substr(start, stop - start));
        if (!piece.empty()) protocols.push_back(std::move(piece));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return protocols;
}

bool isTrueFlag(std::string_view value) {
    const std::string lowered = unicode::lowercased(trimmingWhitespaceAndNewlines(value));
    // Trimmed and lower-cased first, so " TRUE " counts. Any other text, "0" included, is false.
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

// The title of a Hysteria2 link without a name: named after the node code
// found among the words of the server name, then of the host.
std::string hysteria2Label(std::string_view serverName, std::string_view host) {
    // The server name is searched first and the host only when it gives no code. When neither
    // does, the host itself is the title.
    std::optional<std::string_view> code = regionCodeInWords(unicode::lowercased(serverName));
    if (!code) code = regionCodeInWords(unicode::lowercased(host));
    if (!code) return std::string(host);
    if (*code == "RU") return "Russia route";
    return "Tarnel-" + std::string(*code) + "-UDP";
}

// Routes from the lines of a normalised body.
std::vector<RouteNode> routesOfLines(std::string_view normalized) {
    std::vector<RouteNode> routes;
    // Only empty pieces between line breaks are skipped, and each line is trimmed before it is
    // parsed.
    for (const std::string_view rawLine : utf8::nonEmptyPieces(normalized, utf8::isLineBreak)) {
        const std::string line = trimmingWhitespaceAndNewlines(rawLine);
        const auto url = UrlComponents::parse(line);
        // Lines that do not parse as a URL with a scheme are skipped without error. So are lines
        // whose link parser returns nothing.
        if (!url || !url->scheme()) continue;
        const std::string scheme = unicode::lowercased(*url->scheme());
        std::optional<RouteNode> route;
        if (scheme == "vless") {
            // parseVLESSLink checks the scheme again as written, so only a lower-case vless scheme
            // yields a route.
            route = SubscriptionImportParser::parseVLESSLink(line);
        } else if (scheme == "hysteria2" || scheme == "hy2") {
            route = SubscriptionImportParser::parseHysteria2Link(line);
        }
        if (route) routes.push_back(std::move(*route));
    }
    // A body with no usable line is an error, not an empty list.
    if (routes.empty()) throw SubscriptionImportError(SubscriptionImportError::Case::noSupportedRoutes);
    return routes;
}

// The first of the verified manifests that is the chosen one: its format,
// revision and payload. Throws SignedTransportManifestError(invalidManifest)
// when none is.
std::size_t chosenIndex(std::span<const VerifiedTransportManifest> verified, const VerifiedTransportManifest& chosen) {
    // Matching on format, revision and payload finds the entry that selectNewest copied. For a
    // merged pair this is the v2 entry, whose floor is not compared.
    const auto found = std::ranges::find_if(verified, [&chosen](const VerifiedTransportManifest& manifest) {
        return manifest.format() == chosen.format() && manifest.revision() == chosen.revision() &&
               manifest.payload() == chosen.payload();
    });
    if (found == verified.end()) {
        throw SignedTransportManifestError(SignedTransportManifestError::Case::invalidManifest);
    }
    return static_cast<std::size_t>(found - verified.begin());
}

// The result of a signed manifest parse: the chosen body, the routes and
// catalog built from the chosen manifest, and what the application keeps of
// that manifest.
SubscriptionImportParser::ParsedSignedManifest parsedSignedManifest(std::string body,
                                                                    const VerifiedTransportManifest& chosen,
                                                                    std::vector<RouteNode> routes,
                                                                    std::vector<RouteCatalogItem> catalog) {
    // Revision, format and floor come from chosen, so a floor merged by selectNewest is the one
    // reported.
    return SubscriptionImportParser::ParsedSignedManifest{
        .body = std::move(body),
        .routes = std::move(routes),
        .catalog = std::move(catalog),
        .revision = chosen.revision(),
        .serviceClass = chosen.manifest().serviceClass,
        .subscriptionOrigins = chosen.subscriptionOrigins(),
        .format = chosen.format(),
        .contentFloor = chosen.contentFloor(),
        .skippedOptional = chosen.skippedOptional(),
    };
}

}  // namespace

bool SubscriptionImportParser::containsAccessLink(std::string_view text) {
    for (const auto mark : kAccessLinkMarks) {
        if (text.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

std::string SubscriptionImportParser::normalizedBody(std::string_view text) {
    std::string trimmed = trimmingWhitespaceAndNewlines(text);
    // Text that already holds a link mark, or starts with "{", is returned trimmed without any
    // base64 attempt.
    if (containsAccessLink(trimmed) || startsWithBrace(trimmed)) return trimmed;

    std::string compact;
    compact.reserve(trimmed.size() + 3);
    // Only newlines, carriage returns and spaces are dropped; any other white space stays in the
    // text given to the decoder.
    for (const char c : trimmed) {
        if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
    }
    while (compact.size() % 4 != 0) compact.push_back('=');
    const auto decoded = base64Decode(compact);
    // A failed decode, or decoded bytes that are not UTF-8, leave the trimmed text.
    if (!decoded || !utf8::isValid(*decoded)) return trimmed;
    // The decoded text is used only if it holds a link mark, or starts with "{" once trimmed. It
    // is returned untrimmed.
    if (containsAccessLink(*decoded) || startsWithBrace(trimmingWhitespaceAndNewlines(*decoded))) return *decoded;
    return trimmed;
}

std::optional<std::string> SubscriptionImportParser::jsonSchema(std::string_view text) {
    try {
        // Any top-level value is parsed. A non-object root, a schema that is absent or not a
        // string, and a parse error all give nothing.
        const json::Value document = json::parse(text, json::TopLevel::any);
        if (!document.is_object()) return std::nullopt;
        const auto schema = document.find("schema");
        if (schema == document.end() || !schema->is_string()) return std::nullopt;
        return schema->get<std::string>();
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

bool SubscriptionImportParser::isSignedEnvelope(std::string_view text) {
    // The text is normalised first, so an envelope wrapped in base64 is recognised as well.
    return jsonSchema(normalizedBody(text)) == kSignedEnvelopeSchema;
}

SubscriptionImportParser::ParsedRoutes SubscriptionImportParser::parse(
    std::string_view body, const std::optional<std::string>& rootSPKI, std::optional<std::int64_t> savedRevision,
    const std::optional<ManifestContentFloor>& savedFloor, const Clock& clock) {
    std::string normalized = normalizedBody(body);
    const auto schema = jsonSchema(normalized);
    // A single signed envelope is verified as a list of one body through the shared multi-body
    // path.
    if (schema == kSignedEnvelopeSchema) {
        if (!rootSPKI) throw SignedTransportManifestError(SignedTransportManifestError::Case::trustRootUnavailable);
        const std::array<std::string, 1> bodies = {std::move(normalized)};
        ParsedSignedManifest parsed = parseSignedManifest(bodies, rootSPKI, savedRevision, savedFloor, clock);
        return ParsedRoutes{
            .routes = std::move(parsed.routes),
            .catalog = std::move(parsed.catalog),
            .manifestRevision = parsed.revision,
            .serviceClass = std::move(parsed.serviceClass),
            .subscriptionOrigins = std::move(parsed.subscriptionOrigins),
            .manifestFormat = parsed.format,
            .manifestContentFloor = parsed.contentFloor,
            .skippedOptional = parsed.skippedOptional,
        };
    }
    // An unsigned manifest is refused outright rather than read as links.
    if (schema == kUnsignedManifestSchema) {
        throw SignedTransportManifestError(SignedTransportManifestError::Case::invalidEnvelope);
    }
    // For links only routes is set; the manifest fields keep their defaults.
    ParsedRoutes links;
    links.routes = routesOfLines(normalized);
    return links;
}

SubscriptionImportParser::ParsedSignedManifest SubscriptionImportParser::parseSignedManifest(
    std::span<const std::string> bodies, const std::optional<std::string>& rootSPKI,
    std::optional<std::int64_t> savedRevision, const std::optional<ManifestContentFloor>& savedFloor,
    const Clock& clock) {
    // Both checks run before any verification, and the empty case is checked first.
    if (bodies.empty()) throw SignedTransportManifestError(SignedTransportManifestError::Case::invalidManifest);
    if (!rootSPKI) throw SignedTransportManifestError(SignedTransportManifestError::Case::trustRootUnavailable);

    std::vector<VerifiedTransportManifest> verified;
    verified.reserve(bodies.size());
    for (const std::string& body : bodies) {
        // The clock is read again for each body. Any verification error ends the parse; no body is
        // skipped.
        verified.push_back(
            SignedTransportManifestVerifier::verify(body, clock.wallSeconds(), savedRevision, savedFloor, *rootSPKI));
    }
    const VerifiedTransportManifest chosen = SignedTransportManifestVerifier::selectNewest(verified);
    const std::size_t index = chosenIndex(verified, chosen);
    const TarnelTransportManifest& manifest = chosen.manifest();
    std::vector<RouteNode> routes = manifest.routeNodes(clock.wallSeconds());
    // The body returned is the raw body of the chosen manifest. Its routes are built at the
    // current wall time.
    return parsedSignedManifest(bodies[index], chosen, std::move(routes), manifest.catalogItems());
}

SubscriptionImportParser::VerifiedSignedList SubscriptionImportParser::verifySignedList(
    std::string body, std::string_view rootSPKI, std::optional<std::int64_t> savedRevision,
    const std::optional<ManifestContentFloor>& savedFloor, const Clock& clock,
    std::optional<TransportManifestFormat> format) {
    VerifiedTransportManifest manifest =
        SignedTransportManifestVerifier::verify(body, clock.wallSeconds(), savedRevision, savedFloor, rootSPKI);
    // A format given by the caller rejects a correctly signed list of the other form, so a
    // full-form URL cannot yield a compact payload.
    if (format && manifest.format() != *format) {
        throw SignedTransportManifestError(SignedTransportManifestError::Case::invalidManifest);
    }
    std::vector<RouteNode> routes = manifest.manifest().routeNodes(clock.wallSeconds());
    std::vector<RouteCatalogItem> catalog = manifest.manifest().catalogItems();
    return VerifiedSignedList{std::move(body), std::move(manifest), std::move(routes), std::move(catalog)};
}

SubscriptionImportParser::ParsedSignedManifest SubscriptionImportParser::parseSignedManifest(
    std::vector<VerifiedSignedList> lists, const std::optional<std::string>& rootSPKI) {
    using Case = SignedTransportManifestError::Case;
    if (lists.empty()) throw SignedTransportManifestError(Case::invalidManifest);
    if (!rootSPKI) throw SignedTransportManifestError(Case::trustRootUnavailable);
    std::vector<VerifiedTransportManifest> verified;
    verified.reserve(lists.size());
    for (VerifiedSignedList& list : lists) {
        // Verified once, but against this root key and no other.
        if (list.manifest.rootSPKI() != *rootSPKI) throw SignedTransportManifestError(Case::invalidRootSignature);
        verified.push_back(std::move(list.manifest));
    }
    const VerifiedTransportManifest chosen = SignedTransportManifestVerifier::selectNewest(verified);
    const std::size_t index = chosenIndex(verified, chosen);
    // index is valid for lists as well, because verified was filled in the same order. chosen is a
    // copy, so moving out of lists is fine.
    VerifiedSignedList& list = lists[index];
    return parsedSignedManifest(std::move(list.body), chosen, std::move(list.routes), std::move(list.catalog));
}

std::vector<RouteNode> SubscriptionImportParser::parseAccessLinks(std::string_view body) {
    return routesOfLines(normalizedBody(body));
}

std::optional<RouteNode> SubscriptionImportParser::parseVLESSLink(std::string_view line) {
    const auto url = UrlComponents::parse(line);
    // The scheme is compared exactly as written.
    if (!url || url->scheme() != "vless") return std::nullopt;
    const auto endpoint = linkEndpoint(*url);
    // The UUID is the user part, and it must not be empty.
    if (!url->user() || url->user()->empty() || !endpoint) return std::nullopt;

    const auto query = queryDictionary(*url);
    const auto security = query.find("security");
    // Only "reality" is accepted. Values are not lower-cased (only names are), so "REALITY" fails.
    if (security == query.end() || security->second != "reality") return std::nullopt;
    const auto publicKey = query.find("pbk");
    // pbk is used untrimmed, but it must not be empty.
    if (publicKey == query.end() || publicKey->second.empty()) return std::nullopt;

    // Unlike firstNonEmptyValue, this looks up a single name.
    const auto trimmedValue = [&query](std::string_view name) -> std::optional<std::string> {
        const auto found = query.find(name);
        if (found == query.end()) return std::nullopt;
        std::string value = trimmingWhitespaceAndNewlines(found->second);
        if (value.empty()) return std::nullopt;
        return value;
    };
    const auto shortID = query.find("sid");

    RouteNode route;
    // Without a fragment the host becomes the title, and so also part of the id.
    route.title = fragmentTitle(*url).value_or(endpoint->host);
    route.id = routeID("vless-", route.title, *endpoint);
    route.transport = RouteTransport::vless;
    route.server = endpoint->host;
    route.port = endpoint->port;
    route.uuid = *url->user();
    route.flow = trimmedValue("flow");
    route.serverName = trimmedValue("sni").value_or(endpoint->host);
    route.publicKey = publicKey->second;
    // sid is kept as given, untrimmed, and may be empty.
    route.shortID = shortID == query.end() ? std::string() : shortID->second;
    // Any non-empty fp value replaces the default "chrome".
    route.fingerprint = trimmedValue("fp").value_or("chrome");
    return route;
}

std::optional<RouteNode> SubscriptionImportParser::parseHysteria2Link(std::string_view line) {
    const auto url = UrlComponents::parse(line);
    if (!url || !url->scheme()) return std::nullopt;
    const std::string scheme = unicode::lowercased(*url->scheme());
    if (scheme != "hysteria2" && scheme != "hy2") return std::nullopt;
    const auto endpoint = linkEndpoint(*url);
    if (!endpoint) return std::nullopt;
    // The password is the whole user part; a ":" in it ends the user name of
    // the URL, so "hy2://a:b@h" has the password "a".
    if (!url->user()) return std::nullopt;
    std::string password = trimmingWhitespaceAndNewlines(*url->user());
    if (password.empty()) return std::nullopt;

    const auto query = queryDictionary(*url);
    using Names2 = std::array<std::string_view, 2>;
    using Names3 = std::array<std::string_view, 3>;
    using Names4 = std::array<std::string_view, 4>;

    RouteNode route;
    route.transport = RouteTransport::hysteria2;
    route.server = endpoint->host;
    route.port = endpoint->port;
    // The names are tried in order; when none has a value, the host is used.
    route.serverName =
        firstNonEmptyValue(query, Names4{"sni", "peer", "servername", "server_name"}).value_or(endpoint->host);
    route.password = std::move(password);
    const auto insecure = firstNonEmptyValue(query, Names3{"insecure", "allowinsecure", "allow_insecure"});
    // An insecure value that is absent, or not a true flag, leaves it false.
    route.insecure = insecure && isTrueFlag(*insecure);
    if (const auto alpn = firstNonEmptyValue(query, Names2{"alpn", "alpn_protocols"})) route.alpn = alpnList(*alpn);
    route.obfsType = firstNonEmptyValue(query, Names3{"obfs", "obfs-type", "obfs_type"});
    route.obfsPassword = firstNonEmptyValue(query, Names3{"obfs-password", "obfspassword", "obfs_password"});
    if (const auto up = firstNonEmptyValue(query, Names3{"upmbps", "up_mbps", "up"})) {
        // A value that is not a decimal integer within 64 bits gives no rate, rather than failing
        // the link.
        route.upMbps = decimalInteger(*up);
    }
    if (const auto down = firstNonEmptyValue(query, Names3{"downmbps", "down_mbps", "down"})) {
        route.downMbps = decimalInteger(*down);
    }
    route.fingerprint = "chrome";
    if (auto title = fragmentTitle(*url)) {
        route.title = std::move(*title);
    } else {
        // The label searches the server name chosen above, which may come from sni, peer or the
        // host.
        route.title = hysteria2Label(route.serverName, endpoint->host);
    }
    route.id = routeID("hysteria2-", route.title, *endpoint);
    return route;
}

}  // namespace tarnel
