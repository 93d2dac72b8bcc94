#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app/state/direct_secure_subscription_store.hpp"
#include "app/ui/single_instance.hpp"
#include "app/ui/tarnel_direct_app.hpp"
#include "common/base/files.hpp"
#include "common/process/child_process.hpp"
#include "platform/info_plist.hpp"
#include "platform/keychain/file_keychain.hpp"
#include "platform/runtime_form.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/application_program.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_support.hpp"

// The program and the bundle the build assembles around it.
namespace tarnel::testing {
namespace {

const std::filesystem::path kBundle = TARNEL_APPLICATION_BUNDLE;
const std::filesystem::path kProgram = kBundle / "Contents/MacOS/Tarnel Direct";
static_assert(kApplicationSocketName == SingleInstance::kSocketName);

std::string run(const std::filesystem::path& executable, const std::vector<std::string>& arguments, int& exitCode) {
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = arguments;
    options.output = ChildProcess::Redirect::pipe();
    options.error = ChildProcess::Redirect::toStandardOutput();
    ChildProcess child = ChildProcess::spawn(options);
    ProcessLines output(child);
    output.readUntil([](const std::vector<std::string>&) { return false; }, std::chrono::seconds(60));
    EXPECT_TRUE(child.waitForExit(60.0));
    exitCode = child.exitStatus() ? child.exitStatus()->terminationStatus() : -1;
    std::string text;
    for (const std::string& line : output.lines()) text += line + "\n";
    return text;
}

// What the signing tool says of the signature of `code`, checked against the
// build's development anchor.
std::string describeSignature(const std::filesystem::path& code, int& exitCode) {
    return run(TARNEL_CODESIGN_TOOL,
               {"describe", "--anchor", std::string(TARNEL_CODESIGN_DEVELOPMENT_DIR) + "/anchor.spki.der", code.string()},
               exitCode);
}

TEST(ApplicationBundleTest, TheBundleCarriesTheProgramItsKeysAndTheBuildSignature) {
    const auto info = kBundle / "Contents/Info.plist";
    const struct {
        const char* key;
        std::optional<std::string> value;
    } keys[] = {
        {"CFBundleShortVersionString", TARNEL_PROJECT_VERSION},
        {"CFBundleExecutable", "Tarnel Direct"},
        {"CFBundleIdentifier", "app.tarnel.direct"},
        {"TarnelAccountServiceHost", "account.tarnel.invalid"},
        {"TarnelSupportEmailAddress", "support@tarnel.invalid"},
        {"TarnelTransportManifestRootSPKI",
         std::string_view(TARNEL_TRANSPORT_MANIFEST_ROOT_SPKI).empty()
             ? std::nullopt
             : std::optional<std::string>(TARNEL_TRANSPORT_MANIFEST_ROOT_SPKI)},
    };
    for (const auto& test : keys) EXPECT_EQ(info_plist::string(info, test.key), test.value) << test.key;
    EXPECT_TRUE(std::filesystem::is_regular_file(kProgram));
    EXPECT_TRUE(std::filesystem::is_regular_file(kBundle / "Contents/Resources/bin/sing-box"));

    int exitCode = -1;
    const std::string described = describeSignature(kBundle, exitCode);
    EXPECT_EQ(exitCode, 0) << described;
    EXPECT_NE(described.find("identifier app.tarnel.direct\n"), std::string::npos) << described;
}

// The runtime the window starts is the real one the build pins, uTLS and
// all, signed by the development team as "sing-box": its bytes up to the
// signature are the pinned runtime's.
TEST(ApplicationBundleTest, TheBundleSealsThePinnedRuntimeSignedAsSingBox) {
    const auto runtime = kBundle / "Contents/Resources/bin/sing-box";
    int exitCode = -1;
    const std::string version = run(runtime, {"version"}, exitCode);
    EXPECT_EQ(exitCode, 0) << version;
    const auto features = RuntimeForm::parseVersionOutput(version);
    ASSERT_TRUE(features) << version;
    EXPECT_EQ(features->version, TARNEL_REAL_SING_BOX_VERSION);
    EXPECT_TRUE(features->has(RuntimeForm::utlsTag)) << version;

    // Larger than files::readIfExists reads.
    const auto bytes = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    const std::string sealed = bytes(runtime);
    const std::string pinned = bytes(realRuntime());
    ASSERT_FALSE(pinned.empty());
    EXPECT_GT(sealed.size(), pinned.size());
    EXPECT_TRUE(sealed.starts_with(pinned)) << "the sealed runtime is not the pinned one";
    const std::string described = describeSignature(runtime, exitCode);
    EXPECT_EQ(exitCode, 0) << described;
    EXPECT_TRUE(described.starts_with("identifier sing-box\n")) << described;
}

TEST(ApplicationBundleTest, TheDesktopEntryOpensTheHandoffLinksWithTheBundlesProgram) {
    const auto entry = files::readIfExists(TARNEL_APPLICATION_DESKTOP_ENTRY);
    ASSERT_TRUE(entry);
    for (const std::string& line : {std::string("[Desktop Entry]\n"), std::string("\nType=Application\n"),
                                    std::string("\nMimeType=x-scheme-handler/tarnel-macos-direct;\n"),
                                    "\nExec=\"" + kProgram.string() + "\" %u\n"}) {
        EXPECT_NE(entry->find(line), std::string::npos) << line;
    }
}

// The build's Info.plist step with and without a trust root, and the values
// it refuses to write.
TEST(ApplicationBundleTest, TheInfoPlistStepAddsTheVersionAndANamedTrustRoot) {
    TemporaryDirectory directory;
    const std::string script = std::string(TARNEL_SOURCE_DIR) + "/cmake/TarnelInfoPlist.cmake";
    const std::string templatePlist = std::string(TARNEL_SOURCE_DIR) + "/app/program/Info.plist";
    const auto step = [&](const std::string& version, const std::string& trustRoot, int& exitCode) {
        return run(TARNEL_CMAKE_COMMAND,
                   {"-DTEMPLATE=" + templatePlist, "-DOUTPUT=" + (directory / "Info.plist").string(),
                    "-DVERSION=" + version, "-DTRUST_ROOT=" + trustRoot, "-P", script},
                   exitCode);
    };
    int exitCode = -1;
    step("2.10.3", "MFkwEwYHKoZIzj0CAQ_-", exitCode);
    ASSERT_EQ(exitCode, 0);
    EXPECT_EQ(info_plist::string(directory / "Info.plist", "CFBundleShortVersionString"), "2.10.3");
    EXPECT_EQ(info_plist::string(directory / "Info.plist", "TarnelTransportManifestRootSPKI"), "MFkwEwYHKoZIzj0CAQ_-");
    EXPECT_EQ(info_plist::string(directory / "Info.plist", "TarnelAccountServiceHost"), "account.tarnel.invalid");
    EXPECT_EQ(info_plist::string(directory / "Info.plist", "CFBundleURLName"), std::nullopt) << "nested, not top level";

    for (const auto& [version, trustRoot] : std::vector<std::pair<std::string, std::string>>{
             {"1.0<", ""}, {"1.0", "key</string>"}, {"", ""}}) {
        std::filesystem::remove(directory / "Info.plist");
        step(version, trustRoot, exitCode);
        EXPECT_NE(exitCode, 0) << version << " " << trustRoot;
        EXPECT_FALSE(std::filesystem::exists(directory / "Info.plist")) << version << " " << trustRoot;
    }
}

// The program as the desktop starts it: offscreen, in a user's directories
// of the test's own.
class ApplicationProgramTest : public ::testing::Test {
protected:
    ChildProcess start(std::vector<std::string> arguments) {
        return startApplicationProgram(kProgram, directory.path(), std::move(arguments));
    }

    // Starts the program and waits until it listens. A socket file that an
    // earlier program of the test left (SIGTERM ends one without removing
    // it) is removed first, so that only the new program's counts. None,
    // with the failure added, when it ended or never listened.
    std::optional<ChildProcess> startInstance(std::vector<std::string> arguments) {
        std::filesystem::remove(directory / "runtime" / std::string(kApplicationSocketName));
        ChildProcess program = start(std::move(arguments));
        if (const std::string failure = waitUntilListening(program, directory.path(), 60.0); !failure.empty()) {
            ADD_FAILURE() << failure;
            return std::nullopt;
        }
        return program;
    }

    TemporaryDirectory directory;
};

TEST_F(ApplicationProgramTest, ASecondStartHandsItsLinkToTheRunningProgramAndEnds) {
    std::optional<ChildProcess> first = startInstance({"--selected-route-only-diagnostic"});
    ASSERT_TRUE(first);
    // How soon it ends is a benchmark's (bench/application_start_bench.cpp).
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"tarnel-macos-direct://account/handoff#token=" + std::string(40, 'a')},
          std::vector<std::string>{}}) {
        ChildProcess second = start(arguments);
        ASSERT_TRUE(second.waitForExit(30.0));
        EXPECT_EQ(second.exitStatus()->terminationStatus(), 0);
    }
    EXPECT_TRUE(first->isRunning());
    EXPECT_TRUE(first->stop(10.0, 5.0));
}

// Started under umask 000, the program makes its settings file 0600 in a 0700
// folder. At start it moves the settings' old subscription keys into the
// empty keychain, from the user's own file only: a file that others may
// write is never read, and stays as it was.
TEST_F(ApplicationProgramTest, TheSettingsArePrivateAndAFileOthersMayWriteIsNeverRead) {
    const std::filesystem::path folder = directory / "config" / "Tarnel Direct";
    const std::filesystem::path file = folder / "settings.ini";
    const std::string planted = "[General]\napp.tarnel.direct.subscription=https://planted.test/sub\n";
    struct Case {
        std::string name;
        std::optional<mode_t> plantedMode;
        mode_t fileMode;
        std::optional<std::string> migrated;
    };
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt, 0600, std::nullopt},
        {"the user's own file", 0600, 0600, "https://planted.test/sub"},
        {"a file others may write", 0666, 0666, std::nullopt},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(directory / "data" / "keychain");
        if (c.plantedMode) {
            std::filesystem::create_directory(folder);
            files::writeAtomically(file, planted, *c.plantedMode);
        }
        const mode_t saved = ::umask(0);
        std::optional<ChildProcess> first = startInstance({});
        ::umask(saved);
        ASSERT_TRUE(first) << c.name;
        // Handed over once the program's event loop runs: its start is done.
        ChildProcess second = start({});
        ASSERT_TRUE(second.waitForExit(30.0)) << c.name;
        EXPECT_EQ(second.exitStatus()->terminationStatus(), 0) << c.name;

        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0) << c.name;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << c.name;
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << c.name;
        EXPECT_EQ(status.st_mode & 07777, c.fileMode) << c.name;
        FileKeychain keychain(directory / "data");
        const std::optional<DirectStoredAccess> stored = DirectSecureSubscriptionStore::load(keychain);
        EXPECT_EQ(stored ? std::optional<std::string>(stored->subscription) : std::nullopt, c.migrated) << c.name;
        const std::string text = files::readIfExists(file).value_or("");
        EXPECT_EQ(text.find("planted.test") != std::string::npos, c.plantedMode && !c.migrated) << c.name;
        EXPECT_TRUE(first->stop(10.0, 5.0)) << c.name;
    }
}

// The running program cannot be written into by its own user: started as
// "nobody" by a process of that user, it is no longer dumpable once it runs,
// so that its parent (the one process of the user that even a restricted
// ptrace scope lets in) can neither open its memory for writing
// (/proc/<pid>/mem, the way its owner once wrote 22 bytes into its code) nor
// attach to it as a debugger.
TEST_F(ApplicationProgramTest, ItsOwnUserCannotWriteIntoTheRunningProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs as the user nobody";
    namespace fs = std::filesystem;
    constexpr uid_t nobody = 65534;
    fs::permissions(directory.path(), fs::perms(0755));
    for (const char* name : kApplicationDirectories) {
        fs::create_directory(directory / name);
        ASSERT_EQ(::chown((directory / name).c_str(), nobody, nobody), 0);
        fs::permissions(directory / name, fs::perms::owner_all);
    }
    // Everything the child needs, made before the fork.
    std::vector<std::string> environment = applicationProgramEnvironment(directory.path());
    std::vector<char*> environmentEntries;
    for (std::string& entry : environment) environmentEntries.push_back(entry.data());
    environmentEntries.push_back(nullptr);
    std::string program = kProgram.string();
    std::vector<char*> arguments{program.data(), nullptr};
    const std::string socket = (directory / "runtime" / std::string(kApplicationSocketName)).string();

    // What the user's process found: whether the program listened, and the
    // errno of the open for writing and of the attach (0: they succeeded).
    struct Found {
        int listened = 0;
        int openForWriting = -1;
        int attach = -1;
    };
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t user = ::fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        // Nothing but async-signal-safe calls after a fork of a threaded program.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        const pid_t started = ::fork();
        if (started < 0) ::_exit(2);
        if (started == 0) {
            ::execve(arguments[0], arguments.data(), environmentEntries.data());
            ::_exit(127);
        }
        Found found;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const time_t end = now.tv_sec + 60;
        for (struct stat status {}; !found.listened && now.tv_sec < end; ::clock_gettime(CLOCK_MONOTONIC, &now)) {
            found.listened = ::lstat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
            const timespec pause{0, 5'000'000};
            ::nanosleep(&pause, nullptr);
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(started));
        const int memory = ::open(path, O_RDWR | O_CLOEXEC);
        found.openForWriting = memory >= 0 ? 0 : errno;
        if (memory >= 0) ::close(memory);
        found.attach = ::ptrace(PTRACE_ATTACH, started, nullptr, nullptr) == 0 ? 0 : errno;
        if (found.attach == 0) ::ptrace(PTRACE_DETACH, started, nullptr, nullptr);
        [[maybe_unused]] const ssize_t written = ::write(report[1], &found, sizeof found);
        ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    Found found;
    const ssize_t count = ::read(report[0], &found, sizeof found);
    ::close(report[0]);
    int status = 0;
    ::waitpid(user, &status, 0);
    ASSERT_EQ(count, static_cast<ssize_t>(sizeof found)) << "the user's process ended with " << status;
    EXPECT_TRUE(found.listened) << "the program never listened";
    EXPECT_EQ(found.openForWriting, EACCES) << std::strerror(found.openForWriting);
    EXPECT_EQ(found.attach, EPERM) << std::strerror(found.attach);
}

TEST(ApplicationArgumentsTest, EveryArgumentThatIsNoOptionIsAnOpenedURL) {
    EXPECT_EQ(
        TarnelDirectApp::openedURLs({"Tarnel Direct", "--selected-route-only-diagnostic",
                                     "tarnel-macos-direct://account/handoff#token=x", "https://x.test/", "-x", "",
                                     "a b"}),
        (std::vector<std::string>{"tarnel-macos-direct://account/handoff#token=x", "https://x.test/", "", "a b"}));
    EXPECT_EQ(TarnelDirectApp::openedURLs({"Tarnel Direct"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnel::testing
