// The helper's admission end to end, as root, in a network namespace with
// en0 up: only the process that was admitted is ever served on its
// connection, a signed application with code injected into it is refused
// (a library, code moved into memory that no file backs, code a tracer
// rewrote before its main), and a client image larger than a signature
// covers costs the helper next to nothing. The attackers run as "nobody"
// (admission_attacker.cpp).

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
#include "helper/protection/packet_filter_kill_switch.hpp"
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

// A process's CPU time so far, user and system, in seconds (/proc/<pid>/stat).
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name in parentheses; utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    if (values.size() < 13) throw std::runtime_error("no CPU time for " + std::to_string(pid));
    return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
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

    // Protection on, as a running tunnel has it: what a served disconnect
    // would turn off.
    void protect() const {
        harness_->space().inside([&] {
            PrivilegedRuntime::forLaunchRecovery(harness_->environment())
                .killSwitch()
                .activate(PacketFilterKillSwitch::Policy{"203.0.113.5", 443, "en0"});
        });
        ASSERT_EQ(harness_->call("tunnelProtectionStatusWithReply:").values, json::parse(R"({"active":true})"));
    }
    // What a served request of the attackers would change.
    [[nodiscard]] std::string protectionState() const {
        return harness_->call("tunnelProtectionStatusWithReply:").values.dump() + "\n" + harness_->pf().anchorRules();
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
    // it but with nothing of theirs, is served.
    [[nodiscard]] bool servedAsNobody() const {
        const ProgramRun result =
            run(*space_, TARNEL_ADMISSION_ATTACKER,
                {"as-nobody", client().string(), harness_->socket().string(), "helperIdentityWithReply:"},
                environmentWith({}));
        return json::parse(result.lines.empty() ? "{}" : result.lines.back()).contains("processIdentifier");
    }

    std::optional<HelperHarness> harness_;
    std::optional<fs::path> attackApplication_;
};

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
    const std::string protection = protectionState();
    for (const auto& item : cases) {
        const std::string outcome = attack(item.scenario);
        if (outcome == "unsupported") {
            // An attacker cannot do it here either (no user namespaces, or
            // no chosen process identifiers for root).
            std::cout << "[ NOTE     ] " << item.scenario << " cannot be played on this machine\n";
            continue;
        }
        EXPECT_EQ(outcome, item.outcome) << item.scenario;
        const std::string after = protectionState();
        EXPECT_EQ(after, protection) << item.scenario;
        // Each case starts from protection in force, even after a failure.
        if (after != protection) protect();
    }
    // The application itself is still served.
    EXPECT_EQ(harness_->call("helperIdentityWithReply:").exitStatus, 0);
}

// The signed client with a library injected by the loader, or run under a
// tracer, is refused before any code-signing work, with the stage logged;
// the same client on its own is admitted.
TEST_F(AdmissionE2E, RefusesTheApplicationWithCodeInjectedIntoIt) {
    const fs::path library = TARNEL_INJECTED_LIBRARY;
    const fs::path marker = harness_->base() / "injected";
    const struct {
        const char* name;
        std::vector<std::string> before;
        std::vector<std::string> environment;
        const char* stage;
    } cases[] = {
        {"LD_PRELOAD", {}, {"LD_PRELOAD=" + library.string(), "TARNEL_INJECTED_MARKER=" + marker.string()},
         "client_loader_environment"},
        {"LD_AUDIT", {}, {"LD_AUDIT=" + library.string()}, "client_loader_environment"},
        {"LD_LIBRARY_PATH", {}, {"LD_LIBRARY_PATH=" + library.parent_path().string()}, "client_loader_environment"},
        {"a tracer", {TARNEL_ADMISSION_ATTACKER, "trace"}, {}, "client_tracer"},
    };
    for (const auto& item : cases) {
        const std::string logBefore = harness_->log();
        const json::Value reply = call(item.before, item.environment);
        EXPECT_EQ(ipcError(reply), kRefused) << item.name << ": " << reply.dump();
        const std::string logged = harness_->log().substr(logBefore.size());
        EXPECT_NE(logged.find(std::string("client_validation stage=") + item.stage + "\n"), std::string::npos)
            << item.name << ": " << logged;
    }
    // The injected code did run inside the genuine client.
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(call({}, {}).contains("processIdentifier"));
}

// Code that the client's user loads into the signed client through its
// environment where no variable of the loader tells: a provider module that
// an OpenSSL configuration names (read when the client initialises libcurl,
// as the application does), and a preloaded library that overwrites its
// LD_PRELOAD entry before the helper reads the environment. The library is
// the user's own file, or root's copy of it in the user's folder. Its code
// runs in the client each time, and each time the client is refused with the
// stage logged; the client on its own is still served.
TEST_F(AdmissionE2E, RefusesTheApplicationWithALibraryItsUserPlaced) {
    constexpr uid_t nobody = 65534;
    const fs::path folder = harness_->base() / "attacker";
    fs::create_directories(folder);
    const fs::path own = folder / "libinjected.so";
    const fs::path rootCopy = folder / "libroot-owned.so";
    fs::copy_file(TARNEL_INJECTED_LIBRARY, own);
    fs::copy_file(TARNEL_INJECTED_LIBRARY, rootCopy);
    ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    // The system's own provider stays active beside the module, as an
    // attacker who wants the client to keep working configures it.
    const auto configuration = [&](const fs::path& module) {
        const fs::path file = folder / (module.stem().string() + ".cnf");
        files::writeAtomically(file,
                               "openssl_conf = openssl_init\n"
                               "[openssl_init]\n"
                               "providers = provider_sect\n"
                               "[provider_sect]\n"
                               "default = default_sect\n"
                               "injected = injected_sect\n"
                               "[default_sect]\n"
                               "activate = 1\n"
                               "[injected_sect]\n"
                               "module = " + module.string() + "\n"
                               "activate = 1\n",
                               0644);
        return file;
    };
    const struct {
        const char* name;
        std::vector<std::string> environment;
        const char* stage;
    } cases[] = {
        {"OPENSSL_CONF provider", {"OPENSSL_CONF=" + configuration(own).string()}, "client_mapped_owner"},
        {"self-erasing LD_PRELOAD", {"LD_PRELOAD=" + own.string(), "TARNEL_INJECTED_ERASE=1"}, "client_mapped_owner"},
        {"root's library in the user's folder", {"OPENSSL_CONF=" + configuration(rootCopy).string()},
         "client_mapped_directory"},
    };
    int index = 0;
    for (const auto& item : cases) {
        const fs::path marker = folder / ("ran-" + std::to_string(++index));
        std::vector<std::string> environment = item.environment;
        environment.push_back("TARNEL_INJECTED_MARKER=" + marker.string());
        const std::string logBefore = harness_->log();
        const json::Value reply = call({}, environment);
        EXPECT_EQ(ipcError(reply), kRefused) << item.name << ": " << reply.dump();
        const std::string logged = harness_->log().substr(logBefore.size());
        EXPECT_NE(logged.find(std::string("client_validation stage=") + item.stage + "\n"), std::string::npos)
            << item.name << ": " << logged;
        EXPECT_TRUE(fs::exists(marker)) << item.name << ": the library did not run in the client";
    }
    EXPECT_TRUE(call({}, {}).contains("processIdentifier"));
}

// Code that runs in the signed client from memory that no file backs: a
// preloaded library that erases its variable, copies its executable pages
// into anonymous memory, puts the copy in their place at the same address,
// and from there sends the helper a disconnect, with protection in force.
// Its own file in its user's folder, it moves its code before it connects;
// root's copy in root's folder (which the admission lets pass), it connects,
// is admitted, and moves its code before it sends. Neither request is
// served and the protection stays; the client's own call after the
// library's is refused too, each time with the stage logged.
TEST_F(AdmissionE2E, RefusesTheApplicationRunningCodeThatNoFileHolds) {
    constexpr uid_t nobody = 65534;
    const fs::path folder = harness_->base() / "attacker";
    const fs::path system = harness_->base() / "system";
    fs::create_directories(folder);
    fs::create_directories(system);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    const fs::path own = folder / "libinjected.so";
    const fs::path rootCopy = system / "libinjected.so";
    fs::copy_file(TARNEL_INJECTED_LIBRARY, own);
    fs::copy_file(TARNEL_INJECTED_LIBRARY, rootCopy);
    ASSERT_EQ(::chown(own.c_str(), nobody, nobody), 0);
    std::string request;
    for (const unsigned char byte : ipc::encodeRequest({"disconnectTunnelWithReply:", {}})) {
        static constexpr char digits[] = "0123456789abcdef";
        request += digits[byte >> 4];
        request += digits[byte & 15];
    }
    const struct {
        const char* name;
        fs::path library;
        const char* move;
        const char* outcome;  // refused at its admission, or closed after its request without a reply
    } cases[] = {
        {"its own file, moved before it connects", own, "before", "refused"},
        {"root's copy, moved once admitted", rootCopy, "after", "closed"},
    };
    protect();
    const std::string protection = protectionState();
    for (const auto& item : cases) {
        const fs::path outcome = folder / (std::string(item.move) + ".outcome");
        const std::string logBefore = harness_->log();
        // The library's variables go to the client alone.
        const ProgramRun result =
            run(*space_, TARNEL_ADMISSION_ATTACKER,
                {"as-nobody", "LD_PRELOAD=" + item.library.string(), "TARNEL_INJECTED_ERASE=1",
                 std::string("TARNEL_INJECTED_MOVE=") + item.move,
                 "TARNEL_INJECTED_SOCKET=" + harness_->socket().string(), "TARNEL_INJECTED_REQUEST=" + request,
                 "TARNEL_INJECTED_OUTCOME=" + outcome.string(),
                 client().string(), harness_->socket().string(), "helperIdentityWithReply:"},
                environmentWith({}));
        EXPECT_EQ(files::readIfExists(outcome).value_or("no outcome"), item.outcome)
            << item.name << ": " << harness_->log().substr(logBefore.size());
        const json::Value reply = json::parse(result.lines.empty() ? "{}" : result.lines.back());
        EXPECT_EQ(ipcError(reply), kRefused) << item.name << ": " << reply.dump();
        const std::string logged = harness_->log().substr(logBefore.size());
        EXPECT_NE(logged.find("client_validation stage=client_mapped_anonymous\n"), std::string::npos)
            << item.name << ": " << logged;
        const std::string after = protectionState();
        EXPECT_EQ(after, protection) << item.name;
        if (after != protection) protect();
    }
    // The client without the library, started the same way, is served.
    EXPECT_TRUE(servedAsNobody());
}

// A tracer that rewrites the client's code at the stop after its exec and
// detaches before the client's main has run: no tracer is left when the
// client calls, and its environment is clean, but its code is no longer its
// file's. Its disconnect is refused with the stage logged, and the
// protection stays; the same client, started by the same user untraced, is
// served.
TEST_F(AdmissionE2E, RefusesTheApplicationWhoseCodeATracerRewroteBeforeItsMain) {
    protect();
    const std::string protection = protectionState();
    const std::string logBefore = harness_->log();
    const ProgramRun result =
        run(*space_, TARNEL_ADMISSION_ATTACKER,
            {"rewrite-at-exec", client().string(), harness_->socket().string(), "disconnectTunnelWithReply:"},
            environmentWith({}));
    const json::Value reply = json::parse(result.lines.empty() ? "{}" : result.lines.back());
    EXPECT_EQ(ipcError(reply), kRefused) << reply.dump();
    const std::string logged = harness_->log().substr(logBefore.size());
    EXPECT_NE(logged.find("client_validation stage=client_mapped_written\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("client_validation stage=client_tracer\n"), std::string::npos) << logged;
    EXPECT_EQ(protectionState(), protection);
    EXPECT_TRUE(servedAsNobody());
}

// A genuine application whose main executable is padded past what a
// signature covers is refused as modified code before a byte of it is
// hashed: the helper spends well under 0.1 s of CPU time on it.
TEST_F(AdmissionE2E, AClientImageLargerThanASignatureCoversCostsTheHelperLittle) {
    FixtureApplicationOptions options;
    options.executable = buildProduct("tools/helper-client/tarnel-helper-client");
    const FixtureApplication padded = buildStandInApplication(harness_->base() / "padded", options);
    // Sparse: 1 GiB on record, next to nothing on disk.
    fs::resize_file(padded.executable, std::uintmax_t{1} << 30);

    // Served only once launch recovery is over, whose work is no part of the measure.
    ASSERT_EQ(harness_->call("protocolVersionWithReply:").exitStatus, 0);
    const std::string logBefore = harness_->log();
    const double before = cpuSeconds(harness_->helperPid());
    const Reply reply = harness_->call("helperIdentityWithReply:", {}, false, padded.executable);
    const double spent = cpuSeconds(harness_->helperPid()) - before;
    EXPECT_EQ(ipcError(reply.values), kRefused) << reply.values.dump();
    EXPECT_NE(harness_->log().substr(logBefore.size()).find("client_validation stage=live_requirement status=-71008\n"),
              std::string::npos)
        << harness_->log();
    EXPECT_LT(spent, 0.1);
}

}  // namespace
}  // namespace tarnel::testing
