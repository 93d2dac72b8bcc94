#pragma once

// The far end of the real sing-box runtime, for the end-to-end tests and the
// demo: a route record of each transport kind, and the configuration of a
// real sing-box server whose one inbound accepts exactly that record.
//
//   RouteNode route = RuntimeServerConfig::route(RouteTransport::trojan);
//   RuntimeServerConfig::Surroundings around{.certificate = "server.pem", .key = "server.key"};
//   write RuntimeServerConfig::configuration(route, around) to server.json;
//   in the server's namespace: sing-box run -c server.json
//
// The server listens at the record's server and port (TCP, or UDP for
// Hysteria, Hysteria2 and TUIC), presents a certificate for the record's
// server name (issued by a CA that the client's system store holds), knows
// the record's passwords, UUIDs and keys, and sends what it carries out
// directly; names it is asked to reach it resolves over TCP at the same
// resolver that the application's configuration names (1.1.1.1).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/catalog/route_model.hpp"

namespace tarnel::standin::RuntimeServerConfig {

// The tunnel server's address in the end-to-end topology.
inline constexpr std::string_view kEndpoint = "203.0.113.5";
// The resolver of the application's configuration, which the internet host
// serves in the topology.
inline constexpr std::string_view kResolver = "1.1.1.1";
// The internet host, whose HTTPS server on port 443 lends ShadowTLS and
// Reality their handshakes.
inline constexpr std::string_view kHandshakeServer = "198.51.100.9";
// The Reality key pair of the server, made by `sing-box generate
// reality-keypair`; openssl derives the same public key from the private one
// (tests/standins/runtime_server_config_test.cpp).
inline constexpr std::string_view kRealityPrivateKey = "eJehm1jcYSn5MjKHWDIE5dV9sJdNPBBwFQ054aXPBHg";
inline constexpr std::string_view kRealityPublicKey = "3HJu3B0N0YPEXPkAf-jPX26JdyjUIIGrwm80tDKiQkg";

// What the server's configuration names beside the route.
struct Surroundings {
    std::string resolver{kResolver};
    // A TLS 1.3 server on port 443 whose certificate covers the route's
    // server name (ShadowTLS and Reality only).
    std::string handshakeServer{kHandshakeServer};
    // The server's certificate for the route's server name and its key, PEM.
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// The route record of `transport` served at `endpoint`: id "runtime-<raw
// value>", node "RO", a port of the kind's own (7101 to 7111, in the order
// of kAllRouteTransports), the server name "<raw value>.tarnel.test", and the
// kind's secrets.
[[nodiscard]] RouteNode route(RouteTransport transport, std::string_view endpoint = kEndpoint);

// The server's configuration (the builder's pretty form) whose one inbound
// accepts `route`, at the route's server and port. The certificate paths are
// written as given.
[[nodiscard]] std::string configuration(const RouteNode& route, const Surroundings& surroundings);

}  // namespace tarnel::standin::RuntimeServerConfig
