/*
 * Builds, for each transport kind, a route record and the sing-box server configuration whose
 * inbound accepts it. route() fills the fields every kind shares, then the kind's own secrets.
 * configuration() puts together the log, DNS, inbounds, outbound and routing sections; inbounds()
 * switches on the transport and builds the inbound from the helpers above it. The inbound reads
 * the fields route() sets, so a record made by route() has every field that required() checks; a
 * record made elsewhere that lacks one makes configuration() throw std::invalid_argument.
 */
#include "standins/runtime-server/runtime_server_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/base/json.hpp"

namespace tarnel::standin::RuntimeServerConfig {
namespace {

using json::Value;

constexpr std::string_view kUUID = "0b8e6e3c-2f6d-4c1a-9d3e-5a7b8c9d0e1f";

// The port is 7101 plus the kind's position in kAllRouteTransports: the first kind gets 7101, the
// third 7103. Reordering that list changes every kind's port.
std::int64_t portOf(RouteTransport transport) {
    const auto* kind = std::find(kAllRouteTransports.begin(), kAllRouteTransports.end(), transport);
    return 7101 + (kind - kAllRouteTransports.begin());
}

// The server's TLS: the certificate for the route's server name, and the
// route's ALPN list when it has one.
Value certificateTLS(const RouteNode& route, const Surroundings& surroundings) {
    Value tls{{"enabled", true},
              {"server_name", route.serverName},
              {"certificate_path", surroundings.certificate.string()},
              {"key_path", surroundings.key.string()}};
    // Without an ALPN list on the record, the key is left out of the TLS object.
    if (!route.alpn.empty()) tls["alpn"] = route.alpn;
    return tls;
}

// Another server's handshake, on port 443.
Value handshake(const Surroundings& surroundings) {
    return Value{{"server", surroundings.handshakeServer}, {"server_port", 443}};
}

// Fields every inbound shares. The tag "runtime-server" is the main inbound's; ShadowTLS's inner
// inbound needs a tag of its own.
Value listening(std::string_view type, const RouteNode& route) {
    Value inbound = Value::object();
    inbound["type"] = type;
    inbound["tag"] = "runtime-server";
    inbound["listen"] = route.server;
    inbound["listen_port"] = route.port;
    return inbound;
}

// The record's field, which the server needs.
const std::string& required(const std::optional<std::string>& field, std::string_view name) {
    if (!field) throw std::invalid_argument("the route has no " + std::string(name));
    return *field;
}

// Returns an array of inbounds: one for every kind but ShadowTLS, which returns two from inside
// its case.
Value inbounds(const RouteNode& route, const Surroundings& surroundings) {
    Value inbound;
    switch (route.transport) {
        case RouteTransport::vless: {
            inbound = listening("vless", route);
            Value user{{"uuid", required(route.uuid, "UUID")}};
            if (route.flow) user["flow"] = *route.flow;
            inbound["users"] = Value::array({user});
            // Reality presents no certificate of its own. It borrows the handshake server's and
            // checks the client against the private key and the record's short ID. route() gives
            // the record the public key that pairs with kRealityPrivateKey.
            inbound["tls"] = Value{
                {"enabled", true},
                {"server_name", route.serverName},
                {"reality", Value{{"enabled", true},
                                  {"handshake", handshake(surroundings)},
                                  {"private_key", kRealityPrivateKey},
                                  {"short_id", Value::array({route.shortID})}}},
            };
            break;
        }
        case RouteTransport::vlessGRPC:
            inbound = listening("vless", route);
            inbound["users"] = Value::array({Value{{"uuid", required(route.uuid, "UUID")}}});
            inbound["tls"] = certificateTLS(route, surroundings);
            inbound["transport"] = Value{{"type", "grpc"}, {"service_name", required(route.serviceName, "service")}};
            break;
        case RouteTransport::vmessWS:
            inbound = listening("vmess", route);
            // alterId 0 is the only value the record's UUID alone describes.
            inbound["users"] = Value::array({Value{{"uuid", required(route.uuid, "UUID")}, {"alterId", 0}}});
            inbound["tls"] = certificateTLS(route, surroundings);
            inbound["transport"] = Value{{"type", "ws"}, {"path", required(route.transportPath, "path")}};
            break;
        case RouteTransport::trojan:
            inbound = listening("trojan", route);
            inbound["users"] = Value::array({Value{{"password", required(route.password, "password")}}});
            inbound["tls"] = certificateTLS(route, surroundings);
            break;
        case RouteTransport::anyTLS:
            inbound = listening("anytls", route);
            inbound["users"] = Value::array({Value{{"password", required(route.password, "password")}}});
            inbound["tls"] = certificateTLS(route, surroundings);
            break;
        case RouteTransport::naive:
            inbound = listening("naive", route);
            inbound["users"] = Value::array({Value{{"username", required(route.username, "user")},
                                                   {"password", required(route.password, "password")}}});
            inbound["tls"] = certificateTLS(route, surroundings);
            break;
        case RouteTransport::shadowsocks:
            inbound = listening("shadowsocks", route);
            inbound["method"] = required(route.method, "method");
            inbound["password"] = required(route.password, "password");
            break;
        case RouteTransport::shadowTLS: {
            // The carrier takes the connection and hands what it carries to
            // the Shadowsocks inbound, which listens on loopback only.
            inbound = listening("shadowtls", route);
            inbound["version"] = 3;
            inbound["users"] =
                Value::array({Value{{"password", required(route.shadowTLSPassword, "carrier password")}}});
            inbound["handshake"] = handshake(surroundings);
            // Must equal the Shadowsocks inbound's tag below, or the carrier has nowhere to hand
            // the connection.
            inbound["detour"] = "runtime-server-shadowsocks";
            Value shadowsocks = Value::object();
            shadowsocks["type"] = "shadowsocks";
            shadowsocks["tag"] = "runtime-server-shadowsocks";
            shadowsocks["listen"] = "127.0.0.1";
            shadowsocks["method"] = required(route.method, "method");
            shadowsocks["password"] = required(route.password, "password");
            return Value::array({inbound, shadowsocks});
        }
        case RouteTransport::hysteria2:
            inbound = listening("hysteria2", route);
            inbound["users"] = Value::array({Value{{"password", required(route.password, "password")}}});
            if (route.obfsType && route.obfsPassword) {
                inbound["obfs"] = Value{{"type", *route.obfsType}, {"password", *route.obfsPassword}};
            }
            inbound["tls"] = certificateTLS(route, surroundings);
            break;
        case RouteTransport::hysteria:
            inbound = listening("hysteria", route);
            // Fixed at 100 rather than taken from the record; route() sets no rates for Hysteria.
            inbound["up_mbps"] = 100;
            inbound["down_mbps"] = 100;
            inbound["users"] = Value::array({Value{{"auth_str", required(route.password, "password")}}});
            if (route.obfs) inbound["obfs"] = *route.obfs;
            inbound["tls"] = certificateTLS(route, surroundings);
            break;
        case RouteTransport::tuic:
            inbound = listening("tuic", route);
            inbound["users"] = Value::array(
                {Value{{"uuid", required(route.uuid, "UUID")}, {"password", required(route.password, "password")}}});
            // BBR when the record names no congestion control; route() names cubic for TUIC.
            inbound["congestion_control"] = route.congestionControl.value_or("bbr");
            inbound["tls"] = certificateTLS(route, surroundings);
            break;
    }
    return Value::array({inbound});
}

}  // namespace

// Fields shared by every kind come first, then the switch adds the kind's secrets. For trojan, the
// id is "runtime-trojan", the server name "trojan.tarnel.test", and the fingerprint goes from
// "chrome" to "safari".
RouteNode route(RouteTransport transport, std::string_view endpoint) {
    RouteNode route;
    const std::string raw(rawValue(transport));
    route.id = "runtime-" + raw;
    route.transport = transport;
    route.title = "RO " + std::string(displayName(transport, false));
    route.nodeCode = "RO";
    route.server = endpoint;
    route.port = portOf(transport);
    // The certificate given to configuration() must cover this name, which certificateTLS()
    // presents as server_name.
    route.serverName = raw + ".tarnel.test";
    // Default fingerprint; only anyTLS and trojan replace it below.
    route.fingerprint = "chrome";
    switch (transport) {
        case RouteTransport::vless:
            // The same UUID serves VLESS, TUIC, VMess and VLESS gRPC. Each record gets its own
            // port, so the servers do not clash.
            route.uuid = kUUID;
            route.flow = "xtls-rprx-vision";
            route.publicKey = kRealityPublicKey;
            route.shortID = "0123abcd";
            break;
        case RouteTransport::hysteria2:
            route.password = "hysteria2-secret";
            route.alpn = {"h3"};
            route.upMbps = 50;
            route.downMbps = 200;
            route.obfsType = "salamander";
            route.obfsPassword = "hysteria2-obfs";
            break;
        case RouteTransport::anyTLS:
            route.password = "anytls-secret";
            route.fingerprint = "firefox";
            break;
        case RouteTransport::naive:
            route.username = "naive-user";
            route.password = "naive-secret";
            break;
        case RouteTransport::shadowsocks:
            route.method = "2022-blake3-aes-256-gcm";
            // Shadowsocks 2022 takes a base64 key of exactly the method's key length: 32 bytes for
            // AES-256 here, 16 for AES-128 under ShadowTLS.
            route.password = "dGFyxrKgLMF2rjYawMGhi7SheqQcUYNyPvLfHf4lRTJ=";  // 32 bytes
            break;
        case RouteTransport::shadowTLS:
            route.method = "2022-blake3-aes-128-gcm";
            route.password = "dGKivwXjPPE5bOCiEHG0Hq==";  // 16 bytes
            route.shadowTLSPassword = "shadowtls-secret";
            break;
        case RouteTransport::trojan:
            route.password = "trojan-secret";
            route.alpn = {"h2", "http/1.1"};
            route.fingerprint = "safari";
            break;
        case RouteTransport::tuic:
            route.uuid = kUUID;
            route.password = "tuic-secret";
            route.congestionControl = "cubic";
            route.udpRelayMode = "quic";
            route.alpn = {"h3"};
            break;
        case RouteTransport::vmessWS:
            route.uuid = kUUID;
            route.transportPath = "/ws/path";
            // The WebSocket host header is the server name, the same one the certificate covers.
            route.transportHost = route.serverName;
            break;
        case RouteTransport::vlessGRPC:
            route.uuid = kUUID;
            route.serviceName = "tunnel-grpc";
            route.alpn = {"h2"};
            break;
        case RouteTransport::hysteria:
            route.password = "hysteria-auth";
            route.obfs = "hysteria-obfs";
            route.alpn = {"h3"};
            break;
    }
    return route;
}

// The configuration has one DNS server over TCP and one direct outbound, so whatever an inbound
// carries leaves unchanged. Names are resolved at the surroundings' resolver.
std::string configuration(const RouteNode& route, const Surroundings& surroundings) {
    Value root = Value::object();
    root["log"] = Value{{"level", "info"}, {"timestamp", true}};
    root["dns"] = Value{
        {"servers", Value::array({Value{{"type", "tcp"}, {"tag", "resolver"}, {"server", surroundings.resolver}}})}};
    root["inbounds"] = inbounds(route, surroundings);
    root["outbounds"] = Value::array({Value{{"type", "direct"}, {"tag", "direct"}}});
    // "direct" and "resolver" must match the tags given above in outbounds and dns, or sing-box
    // rejects the configuration.
    root["route"] = Value{{"final", "direct"}, {"default_domain_resolver", "resolver"}};
    return json::writePretty(root);
}

}  // namespace tarnel::standin::RuntimeServerConfig
