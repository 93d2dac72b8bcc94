// The helper's admission end to end, as root, in a network namespace with
// en0 up. The signed client is set-group-ID to the application's group, as
// the bundle's executable is: the kernel's proof of its exec. A client
// without that proof is refused first (traced at its exec, without the
// set-group-ID bit, a program of its user, the group without a secure exec);
// the application takes no library from its environment; a preload that
// hides its code from the helper gets nowhere; no process of its user
// attaches to it; only the process that was admitted is ever served on its
// connection; code a tracer with the power to grant the proof rewrote is
// still refused by the mapping check; and a client image larger than a
// signature covers costs the helper next to nothing. The attackers run as
// "nobody" (admission_attacker.cpp).

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "platform/ipc/ipc_error.hpp"
#include "platform/ipc/wire.hpp"
#include "tests/e2e/helper_harness.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRefused = ipc::IPCError(ipc::IPCError::Case::refused).message();

// The IPC failure the client printed; empty when it printed none.
std::string ipcError(const json::Value& printed) {
    return printed.contains("ipc_error") ? printed.at("ipc_error").get<std::string>() : "";
}

// The bytes a process has read so far, from files and anything else it reads
// (rchar of /proc/<pid>/io).
std::uint64_t bytesRead(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/io");
    for (std::string name, value; file >> name >> value;) {
        if (name == "rchar:") return std::stoull(value);
    }
    throw std::runtime_error("no read count for " + std::to_string(pid));
}

// The state letter of a process (R, S, T, ...).
char processState(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Holds a process still (SIGSTOP) until `resume` or the end of the object.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) {
        ::kill(pid_, SIGSTOP);
        for (int poll = 0; poll < 1000 && processState(pid_) != 'T'; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (processState(pid_) != 'T') throw std::runtime_error("the helper did not stop");
    }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (pid_ != 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

// This process's environment without the loader's variables, with these
// entries added.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> variables;
    std::string sanitizer = "ASAN_OPTIONS=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("LD_PRELOAD=") || text.starts_with("LD_LIBRARY_PATH=") || text.starts_with("LD_AUDIT=")) {
            continue;
        }
        if (text.starts_with("ASAN_OPTIONS=")) {
            sanitizer = std::string(text) + ":";
            continue;
        }
        variables.emplace_back(text);
    }
    // A library loaded before the sanitizer's runtime, and a leak check under
    // a tracer, would end the client before it could call.
    variables.push_back(sanitizer + "verify_asan_link_order=0:detect_leaks=0");
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
}

struct ProgramRun {
    int exitStatus = -1;
    std::vector<std::string> lines;
};

// Runs a program in the namespace as root and collects its output lines,
// calling `onLine` with each as it arrives.
ProgramRun run(const NetworkNamespace& space, const fs::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment, const std::function<void(const std::string&)>& onLine = {}) {
    ChildProcess::Options options;
    options.executable = program;
    options.arguments = arguments;
    options.environment = environment;
    options.inputRedirect = ChildProcess::Redirect::null();
    options.output = ChildProcess::Redirect::pipe();
    ChildProcess child = space.launch(options);
    ProgramRun result;
    std::string pending;
    const double end = now() + 90.0;
    for (;;) {
        if (now() > end) {
            child.stop(1.0, 1.0);
            throw std::runtime_error(program.string() + " did not finish");
        }
        pollfd entry{child.standardOutput().get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(child.standardOutput().get(), buffer, sizeof buffer);
        if (count <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            result.lines.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
            if (onLine) onLine(result.lines.back());
        }
    }
    if (!child.waitForExit(30.0)) child.stop(1.0, 1.0);
    result.exitStatus = child.exitStatus()->terminationStatus();
    return result;
}

class AdmissionE2E : public HelperNamespaceTest {
protected:
    void SetUp() override {
        HelperNamespaceTest::SetUp();
        if (IsSkipped()) return;
        harness_.emplace(*space_);
        harness_->startHelper();
    }

    // The signed application whose main executable is the client program.
    [[nodiscard]] fs::path client() const { return harness_->base() / "application" / "Tarnel Direct.app" /
                                                  "Contents" / "MacOS" / "Tarnel Direct"; }

    void protect() const { harness_->startProtectedTunnel(); }
    [[nodiscard]] std::string protectionState() const { return harness_->protectionState(); }
    // After a refused case the tunnel, its protection and its rules are
    // `protection` still; when they are not, the next case starts from a
    // new protected tunnel.
    void expectProtectionKept(std::string& protection, const std::string& name) {
        const std::string after = protectionState();
        EXPECT_EQ(after, protection) << name;
        if (after != protection) {
            protect();
            protection = protectionState();
        }
    }

    // Plays an attack scenario and answers the attacker's last word. The
    // helper is held still from before the attacker connects until the
    // process that connected runs the signed application (which prints
    // "ready"): the race that an attacker wins by filling the helper's listen
    // backlog, won here for certain, so that the admission sees the genuine
    // application.
    std::string attack(const std::string& scenario) {
        if (!attackApplication_) {
            attackApplication_ = buildStandInApplication(harness_->base() / "attack").executable;
            grantExecProof(*attackApplication_);
        }
        std::optional<Stopped> stopped(std::in_place, harness_->helperPid());
        const ProgramRun result = run(*space_, TARNEL_ADMISSION_ATTACKER,
                               {scenario, harness_->socket().string(), attackApplication_->string()},
                               environmentWith({}), [&](const std::string& line) {
                                   if (line == "ready") stopped.reset();
                               });
        stopped.reset();
        EXPECT_EQ(result.exitStatus, 0) << scenario;
        return result.lines.empty() ? "" : result.lines.back();
    }

    // One call of the signed client, before its program: another program
    // that runs it, and more environment.
    json::Value call(const std::vector<std::string>& before, const std::vector<std::string>& environment) const {
        std::vector<std::string> command = before;
        command.push_back(client().string());
        command.push_back(harness_->socket().string());
        command.push_back("helperIdentityWithReply:");
        const fs::path program = command.front();
        const ProgramRun result = run(*space_, program, {command.begin() + 1, command.end()}, environmentWith(environment));
        return json::parse(result.lines.empty() ? "{}" : result.lines.back());
    }

    // Whether the signed client, started by "nobody" as the attackers start
    // it, but with nothing of theirs, is served.
    [[nodiscard]] bool servedAsNobody() const {
        return asNobody({}, client(), "helperIdentityWithReply:").contains("processIdentifier");
    }

    // What `program`, started by "nobody" with these entries added to its
    // environment (its alone), printed last for one call of `selector`.
    [[nodiscard]] json::Value asNobody(const std::vector<std::string>& environment, const fs::path& program,
                                       const std::string& selector) const {
        std::vector<std::string> arguments{"as-nobody"};
        arguments.insert(arguments.end(), environment.begin(), environment.end());
        arguments.insert(arguments.end(), {program.string(), harness_->socket().string(), selector});
        const ProgramRun result = run(*space_, TARNEL_ADMISSION_ATTACKER, arguments, environmentWith({}));
        return json::parse(result.lines.empty() ? "{}" : result.lines.back());
    }

    // The signed client in a signed application of its own whose executable
    // is not set-group-ID: the application as a user could copy it.
    [[nodiscard]] fs::path clientWithoutItsBit() {
        if (!unprovenClient_) {
            FixtureApplicationOptions options;
            options.executable = buildProduct("tools/helper-client/tarnel-helper-client");
            unprovenClient_ = buildStandInApplication(harness_->base() / "copied", options).executable;
        }
        return *unprovenClient_;
    }

    // The lines the helper logged while `body` ran.
    [[nodiscard]] std::string loggedDuring(const std::function<void()>& body) const {
        const std::string before = harness_->log();
        body();
        return harness_->log().substr(before.size());
    }

    std::optional<HelperHarness> harness_;
    std::optional<fs::path> attackApplication_;
    std::optional<fs::path> unprovenClient_;
};

std::string stage(const std::string& name) { return "client_validation stage=" + name + "\n"; }

// A library of "nobody"'s own, in its folder.
fs::path libraryOfNobody(const fs::path& base) {
    constexpr uid_t nobody = 65534;
    const fs::path folder = base / "attacker";
    fs::create_directories(folder);
    if (::chown(folder.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown " + folder.string());
    const fs::path library = folder / "libinjected.so";
    if (!fs::exists(library)) {
        fs::copy_file(TARNEL_INJECTED_LIBRARY, library);
        if (::chown(library.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown " + library.string());
    }
    return library;
}

// The request of a disconnect, whole frame, in hexadecimal.
std::string disconnectFrame() {
    std::string request;
    for (const unsigned char byte : ipc::encodeRequest({"disconnectTunnelWithReply:", {}})) {
        static constexpr char digits[] = "0123456789abcdef";
        request += digits[byte >> 4];
        request += digits[byte & 15];
    }
    return request;
}

// Whoever holds an admitted connection, only the admitted process, running
// the executable it was admitted with, is served on it: not a parent that
// shares the socket of a child that exec'd the application, not the request
// the child wrote before its exec, not a sender that names the application
// from a pid namespace of its own (with the socket inherited or passed over
// SCM_RIGHTS), and not the process that received the identifier of the
// admitted one after it exited.
TEST_F(AdmissionE2E, OnlyTheAdmittedProcessIsEverServedOnItsConnection) {
    const struct {
        const char* scenario;
        const char* outcome;  // refused at admission, or closed after the hello without a reply
    } cases[] = {
        {"exec-parent-sends", "closed"},
        {"exec-after-request", "refused"},
        {"namespace-inherited", "refused"},
        {"namespace-passed", "refused"},
        {"exit-then-reused-pid", "closed"},
    };
    protect();
    std::string protection = protectionState();
    for (const auto& item : cases) {
        const std::string outcome = attack(item.scenario);
        if (outcome == "unsupported") {
            // An attacker cannot do it here either (no user namespaces, or
            // no chosen process identifiers for root).
            std::cout << "[ NOTE     ] " << item.scenario << " cannot be played on this machine\n";
            continue;
        }
        EXPECT_EQ(outcome, item.outcome) << item.scenario;
        expectProtectionKept(protection, item.scenario);
    }
    // The application itself is still served.
    EXPECT_EQ(harness_->call("helperIdentityWithReply:").exitStatus, 0);
}

// A client without the kernel's proof of its exec is refused before
// anything else is looked at, each with its own stage logged, and its
// disconnect leaves the tunnel and its protection: the signed client started
// under a tracer of its user (the kernel marks the exec secure but keeps its
// group, and the tracer could write into it before its main), the signed
// client without its set-group-ID bit, a program of the user, and the client
// run with the group as its real and effective group by a process that has
// it, as the web engine's helper processes are, whose exec changed nothing.
TEST_F(AdmissionE2E, RefusesEveryClientWithoutTheProofOfItsExec) {
    const std::string group = std::to_string(applicationGroup());
    // The client program, a file of its user's.
    const fs::path own = harness_->base() / "own" / "client";
    fs::create_directories(own.parent_path());
    copyFile(buildProduct("tools/helper-client/tarnel-helper-client"), own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    const struct {
        const char* name;
        std::vector<std::string> command;  // run by root in the namespace; the socket and selector follow
        const char* stage;
    } cases[] = {
        {"traced by its user",
         {TARNEL_ADMISSION_ATTACKER, "as-nobody", TARNEL_ADMISSION_ATTACKER, "trace", client().string()},
         "client_exec_peer_group"},
        {"without its set-group-ID bit", {TARNEL_ADMISSION_ATTACKER, "as-nobody", clientWithoutItsBit().string()},
         "client_exec_peer_group"},
        {"a program of its user", {TARNEL_ADMISSION_ATTACKER, "as-nobody", own.string()}, "client_exec_peer_group"},
        {"the group inherited, not given by its exec",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=" + group, "--clear-groups", client().string()},
         "client_exec_not_secure"},
    };
    protect();
    std::string protection = protectionState();
    for (const auto& item : cases) {
        std::vector<std::string> arguments(item.command.begin() + 1, item.command.end());
        arguments.insert(arguments.end(), {harness_->socket().string(), "disconnectTunnelWithReply:"});
        ProgramRun result;
        const std::string logged =
            loggedDuring([&] { result = run(*space_, item.command.front(), arguments, environmentWith({})); });
        const json::Value reply = json::parse(result.lines.empty() ? "{}" : result.lines.back());
        EXPECT_EQ(ipcError(reply), kRefused) << item.name << ": " << reply.dump();
        EXPECT_NE(logged.find(stage(item.stage)), std::string::npos) << item.name << ": " << logged;
        expectProtectionKept(protection, item.name);
    }
    EXPECT_TRUE(servedAsNobody());
}

// Started in secure-execution mode, the application takes no library from
// its environment: not through the loader's variables, not as a provider
// that an OpenSSL configuration names (read when the client initialises
// libcurl, as the application does). The library never runs, and the client
// is served as itself.
TEST_F(AdmissionE2E, TheApplicationLoadsNoLibraryFromItsEnvironment) {
    const fs::path library = libraryOfNobody(harness_->base());
    const fs::path configuration = library.parent_path() / "provider.cnf";
    files::writeAtomically(configuration,
                           "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                           "[provider_sect]\ndefault = default_sect\ninjected = injected_sect\n"
                           "[default_sect]\nactivate = 1\n[injected_sect]\nmodule = " + library.string() +
                               "\nactivate = 1\n",
                           0644);
    const struct {
        const char* name;
        std::string variable;
    } cases[] = {
        {"LD_PRELOAD", "LD_PRELOAD=" + library.string()},
        {"LD_AUDIT", "LD_AUDIT=" + library.string()},
        {"LD_LIBRARY_PATH", "LD_LIBRARY_PATH=" + library.parent_path().string()},
        {"OPENSSL_CONF", "OPENSSL_CONF=" + configuration.string()},
    };
    int index = 0;
    for (const auto& item : cases) {
        const fs::path marker = harness_->base() / ("ran-" + std::to_string(++index));
        const json::Value reply = call({}, {item.variable, "TARNEL_INJECTED_MARKER=" + marker.string()});
        EXPECT_TRUE(reply.contains("processIdentifier")) << item.name << ": " << reply.dump();
        EXPECT_FALSE(fs::exists(marker)) << item.name << ": the library ran in the client";
    }
}

// With the proof granted, the mapping check is the second line: the
// application that maps a library of its user's while it runs, as a program
// that opens a plug-in does (the user's own file, or root's copy of it in
// the user's folder), is refused with the stage logged; without it, it is
// served.
TEST_F(AdmissionE2E, RefusesTheApplicationWithALibraryItsUserPlaced) {
    const fs::path own = libraryOfNobody(harness_->base());
    const fs::path rootCopy = own.parent_path() / "libroot-owned.so";
    fs::copy_file(TARNEL_INJECTED_LIBRARY, rootCopy);
    const struct {
        const char* name;
        fs::path library;
        const char* stage;
    } cases[] = {
        {"its user's own file", own, "client_mapped_owner"},
        {"root's library in the user's folder", rootCopy, "client_mapped_directory"},
    };
    for (const auto& item : cases) {
        json::Value reply;
        const std::string logged =
            loggedDuring([&] { reply = call({}, {"TARNEL_HELPER_CLIENT_MAP=" + item.library.string()}); });
        EXPECT_EQ(ipcError(reply), kRefused) << item.name << ": " << reply.dump();
        EXPECT_NE(logged.find(stage(item.stage)), std::string::npos) << item.name << ": " << logged;
    }
    EXPECT_TRUE(call({}, {}).contains("processIdentifier"));
}

// The preload of the user that hides its code whenever the helper may look
// (moved into anonymous memory before it connects or once admitted; its
// pages made read-only, its work run as a chain of the C library's own
// functions; its code unmapped, only its data left) sends a disconnect with
// a protected tunnel running. Preloaded into the application, it never
// loads, and the application is served as itself; preloaded into the signed
// client without its set-group-ID bit, where it runs, it is refused for want
// of the group. The tunnel and its protection stay each time.
TEST_F(AdmissionE2E, ThePreloadThatHidesItsCodeGetsNowhere) {
    const fs::path library = libraryOfNobody(harness_->base());
    const struct {
        const char* name;
        std::string form;  // a variable of the library's
        const char* outcome;  // what the library wrote where it ran; nothing: it ends the process
    } forms[] = {
        {"moved before it connects", "TARNEL_INJECTED_MOVE=before", "refused"},
        {"moved once admitted", "TARNEL_INJECTED_MOVE=after", "refused"},
        {"read-only while the helper looks", "TARNEL_INJECTED_HIDE=read-only", "refused"},
        {"unmapped", "TARNEL_INJECTED_HIDE=unmapped", nullptr},
    };
    protect();
    std::string protection = protectionState();
    int index = 0;
    for (const auto& item : forms) {
        for (const bool proven : {true, false}) {
            const std::string name = std::string(item.name) + (proven ? ", the application" : ", without its bit");
            const fs::path outcome = library.parent_path() / ("outcome-" + std::to_string(++index));
            const fs::path marker = library.parent_path() / ("ran-" + std::to_string(index));
            json::Value reply;
            const std::string logged = loggedDuring([&] {
                reply = asNobody({"LD_PRELOAD=" + library.string(), item.form,
                                  "TARNEL_INJECTED_SOCKET=" + harness_->socket().string(),
                                  "TARNEL_INJECTED_REQUEST=" + disconnectFrame(),
                                  "TARNEL_INJECTED_OUTCOME=" + outcome.string(),
                                  "TARNEL_INJECTED_MARKER=" + marker.string()},
                                 proven ? client() : clientWithoutItsBit(), "helperIdentityWithReply:");
            });
            if (proven) {
                EXPECT_FALSE(fs::exists(marker)) << name << ": the library ran";
                EXPECT_TRUE(reply.contains("processIdentifier")) << name << ": " << reply.dump();
            } else {
                EXPECT_TRUE(fs::exists(marker)) << name << ": the library did not run";
                if (item.outcome != nullptr) {
                    EXPECT_EQ(files::readIfExists(outcome).value_or("no outcome"), item.outcome) << name;
                }
                EXPECT_NE(logged.find(stage("client_exec_peer_group")), std::string::npos) << name << ": " << logged;
            }
            expectProtectionKept(protection, name);
        }
    }
}

// The kernel makes the application not dumpable at its exec, before any of
// its own code could ask for it: no process of its user attaches to it or
// opens its memory for writing, though it never asks (the test program does
// not). The same program without its set-group-ID bit can be attached to.
TEST_F(AdmissionE2E, NoProcessOfItsUserAttachesToTheApplicationFromItsFirstInstruction) {
    const fs::path proven = buildStandInApplication(harness_->base() / "attached").executable;
    grantExecProof(proven);
    const fs::path plain = harness_->base() / "attached" / "plain";
    copyFile(proven, plain);
    for (const auto& [program, expected] : {std::pair{proven, "denied"}, std::pair{plain, "attached"}}) {
        const ProgramRun result =
            run(*space_, TARNEL_ADMISSION_ATTACKER, {"attach", program.string(), "30"}, environmentWith({}));
        EXPECT_EQ(result.lines.empty() ? "" : result.lines.back(), expected) << program;
    }
}

// A tracer that rewrites the client at the stop after its exec and detaches
// before the client's main has run: no tracer is left when the client
// disconnects. Its user's tracer kept the group from it (the exec is still
// marked secure), and it is refused for want of it, whether the tracer wrote
// code or only data (the client's harmless request turned into a
// disconnect), which no look at its code can tell; root's tracer, which the
// kernel lets the exec give the group, leaves it with the proof, and the
// mapping check refuses the code written into it. Each refusal is logged and
// the tunnel stays; the same client, started by the same user untraced, is
// served.
TEST_F(AdmissionE2E, RefusesTheApplicationWhoseCodeATracerRewroteBeforeItsMain) {
    const struct {
        const char* scenario;
        const char* selector;
        const char* stage;
    } cases[] = {
        {"rewrite-at-exec", "disconnectTunnelWithReply:", "client_exec_peer_group"},
        {"rewrite-argument-at-exec", "tunnelProtectionStatusWithReply:", "client_exec_peer_group"},
        {"rewrite-at-exec-as-root", "disconnectTunnelWithReply:", "client_mapped_written"},
    };
    protect();
    std::string protection = protectionState();
    for (const auto& item : cases) {
        ProgramRun result;
        const std::string logged = loggedDuring([&] {
            result = run(*space_, TARNEL_ADMISSION_ATTACKER,
                         {item.scenario, client().string(), harness_->socket().string(), item.selector},
                         environmentWith({}));
        });
        const json::Value reply = json::parse(result.lines.empty() ? "{}" : result.lines.back());
        EXPECT_EQ(ipcError(reply), kRefused) << item.scenario << ": " << reply.dump();
        EXPECT_NE(logged.find(stage(item.stage)), std::string::npos) << item.scenario << ": " << logged;
        EXPECT_EQ(logged.find(stage("client_tracer")), std::string::npos) << item.scenario << ": " << logged;
        expectProtectionKept(protection, item.scenario);
    }
    EXPECT_TRUE(servedAsNobody());
}

// A genuine application whose main executable is padded past what a
// signature covers is refused as modified code before a byte of it is
// hashed: the helper reads less than a mebibyte in all, its other checks and
// /proc included, where hashing the image would read the whole gigabyte. How
// long the refusal takes is a benchmark's to say (bench/code_signing_bench.cpp).
TEST_F(AdmissionE2E, AClientImageLargerThanASignatureCoversIsRefusedUnread) {
    FixtureApplicationOptions options;
    options.executable = buildProduct("tools/helper-client/tarnel-helper-client");
    const FixtureApplication padded = buildStandInApplication(harness_->base() / "padded", options);
    // Sparse: 1 GiB on record, next to nothing on disk.
    fs::resize_file(padded.executable, std::uintmax_t{1} << 30);
    grantExecProof(padded.executable);

    // Served only once launch recovery is over, whose work is no part of the measure.
    ASSERT_EQ(harness_->call("protocolVersionWithReply:").exitStatus, 0);
    const std::string logBefore = harness_->log();
    const std::uint64_t before = bytesRead(harness_->helperPid());
    const Reply reply = harness_->call("helperIdentityWithReply:", {}, false, padded.executable);
    const std::uint64_t read = bytesRead(harness_->helperPid()) - before;
    EXPECT_EQ(ipcError(reply.values), kRefused) << reply.values.dump();
    EXPECT_NE(harness_->log().substr(logBefore.size()).find("client_validation stage=live_requirement status=-71008\n"),
              std::string::npos)
        << harness_->log();
    EXPECT_LT(read, std::uint64_t{1} << 20) << "bytes the helper read";
}

}  // namespace
}  // namespace tarnel::testing
