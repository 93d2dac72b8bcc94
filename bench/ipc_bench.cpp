// One request over the helper's IPC channel, the way the application makes
// every call: a connection of its own, the admission, the hello, the request
// and its reply. Measured with an admission and a handler that do nothing
// else, and with the library validation that the helper runs at the
// admission and again before the request (ClientCodeValidator::
// validateLoadedCode on the caller, here this very process), each on its own
// and in pairs that alternate (scripts/bench reports the pairs' wall and CPU
// times). The validation is also measured alone, over this process's
// mappings (needs root: the mapped files are opened through
// /proc/<pid>/map_files).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/base/clock.hpp"
#include "helper/runtime/client_code_validator.hpp"
#include "platform/codesign/local_code_signing.hpp"
#include "platform/ipc/client.hpp"
#include "platform/ipc/server.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

const ipc::Interface& benchInterface() {
    static const ipc::Interface interface({ipc::Operation{"pingWithReply:", {}}});
    return interface;
}

const codesign::LocalCodeSigning& codeSigning() {
    static const codesign::LocalCodeSigning service(std::nullopt);
    return service;
}

// The application the validation is told about: none of this process's
// files lies in it, so every mapped file is judged by its owner and place.
const ClientCodeValidator::ValidatedApplication& application() {
    static const ClientCodeValidator::ValidatedApplication validated{"/nonexistent/Tarnel Direct.app", nullptr, ""};
    return validated;
}

// A server on a socket in a directory of its own, serving from a thread of
// its own, with or without the validation of the caller's mapped code.
class Service {
public:
    explicit Service(bool validateLoadedCode) {
        std::string pattern = (fs::temp_directory_path() / "tarnel-ipc-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory_ = pattern;
        socket_ = directory_ / "service.socket";
        server_.bind(socket_);
        server_.start([validateLoadedCode](const ipc::PeerCredentials& peer) -> std::optional<ipc::Handler> {
            if (validateLoadedCode) {
                ClientCodeValidator::validateLoadedCode(*peer.handle, application(), codeSigning());
            }
            return [validateLoadedCode, process = peer.handle](const ipc::Request&) {
                if (validateLoadedCode) ClientCodeValidator::validateLoadedCode(*process, application(), codeSigning());
                return ipc::Dictionary{{"ok", true}};
            };
        });
    }
    ~Service() {
        server_.stop();
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    [[nodiscard]] bool call() const {
        const ipc::Dictionary reply =
            ipc::call(socket_, ipc::Request{"pingWithReply:", {}}, SystemClock::shared().uptime() + 10.0);
        return reply.contains("ok");
    }

private:
    fs::path directory_;
    fs::path socket_;
    ipc::Server server_{benchInterface()};
};

void requests(benchmark::State& state, bool validateLoadedCode) {
    const Service service(validateLoadedCode);
    for (auto _ : state) {
        if (!service.call()) state.SkipWithError("the request was not answered");
    }
}

void IpcRequest(benchmark::State& state) { requests(state, false); }

void IpcRequestWithLoadedCodeValidation(benchmark::State& state) { requests(state, true); }

// Seconds on `clock` (CLOCK_MONOTONIC, or the CPU time of all this
// process's threads, the server's included).
double seconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A request to each service per iteration, alternating which goes first, so
// that the difference does not depend on how busy the machine was while each
// ran: the counters are the mean wall and CPU times of each kind of request.
void IpcRequestLoadedCodeValidationOverhead(benchmark::State& state) {
    const Service plain(false);
    const Service validated(true);
    double wall[2] = {0.0, 0.0};
    double cpu[2] = {0.0, 0.0};
    bool plainFirst = true;
    for (auto _ : state) {
        for (const bool validating : {!plainFirst, plainFirst}) {
            const double wallStart = seconds(CLOCK_MONOTONIC);
            const double cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
            if (!(validating ? validated : plain).call()) state.SkipWithError("the request was not answered");
            cpu[validating ? 1 : 0] += seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
            wall[validating ? 1 : 0] += seconds(CLOCK_MONOTONIC) - wallStart;
        }
        plainFirst = !plainFirst;
    }
    const auto microseconds = [&](double total) { return total * 1e6 / static_cast<double>(state.iterations()); };
    state.counters["plain_us"] = microseconds(wall[0]);
    state.counters["validated_us"] = microseconds(wall[1]);
    state.counters["plain_cpu_us"] = microseconds(cpu[0]);
    state.counters["validated_cpu_us"] = microseconds(cpu[1]);
}

void LoadedCodeValidation(benchmark::State& state) {
    const auto self = ProcessInfo::identity(::getpid());
    const auto process = self ? ProcessHandle::openMatching(::getpid(), *self) : std::nullopt;
    if (!process) {
        state.SkipWithError("this process cannot be held");
        return;
    }
    int mapped = 0;
    (void)process->visitExecutableMappedFiles([&](const MappedFile&) { return ++mapped > 0; });
    state.counters["mapped_files"] = mapped;
    for (auto _ : state) {
        ClientCodeValidator::validateLoadedCode(*process, application(), codeSigning());
    }
}

// The peer and the server are threads of this process: measure the wall clock.
BENCHMARK(IpcRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(IpcRequestWithLoadedCodeValidation)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(IpcRequestLoadedCodeValidationOverhead)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadedCodeValidation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnel
