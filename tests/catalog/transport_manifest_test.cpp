#include "app/catalog/transport_manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "app/catalog/manifest_errors.hpp"
#include "common/base/url.hpp"

namespace tarnel {
namespace {

constexpr std::int64_t kGeneratedAt = 1777636800;  // 2026-05-01T12:00:00Z
constexpr std::int64_t kExpiresAt = 1778230800;    // 2026-05-08T09:00:00Z

json::Value manifestJson() {
    return json::parse(R"({
      "schema": "tarnel.transport-manifest.v1",
      "revision": 42,
      "generated_at": "2026-05-01T12:00:00Z",
      "expires_at": "2026-05-08T12:00:00+03:00",
      "service_class": "free",
      "subscription_origins": ["https://sub.example.com"],
      "x_unknown": {"anything": [1.5, null]},
      "catalog": [
        {"id": "RO", "label": "Romania", "x": 1, "transports": [
          {"id": "RO:reality", "transport_id": "reality", "label": "VLESS Reality", "kind": "vless-reality",
           "status": "available"},
          {"id": "RO:naive-h2", "transport_id": "naive", "label": "Naive H2", "kind": "naive",
           "status": "temporarily_unavailable"}]},
        {"id": "EE", "label": "Estonia", "transports": [
          {"id": "EE:reality", "transport_id": "reality", "label": "VLESS Reality", "kind": "vless-reality",
           "status": "paid_required"}]}
      ],
      "nodes": [
        {"id": "RO", "label": "Romania", "transports": [
          {"id": "ro-reality", "transport_id": "reality", "label": "VLESS Reality", "kind": "vless-reality",
           "priority": -3, "catalog_id": "RO:reality",
           "endpoint": {"server": "203.0.113.7", "port": 443, "server_name": "ro.example.net",
                        "uuid": "u-1", "public_key": "pk", "unknown": "ignored", "alpn": null}},
          {"id": "ro-tuic", "transport_id": "tuic", "label": "TUIC", "kind": "tuic", "priority": 9223372036854775807,
           "endpoint": {"server": "203.0.113.8", "port": 8443, "server_name": "ro.example.net",
                        "uuid": "u-2", "password": "p", "up_mbps": -9223372036854775808}}]}
      ]
    })");
}

TEST(TarnelTransportManifest, DecodesTheDocumentAndIgnoresUnknownKeys) {
    const auto manifest = TarnelTransportManifest::fromJson(manifestJson());
    EXPECT_EQ(manifest.schema, "tarnel.transport-manifest.v1");
    EXPECT_EQ(manifest.revision, 42);
    EXPECT_EQ(manifest.generatedAt, kGeneratedAt);
    EXPECT_EQ(manifest.expiresAt, kExpiresAt);  // the +03:00 offset is applied
    EXPECT_EQ(manifest.serviceClass, "free");
    EXPECT_EQ(manifest.subscriptionOrigins, std::vector<std::string>{"https://sub.example.com"});
    ASSERT_TRUE(manifest.catalog);
    ASSERT_EQ(manifest.catalog->size(), 2u);
    EXPECT_EQ((*manifest.catalog)[1].transports[0].status, CatalogRouteStatus::paidRequired);
    ASSERT_EQ(manifest.nodes.size(), 1u);
    const ManifestTransport& reality = manifest.nodes[0].transports[0];
    EXPECT_EQ(reality.priority, -3);
    EXPECT_EQ(reality.endpoint.uuid, "u-1");
    EXPECT_EQ(reality.endpoint.alpn, std::nullopt);
    EXPECT_EQ(reality.endpoint.insecure, std::nullopt);
    const ManifestTransport& tuic = manifest.nodes[0].transports[1];
    EXPECT_EQ(tuic.priority, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(tuic.endpoint.upMbps, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(TarnelTransportManifest::decode(json::writeCanonical(manifestJson())), manifest);
}

TEST(TarnelTransportManifest, DecodesEveryEndpointKey) {
    const auto endpoint = ManifestEndpoint::fromJson(json::parse(R"({
      "server": "s", "port": 1, "uuid": "uuid", "flow": "flow", "server_name": "sn", "public_key": "pk",
      "short_id": "sid", "fingerprint": "fp", "password": "pw", "username": "un", "insecure": true,
      "alpn": ["h2", "http/1.1"], "obfs_type": "ot", "obfs_password": "op", "up_mbps": 10, "down_mbps": 20,
      "quic": true, "udp_over_tcp": false, "insecure_concurrency": 4, "method": "m", "shadowtls_password": "stp",
      "congestion_control": "cubic", "udp_relay_mode": "quic", "path": "/p", "host": "h", "service_name": "svc",
      "auth_str": "auth", "obfs": "ob"})"));
    ManifestEndpoint expected;
    expected.server = "s";
    expected.port = 1;
    expected.uuid = "uuid";
    expected.flow = "flow";
    expected.serverName = "sn";
    expected.publicKey = "pk";
    expected.shortID = "sid";
    expected.fingerprint = "fp";
    expected.password = "pw";
    expected.username = "un";
    expected.insecure = true;
    expected.alpn = std::vector<std::string>{"h2", "http/1.1"};
    expected.obfsType = "ot";
    expected.obfsPassword = "op";
    expected.upMbps = 10;
    expected.downMbps = 20;
    expected.quic = true;
    expected.udpOverTcp = false;
    expected.insecureConcurrency = 4;
    expected.method = "m";
    expected.shadowTLSPassword = "stp";
    expected.congestionControl = "cubic";
    expected.udpRelayMode = "quic";
    expected.path = "/p";
    expected.host = "h";
    expected.serviceName = "svc";
    expected.authString = "auth";
    expected.obfs = "ob";
    EXPECT_EQ(endpoint, expected);
}

TEST(TarnelTransportManifest, DecodingRefusesMissingAndMistypedValues) {
    using Case = json::JsonError::Case;
    const std::string endpoint = "nodes[0].transports[0].endpoint";
    const struct {
        const char* name;
        std::function<void(json::Value&)> change;
        Case expected;
        std::string path;
    } cases[] = {
        {"revision missing", [](json::Value& m) { m.erase("revision"); }, Case::missingKey, "revision"},
        {"revision null", [](json::Value& m) { m["revision"] = nullptr; }, Case::missingKey, "revision"},
        {"revision with a fraction", [](json::Value& m) { m["revision"] = 42.0; }, Case::typeMismatch, "revision"},
        {"revision past 64 bits", [](json::Value& m) { m["revision"] = 9223372036854775808ull; },
         Case::numberOutOfRange, "revision"},
        {"revision as text", [](json::Value& m) { m["revision"] = "42"; }, Case::typeMismatch, "revision"},
        {"service class missing", [](json::Value& m) { m.erase("service_class"); }, Case::missingKey,
         "service_class"},
        {"schema not a string", [](json::Value& m) { m["schema"] = 1; }, Case::typeMismatch, "schema"},
        {"date with a space", [](json::Value& m) { m["generated_at"] = "2026-05-01 12:00:00Z"; },
         Case::typeMismatch, "generated_at"},
        {"date with a trailing newline", [](json::Value& m) { m["expires_at"] = "2026-05-08T12:00:00Z\n"; },
         Case::typeMismatch, "expires_at"},
        {"date with fractional seconds", [](json::Value& m) { m["expires_at"] = "2026-05-08T12:00:00.5Z"; },
         Case::typeMismatch, "expires_at"},
        {"date without zone", [](json::Value& m) { m["expires_at"] = "2026-05-08T12:00:00"; }, Case::typeMismatch,
         "expires_at"},
        {"date as a number", [](json::Value& m) { m["expires_at"] = 1778230800; }, Case::typeMismatch,
         "expires_at"},
        {"date missing", [](json::Value& m) { m.erase("generated_at"); }, Case::missingKey, "generated_at"},
        {"origins not a list", [](json::Value& m) { m["subscription_origins"] = "https://sub.example.com"; },
         Case::typeMismatch, "subscription_origins"},
        {"origin not a string", [](json::Value& m) { m["subscription_origins"] = {"https://a.example", 1}; },
         Case::typeMismatch, "subscription_origins[1]"},
        {"nodes missing", [](json::Value& m) { m.erase("nodes"); }, Case::missingKey, "nodes"},
        {"node label missing", [](json::Value& m) { m["nodes"][0].erase("label"); }, Case::missingKey,
         "nodes[0].label"},
        {"transport priority a fraction", [](json::Value& m) { m["nodes"][0]["transports"][1]["priority"] = 1.5; },
         Case::typeMismatch, "nodes[0].transports[1].priority"},
        {"endpoint missing", [](json::Value& m) { m["nodes"][0]["transports"][0].erase("endpoint"); },
         Case::missingKey, "nodes[0].transports[0].endpoint"},
        {"port as text", [](json::Value& m) { m["nodes"][0]["transports"][0]["endpoint"]["port"] = "443"; },
         Case::typeMismatch, endpoint + ".port"},
        {"port 443.0", [](json::Value& m) { m["nodes"][0]["transports"][0]["endpoint"]["port"] = 443.0; },
         Case::typeMismatch, endpoint + ".port"},
        {"server name missing", [](json::Value& m) { m["nodes"][0]["transports"][0]["endpoint"].erase("server_name"); },
         Case::missingKey, endpoint + ".server_name"},
        {"optional integer a fraction",
         [](json::Value& m) { m["nodes"][0]["transports"][0]["endpoint"]["down_mbps"] = 1e3; }, Case::typeMismatch,
         endpoint + ".down_mbps"},
        {"optional boolean as text",
         [](json::Value& m) { m["nodes"][0]["transports"][0]["endpoint"]["insecure"] = "true"; },
         Case::typeMismatch, endpoint + ".insecure"},
        {"alpn element not a string",
         [](json::Value& m) { m["nodes"][0]["transports"][0]["endpoint"]["alpn"] = {"h2", 3}; }, Case::typeMismatch,
         endpoint + ".alpn[1]"},
        {"unknown catalog status", [](json::Value& m) { m["catalog"][0]["transports"][0]["status"] = "open"; },
         Case::typeMismatch, "catalog[0].transports[0].status"},
        {"catalog status in another case",
         [](json::Value& m) { m["catalog"][0]["transports"][0]["status"] = "Available"; }, Case::typeMismatch,
         "catalog[0].transports[0].status"},
        {"catalog transport id missing", [](json::Value& m) { m["catalog"][1]["transports"][0].erase("transport_id"); },
         Case::missingKey, "catalog[1].transports[0].transport_id"},
        {"catalog not a list", [](json::Value& m) { m["catalog"] = json::Value::object(); }, Case::typeMismatch,
         "catalog"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        json::Value document = manifestJson();
        testCase.change(document);
        try {
            (void)TarnelTransportManifest::fromJson(document);
            ADD_FAILURE() << "accepted";
        } catch (const json::JsonError& error) {
            EXPECT_EQ(error.errorCase(), testCase.expected) << error.message();
            EXPECT_EQ(error.detail(), testCase.path);
        }
    }
}

TEST(TarnelTransportManifest, NullOptionalsReadAsAbsent) {
    json::Value document = manifestJson();
    document["catalog"] = nullptr;
    document["subscription_origins"] = nullptr;
    const auto manifest = TarnelTransportManifest::fromJson(document);
    EXPECT_EQ(manifest.catalog, std::nullopt);
    EXPECT_EQ(manifest.subscriptionOrigins, std::nullopt);
    EXPECT_TRUE(manifest.catalogItems().empty());
}

TEST(TarnelTransportManifest, DecodeRequiresAnObjectAtTheTop) {
    EXPECT_THROW((void)TarnelTransportManifest::decode("[]"), json::JsonError);
    EXPECT_THROW((void)TarnelTransportManifest::decode("{"), json::JsonError);
}

// ---------------------------------------------------------------------------
// Route nodes and catalog items

template <typename Body>
void expectManifestError(Body body, TransportManifestError::Case expected, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const TransportManifestError& error) {
        EXPECT_EQ(error.errorCase(), expected);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.typeName(), "TarnelDirect.TransportManifestError");
    }
}

TEST(TarnelTransportManifest, RouteNodesFollowManifestOrderUntilExpiry) {
    const auto manifest = TarnelTransportManifest::fromJson(manifestJson());
    const auto routes = manifest.routeNodes(static_cast<double>(kExpiresAt) - 0.5);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].id, "vless-RO \u00B7 VLESS Reality-203.0.113.7-443");
    EXPECT_EQ(routes[1].id, "tuic-RO \u00B7 TUIC-203.0.113.8-8443");

    const std::string expired = "The transport manifest is invalid or expired.";
    for (const double now : {static_cast<double>(kExpiresAt), static_cast<double>(kExpiresAt) + 1,
                             std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(now);
        expectManifestError([&] { (void)manifest.routeNodes(now); },
                            TransportManifestError::Case::invalidOrExpired, expired);
    }
    TarnelTransportManifest otherSchema = manifest;
    otherSchema.schema = "tarnel.transport-manifest.v2";
    expectManifestError([&] { (void)otherSchema.routeNodes(kGeneratedAt); },
                        TransportManifestError::Case::invalidOrExpired, expired);
}

TEST(TarnelTransportManifest, RouteNodesFailWholeOrWithoutRoutes) {
    const auto manifest = TarnelTransportManifest::fromJson(manifestJson());
    TarnelTransportManifest broken = manifest;
    broken.nodes[0].transports[1].endpoint.password.reset();
    expectManifestError([&] { (void)broken.routeNodes(kGeneratedAt); },
                        TransportManifestError::Case::invalidEndpoint, "Transport endpoint ro-tuic is incomplete.");

    TarnelTransportManifest unsupported = manifest;
    unsupported.nodes[0].transports[0].kind = "wireguard";
    expectManifestError([&] { (void)unsupported.routeNodes(kGeneratedAt); },
                        TransportManifestError::Case::unsupportedTransport,
                        "Transport wireguard is not supported by this app version.");

    TarnelTransportManifest empty = manifest;
    empty.nodes[0].transports.clear();
    expectManifestError([&] { (void)empty.routeNodes(kGeneratedAt); }, TransportManifestError::Case::noRoutes,
                        "The transport manifest contains no routes.");
    empty.nodes.clear();
    expectManifestError([&] { (void)empty.routeNodes(kGeneratedAt); }, TransportManifestError::Case::noRoutes,
                        "The transport manifest contains no routes.");
}

TEST(TarnelTransportManifest, CatalogItemsFlattenTheCatalogInOrder) {
    const auto items = TarnelTransportManifest::fromJson(manifestJson()).catalogItems();
    const std::vector<RouteCatalogItem> expected = {
        {"RO:reality", "RO", "Romania", "reality", "VLESS Reality", "vless-reality", CatalogRouteStatus::available},
        {"RO:naive-h2", "RO", "Romania", "naive", "Naive H2", "naive", CatalogRouteStatus::temporarilyUnavailable},
        {"EE:reality", "EE", "Estonia", "reality", "VLESS Reality", "vless-reality", CatalogRouteStatus::paidRequired},
    };
    EXPECT_EQ(items, expected);
}

// ---------------------------------------------------------------------------
// Subscription origins

TEST(TarnelTransportManifest, NormalisesBareHttpsOrigins) {
    const struct {
        const char* origin;
        const char* normalized;
    } cases[] = {
        {" https://Mirror.EXAMPLE.com:443/ ", "https://mirror.example.com"},
        {"https://sub.example.com", "https://sub.example.com"},
        {"HTTPS://sub.example.com/", "https://sub.example.com"},
        {"\n\thttps://a-b.example.net\n", "https://a-b.example.net"},
        {"https://203.0.113.7", "https://203.0.113.7"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(TarnelTransportManifest::normalizedSubscriptionOrigin(testCase.origin), testCase.normalized)
            << testCase.origin;
    }
}

TEST(TarnelTransportManifest, RefusesOriginsThatAreNotBareHttpsHosts) {
    for (const char* origin : {
             "https://sub.example.com/path", "https://sub.example.com//", "https://sub.example.com/%2F",
             "http://sub.example.com", "ftp://sub.example.com", "https://user@sub.example.com",
             "https://user:secret@sub.example.com", "https://@sub.example.com", "https://sub.example.com:8443",
             "https://sub.example.com:80", "https://sub.example.com?", "https://sub.example.com/?a=1",
             "https://sub.example.com#top", "https://sub.example.com/#", "https://", "https:///", "sub.example.com",
             "//sub.example.com", "", "   ", "https://[2001:db8::1]", "https://sub_domain.example.com",
             "https://b\u00FCcher.example", "https://sub.example.com:443:443", "https://sub.example.com\n/x",
             "https://sub.example.com /"}) {
        SCOPED_TRACE(origin);
        expectManifestError([&] { (void)TarnelTransportManifest::normalizedSubscriptionOrigin(origin); },
                            TransportManifestError::Case::invalidSubscriptionOrigins,
                            "The transport manifest contains an invalid subscription origin.");
    }
}

TEST(TarnelTransportManifest, ValidOriginLooksOnlyAtSchemeHostPortAndUser) {
    const auto valid = [](const char* text) {
        const auto url = UrlComponents::parse(text);
        EXPECT_TRUE(url) << text;
        return url && TarnelTransportManifest::isValidSubscriptionOrigin(*url);
    };
    EXPECT_TRUE(valid("https://Sub.Example.COM/any/path?q=1#f"));
    EXPECT_TRUE(valid("hTTps://sub.example.com:443"));
    EXPECT_FALSE(valid("https://sub.example.com:8443/"));
    EXPECT_FALSE(valid("https://u@sub.example.com"));
    EXPECT_FALSE(valid("https:sub.example.com"));
    EXPECT_FALSE(valid("file:///etc/hosts"));
    EXPECT_FALSE(valid("/relative"));
}

TEST(TarnelTransportManifest, ValidatesOriginListsAndDropsDuplicates) {
    using Origins = std::optional<std::vector<std::string>>;
    EXPECT_EQ(TarnelTransportManifest::validatedSubscriptionOrigins(std::nullopt), std::nullopt);
    EXPECT_EQ(TarnelTransportManifest::validatedSubscriptionOrigins(std::vector<std::string>{}),
              std::vector<std::string>{});
    EXPECT_EQ(TarnelTransportManifest::validatedSubscriptionOrigins(Origins({
                  "https://b.example.com", "https://A.example.com/", "https://b.example.com:443",
                  "https://a.example.com", "https://c.example.com"})),
              (std::vector<std::string>{"https://b.example.com", "https://a.example.com", "https://c.example.com"}));
    const std::vector<std::string> eight(8, "https://a.example.com");
    EXPECT_EQ(TarnelTransportManifest::validatedSubscriptionOrigins(eight),
              std::vector<std::string>{"https://a.example.com"});

    std::vector<std::string> nine = eight;
    nine.push_back("https://b.example.com");
    std::vector<std::string> badSecond = {"https://a.example.com", "http://b.example.com"};
    for (const auto& origins : {nine, badSecond}) {
        expectManifestError([&] { (void)TarnelTransportManifest::validatedSubscriptionOrigins(origins); },
                            TransportManifestError::Case::invalidSubscriptionOrigins,
                            "The transport manifest contains an invalid subscription origin.");
    }
}

// ---------------------------------------------------------------------------
// Errors

TEST(ManifestErrors, SignedManifestMessagesAndFormats) {
    using Case = SignedTransportManifestError::Case;
    const struct {
        Case errorCase;
        const char* message;
    } cases[] = {
        {Case::invalidEnvelope, "The transport manifest envelope is invalid."},
        {Case::trustRootUnavailable, "This app build does not trust signed transport manifests yet."},
        {Case::invalidRootSignature, "The transport manifest signing key is not trusted."},
        {Case::invalidPayloadSignature, "The transport manifest signature is invalid."},
        {Case::expiredDelegation, "The transport manifest signing key has expired."},
        {Case::invalidManifest,
         "The signed transport manifest is invalid, expired, or older than the saved revision."},
        {Case::manifestPairMismatch, "The equal-revision v1 and v2 transport manifests disagree."},
    };
    for (const auto& testCase : cases) {
        const SignedTransportManifestError error(testCase.errorCase);
        EXPECT_EQ(error.message(), testCase.message);
        EXPECT_STREQ(error.what(), testCase.message);
        EXPECT_EQ(error.typeName(), "TarnelDirect.SignedTransportManifestError");
    }
    EXPECT_EQ(rawValue(TransportManifestFormat::v1), "v1");
    EXPECT_EQ(rawValue(TransportManifestFormat::v2), "v2");
    EXPECT_EQ(transportManifestFormatFromRawValue("v2"), TransportManifestFormat::v2);
    EXPECT_EQ(transportManifestFormatFromRawValue("V1"), std::nullopt);
    EXPECT_EQ(transportManifestFormatFromRawValue("v1\n"), std::nullopt);
}

}  // namespace
}  // namespace tarnel
