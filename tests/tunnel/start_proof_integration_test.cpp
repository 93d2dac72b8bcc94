#include "app/tunnel/start_proof.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process_info.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_support.hpp"

// The application's look at its own start, on real processes: the helper's
// judge, and the cause it names for each way a start goes unproven.

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr gid_t kUsersGroup = 4242;        // not the application's
constexpr gid_t kApplicationGroup = 65534;  // "nogroup", named as the application's group
constexpr const char* kApplicationGroupName = "nogroup";

// The handle of a running process.
ProcessHandle handleOf(pid_t pid) {
    const auto identity = ProcessInfo::identity(pid);
    if (!identity) throw std::runtime_error("no identity of " + std::to_string(pid));
    auto handle = ProcessHandle::openMatching(pid, *identity);
    if (!handle) throw std::runtime_error("no handle of " + std::to_string(pid));
    return std::move(*handle);
}

// The one child of `pid` (/proc/<pid>/task/<pid>/children).
pid_t onlyChildOf(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

// The arguments that start `program` as the user, in a group of its own.
std::vector<std::string> asUser(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUsersGroup),
                                       "--clear-groups", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

TEST(StartProof, NamesTheCauseOfEachStartTheHelperRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs are made root's and set-group-ID";
    TemporaryDirectory temporary;
    const fs::path base = realPath(temporary.path());
    fs::permissions(base, fs::perms(0755));
    // root's set-group-ID program where only root can change it.
    const fs::path proven = base / "proven";
    copyFile(testProgram(), proven);
    grantExecProof(proven, kApplicationGroup);
    // What a build without root leaves: the builder's own program, no bit.
    const fs::path built = base / "built";
    copyFile(testProgram(), built);
    ASSERT_EQ(::chown(built.c_str(), kUser, kUsersGroup), 0);
    // root's program in a folder of the user's.
    const fs::path own = base / "own";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), kUser, kUsersGroup), 0);
    const fs::path inOwnFolder = own / "program";
    copyFile(testProgram(), inOwnFolder);
    grantExecProof(inOwnFolder, kApplicationGroup);
    // root's program whose name goes once it runs.
    const fs::path removed = base / "removed";
    copyFile(testProgram(), removed);
    grantExecProof(removed, kApplicationGroup);
    // root's program on a file system mounted nosuid, in a mount namespace of
    // the started program's own.
    const fs::path mounted = base / "nosuid";
    fs::create_directory(mounted);
    const std::string onNosuid =
        "mount -t tmpfs -o nosuid,mode=0755 none \"$1\" && cp \"$2\" \"$1/program\" && chown 0:" +
        std::to_string(kApplicationGroup) + " \"$1/program\" && chmod 2755 \"$1/program\" && exec /usr/bin/setpriv " +
        "--reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUsersGroup) +
        " --clear-groups -- \"$1/program\" 30";

    const struct {
        const char* what;
        std::function<ChildProcess()> start;
        // The judged process: the one started, or its child (a tracer's).
        bool judgeChild;
        std::optional<UnprovenStart> cause;
        const char* group = kApplicationGroupName;
    } cases[] = {
        {"root's program started by its user", [&] { return startProgram("/usr/bin/setpriv", asUser({proven, "30"})); },
         false, std::nullopt},
        {"built without root", [&] { return startProgram("/usr/bin/setpriv", asUser({built, "30"})); }, false,
         UnprovenStart::builtWithoutRoot},
        {"a copy without the bit", [&] { return startProgram("/usr/bin/setpriv", asUser({testProgram(), "30"})); },
         false, UnprovenStart::builtWithoutRoot},
        {"on a file system mounted nosuid",
         [&] {
             return startProgram("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", onNosuid,
                                                      "sh", mounted.string(), testProgram().string()});
         },
         false, UnprovenStart::mountedNosuid},
        {"in a folder of its user", [&] { return startProgram("/usr/bin/setpriv", asUser({inOwnFolder, "30"})); },
         false, UnprovenStart::placeNotRootsAlone},
        {"started by a program that holds the group",
         [&] {
             return startProgram("/usr/bin/setpriv",
                                 {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kApplicationGroup),
                                  "--clear-groups", "--", proven.string(), "30"});
         },
         false, UnprovenStart::startedByGroupHolder},
        {"started under its user's tracer",
         [&] { return startProgram("/usr/bin/setpriv", asUser({"/usr/bin/strace", "-o", "/dev/null", proven, "30"})); },
         true, UnprovenStart::startedUnderTracer},
        {"its program removed since",
         [&] {
             ChildProcess started = startProgram("/usr/bin/setpriv", asUser({removed, "30"}));
             fs::remove(removed);
             return started;
         },
         false, UnprovenStart::programReplaced},
        {"the group missing", [&] { return startProgram("/usr/bin/setpriv", asUser({proven, "30"})); }, false,
         UnprovenStart::groupMissing, "tarnel-no-such-group"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        const ChildProcess process = item.start();
        const pid_t judged = item.judgeChild ? onlyChildOf(process.pid()) : process.pid();
        ASSERT_GT(judged, 0);
        EXPECT_EQ(judgeStart(handleOf(judged), item.group), item.cause);
        // A tracer's child outlives the tracer ended by the test.
        if (item.judgeChild) ::kill(judged, SIGKILL);
    }
}

// The notices name their cause and remedy in both languages, each its own.
TEST(StartProof, EachCauseHasANoticeOfItsOwnInBothLanguages) {
    std::set<std::string_view> seen;
    for (const UnprovenStart cause :
         {UnprovenStart::groupMissing, UnprovenStart::builtWithoutRoot, UnprovenStart::mountedNosuid,
          UnprovenStart::placeNotRootsAlone, UnprovenStart::startedByGroupHolder, UnprovenStart::startedUnderTracer,
          UnprovenStart::programReplaced, UnprovenStart::unreadable}) {
        const UnprovenStartNotice notice = unprovenStartNotice(cause);
        EXPECT_TRUE(notice.english.starts_with("The privileged helper refuses")) << notice.english;
        EXPECT_TRUE(notice.russian.starts_with("Привилегированный помощник отклоняет")) << notice.russian;
        EXPECT_TRUE(seen.insert(notice.english).second) << notice.english;
        EXPECT_TRUE(seen.insert(notice.russian).second) << notice.russian;
        EXPECT_EQ(UnprovenStartError(cause).message(), notice.english);
    }
}

}  // namespace
}  // namespace tarnel::testing
