#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/base/log.hpp"
#include "common/contract/application_group.hpp"
#include "helper/runtime/privileged_runtime.hpp"
#include "platform/ipc/server.hpp"

namespace tarnel {

class PrivilegedHelperService;

// Everything the helper program takes from where it runs. The production
// values are the macOS ones (HelperProgram::productionEnvironment); the
// test-only helper program fills them from its environment variables.
struct HelperEnvironment {
    // The runtime directory, the code-signing service with its anchor, the
    // clock, the system configuration, the kill switch's services and where
    // Tailscale lives.
    PrivilegedRuntimeEnvironment runtime;
    // Where the service listens.
    std::filesystem::path socketPath;
    // System tools run from other paths: system path → host path
    // (SystemTools::map). Empty in production.
    std::map<std::string, std::filesystem::path> toolPaths;
    // Where the log goes; nothing: syslog.
    std::shared_ptr<LogSink> logSink;
    // The group the application's executable is set-group-ID to, by name,
    // looked up at each admission (ClientExecProof).
    std::string applicationGroup{ApplicationGroup::name};
};

namespace HelperProgram {

// The admission of one connection, in this order: a caller running as root
// is refused without a word (root never talks to the helper); then, before
// anything about the process is looked at, the proof that the kernel started
// the caller as the application (ClientExecProof::validate: the
// application's group at connect, secure execution, the group effective and
// saved now); then a traced process is refused
// (TracerPid not 0, logged as the client-validation stage "client_tracer");
// then the calling application is validated by its process identifier; then
// the code mapped into it (ClientCodeValidator::validateLoadedCode: a
// library that neither the application's signature covers nor only root
// could have placed, a deleted file or memfd, executable memory that no file
// backs, or code written into since it was mapped, refuses it); then the
// process must still be the one that connected (same executable and start
// time as at the accept), so that a process identifier reused after the
// caller exited never borrows the validation. The IPC server has already
// bound the connection to that process (same namespaces, and it serves only
// that process's requests while it runs the executable it ran when
// admitted). An admitted connection gets a service of its own, with a
// runtime of its own, for the validated application and the caller's user;
// before each of its requests the proof and the code mapped into the process
// are judged again, and a request of a process that fails either since ends
// the connection without a reply.
[[nodiscard]] std::optional<ipc::Handler> admit(const HelperEnvironment& environment,
                                                const ipc::PeerCredentials& peer);
// The service that `admit` serves the connection with; nothing when refused.
[[nodiscard]] std::shared_ptr<const PrivilegedHelperService> admittedService(const HelperEnvironment& environment,
                                                                            const ipc::PeerCredentials& peer);

// The helper's whole life. Not root: answers 1 at once, having created,
// logged and read nothing. Otherwise takes the listening socket that the
// service manager passed it (socket activation), or binds its own at the
// environment's path when it was given none (callers wait in the backlog
// from then on), reconciles what an earlier run left (launch recovery,
// which also starts the kill-switch watchdog), and only then serves, for
// ever. Answers 1 when it has no socket to listen on.
int run(const HelperEnvironment& environment);

}  // namespace HelperProgram

}  // namespace tarnel
