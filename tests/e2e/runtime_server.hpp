#pragma once

// The real sing-box runtime as the tunnel server of tunnel_topology.hpp: one
// inbound at a time, for the route record of one transport kind, in the
// server namespace, its certificate issued by the topology's authority.
//
//   TunnelTopology topology(TunnelTopology::Server::runtime);
//   const RouteNode route = RuntimeServer::route(RouteTransport::trojan);
//   topology.runtimeServer().serve(route);   // restarts the server for that kind
//   ... connect the client with `route` (its stored form: route.toJson()) ...
//   topology.resolverQueries();              // "tcp trace.tarnel.test from 198.51.100.1", ...
//
// The route records and the server configurations are those of
// standins/runtime-server (RuntimeServerConfig), which the demo reaches
// through the `runtime-server` program. A kind whose inbound the runtime
// refuses (VLESS Reality without uTLS) fails serve() with the runtime's own
// words.

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/catalog/route_model.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/process/child_process.hpp"
#include "standins/runtime-server/runtime_server_config.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {

class RuntimeServer {
public:
    // Serves in `space` (the topology's server namespace) with certificates
    // of `authority`; both must outlive it. Starts nothing.
    RuntimeServer(const NetworkNamespace& space, const TestCertificateAuthority& authority)
        : space_(space), authority_(authority) {}
    ~RuntimeServer() { stop(); }
    RuntimeServer(const RuntimeServer&) = delete;
    RuntimeServer& operator=(const RuntimeServer&) = delete;

    // The route record of `transport` that this server accepts, at the
    // topology's endpoint (203.0.113.5).
    [[nodiscard]] static RouteNode route(RouteTransport transport) {
        return standin::RuntimeServerConfig::route(transport);
    }

    // Stops the server that runs, then starts the real runtime with the
    // inbound that accepts `route` and waits up to 20 s for its "sing-box
    // started" line. Throws std::runtime_error with its log when it ends or
    // does not start (nothing is left running then).
    void serve(const RouteNode& route) {
        stop();
        const std::filesystem::path certificate = directory_ / "server.pem";
        const std::filesystem::path key = directory_ / "server.key";
        authority_.issue({route.serverName}, {}).writePEM(certificate, key);
        standin::RuntimeServerConfig::Surroundings surroundings;
        surroundings.certificate = certificate;
        surroundings.key = key;
        files::writeAtomically(configurationFile(), standin::RuntimeServerConfig::configuration(route, surroundings));
        files::writeAtomically(logFile(), "");
        const UniqueFd output(::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!output) throw std::runtime_error("cannot open " + logFile().string());

        ChildProcess::Options options;
        options.executable = realRuntime();
        options.arguments = {"--disable-color", "run", "-c", configurationFile().string()};
        options.inputRedirect = ChildProcess::Redirect::null();
        options.output = ChildProcess::Redirect::to(output.get());
        options.error = ChildProcess::Redirect::to(output.get());
        process_.emplace(space_.launch(options));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (log().find("sing-box started") == std::string::npos) {
            if (!process_->isRunning() || std::chrono::steady_clock::now() >= until) {
                stop();
                throw std::runtime_error("the runtime server for " + route.id + " did not start:\n" + log());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Stops the server, when one runs.
    void stop() {
        if (process_) process_->stop(2.0, 2.0);
        process_.reset();
    }

    // What the server that runs (or ran last) wrote.
    [[nodiscard]] std::string log() const { return files::readIfExists(logFile()).value_or(""); }
    [[nodiscard]] std::filesystem::path configurationFile() const { return directory_ / "server.json"; }

private:
    [[nodiscard]] std::filesystem::path logFile() const { return directory_ / "server.log"; }

    const NetworkNamespace& space_;
    const TestCertificateAuthority& authority_;
    TemporaryDirectory directory_;
    std::optional<ChildProcess> process_;
};

}  // namespace tarnel::testing
