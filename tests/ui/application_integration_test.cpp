#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/auxv.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app/state/direct_secure_subscription_store.hpp"
#include "app/tunnel/start_proof.hpp"
#include "app/ui/single_instance.hpp"
#include "app/ui/tarnel_direct_app.hpp"
#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/contract/application_group.hpp"
#include "common/process/child_process.hpp"
#include "platform/info_plist.hpp"
#include "platform/keychain/file_keychain.hpp"
#include "platform/runtime_form.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/application_program.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/virtual_display.hpp"

// The program and the bundle the build assembles around it.
namespace tarnel::testing {
namespace {

const std::filesystem::path kBundle = TARNEL_APPLICATION_BUNDLE;
const std::filesystem::path kProgram = kBundle / "Contents/MacOS/Tarnel Direct";
static_assert(kApplicationSocketName == SingleInstance::kSocketName);
// The group the build gives the program is the one the helper requires.
static_assert(std::string_view(TARNEL_APPLICATION_GROUP) == ApplicationGroup::name);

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

// The program is set-group-ID to the application's group and owned by root,
// and the bundle's signature, checked above, still holds: a change of mode
// and owner changes no byte.
TEST(ApplicationBundleTest, TheProgramIsSetGroupIDToTheApplicationsGroup) {
    if (!TARNEL_APPLICATION_SET_GROUP_ID) GTEST_SKIP() << "the build did not run as root: the program has no group";
    const group* entry = ::getgrnam(TARNEL_APPLICATION_GROUP);
    ASSERT_NE(entry, nullptr) << TARNEL_APPLICATION_GROUP;
    struct stat status {};
    ASSERT_EQ(::stat(kProgram.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, entry->gr_gid);
    EXPECT_EQ(status.st_mode & 07777, 02755u);
    int exitCode = -1;
    const std::string described = describeSignature(kBundle, exitCode);
    EXPECT_EQ(exitCode, 0) << described;
}

// The build's group step on a program of the test's own: as root it gives
// the program root, the group and mode 2755 after a change of owner (which
// clears the bit); a group the system lacks fails the step and leaves the
// program as it was; a build that is not root leaves it too, and says the
// helper will refuse it. Root changes nothing through a link, nor in a place
// a user may change: a link in the program's place (a user's link to a file
// of root's), a link on the way, a folder of another user's or one others
// may write, and a sticky folder while users may link files not theirs
// (the kernel's setting, given to the step as a file) each fail the step
// before anything changes.
TEST(ApplicationBundleTest, TheGroupStepGivesTheProgramItsGroupOrSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the step changes a file's owner";
    const group* entry = ::getgrnam(TARNEL_APPLICATION_GROUP);
    if (entry == nullptr) GTEST_SKIP() << "no group " << TARNEL_APPLICATION_GROUP << " (scripts/setup makes it)";
    namespace fs = std::filesystem;
    const std::string script = std::string(TARNEL_SOURCE_DIR) + "/cmake/TarnelApplicationGroup.cmake";
    const std::string granted = "0:" + std::to_string(entry->gr_gid) + " 2755";
    // Where the program goes: a plain file in `folder` under the test's own
    // folder, made as the build makes it.
    const auto plain = [](const fs::path& folder) {
        fs::create_directories(folder);
        files::writeAtomically(folder / "program", "#!/bin/sh\n", 0755);
        return folder / "program";
    };
    const struct {
        const char* name;
        // Makes the case under the folder given; the path the step is given.
        std::function<fs::path(const fs::path&)> make;
        std::string group = TARNEL_APPLICATION_GROUP;
        const char* required = "ON";
        const char* hardLinksProtected = "1\n";
        int exitCode = 0;
        // The file the step must change or leave, as "uid:gid mode" after it.
        const char* looked = "program";
        std::string owner = "0:0 755";
        std::string said = "";
    } cases[] = {
        {"the application's group", [&](const fs::path& base) { return plain(base); }, TARNEL_APPLICATION_GROUP,
         "ON", "1\n", 0, "program", granted, ""},
        {"a group the system lacks", [&](const fs::path& base) { return plain(base); }, "tarnel-no-such-group", "ON",
         "1\n", 1, "program", "0:0 755", "The system group tarnel-no-such-group is missing: scripts/setup makes it"},
        {"a build that is not root", [&](const fs::path& base) { return plain(base); }, TARNEL_APPLICATION_GROUP,
         "OFF", "1\n", 0, "program", "0:0 755", "the helper refuses it"},
        {"a link to a file of root's",
         [](const fs::path& base) {
             files::writeAtomically(base / "secret", "root's alone", 0600);
             fs::create_symlink(base / "secret", base / "link");
             return base / "link";
         },
         TARNEL_APPLICATION_GROUP, "ON", "1\n", 1, "secret", "0:0 600",
         "it is a symbolic link, not a regular file; nothing was changed"},
        {"a link on the way",
         [&](const fs::path& base) {
             plain(base / "real");
             fs::create_directory_symlink(base / "real", base / "via");
             return base / "via" / "program";
         },
         TARNEL_APPLICATION_GROUP, "ON", "1\n", 1, "real/program", "0:0 755",
         "is not root's alone (it is a symbolic link); nothing was changed"},
        {"a folder of another user's",
         [&](const fs::path& base) {
             const fs::path program = plain(base / "users");
             if (::chown((base / "users").c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
             return program;
         },
         TARNEL_APPLICATION_GROUP, "ON", "1\n", 1, "users/program", "0:0 755",
         "is not root's alone (its owner is user 65534, not root)"},
        {"a folder others may write",
         [&](const fs::path& base) {
             const fs::path program = plain(base / "open");
             fs::permissions(base / "open", fs::perms(0777));
             return program;
         },
         TARNEL_APPLICATION_GROUP, "ON", "1\n", 1, "open/program", "0:0 755",
         "is not root's alone (others than root may write it)"},
        {"a sticky folder, links protected",
         [&](const fs::path& base) {
             const fs::path program = plain(base / "sticky");
             fs::permissions(base / "sticky", fs::perms(01777));
             return program;
         },
         TARNEL_APPLICATION_GROUP, "ON", "1\n", 0, "sticky/program", granted, ""},
        {"a sticky folder, links unprotected",
         [&](const fs::path& base) {
             const fs::path program = plain(base / "sticky");
             fs::permissions(base / "sticky", fs::perms(01777));
             return program;
         },
         TARNEL_APPLICATION_GROUP, "ON", "0\n", 1, "sticky/program", "0:0 755",
         "it is sticky, but users may link files that are not theirs"},
    };
    for (const auto& item : cases) {
        TemporaryDirectory directory;
        const fs::path base = fs::canonical(directory.path());
        const fs::path program = item.make(base);
        const fs::path setting = base / "protected_hardlinks";
        files::writeAtomically(setting, item.hardLinksProtected, 0644);
        int exitCode = -1;
        const std::string said = run(TARNEL_CMAKE_COMMAND,
                                     {"-DPROGRAM=" + program.string(), "-DGROUP=" + item.group,
                                      std::string("-DREQUIRED=") + item.required,
                                      "-DHARD_LINK_SETTING=" + setting.string(), "-P", script},
                                     exitCode);
        EXPECT_EQ(exitCode, item.exitCode) << item.name << ": " << said;
        struct stat status {};
        ASSERT_EQ(::lstat((base / item.looked).c_str(), &status), 0) << item.name;
        EXPECT_EQ(std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " " +
                      (std::ostringstream() << std::oct << (status.st_mode & 07777)).str(),
                  item.owner)
            << item.name;
        // CMake wraps its messages; the words are compared without the breaks.
        std::string flat;
        for (const char c : said) {
            if (c == '\n') {
                if (!flat.empty() && flat.back() != ' ') flat += ' ';
            } else if (c != ' ' || (!flat.empty() && flat.back() != ' ')) {
                flat += c;
            }
        }
        EXPECT_NE(flat.find(item.said), std::string::npos) << item.name << ": " << said;
    }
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

// A start the helper will refuse says why, once, on its error output, with
// the helper's own judge of its process, and goes on (here it hands its link
// to the running program and ends): started by a program that already holds
// the application's group, whose exec changed no group, or a copy of the
// program that kept no owner or mode, as a build without root leaves it. A
// start from the user's shell says nothing of the kind.
TEST_F(ApplicationProgramTest, AStartWithoutTheExecProofSaysWhyTheHelperWillRefuseIt) {
    if (!TARNEL_APPLICATION_SET_GROUP_ID) GTEST_SKIP() << "the build did not run as root: the program has no group";
    const group* entry = ::getgrnam(TARNEL_APPLICATION_GROUP);
    ASSERT_NE(entry, nullptr) << TARNEL_APPLICATION_GROUP;
    std::optional<ChildProcess> first = startInstance({"--selected-route-only-diagnostic"});
    ASSERT_TRUE(first);
    const std::filesystem::path copy = directory / "copy";
    std::filesystem::copy_file(kProgram, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    const auto line = [](UnprovenStart cause) {
        return "Tarnel Direct: " + std::string(unprovenStartNotice(cause).english) + "\n";
    };
    const struct {
        const char* what;
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {"from a shell", kProgram, {}, ""},
        {"by a program that holds the group", "/usr/bin/setpriv",
         {"--regid=" + std::to_string(entry->gr_gid), "--clear-groups", "--", kProgram.string()},
         line(UnprovenStart::startedByGroupHolder)},
        {"a copy that kept no mode", copy, {}, line(UnprovenStart::builtWithoutRoot)},
    };
    for (const auto& item : cases) {
        ChildProcess::Options options;
        options.executable = item.executable;
        options.arguments = item.arguments;
        options.arguments.push_back("tarnel-macos-direct://account/handoff#token=" + std::string(40, 'a'));
        options.environment = applicationProgramEnvironment(directory.path());
        options.inputRedirect = ChildProcess::Redirect::null();
        options.output = ChildProcess::Redirect::pipe();
        options.error = ChildProcess::Redirect::toStandardOutput();
        ChildProcess second = ChildProcess::spawn(options);
        ProcessLines output(second);
        output.readUntil([](const std::vector<std::string>&) { return false; }, std::chrono::seconds(30));
        ASSERT_TRUE(second.waitForExit(30.0)) << item.what;
        EXPECT_EQ(second.exitStatus()->terminationStatus(), 0) << item.what;
        std::string said;
        for (const std::string& text : output.lines()) {
            if (text.starts_with("Tarnel Direct: ")) said += text + "\n";
        }
        EXPECT_EQ(said, item.said) << item.what;
    }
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

// A file of /proc/<pid>, or nothing once the process is gone.
std::optional<std::string> processFile(pid_t pid, const char* name) {
    try {
        return files::readIfExists("/proc/" + std::to_string(pid) + "/" + name);
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

// What the kernel shows of a running process: AT_SECURE of its auxiliary
// vector, and a line of its status ("Gid", for one).
std::optional<unsigned long> secureExecution(pid_t pid) {
    const auto auxv = processFile(pid, "auxv");
    if (!auxv) return std::nullopt;
    for (std::size_t at = 0; at + 2 * sizeof(unsigned long) <= auxv->size(); at += 2 * sizeof(unsigned long)) {
        unsigned long pair[2];
        std::memcpy(pair, auxv->data() + at, sizeof pair);
        if (pair[0] == AT_SECURE) return pair[1];
    }
    return std::nullopt;
}
std::string statusLine(pid_t pid, std::string_view key) {
    const std::string text = processFile(pid, "status").value_or("");
    const std::size_t at = text.find("\n" + std::string(key) + ":");
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Started by its user from a shell that names a planted library three ways
// (LD_PRELOAD, a "platforms" folder under QT_PLUGIN_PATH, where Qt would
// take it as the platform plugin, and a folder Qt's -platformpluginpath
// argument names) and Qt's option of a platform that needs a display it
// lacks, the program runs and listens, carrying the
// kernel's proof of its exec: secure execution (AT_SECURE 1) and the
// application's group as its real, effective, saved and file-system group.
// The planted library never runs in it and is never mapped: the loader
// ignores the preload in secure execution, and the program removed Qt's
// variables before Qt started and gave Qt no argument but its name. Without
// the set-group-ID bit the preload runs; without the environment's
// allow-list Qt loads the plugin; with the arguments handed to Qt, Qt takes
// the platform and the program ends.
TEST_F(ApplicationProgramTest, StartedByItsUserItCarriesTheExecProofAndLoadsNoLibraryTheEnvironmentNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs as the user nobody";
    if (!TARNEL_APPLICATION_SET_GROUP_ID) GTEST_SKIP() << "the build did not run as root: the program has no group";
    namespace fs = std::filesystem;
    constexpr uid_t nobody = 65534;
    const group* entry = ::getgrnam(TARNEL_APPLICATION_GROUP);
    ASSERT_NE(entry, nullptr) << TARNEL_APPLICATION_GROUP;
    const gid_t applicationGroup = entry->gr_gid;
    fs::permissions(directory.path(), fs::perms(0755));
    for (const char* name : kApplicationDirectories) {
        fs::create_directory(directory / name);
        ASSERT_EQ(::chown((directory / name).c_str(), nobody, nobody), 0);
        fs::permissions(directory / name, fs::perms::owner_all);
    }
    // The user's planted copies, in folders the user owns.
    const fs::path planted = directory / "planted";
    const fs::path preload = planted / "preload" / "libplanted.so";
    const fs::path pluginPath = planted / "plugins";
    const fs::path argumentPath = planted / "argument";
    const std::vector<fs::path> libraries = {preload, pluginPath / "platforms" / "libplanted.so",
                                             argumentPath / "libplanted.so"};
    for (const fs::path& library : libraries) {
        fs::create_directories(library.parent_path());
        fs::copy_file(TARNEL_PLANTED_QT_PLUGIN, library);
    }
    for (const fs::path& folder :
         {planted, preload.parent_path(), pluginPath, pluginPath / "platforms", argumentPath}) {
        ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    }
    std::vector<std::string> environment;
    for (std::string& variable : applicationProgramEnvironment(directory.path())) {
        // A library loaded before the sanitizer's runtime would end the
        // program before the library's sign could show.
        if (variable.starts_with("ASAN_OPTIONS=")) variable += ":verify_asan_link_order=0";
        environment.push_back(std::move(variable));
    }
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string& variable) { return variable.starts_with("ASAN_OPTIONS="); })) {
        environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    environment.insert(environment.end(), {"LD_PRELOAD=" + preload.string(), "QT_PLUGIN_PATH=" + pluginPath.string()});
    // Everything the child needs, made before the fork.
    std::vector<char*> environmentEntries;
    for (std::string& variable : environment) environmentEntries.push_back(variable.data());
    environmentEntries.push_back(nullptr);
    std::string program = kProgram.string();
    // Qt's options as the user may add them: a platform that cannot start
    // without a display (Qt that took it would end the program), and a
    // folder of plugins.
    std::vector<std::string> options = {"-platform", "xcb", "-platformpluginpath", argumentPath.string()};
    std::vector<char*> arguments{program.data()};
    for (std::string& option : options) arguments.push_back(option.data());
    arguments.push_back(nullptr);

    const pid_t started = ::fork();
    ASSERT_GE(started, 0);
    if (started == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(126);
        ::execve(arguments[0], arguments.data(), environmentEntries.data());
        ::_exit(127);
    }
    const fs::path socket = directory / "runtime" / std::string(kApplicationSocketName);
    bool listened = false;
    bool ended = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !listened && !ended && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        struct stat status {};
        listened = ::lstat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
        ended = ::waitpid(started, nullptr, WNOHANG) == started;
    }
    std::optional<unsigned long> secure;
    std::string gidLine;
    std::string mappedPlanted;
    if (listened) {
        secure = secureExecution(started);
        gidLine = statusLine(started, "Gid");
        std::istringstream maps(processFile(started, "maps").value_or(""));
        for (std::string line; std::getline(maps, line);) {
            if (line.find("libplanted") != std::string::npos) mappedPlanted += line + "\n";
        }
    }
    if (!ended) {
        ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
    }
    EXPECT_TRUE(listened) << (ended ? "the program ended" : "the program never listened");
    for (const fs::path& library : libraries) {
        EXPECT_FALSE(fs::exists(library.string() + ".loaded")) << "the planted library ran: " << library;
    }
    if (!listened) return;
    EXPECT_EQ(secure, 1ul);
    const std::string group = std::to_string(applicationGroup);
    EXPECT_EQ(gidLine, "Gid:\t" + group + "\t" + group + "\t" + group + "\t" + group);
    EXPECT_EQ(mappedPlanted, "");
}

// The processes below `ancestor` (at any depth) that run `executableName`.
std::vector<pid_t> descendantsRunning(pid_t ancestor, std::string_view executableName) {
    namespace fs = std::filesystem;
    const auto parentOf = [](pid_t pid) -> pid_t {
        const std::string stat = processFile(pid, "stat").value_or("");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        return parent;
    };
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::error_code ignored;
        if (fs::read_symlink(entry.path() / "exe", ignored).filename() != executableName) continue;
        for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == ancestor) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// The group ids a process holds, from its status: the "Gid:" line's four
// and the "Groups:" line's.
std::vector<std::string> groupIDs(pid_t pid) {
    std::vector<std::string> ids;
    for (const char* key : {"Gid", "Groups"}) {
        std::istringstream words(statusLine(pid, key));
        std::string word;
        words >> word;  // the key
        while (words >> word) ids.push_back(word);
    }
    return ids;
}

// The launcher's test program, root's and set-group-ID to the application's
// group in a folder of the test's own, started through setpriv with the
// credentials and environment `spawn` is given; `ask` writes one command
// and reads its one line of answer.
class LauncherProgramRun {
public:
    explicit LauncherProgramRun(gid_t group) {
        std::filesystem::permissions(directory_.path(), std::filesystem::perms(0755));
        program_ = directory_ / "program";
        std::filesystem::copy_file(TARNEL_LAUNCHER_TEST_PROGRAM, program_);
        if (::chown(program_.c_str(), 0, group) != 0) throw std::runtime_error("cannot give the program its group");
        std::filesystem::permissions(program_, std::filesystem::perms(02755));
    }
    LauncherProgramRun(const LauncherProgramRun&) = delete;
    LauncherProgramRun& operator=(const LauncherProgramRun&) = delete;
    ~LauncherProgramRun() { end(); }

    [[nodiscard]] const TemporaryDirectory& directory() const { return directory_; }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }

    void spawn(std::vector<std::string> credentials, std::vector<std::string> environment) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the program's input");
        UniqueFd readEnd(input[0]);
        writeEnd_ = UniqueFd(input[1]);
        ChildProcess::Options options;
        options.executable = "/usr/bin/setpriv";
        options.arguments = std::move(credentials);
        for (std::string argument : {std::string("--clear-groups"), std::string("--"), program_.string(),
                                     std::string(TARNEL_ACCOUNT_PORTAL_PROGRAM)}) {
            options.arguments.push_back(std::move(argument));
        }
        options.environment = std::move(environment);
        options.inputRedirect = ChildProcess::Redirect::to(readEnd.get());
        options.output = ChildProcess::Redirect::pipe();
        child_.emplace(ChildProcess::spawn(options));
        output_.emplace(*child_);
    }

    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(writeEnd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        const std::size_t before = output_->lines().size();
        output_->readUntil([before](const std::vector<std::string>& lines) { return lines.size() > before; },
                           std::chrono::seconds(120));
        return output_->lines().size() > before ? output_->lines()[before] : "";
    }

    // Ends its input, on which it ends.
    void end() {
        writeEnd_ = UniqueFd();
        if (child_ && !child_->waitForExit(30.0)) child_->stop(5.0, 5.0);
    }

private:
    TemporaryDirectory directory_;
    std::filesystem::path program_;
    UniqueFd writeEnd_;
    std::optional<ChildProcess> child_;
    std::optional<ProcessLines> output_;
};

// The application's start, set-group-ID and started by its user, and the
// programs it starts for that user through its launcher: the launcher, the
// account portal's program with its web engine's processes, and the browser
// the desktop's opener (the real xdg-open, through a desktop entry and the
// user's mimeapps.list) starts. The program itself keeps the kernel's proof
// and the group as all four ids; none of the others holds the group in any
// id, the launcher refuses a URL that is no page or mail link, and the
// portal loads in the engine's sandbox.
TEST(ApplicationLauncherTest, TheProgramsStartedForTheUserHoldNoneOfTheApplicationsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs set-group-ID as the user nobody";
    namespace fs = std::filesystem;
    constexpr uid_t nobody = 65534;
    const group* entry = ::getgrnam(TARNEL_APPLICATION_GROUP);
    if (entry == nullptr) GTEST_SKIP() << "no group " << TARNEL_APPLICATION_GROUP << " (scripts/setup makes it)";
    const std::string applicationGroup = std::to_string(entry->gr_gid);
    LauncherProgramRun run(entry->gr_gid);
    const TemporaryDirectory& directory = run.directory();
    for (const char* name : {"home", "runtime", "config", "data", "data/applications", "record"}) {
        fs::create_directory(directory / name);
        ASSERT_EQ(::chown((directory / name).c_str(), nobody, nobody), 0);
        fs::permissions(directory / name, fs::perms::owner_all);
    }
    fs::permissions(directory / "record", fs::perms(0755));
    const fs::path record = directory / "record" / "opened";
    files::writeAtomically(directory / "config" / "mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=tarnel-browser.desktop\n"
                           "x-scheme-handler/mailto=tarnel-browser.desktop\n",
                           0644);
    files::writeAtomically(directory / "data" / "applications" / "tarnel-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Browser\nExec=" +
                               std::string(TARNEL_BROWSER_STANDIN) + " " + record.string() + " %u\n",
                           0644);
    std::optional<VirtualDisplay> display = VirtualDisplay::start();
    ASSERT_TRUE(display) << "the X server did not start";

    run.spawn({"--reuid=65534", "--regid=65534"},
              {"DISPLAY=" + display->display(), "QT_QPA_PLATFORM=xcb", "HOME=" + (directory / "home").string(),
               "XDG_RUNTIME_DIR=" + (directory / "runtime").string(),
               "XDG_CONFIG_HOME=" + (directory / "config").string(),
               "XDG_DATA_HOME=" + (directory / "data").string(),
               // No session bus: the toolkit's accessibility bridge would wait on one.
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (directory / "no-session-bus").string()});
    const auto ask = [&run](const std::string& command) { return run.ask(command); };
    const pid_t pid = run.pid();
    const std::string launcherLine = ask("launcher");
    const std::string openedPage = ask("open https://account.tarnel.test/account/?lang=en");
    const std::string openedMail = ask("open mailto:help@tarnel.test");
    const std::string refused = ask("open javascript:alert(1)");
    const std::string portalLine = ask("portal https://account.tarnel.test/account/?lang=en&channel=macos-direct");
    const std::optional<unsigned long> programSecure = secureExecution(pid);
    const std::vector<std::string> programGroups = groupIDs(pid);
    struct Seen {
        std::string what;
        pid_t pid;
        std::vector<std::string> groups;
    };
    std::vector<Seen> started;
    if (launcherLine.starts_with("launcher ")) {
        const pid_t launcher = std::stoi(launcherLine.substr(9));
        started.push_back({"the launcher", launcher, groupIDs(launcher)});
    }
    if (portalLine.starts_with("portal ") && portalLine != "portal failed") {
        const pid_t portal = std::stoi(portalLine.substr(7));
        started.push_back({"the portal", portal, groupIDs(portal)});
        for (const pid_t process : descendantsRunning(portal, "QtWebEngineProcess")) {
            started.push_back({"the portal's engine process", process, groupIDs(process)});
        }
    }
    std::optional<std::string> browsers;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        browsers = files::readIfExists(record);
        if (browsers && std::count(browsers->begin(), browsers->end(), '\n') >= 2) break;
    }
    run.end();

    EXPECT_EQ(programSecure, 1ul);
    EXPECT_EQ(programGroups, std::vector<std::string>(4, applicationGroup)) << "the program keeps its group";
    EXPECT_EQ(openedPage, "opened true");
    EXPECT_EQ(openedMail, "opened true");
    EXPECT_EQ(refused, "opened false");
    EXPECT_TRUE(portalLine.starts_with("portal ") && portalLine != "portal failed") << portalLine;
    EXPECT_GE(started.size(), 3u) << "the launcher, the portal and its engine's processes";
    for (const Seen& process : started) {
        EXPECT_FALSE(process.groups.empty()) << process.what << " " << process.pid;
        EXPECT_EQ(std::count(process.groups.begin(), process.groups.end(), applicationGroup), 0)
            << process.what << " " << process.pid << " holds the group";
    }
    // Each line: the URL, then the browser's "Gid:" and "Groups:" lines.
    ASSERT_TRUE(browsers);
    std::istringstream lines(*browsers);
    std::vector<std::string> opened;
    for (std::string line; std::getline(lines, line);) {
        opened.push_back(line.substr(0, line.find('\t')));
        while (line.ends_with(' ') || line.ends_with('\t')) line.pop_back();
        EXPECT_EQ(line.substr(line.find('\t')), "\tGid:\t65534\t65534\t65534\t65534\tGroups:") << line;
    }
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"https://account.tarnel.test/account/?lang=en",
                                                "mailto:help@tarnel.test"}));
}

// A start by a process that already holds the application's group as its
// real group: the launcher has no other group to go to, so it serves
// nothing, and no link the program opens runs with the group.
TEST(ApplicationLauncherTest, ALauncherThatCannotGiveUpTheGroupServesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs set-group-ID as the user nobody";
    const group* entry = ::getgrnam(TARNEL_APPLICATION_GROUP);
    if (entry == nullptr) GTEST_SKIP() << "no group " << TARNEL_APPLICATION_GROUP << " (scripts/setup makes it)";
    LauncherProgramRun run(entry->gr_gid);
    run.spawn({"--reuid=65534", "--regid=" + std::to_string(entry->gr_gid)},
              {"HOME=" + run.directory().path().string()});
    const std::string launcherLine = run.ask("launcher");
    const std::string opened = run.ask("open https://account.tarnel.test/account/?lang=en");
    run.end();

    EXPECT_TRUE(launcherLine.starts_with("launcher ")) << launcherLine;
    EXPECT_EQ(opened, "opened false");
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
