#include "helper/service/helper_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include "common/base/error.hpp"
#include "common/process/child_process.hpp"
#include "common/process/system_tools.hpp"
#include "helper/runtime/client_code_validator.hpp"
#include "helper/runtime/client_exec_proof.hpp"
#include "helper/service/privileged_helper_protocol.hpp"
#include "helper/service/privileged_helper_service.hpp"
#include "platform/ipc/socket_activation.hpp"
#include "platform/process_info.hpp"

namespace tarnel::HelperProgram {

namespace {

const Log& log() {
    static const Log helperLog("app.tarnel.direct.helper", "helper");
    return helperLog;
}

// The service for a caller that shows its proof and passes every other
// check of the admission, with `applicationGroup` as the application's group.
std::shared_ptr<const PrivilegedHelperService> serviceFor(const HelperEnvironment& environment,
                                                          const ipc::PeerCredentials& peer,
                                                          std::optional<gid_t> applicationGroup) {
    // Root never talks to the helper: not even the signed application run
    // with sudo, which would otherwise hand root's user to Tailscale's tool.
    // Refused without a word, as root's probes of the socket are.
    if (peer.effectiveUserIdentifier == 0) return nullptr;
    // A peer whose process could not be looked at when it connected cannot
    // be told from one that took over its identifier.
    if (!peer.process || !peer.handle) return nullptr;
    // Before anything is looked at: what the kernel vouches for. Logged when
    // refused.
    try {
        ClientExecProof::validate(*peer.handle, peer.effectiveGroupIdentifier, applicationGroup);
    } catch (...) {
        return nullptr;
    }
    // A tracer can write into the process; only root can trace a process
    // that shows the proof, and root is not served either.
    const std::optional<pid_t> tracer = peer.handle->tracer();
    if (!tracer || *tracer != 0) {
        ClientCodeValidator::log("client_tracer", std::nullopt);
        return nullptr;
    }

    std::optional<ClientCodeValidator::ValidatedApplication> application;
    try {
        application = ClientCodeValidator::validateApplication(peer.processIdentifier, *environment.runtime.codeSigning);
    } catch (...) {
        // The validator has logged the stage that failed.
        return nullptr;
    }
    // Only then the code mapped into it, whose bundle files are judged by
    // the validated bundle's seal.
    try {
        ClientCodeValidator::validateLoadedCode(*peer.handle, *application, *environment.runtime.codeSigning);
    } catch (...) {
        // Logged as the stage that refused it.
        return nullptr;
    }
    // The validation looked the process up by its identifier: it must still
    // be the process that connected.
    if (ProcessInfo::identity(peer.processIdentifier) != peer.process) return nullptr;

    return std::make_shared<const PrivilegedHelperService>(environment.runtime, *application,
                                                           peer.effectiveUserIdentifier,
                                                           PrivilegedHelperService::Shared{});
}

}  // namespace

std::optional<ipc::Handler> admit(const HelperEnvironment& environment, const ipc::PeerCredentials& peer) {
    const std::optional<gid_t> applicationGroup = ClientExecProof::groupNamed(environment.applicationGroup);
    auto service = serviceFor(environment, peer, applicationGroup);
    if (!service) return std::nullopt;
    // The process may load code after its admission (a library it opens, a
    // provider its TLS library reads from a configuration): every request
    // is served only while the same holds of the code mapped into it, and
    // while it still shows its proof (its groups may have changed since).
    const ClientCodeValidator::ValidatedApplication application{
        service->runtime().applicationURL(), service->runtime().applicationStaticCode(),
        service->runtime().applicationCodeIdentity().value_or("")};
    return [serve = PrivilegedHelperProtocol::handler(service), application, process = peer.handle,
            groupAtConnect = peer.effectiveGroupIdentifier, applicationGroup,
            codeSigning = environment.runtime.codeSigning](const ipc::Request& request) {
        // Each throws unauthorizedClient, logged: the connection ends without a reply.
        ClientExecProof::validate(*process, groupAtConnect, applicationGroup);
        ClientCodeValidator::validateLoadedCode(*process, application, *codeSigning);
        return serve(request);
    };
}

std::shared_ptr<const PrivilegedHelperService> admittedService(const HelperEnvironment& environment,
                                                               const ipc::PeerCredentials& peer) {
    return serviceFor(environment, peer, ClientExecProof::groupNamed(environment.applicationGroup));
}

int run(const HelperEnvironment& environment) {
    if (::geteuid() != 0) return 1;
    // A write to a peer that went away must fail, not end the helper.
    ignoreBrokenPipeSignals();
    if (environment.logSink) setLogSink(environment.logSink);
    for (const auto& [systemPath, hostPath] : environment.toolPaths) SystemTools::map(systemPath, hostPath);

    ipc::Server server(PrivilegedHelperProtocol::interface());
    try {
        // Started by the service manager for a caller: its socket, on which
        // that caller already waits. Started otherwise (tests, the demo): a
        // socket of its own.
        if (std::optional<UniqueFd> passed = ipc::SocketActivation::takeListeningSocket()) {
            server.adopt(std::move(*passed), environment.socketPath);
        } else {
            server.bind(environment.socketPath);
        }
    } catch (const std::exception& error) {
        log().error("helper_listen_failed error=" + errorMessage(error));
        // Another helper serving there owns what an earlier run left; any
        // other failure still settles it, so that a kill switch nobody can
        // renew does not keep the machine blocked while the helper cannot listen.
        const auto* system = dynamic_cast<const SystemError*>(&error);
        if (system == nullptr || system->errnoValue() != EADDRINUSE) {
            PrivilegedRuntime::recoverAtLaunch(environment.runtime);
        }
        return 1;
    }
    // Callers wait in the backlog until what an earlier run left is settled.
    PrivilegedRuntime::recoverAtLaunch(environment.runtime);
    server.serve([&environment](const ipc::PeerCredentials& peer) { return admit(environment, peer); });
    return 0;
}

}  // namespace tarnel::HelperProgram
