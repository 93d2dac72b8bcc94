// The application's own program, as its build assembles it (set-group-ID to
// the application's group), started by its user with a library preloaded
// that would send the helper a Disconnect from inside it: the kernel runs the
// program in secure execution, so the dynamic loader never loads the
// library. The program runs, nothing is sent, the protection of the running
// tunnel stays as it was. A copy of the bundle whose program lost its bit
// runs the library, and the helper refuses the request it sends from the
// application's own process: the copy carries no proof of its exec.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "helper/protection/packet_filter_kill_switch.hpp"
#include "platform/ipc/wire.hpp"
#include "tests/e2e/helper_harness.hpp"

extern char** environ;

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

class ApplicationExecProofE2E : public HelperNamespaceTest {
protected:
    void SetUp() override {
        HelperNamespaceTest::SetUp();
        if (IsSkipped()) return;
        harness_.emplace(*space_);
        harness_->startHelper();
    }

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
    [[nodiscard]] std::string protectionState() const {
        return harness_->call("tunnelProtectionStatusWithReply:").values.dump() + "\n" + harness_->pf().anchorRules();
    }

    std::optional<HelperHarness> harness_;
};

// What a start of the program as "nobody" left: whether it listened, the
// library's marker and outcome, and the lines of its maps that name the
// library.
struct ProgramStart {
    bool listened = false;
    bool ended = false;
    bool libraryRan = false;
    std::string outcome;
    std::string mapped;
};

TEST_F(ApplicationExecProofE2E, TheApplicationStartedWithAPreloadThatSendsADisconnectIsServedOnlyAsItself) {
    constexpr uid_t nobody = 65534;
    if (!TARNEL_APPLICATION_SET_GROUP_ID) GTEST_SKIP() << "the build did not run as root: the program has no group";
    const fs::path bundle = TARNEL_APPLICATION_BUNDLE;
    const fs::path program = bundle / "Contents" / "MacOS" / "Tarnel Direct";
    // A copy of the bundle whose program lost its bit, as a copy that keeps
    // no mode does: the same bytes, the same valid signature.
    const fs::path copy = harness_->base() / "copy" / "Tarnel Direct.app";
    fs::create_directories(copy.parent_path());
    fs::copy(bundle, copy, fs::copy_options::recursive);
    const fs::path unproven = copy / "Contents" / "MacOS" / "Tarnel Direct";
    fs::permissions(unproven, fs::perms(0755));

    // The user's folders, and the library in the user's own folder.
    const fs::path user = harness_->base() / "user";
    fs::create_directories(user);
    fs::permissions(harness_->base(), fs::perms(0755), fs::perm_options::add);
    for (const char* name : {"home", "data", "config", "runtime"}) {
        fs::create_directories(user / name);
        ASSERT_EQ(::chown((user / name).c_str(), nobody, nobody), 0);
        fs::permissions(user / name, fs::perms::owner_all);
    }
    ASSERT_EQ(::chown(user.c_str(), nobody, nobody), 0);
    const fs::path library = user / "libinjected.so";
    fs::copy_file(TARNEL_INJECTED_LIBRARY, library);
    ASSERT_EQ(::chown(library.c_str(), nobody, nobody), 0);
    std::string request;
    for (const unsigned char byte : ipc::encodeRequest({"disconnectTunnelWithReply:", {}})) {
        static constexpr char digits[] = "0123456789abcdef";
        request += digits[byte >> 4];
        request += digits[byte & 15];
    }
    const fs::path marker = user / "ran";
    const fs::path outcome = user / "outcome";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=") || text.starts_with("LSAN_OPTIONS=")) {
            environment.emplace_back(text);
        }
    }
    environment.insert(environment.end(),
                       {"QT_QPA_PLATFORM=offscreen", "HOME=" + (user / "home").string(),
                        "XDG_DATA_HOME=" + (user / "data").string(), "XDG_CONFIG_HOME=" + (user / "config").string(),
                        "XDG_RUNTIME_DIR=" + (user / "runtime").string(), "LD_PRELOAD=" + library.string(),
                        "TARNEL_INJECTED_MARKER=" + marker.string(), "TARNEL_INJECTED_ERASE=1",
                        "TARNEL_INJECTED_MOVE=after", "TARNEL_INJECTED_SOCKET=" + harness_->socket().string(),
                        "TARNEL_INJECTED_REQUEST=" + request, "TARNEL_INJECTED_OUTCOME=" + outcome.string()});
    // A library loaded before the sanitizer's runtime would end the program
    // before it could play its part.
    bool asan = false;
    for (std::string& variable : environment) {
        if (variable.starts_with("ASAN_OPTIONS=")) {
            variable += ":verify_asan_link_order=0";
            asan = true;
        }
    }
    if (!asan) environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    std::vector<char*> environmentEntries;
    for (std::string& variable : environment) environmentEntries.push_back(variable.data());
    environmentEntries.push_back(nullptr);

    // Starts `executable` as "nobody", waits until it listens on its
    // instance socket (a preload has played its part before the program's
    // main), and ends it.
    const auto start = [&](const fs::path& executable) {
        fs::remove(marker);
        fs::remove(outcome);
        fs::remove(user / "runtime" / "app.tarnel.direct.instance");
        std::string path = executable.string();
        std::vector<char*> arguments{path.data(), nullptr};
        ProgramStart result;
        const pid_t started = ::fork();
        if (started < 0) return result;
        if (started == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
            ::execve(arguments[0], arguments.data(), environmentEntries.data());
            ::_exit(127);
        }
        const fs::path socket = user / "runtime" / "app.tarnel.direct.instance";
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !result.listened && !result.ended && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            struct stat found {};
            result.listened = ::lstat(socket.c_str(), &found) == 0 && S_ISSOCK(found.st_mode);
            result.ended = ::waitpid(started, nullptr, WNOHANG) == started;
        }
        if (result.listened) {
            std::istringstream maps(files::readIfExists("/proc/" + std::to_string(started) + "/maps").value_or(""));
            for (std::string line; std::getline(maps, line);) {
                if (line.find("libinjected") != std::string::npos) result.mapped += line + "\n";
            }
        }
        if (!result.ended) {
            ::kill(started, SIGKILL);
            ::waitpid(started, nullptr, 0);
        }
        result.libraryRan = fs::exists(marker);
        result.outcome = files::readIfExists(outcome).value_or("nothing sent");
        return result;
    };

    protect();
    const std::string protection = protectionState();

    // The bundle's program: the loader never loads the library.
    std::string logBefore = harness_->log();
    const ProgramStart proven = start(program);
    EXPECT_TRUE(proven.listened) << (proven.ended ? "the program ended" : "the program never listened");
    EXPECT_FALSE(proven.libraryRan) << "the library ran in the program";
    EXPECT_EQ(proven.outcome, "nothing sent") << harness_->log().substr(logBefore.size());
    EXPECT_EQ(proven.mapped, "");
    EXPECT_EQ(protectionState(), protection);

    // The copy without its bit: the library runs in the application's own
    // process and sends from there, and the helper refuses that process for
    // want of the application's group.
    logBefore = harness_->log();
    const ProgramStart copied = start(unproven);
    EXPECT_TRUE(copied.libraryRan) << "the library did not run in the copy";
    EXPECT_EQ(copied.outcome, "refused");
    const std::string logged = harness_->log().substr(logBefore.size());
    EXPECT_NE(logged.find("client_validation stage=client_exec_peer_group\n"), std::string::npos) << logged;
    EXPECT_EQ(protectionState(), protection);
}

}  // namespace
}  // namespace tarnel::testing
