#pragma once

// The namespaces of the end-to-end tests that carry real traffic through the
// tunnel:
//
//   lan (192.168.50.2, fd00:50::2) --- en1 (192.168.50.1, fd00:50::1)
//     client  en0 (203.0.113.1, 2001:db8:1::1)
//     --- (203.0.113.5, 2001:db8:1::5) server (198.51.100.1, 2001:db8:2::1)
//     --- (198.51.100.9, 2001:db8:2::9) internet
//
// The client's default routes go through the server, which forwards between
// the client and the internet host and runs the tunnel server. What leaves
// the tunnel reaches the internet host from 198.51.100.1. The LAN host stands
// for a host of the local network, with an IPv4 address and a unique local
// IPv6 address (fc00::/7, a private range). The tunnel server is one of two:
//
// - Server::standIn (the default): the stand-in runtime's tunnel server,
//   endpoint 203.0.113.5:7000, its end of the tunnel 172.19.0.2/30, where it
//   answers every DNS query for an A record with 198.51.100.9. For the tests
//   that play the stand-in's faults.
// - Server::runtime: the real sing-box runtime (runtime_server.hpp), one
//   inbound at a time at 203.0.113.5 for the route record of one transport
//   kind, started by runtimeServer().serve(route); the route records are
//   RuntimeServer::route(kind). The internet host also holds 1.1.1.1, the
//   resolver that the application's configuration names (TCP, through the
//   proxy), where `runtime-server resolve` answers every A question with
//   198.51.100.9 over TCP and UDP, but kResolverOnlyName's with
//   kResolverOnlyAddress; the server namespace routes 1.1.1.1 to it. Nothing
//   in these namespaces holds the tunnel's DNS address 172.19.0.2: only a
//   client runtime answers there.
//   certificateAuthority() issues the server's certificates: a client trusts
//   it through its system certificate store (system_certificates.hpp), and
//   the HTTPS server of the internet host should be issued by it as well,
//   since ShadowTLS borrows that server's handshake.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "common/process/child_process.hpp"
#include "common/base/files.hpp"
#include "tests/e2e/runtime_server.hpp"
#include "tests/support/build_products.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {

class TunnelTopology {
public:
    enum class Server { standIn, runtime };

    // The tunnel server's endpoint (the stand-in's port), and what its
    // resolver answers.
    static constexpr const char* kEndpointAddress = "203.0.113.5";
    static constexpr int kEndpointPort = 7000;
    static constexpr const char* kInternetAddress = "198.51.100.9";
    static constexpr const char* kServerAddress = "198.51.100.1";
    // The LAN host's addresses, and the client's on the LAN (en1).
    static constexpr const char* kLanAddress = "192.168.50.2";
    static constexpr const char* kLanAddress6 = "fd00:50::2";
    static constexpr const char* kLanClientAddress = "192.168.50.1";
    static constexpr const char* kLanClientAddress6 = "fd00:50::1";
    // The resolver of the application's configuration, on the internet host
    // with the real runtime.
    static constexpr const char* kResolverAddress = "1.1.1.1";
    // A name that only that resolver knows, and its address there (every
    // other name is the internet host's).
    static constexpr const char* kResolverOnlyName = "resolver-only.tarnel.test";
    static constexpr const char* kResolverOnlyAddress = "192.0.2.53";

    // Builds the namespaces and their links and starts the stand-in's tunnel
    // server, or with Server::runtime the resolver (the real runtime's server
    // starts with runtimeServer().serve()); only root can. Throws
    // std::runtime_error.
    explicit TunnelTopology(Server server = Server::standIn) : serverKind_(server) {
        client_.addVeth("203.0.113.1/24", VethPeer{&server_, "eth0", "203.0.113.5/24"});
        client_.addVeth(std::string(kLanClientAddress) + "/24",
                        VethPeer{&lan_, "eth0", std::string(kLanAddress) + "/24"}, "en1");
        server_.addVeth("198.51.100.1/24", VethPeer{&internet_, "eth0", "198.51.100.9/24"}, "eth1");
        // IPv6 on the same links; without duplicate address detection the
        // addresses are usable at once.
        client_.ip({"address", "add", "2001:db8:1::1/64", "dev", "en0", "nodad"});
        client_.ip({"address", "add", std::string(kLanClientAddress6) + "/64", "dev", "en1", "nodad"});
        lan_.ip({"address", "add", std::string(kLanAddress6) + "/64", "dev", "eth0", "nodad"});
        server_.ip({"address", "add", "2001:db8:1::5/64", "dev", "eth0", "nodad"});
        server_.ip({"address", "add", "2001:db8:2::1/64", "dev", "eth1", "nodad"});
        internet_.ip({"address", "add", "2001:db8:2::9/64", "dev", "eth0", "nodad"});
        client_.ip({"route", "add", "default", "via", "203.0.113.5"});
        client_.ip({"-6", "route", "add", "default", "via", "2001:db8:1::5"});
        internet_.ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1"});
        internet_.ip({"-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8:2::1"});
        if (server_.run({"/usr/sbin/sysctl", {"-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}})
                .terminationStatus != 0) {
            throw std::runtime_error("the server namespace does not forward");
        }
        if (server == Server::runtime) {
            startRuntimeSide();
        } else {
            startTunnelServer();
        }
    }

    // The real runtime's server (Server::runtime only).
    [[nodiscard]] RuntimeServer& runtimeServer() {
        if (!runtimeServer_) throw std::logic_error("the topology runs the stand-in's tunnel server");
        return *runtimeServer_;
    }
    // The authority of the real runtime server's certificates (Server::runtime only).
    [[nodiscard]] const TestCertificateAuthority& certificateAuthority() const {
        if (!authority_) throw std::logic_error("the topology runs the stand-in's tunnel server");
        return *authority_;
    }
    // Every question the resolver at 1.1.1.1 answered so far, in order:
    // "tcp <name> from <address>" or "udp ..." (Server::runtime only).
    [[nodiscard]] std::vector<std::string> resolverQueries() const {
        std::vector<std::string> lines;
        std::istringstream text(files::readIfExists(directory_ / "resolver.log").value_or(""));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    // Starts the stand-in's tunnel server again after stopTunnelServer (once it is
    // running, does nothing), and waits up to 10 s for its "ready" line, which
    // it writes once its end of the tunnel, its endpoint and its resolver are
    // in place.
    void startTunnelServer() {
        if (tunnelServer_) return;
        ChildProcess::Options server;
        server.executable = buildProduct("standins/tunnel-server/tunnel-server");
        server.arguments = {"--listen", "203.0.113.5:7000", "--tun-address", "172.19.0.2/30", "--dns-answer",
                            kInternetAddress};
        server.output = ChildProcess::Redirect::pipe();
        tunnelServer_.emplace(server_.launch(server));
        if (!ProcessLines(*tunnelServer_).readLine("tunnel-server: ready", std::chrono::seconds(10))) {
            throw std::runtime_error("the tunnel server did not get ready");
        }
    }
    // Stops the tunnel server: nothing answers at the endpoint until it
    // starts again.
    void stopTunnelServer() {
        if (tunnelServer_) tunnelServer_->stop(2.0, 2.0);
        tunnelServer_.reset();
    }

    // Starts `runtime-server resolve` in `space` at `address` port 53, which
    // answers every A question with `answer` over TCP and UDP, but those of
    // the `records` ("NAME=ADDRESS") with their own addresses, and, with a
    // `log`, writes each question there; waits up to 10 s for it to be ready.
    static ChildProcess startResolver(const NetworkNamespace& space, const std::string& address,
                                      const std::string& answer, const std::optional<std::filesystem::path>& log,
                                      const std::vector<std::string>& records = {}) {
        ChildProcess::Options options;
        options.executable = buildProduct("standins/runtime-server/runtime-server");
        options.arguments = {"resolve", "--listen", address + ":53", "--answer", answer};
        for (const std::string& record : records) options.arguments.insert(options.arguments.end(), {"--record", record});
        if (log) options.arguments.insert(options.arguments.end(), {"--log", log->string()});
        options.output = ChildProcess::Redirect::pipe();
        ChildProcess resolver = space.launch(options);
        if (!ProcessLines(resolver).readLine("runtime-server: ready", std::chrono::seconds(10))) {
            throw std::runtime_error("the resolver at " + address + " did not get ready");
        }
        return resolver;
    }

    [[nodiscard]] Server serverKind() const { return serverKind_; }
    [[nodiscard]] const NetworkNamespace& client() const { return client_; }
    [[nodiscard]] const NetworkNamespace& server() const { return server_; }
    [[nodiscard]] const NetworkNamespace& internet() const { return internet_; }
    [[nodiscard]] const NetworkNamespace& lan() const { return lan_; }

private:
    // The resolver at 1.1.1.1 on the internet host, reached from the server
    // namespace, and the authority and server of the real runtime.
    void startRuntimeSide() {
        internet_.ip({"address", "add", std::string(kResolverAddress) + "/32", "dev", "eth0"});
        server_.ip({"route", "add", std::string(kResolverAddress) + "/32", "via", kInternetAddress});
        resolver_.emplace(startResolver(internet_, kResolverAddress, kInternetAddress, directory_ / "resolver.log",
                                        {std::string(kResolverOnlyName) + "=" + kResolverOnlyAddress}));
        authority_.emplace("Tarnel Runtime Test CA");
        runtimeServer_.emplace(server_, *authority_);
    }

    Server serverKind_;
    TemporaryDirectory directory_;
    NetworkNamespace client_;
    NetworkNamespace server_;
    NetworkNamespace internet_;
    NetworkNamespace lan_;
    std::optional<TestCertificateAuthority> authority_;
    // After the namespaces: stopped before they go.
    std::optional<ChildProcess> tunnelServer_;
    std::optional<ChildProcess> resolver_;
    std::optional<RuntimeServer> runtimeServer_;
};

}  // namespace tarnel::testing
