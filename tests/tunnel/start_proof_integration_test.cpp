#include "app/tunnel/start_proof.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/unique_fd.hpp"
#include "common/process/child_process.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_support.hpp"

// The application's look at its own start, in real processes: the helper's
// judge on the process itself, and the cause it names for each way a start
// goes unproven.

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr gid_t kUsersGroup = 4242;        // not the application's
constexpr gid_t kApplicationGroup = 65534;  // "nogroup", named as the application's group
constexpr const char* kApplicationGroupName = "nogroup";

// The program that judges its own start (tarnel-start-proof-program),
// started by `command` (whose last part runs it), with an input of the
// test's own: it judges once a line comes.
class JudgingProgram {
public:
    explicit JudgingProgram(const std::vector<std::string>& command) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        input_ = UniqueFd(input[1]);
        const UniqueFd childInput(input[0]);
        ChildProcess::Options options;
        options.executable = command.front();
        options.arguments.assign(command.begin() + 1, command.end());
        options.inputRedirect = ChildProcess::Redirect::to(childInput.get());
        options.output = ChildProcess::Redirect::pipe();
        process_.emplace(ChildProcess::spawn(options));
        lines_.emplace(*process_);
        if (!lines_->readUntil([](const auto& lines) { return !lines.empty(); }) || lines_->lines().front() != "ready") {
            throw std::runtime_error("the program did not start");
        }
    }
    ~JudgingProgram() {
        input_.reset();
        if (process_ && !process_->waitForExit(10.0)) (void)process_->stop(1.0, 1.0);
    }
    JudgingProgram(const JudgingProgram&) = delete;
    JudgingProgram& operator=(const JudgingProgram&) = delete;

    // What the program finds of its start now.
    std::string judged() {
        const std::size_t seen = lines_->lines().size();
        if (::write(input_.get(), "\n", 1) != 1) return "no input";
        if (!lines_->readUntil([seen](const auto& lines) { return lines.size() > seen; })) return "no answer";
        return lines_->lines().back();
    }

private:
    UniqueFd input_;
    std::optional<ChildProcess> process_;
    std::optional<ProcessLines> lines_;
};

// The arguments that start `command` as the user, in a group of its own.
std::vector<std::string> asUser(const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser),
                                       "--regid=" + std::to_string(kUsersGroup), "--clear-groups", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Each way a start goes unproven, started by its user as the application is
// (not dumpable once it runs, so that it cannot read its own /proc/self
// files that only its owner could): the cause the program names for it.
TEST(StartProof, TheProgramNamesTheCauseOfEachStartTheHelperRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs are made root's and set-group-ID";
    const fs::path judging = TARNEL_START_PROOF_PROGRAM;
    TemporaryDirectory temporary;
    const fs::path base = realPath(temporary.path());
    fs::permissions(base, fs::perms(0755));
    // root's set-group-ID program where only root can change it.
    const fs::path proven = base / "proven";
    copyFile(judging, proven);
    grantExecProof(proven, kApplicationGroup);
    // What a build without root leaves: the builder's own program, no bit.
    const fs::path built = base / "built";
    copyFile(judging, built);
    ASSERT_EQ(::chown(built.c_str(), kUser, kUsersGroup), 0);
    // root's program in a folder of the user's.
    const fs::path own = base / "own";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), kUser, kUsersGroup), 0);
    const fs::path inOwnFolder = own / "program";
    copyFile(judging, inOwnFolder);
    grantExecProof(inOwnFolder, kApplicationGroup);
    // root's program whose name goes once it runs.
    const fs::path removed = base / "removed";
    copyFile(judging, removed);
    grantExecProof(removed, kApplicationGroup);
    // root's program on a file system mounted nosuid, in a mount namespace of
    // the started program's own.
    const fs::path mounted = base / "nosuid";
    fs::create_directory(mounted);
    const std::string onNosuid =
        "mount -t tmpfs -o nosuid,mode=0755 none \"$1\" && cp \"$2\" \"$1/program\" && chown 0:" +
        std::to_string(kApplicationGroup) + " \"$1/program\" && chmod 2755 \"$1/program\" && exec /usr/bin/setpriv " +
        "--reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUsersGroup) +
        " --clear-groups -- \"$1/program\" " + kApplicationGroupName;

    const struct {
        const char* what;
        std::vector<std::string> command;
        const char* cause;
        std::function<void()> beforeJudging = [] {};
    } cases[] = {
        {"root's program started by its user", asUser({proven, kApplicationGroupName}), "proven"},
        {"built without root", asUser({built, kApplicationGroupName}), "builtWithoutRoot"},
        {"a copy without the bit", asUser({judging, kApplicationGroupName}), "builtWithoutRoot"},
        {"on a file system mounted nosuid",
         {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", onNosuid, "sh", mounted.string(),
          judging.string()},
         "mountedNosuid"},
        {"in a folder of its user", asUser({inOwnFolder, kApplicationGroupName}), "placeNotRootsAlone"},
        {"started by a program that holds the group",
         {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kApplicationGroup),
          "--clear-groups", "--", proven.string(), kApplicationGroupName},
         "startedByGroupHolder"},
        {"started under its user's tracer", asUser({"/usr/bin/strace", "-o", "/dev/null", proven, kApplicationGroupName}),
         "startedUnderTracer"},
        {"its program removed since", asUser({removed, kApplicationGroupName}), "programReplaced",
         [&] { fs::remove(removed); }},
        {"the group missing", asUser({proven, "tarnel-no-such-group"}), "groupMissing"},
    };
    for (const auto& item : cases) {
        JudgingProgram program(item.command);
        item.beforeJudging();
        EXPECT_EQ(program.judged(), item.cause) << item.what;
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
