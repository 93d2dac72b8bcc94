/*
 * Integration tests of SingBoxProcess that run with no network namespace: the exact curl call a
 * probe makes, how curl's exit becomes the probe's result, how a curl that outlives its wait is
 * stopped together with its whole process group, and the refusals a start makes before anything
 * runs. CurlRecorder takes the place of curl with the shell text it is given and records each
 * call's arguments and environment, which the tests then inspect. ScopedEnvironment sets parent
 * variables that the probe must not pass on to curl. livingMembers reads /proc to show that a
 * stopped group has no unfinished member left.
 */
#include "app/tunnel/sing_box_process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/ascii.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "platform/runtime_form.hpp"
#include "common/base/uuid.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tunnel/curl_recorder.hpp"

namespace tarnel {
namespace {

using testing::CurlRecorder;
using testing::TemporaryDirectory;

double uptime() { return SystemClock::shared().uptime(); }

// Only the resource folder and the trace host are set, and everything else keeps its default.
// Passing nullopt gives the "no resource folder" case of the start test.
ProxyProcessSettings settingsFor(std::optional<std::filesystem::path> resources) {
    ProxyProcessSettings settings;
    settings.resourceFolder = std::move(resources);
    settings.traceHost = "trace.tarnel.test";
    return settings;
}

// Sets environment variables for the life of the object, then restores them.
class ScopedEnvironment {
public:
    // The old value is saved before it is overwritten, as nullopt when the variable was unset, so
    // that the destructor can tell an unset variable from an empty one.
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
        for (const auto& [name, value] : variables) {
            const char* old = ::getenv(name.c_str());
            saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // A variable that was absent before is unset here, not set to an empty string.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the same variables a second time, after the first restore.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The processes of the group that have not ended (zombies, which only wait
// for their parent, do not count).
int livingMembers(pid_t group) {
    int living = 0;
    // Every entry under /proc is tried. Entries that are not processes, and processes that end
    // during the scan, have no readable stat line and are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat;
        if (!std::getline(std::ifstream(entry.path() / "stat"), stat)) continue;
        // "pid (comm) state ppid pgrp ...": the name may hold anything but ends at the last ")".
        const auto nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) continue;
        // After the last ")" come the state, the parent and the group. For example, "412 (sh) S 1
        // 412 ..." gives state 'S', parent 1 and group 412.
        std::istringstream fields(stat.substr(nameEnd + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        fields >> state >> parent >> processGroup;
        // A zombie has already ended and only waits for its parent, so it is not counted.
        if (processGroup == group && state != 'Z') ++living;
    }
    return living;
}

TEST(SingBoxProcess, ProbeRunsCurlWithExactlyItsArgumentsWithoutProxiesOrConfiguration) {
    const CurlRecorder recorder("exit 0");
    // Proxy variables in both cases, and homes that hold curl configuration, are set in the parent
    // so the test can show that none of them reach curl.
    const ScopedEnvironment parent({{"https_proxy", "http://127.0.0.9:9"},
                                    {"HTTP_PROXY", "http://127.0.0.9:9"},
                                    {"ALL_PROXY", "socks5://127.0.0.9:9"},
                                    {"NO_PROXY", "*"},
                                    {"no_proxy", "*"},
                                    {"HOME", "/root"},
                                    {"CURL_HOME", "/root"},
                                    {"XDG_CONFIG_HOME", "/root/.config"}});
    ProxyProcessSettings settings = settingsFor(std::nullopt);
    settings.curlEnvironment = {"CURL_CA_BUNDLE=/tmp/test-ca.pem"};
    const SingBoxProcess process(settings);
    // The probe is run twice so that the test can show each probe gets a fresh UUID.
    ASSERT_TRUE(process.probeProxy());
    ASSERT_TRUE(process.probeProxy());

    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    std::vector<std::string> probes;
    for (const auto& call : calls) {
        // Eight fixed arguments come first, then the probe URL.
        ASSERT_EQ(call.arguments.size(), 9u);
        const std::vector<std::string> fixed(call.arguments.begin(), call.arguments.end() - 1);
        EXPECT_EQ(fixed, (std::vector<std::string>{"-4", "-fsS", "--proxy", "http://127.0.0.1:2080",
                                                   "--connect-timeout", "4", "--max-time", "7"}));
        constexpr std::string_view prefix = "https://trace.tarnel.test/cdn-cgi/trace?tarnel_probe=";
        const std::string& url = call.arguments.back();
        ASSERT_TRUE(url.starts_with(prefix)) << url;
        const auto uuid = Uuid::parse(url.substr(prefix.size()));
        ASSERT_TRUE(uuid) << url;
        EXPECT_EQ(uuid->text(), url.substr(prefix.size()));
        probes.push_back(url);

        for (const auto& [name, value] : call.environment) {
            // Any name that ends in "_proxy" in any case is caught, which covers https_proxy,
            // HTTP_PROXY, ALL_PROXY and NO_PROXY.
            EXPECT_FALSE(name.size() >= 6 && ascii::equalIgnoringCase(name.substr(name.size() - 6), "_proxy")) << name;
        }
        // curl gets a home of its own: it is mode 700, it is empty while curl runs, it is gone
        // afterwards, and CURL_HOME and XDG_CONFIG_HOME point to it as well.
        const std::string home = call.environment.at("HOME");
        EXPECT_NE(home, "/root");
        EXPECT_EQ(call.environment.at("CURL_HOME"), home);
        EXPECT_EQ(call.environment.at("XDG_CONFIG_HOME"), home);
        EXPECT_EQ(call.homeMode, "700");
        EXPECT_TRUE(call.homeEntries.empty());
        EXPECT_FALSE(std::filesystem::exists(home)) << "left behind: " << home;
        EXPECT_EQ(call.environment.at("CURL_CA_BUNDLE"), "/tmp/test-ca.pem");
    }
    EXPECT_NE(probes[0], probes[1]);
}

TEST(SingBoxProcess, ProbeIsTrueExactlyWhenCurlExitsZero) {
    const struct {
        const char* then;
        bool succeeds;
    } cases[] = {{"exit 0", true}, {"exit 22", false}, {"kill -TERM $$", false}};
    for (const auto& [then, succeeds] : cases) {
        const CurlRecorder recorder(then);
        EXPECT_EQ(SingBoxProcess(settingsFor(std::nullopt)).probeProxy(), succeeds) << then;
    }
    // When curl cannot be launched at all, the probe returns false instead of throwing.
    const SystemTools::ScopedMapping missing(std::string(SystemTools::curl), "/nonexistent/curl");
    EXPECT_FALSE(SingBoxProcess(settingsFor(std::nullopt)).probeProxy());
}

TEST(SingBoxProcess, ProbeStopsACurlThatOutlivesItsWaitWithEverythingItStarted) {
    // The shell and its sleep both ignore SIGTERM; the sleep's process group
    // is curl's.
    const CurlRecorder recorder("trap '' TERM; echo $$ > \"$(dirname \"$0\")/group\"; sleep 30");
    const double start = uptime();
    EXPECT_FALSE(SingBoxProcess(settingsFor(std::nullopt)).probeProxy());
    const double elapsed = uptime() - start;
    // curl's wait, then its stop (SIGTERM, a grace, SIGKILL, at most a grace
    // more), with room for a slow machine.
    EXPECT_GE(elapsed, SingBoxProcess::kCurlWait);
    // The lower bound shows the probe waited the full kCurlWait. The upper bound allows for
    // SIGTERM, one grace period, SIGKILL, at most one more grace period, and 3 s of slack.
    EXPECT_LE(elapsed, SingBoxProcess::kCurlWait + 2 * SingBoxProcess::kTerminationGrace + 3.0);

    const auto group = files::readIfExists(recorder.path("group"));
    ASSERT_TRUE(group);
    // The shell's pid is the group id, so zero living members means the stop reached the sleep,
    // which ignores SIGTERM, as well as the shell.
    EXPECT_EQ(livingMembers(std::stoi(*group)), 0);
}

TEST(SingBoxProcess, StartRefusesAMissingRuntimeBeforeLaunchingAnything) {
    const CurlRecorder recorder("exit 0");
    TemporaryDirectory resources;
    std::filesystem::create_directories(resources / "bin");
    const auto runtime = resources / "bin/sing-box";
    const std::string configuration = (resources / "proxy-config.json").string();

    const struct {
        const char* what;
        std::function<void()> arrange;
        bool withResources;
    } cases[] = {
        {"no resource folder", [] {}, false},
        {"no bin/sing-box", [] {}, true},
        {"a 0644 file", [&] { files::writeAtomically(runtime, "#!/bin/sh\nsleep 30\n", 0644); }, true},
        {"a directory",
         [&] {
             std::filesystem::remove(runtime);
             std::filesystem::create_directory(runtime);
             std::filesystem::permissions(runtime, std::filesystem::perms(0755));
         },
         true},
    };
    // The cases run in order in one shared directory. "a directory" removes the 0644 file that the
    // case before it wrote.
    for (const auto& [what, arrange, withResources] : cases) {
        arrange();
        SingBoxProcess process(settingsFor(withResources ? std::optional(resources.path()) : std::nullopt));
        try {
            process.start(configuration);
            ADD_FAILURE() << what << ": started";
        } catch (const SingBoxProcessError& error) {
            // Every case, including an existing file or a directory that is not runnable, gives
            // the same binaryMissing error and the same message.
            EXPECT_EQ(error.errorCase(), SingBoxProcessError::Case::binaryMissing) << what;
            EXPECT_EQ(error.message(),
                      "sing-box binary missing. Put it at Resources/bin/sing-box and verify universal macOS 12 "
                      "support.");
        }
        EXPECT_FALSE(process.pid()) << what;
        EXPECT_FALSE(process.isRunning()) << what;
    }
    // A refused start never gets as far as probing, so curl is never called.
    EXPECT_TRUE(recorder.calls().empty());
}

TEST(SingBoxProcess, AStartThatCannotLaunchThrowsTheSpawnErrorUnchanged) {
    const CurlRecorder recorder("exit 0");
    TemporaryDirectory resources;
    std::filesystem::create_directories(resources / "bin");
    // Executable, but no program: no interpreter line.
    files::writeAtomically(resources / "bin/sing-box", "echo never\n", 0755);
    SingBoxProcess process(settingsFor(resources.path()));
    try {
        process.start(resources / "proxy-config.json");
        ADD_FAILURE() << "started";
    } catch (const SystemError& error) {
        // Running a script with no interpreter line makes exec report ENOEXEC. The SystemError
        // comes through as it is, naming the launch and its path.
        EXPECT_EQ(error.errnoValue(), ENOEXEC);
        EXPECT_EQ(error.operation(), "launch " + (resources / "bin/sing-box").string());
    }
    EXPECT_FALSE(process.isRunning());
    EXPECT_FALSE(process.pid());
    EXPECT_TRUE(recorder.calls().empty());
}

// A runtime that says it was built without uTLS is not launched with a route
// that asks for a TLS fingerprint: the start fails closed, naming the kind.
TEST(SingBoxProcess, ARuntimeWithoutUTLSIsNotLaunchedForARouteWithAFingerprint) {
    const CurlRecorder recorder("exit 0");
    TemporaryDirectory resources;
    std::filesystem::create_directories(resources / "bin");
    // The fake runtime appends its arguments to "calls" and says it has quic and gvisor but not
    // with_utls.
    files::writeAtomically(resources / "bin/sing-box",
                           "#!/bin/sh\necho \"$*\" >> '" + (resources / "calls").string() +
                               "'\nprintf 'sing-box version 1.14.4\\nTags: with_quic,with_gvisor\\n'\n",
                           0755);
    const std::filesystem::path configuration = resources / "proxy-config.json";
    files::writeAtomically(configuration, testing::readFixture("sing-box-proxy/shadowtls-proxy.json"), 0600);

    const ScopedLogCapture log;
    SingBoxProcess process(settingsFor(resources.path()));
    try {
        process.start(configuration);
        ADD_FAILURE() << "started";
    } catch (const RuntimeForm::RuntimeFeatureMissing& missing) {
        EXPECT_EQ(missing.message(),
                  "The sing-box runtime 1.14.4 was built without uTLS (build tag with_utls), which the shadowtls "
                  "route needs.");
    }
    // The only call made was the question about its version and tags, so the refused configuration
    // was never run.
    EXPECT_EQ(files::readIfExists(resources / "calls"), "version\n") << "asked what it is, never run";
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, LogLevel::error);
    // The log line names the outbound tag and the kind from the shadowtls fixture, and the tag it
    // lacks.
    EXPECT_EQ(log.entries()[0].text,
              "runtime_feature_missing runtime_version=1.14.4 outbound=tarnel-shadowtls-carrier kind=shadowtls "
              "lacks=with_utls");
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace tarnel
