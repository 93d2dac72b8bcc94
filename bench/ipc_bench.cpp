// One request over the helper's IPC channel, the way the application makes
// every call: a connection of its own, the admission, the hello, the request
// and its reply. Measured with an admission and a handler that do nothing
// else, and with the library validation that the helper runs at the
// admission and again before the request (ClientCodeValidator::
// validateLoadedCode on the caller, here this very process), each on its own
// and in pairs that alternate (scripts/bench reports the pairs' wall and CPU
// times). The validation is also measured alone, over this process's
// mappings (needs root: the mapped files are opened through
// /proc/<pid>/map_files). The pairs and the validation alone run as the
// program is, and again with 110 more of the system's libraries mapped (one
// page each), about as many files as the application maps executable (about
// 140, its GUI toolkit, the web engine and what they load; this program maps
// 9). On request it measures the validation over another running process,
// such as the application's program, whose code is far larger (175 MiB,
// against a page a library here): the pages of every executable mapping
// are judged too.
//
// The helper's first check, the kernel's proof of the caller's exec
// (ClientExecProof::validate), comes before the library validation at the
// admission and at every request, so a caller without it never costs the
// helper the validation, whose cost grows with the caller's executable
// mappings. ExecProofThenValidation measures a check of this process with
// N more executable mappings of one of the system's libraries: "validation"
// is what each request of any caller cost the helper before the proof came
// first; "proof" what a caller without it costs now (this process has no
// proof: its check reads all it reads and refuses at the secure-execution
// mark); a caller with the proof costs both.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/log.hpp"
#include "helper/runtime/client_code_validator.hpp"
#include "helper/runtime/client_exec_proof.hpp"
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

// The file of the C library this program runs with.
std::optional<fs::path> cLibrary() {
    Dl_info found{};
    if (::dladdr(reinterpret_cast<void*>(&::getpid), &found) == 0 || found.dli_fname == nullptr) return std::nullopt;
    return fs::path(found.dli_fname);
}

// The first `count` shared libraries (by name) of the directory of the C
// library this program runs with, each mapped executable (one page) into
// this process while the object lives, as a program that loads them has
// them; fewer when the directory holds fewer.
class SystemLibraries {
public:
    explicit SystemLibraries(std::size_t count) {
        const auto library = cLibrary();
        if (count == 0 || !library) return;
        std::vector<fs::path> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(library->parent_path(), error)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file(error) && !entry.is_symlink(error) && name.find(".so") != std::string::npos) {
                names.push_back(entry.path());
            }
        }
        std::sort(names.begin(), names.end());
        for (const fs::path& name : names) {
            if (mappings_.size() == count) break;
            const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0) continue;
            void* mapped = ::mmap(nullptr, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, 0);
            ::close(file);
            if (mapped != MAP_FAILED) mappings_.push_back(mapped);
        }
    }
    ~SystemLibraries() {
        for (void* mapped : mappings_) ::munmap(mapped, kPage);
    }
    SystemLibraries(const SystemLibraries&) = delete;
    SystemLibraries& operator=(const SystemLibraries&) = delete;

private:
    static constexpr std::size_t kPage = 4096;
    std::vector<void*> mappings_;
};

// The files mapped executable into this process, as the validation counts them.
int executableMappedFiles() {
    const auto self = ProcessInfo::identity(::getpid());
    const auto process = self ? ProcessHandle::openMatching(::getpid(), *self) : std::nullopt;
    std::set<std::pair<dev_t, ino_t>> files;
    if (process) {
        (void)process->visitExecutableMappings([&](const ExecutableMapping& mapping) {
            if (mapping.kind == ExecutableMapping::Kind::file) {
                files.emplace(mapping.mapped.status.st_dev, mapping.mapped.status.st_ino);
            }
            return true;
        });
    }
    return static_cast<int>(files.size());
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
    const SystemLibraries libraries(static_cast<std::size_t>(state.range(0)));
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
    state.counters["mapped_files"] = executableMappedFiles();
}

void LoadedCodeValidation(benchmark::State& state) {
    const SystemLibraries libraries(static_cast<std::size_t>(state.range(0)));
    const auto self = ProcessInfo::identity(::getpid());
    const auto process = self ? ProcessHandle::openMatching(::getpid(), *self) : std::nullopt;
    if (!process) {
        state.SkipWithError("this process cannot be held");
        return;
    }
    state.counters["mapped_files"] = executableMappedFiles();
    for (auto _ : state) {
        ClientCodeValidator::validateLoadedCode(*process, application(), codeSigning());
    }
}

// The validation over a running process of the caller's choosing, such as
// the application's program in a state of interest (at rest, connecting,
// with the account portal open): TARNEL_BENCH_VALIDATED_PID names it and
// TARNEL_BENCH_VALIDATED_BUNDLE the bundle it runs from. Registered only
// when both are given (see the end of this file); it fails when the
// validation refuses the process.
void LoadedCodeValidationOfAProcess(benchmark::State& state, pid_t pid, const std::string& bundle) {
    const auto identity = ProcessInfo::identity(pid);
    const auto process = identity ? ProcessHandle::openMatching(pid, *identity) : std::nullopt;
    const auto code = codeSigning().createStaticCode(bundle, codesign::flags::none);
    if (!process || !code.value) {
        state.SkipWithError("the process or its bundle cannot be held");
        return;
    }
    const ClientCodeValidator::ValidatedApplication validated{bundle, code.value, ""};
    std::set<std::pair<dev_t, ino_t>> files;
    int executable = 0;
    (void)process->visitExecutableMappings([&](const ExecutableMapping& mapping) {
        ++executable;
        if (mapping.kind == ExecutableMapping::Kind::file) {
            files.emplace(mapping.mapped.status.st_dev, mapping.mapped.status.st_ino);
        }
        return true;
    });
    state.counters["mapped_files"] = static_cast<double>(files.size());
    state.counters["executable_mappings"] = executable;
    for (auto _ : state) {
        try {
            ClientCodeValidator::validateLoadedCode(*process, validated, codeSigning());
        } catch (const std::exception&) {
            state.SkipWithError("the validation refused the process");
            break;
        }
    }
}

// Maps one page of a system library executable `count` times, each a
// mapping of its own (every other page of a reserved range), while it lives.
class ManyMappings {
public:
    explicit ManyMappings(std::size_t count) {
        const auto library = cLibrary();
        if (count == 0 || !library) return;
        const int file = ::open(library->c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) return;
        size_ = 2 * count * kPage;
        void* range = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (range != MAP_FAILED) {
            base_ = static_cast<char*>(range);
            // The pages between stay unmapped, so no two mappings merge.
            ::munmap(base_, size_);
            for (std::size_t index = 0; index < count; ++index) {
                (void)::mmap(base_ + 2 * index * kPage, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, file, 0);
            }
        }
        ::close(file);
    }
    ~ManyMappings() {
        if (base_ != nullptr) ::munmap(base_, size_);
    }
    ManyMappings(const ManyMappings&) = delete;
    ManyMappings& operator=(const ManyMappings&) = delete;

private:
    static constexpr std::size_t kPage = 4096;
    char* base_ = nullptr;
    std::size_t size_ = 0;
};

// Throws the refusals' log lines away.
class DiscardingSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
};

void ExecProofThenValidation(benchmark::State& state) {
    setLogSink(std::make_shared<DiscardingSink>());
    const ManyMappings mappings(static_cast<std::size_t>(state.range(0)));
    const auto self = ProcessInfo::identity(::getpid());
    const auto process = self ? ProcessHandle::openMatching(::getpid(), *self) : std::nullopt;
    if (!process) {
        state.SkipWithError("this process cannot be held");
        return;
    }
    double proof = 0.0;
    double validation = 0.0;
    for (auto _ : state) {
        double start = seconds(CLOCK_PROCESS_CPUTIME_ID);
        try {
            ClientExecProof::validate(*process, ::getegid(), ::getegid());
        } catch (const std::exception&) {
            // Refused, as expected: no set-group-ID exec made this process.
        }
        proof += seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
        start = seconds(CLOCK_PROCESS_CPUTIME_ID);
        ClientCodeValidator::validateLoadedCode(*process, application(), codeSigning());
        validation += seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    }
    const auto microseconds = [&](double total) { return total * 1e6 / static_cast<double>(state.iterations()); };
    state.counters["proof_cpu_us"] = microseconds(proof);
    state.counters["validation_cpu_us"] = microseconds(validation);
}

[[maybe_unused]] const bool registeredForAProcess = [] {
    const char* pid = std::getenv("TARNEL_BENCH_VALIDATED_PID");
    const char* bundle = std::getenv("TARNEL_BENCH_VALIDATED_BUNDLE");
    if (pid != nullptr && bundle != nullptr) {
        benchmark::RegisterBenchmark("LoadedCodeValidationOfAProcess", LoadedCodeValidationOfAProcess,
                                     static_cast<pid_t>(std::atoi(pid)), std::string(bundle))
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

// The peer and the server are threads of this process: measure the wall clock.
BENCHMARK(IpcRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(IpcRequestWithLoadedCodeValidation)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The argument: how many of the system's libraries are mapped besides.
BENCHMARK(IpcRequestLoadedCodeValidationOverhead)->Arg(0)->Arg(110)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadedCodeValidation)->Arg(0)->Arg(110)->Unit(benchmark::kMicrosecond);
// The argument: how many executable mappings are added.
BENCHMARK(ExecProofThenValidation)->Arg(0)->Arg(60000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnel
