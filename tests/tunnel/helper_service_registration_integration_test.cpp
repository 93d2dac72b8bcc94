// The helper's registration with systemd, over the systemctl stand-in: the
// statuses it reads, the unit files and calls of a registration, the
// installer on top of it, and the units the application carries.

#include "platform/service/systemd_helper_service_registrar.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/tunnel/helper_service_unit.hpp"
#include "app/tunnel/privileged_helper_installer.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/process/system_tools.hpp"
#include "helper/program/helper_program_info.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::SystemdUnit {
// gtest prints a PathFault through this overload in failure messages, as the entry and its errno,
// so mismatched optional faults below are readable.
void PrintTo(const PathFault& fault, std::ostream* out) {
    *out << fault.entry << " (errno " << fault.errorNumber << ")";
}
}  // namespace tarnel::SystemdUnit

namespace tarnel {
// Prints the status as its integer value, so a mismatch shows the enumerator's number.
void PrintTo(HelperServiceStatus status, std::ostream* out) { *out << static_cast<std::int64_t>(status); }
}  // namespace tarnel

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;
using Status = HelperServiceStatus;

// The checks build the expected log of systemctl calls from these names, so they must match the
// names the registrar uses.
constexpr const char* kUnit = "app.tarnel.direct.helper.service";
constexpr const char* kSocket = "app.tarnel.direct.helper.socket";
// The units as one registration names them, the socket first.
const std::string kBoth = std::string(kSocket) + " " + kUnit;
// The status calls of one reading of the registration.
const std::string kStatusCalls = "is-enabled " + std::string(kUnit) + "\nis-enabled " + kSocket + "\n";

// The stand-in over a unit directory and a state of its own, and a helper
// program for the unit to start.
class Systemd {
public:
    // Through the variables set below, the mapped tool keeps each unit's enablement in
    // state/<unit>.state, finds unit files in units, and appends each call to the calls file. The
    // helper program is written as an executable because the unit's ExecStart names it.
    Systemd() {
        fs::create_directories(units());
        fs::create_directories(state());
        SystemTools::map(SystemTools::systemctl, TARNEL_STANDIN_SYSTEMCTL);
        ::setenv("TARNEL_SYSTEMCTL_ROOT", state().c_str(), 1);
        ::setenv("TARNEL_SYSTEMCTL_UNIT_DIRECTORY", units().c_str(), 1);
        ::setenv("TARNEL_SYSTEMCTL_CALLS", (directory_ / "calls").c_str(), 1);
        files::writeAtomically(program(), "#!/bin/sh\n", 0755);
    }
    // Also unsets the fault and version variables that tests set through the static setters, and
    // clears every tool mapping, so none of them reach the next Systemd.
    ~Systemd() {
        for (const char* name : {"TARNEL_SYSTEMCTL_ROOT", "TARNEL_SYSTEMCTL_UNIT_DIRECTORY", "TARNEL_SYSTEMCTL_CALLS",
                                 "TARNEL_SYSTEMCTL_FAULTS", "TARNEL_SYSTEMCTL_VERSION"}) {
            ::unsetenv(name);
        }
        SystemTools::clearMappings();
    }
    // Not copyable: a copy's destructor would unset the variables and mappings while the original
    // still depended on them.
    Systemd(const Systemd&) = delete;
    Systemd& operator=(const Systemd&) = delete;

    [[nodiscard]] fs::path units() const { return directory_ / "units"; }
    [[nodiscard]] fs::path state() const { return directory_ / "state"; }
    [[nodiscard]] fs::path program() const { return directory_ / "helper"; }
    [[nodiscard]] fs::path unitFile() const { return units() / kUnit; }
    [[nodiscard]] fs::path socketFile() const { return units() / kSocket; }
    // The unit requires the socket unit and starts program(), the file the registrar checks before
    // it registers.
    [[nodiscard]] std::string unitText() const {
        return "[Unit]\nDescription=Tarnel Direct Privileged Helper\nRequires=" + std::string(kSocket) +
               "\n\n[Service]\nExecStart=" + program().string() + "\n\n[Install]\nWantedBy=multi-user.target\n";
    }
    [[nodiscard]] static std::string socketText() {
        return "[Socket]\nListenStream=/run/tarnel-direct/helper.socket\n\n[Install]\nWantedBy=sockets.target\n";
    }
    // Gives an empty string when no call has been made yet, since the calls file does not exist
    // then.
    [[nodiscard]] std::string calls() const { return files::readIfExists(directory_ / "calls").value_or(""); }
    void clearCalls() const { fs::remove(directory_ / "calls"); }
    // Writes one line, "<value>\n", to the unit's state file; the unit is kUnit unless another one
    // is named.
    void setEnablement(const std::string& value, const char* unit = kUnit) const {
        files::writeAtomically(state() / (std::string(unit) + ".state"), value + "\n");
    }
    // The faults are "command:exit=status:text" entries, in the form the tests below give them.
    static void setFaults(const char* faults) { ::setenv("TARNEL_SYSTEMCTL_FAULTS", faults, 1); }
    // The systemd version whose answers the stand-in gives.
    static void setVersion(const char* version) { ::setenv("TARNEL_SYSTEMCTL_VERSION", version, 1); }

    // Built fresh on each call, over this object's unit directory and texts; the shared_ptr is
    // what installerOver hands to the installer as its registrar.
    [[nodiscard]] std::shared_ptr<SystemdHelperServiceRegistrar> registrar() const {
        SystemdHelperService service;
        service.unitText = unitText();
        service.socketUnitText = socketText();
        service.unitDirectory = units();
        return std::make_shared<SystemdHelperServiceRegistrar>(std::move(service));
    }

private:
    TemporaryDirectory directory_;
};

// The helper program must be root's: registration refuses anything else.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the unit's program must belong to root"

// Every identity probe fails as an invalidated connection, and modern registration is always
// chosen, so installModernHelper works through the given registrar.
PrivilegedHelperInstaller installerOver(const std::shared_ptr<HelperServiceRegistrar>& registrar) {
    PrivilegedHelperInstaller::Services services;
    services.probeIdentity = [](double) -> PrivilegedHelperIdentity {
        throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::connectionInvalidated);
    };
    services.registrar = registrar;
    services.usesModernRegistration = [] { return true; };
    return PrivilegedHelperInstaller(std::move(services));
}

TEST(SystemdHelperServiceRegistrar, StatusIsTheUnitsEnablement) {
    Systemd systemd;
    const auto registrar = systemd.registrar();
    // systemd 252 says a missing unit file is missing on standard error,
    // later versions answer "not-found".
    for (const char* version : {"252", "253"}) {
        // The same registrar is asked under both versions and must give notFound each time.
        Systemd::setVersion(version);
        EXPECT_EQ(registrar->status(), Status::notFound) << "no unit file, systemd " << version;
    }
    // None of these texts says that this unit's file is missing, so each one reads as unknown
    // rather than notFound.
    const std::string missing = "is-enabled:exit=1:Failed to get unit file state for ";
    const struct {
        const char* name;
        std::string faults;
        Status status;
    } failures[] = {
        {"another unit is missing", missing + "other.service: No such file or directory", Status::unknown},
        {"another failure", missing + std::string(kUnit) + ": Access denied", Status::unknown},
        {"a failure without a text", "is-enabled:exit=1:", Status::unknown},
    };
    for (const auto& c : failures) {
        // Each case replaces the faults of the one before; the variable is unset after the loop,
        // so the unit cases below run without faults.
        Systemd::setFaults(c.faults.c_str());
        EXPECT_EQ(registrar->status(), c.status) << c.name;
    }
    ::unsetenv("TARNEL_SYSTEMCTL_FAULTS");

    // The two units together: the service's enablement is the registration's
    // (a missing or disabled socket unit is made whole by registering again),
    // an unreadable unit makes it unknown, and only two missing units are
    // none at all. Nothing: no unit file.
    const struct {
        const char* service;
        const char* socket;
        Status status;
    } cases[] = {
        {"enabled", nullptr, Status::enabled},
        {"disabled", nullptr, Status::notRegistered},
        {"masked", nullptr, Status::unknown},
        {"enabled", "enabled", Status::enabled},
        {"enabled", "disabled", Status::enabled},
        {"disabled", "enabled", Status::notRegistered},
        {"disabled", "disabled", Status::notRegistered},
        {"enabled", "masked", Status::unknown},
        {nullptr, "enabled", Status::notRegistered},
        {nullptr, "disabled", Status::notRegistered},
    };
    // Each case writes or removes both unit files before it asks. For example, service nullptr
    // with socket "enabled" removes the unit file but keeps the socket, so the status is
    // notRegistered rather than notFound.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("service ") + (c.service ? c.service : "missing") + ", socket " +
                     (c.socket ? c.socket : "missing"));
        for (const auto& [file, text, enablement, unit] :
             {std::tuple{systemd.unitFile(), systemd.unitText(), c.service, kUnit},
              std::tuple{systemd.socketFile(), Systemd::socketText(), c.socket, kSocket}}) {
            if (enablement == nullptr) {
                // A removed unit gets no new enablement, so its state file from an earlier case
                // stays behind.
                fs::remove(file);
            } else {
                files::writeAtomically(file, text, 0644);
                systemd.setEnablement(enablement, unit);
            }
        }
        EXPECT_EQ(registrar->status(), c.status);
    }
    // A failed is-enabled call without text leaves the status unknown, even with both units
    // present from the last case.
    Systemd::setFaults("is-enabled:exit=1");
    EXPECT_EQ(registrar->status(), Status::unknown) << "a failed call";
}

// A machine that never had the helper: whatever systemd answers for a
// missing unit, the installer writes the unit and enables it.
TEST(SystemdHelperServiceRegistrar, AFreshMachineGetsTheUnit) {
    REQUIRE_ROOT();
    // A new Systemd for each version, so the second version also starts without unit files.
    for (const char* version : {"252", "253"}) {
        Systemd systemd;
        Systemd::setVersion(version);
        const auto registrar = systemd.registrar();
        // "no error" means the install threw nothing.
        EXPECT_EQ(failureOf([&] { (void)installerOver(registrar).installModernHelper(); }), "no error") << version;
        EXPECT_EQ(files::readIfExists(systemd.unitFile()), systemd.unitText()) << version;
        EXPECT_EQ(files::readIfExists(systemd.socketFile()), Systemd::socketText()) << version;
        EXPECT_EQ(registrar->status(), Status::enabled) << version;
        for (const char* unit : {kUnit, kSocket}) {
            EXPECT_TRUE(fs::exists(systemd.state() / (std::string(unit) + ".active"))) << unit << ", " << version;
        }
    }
}

// The stand-in's answers to `is-enabled` are the real tool's: the machine's
// systemctl over a scratch root (--root changes nothing but that root) and
// the stand-in over the same unit directory, told the real version, give the
// same output, standard error and status, in every state the scratch root
// can hold; and the registrar reads the real answers as it must.
TEST(SystemdHelperServiceRegistrar, TheStandInAnswersAsTheRealSystemctl) {
    const fs::path real = "/usr/bin/systemctl";
    // Needs no root, since nothing here registers a unit; only the status is read.
    ASSERT_TRUE(fs::exists(real)) << "systemd's systemctl is missing: scripts/setup installs it";
    BoundedCommandStreams streams;
    streams.captureStandardError = true;
    // With the C locale, whatever the machine's: the stand-in speaks English.
    const auto run = [&](const fs::path& tool, std::vector<std::string> arguments) {
        // The tool runs through env with LC_ALL=C placed before it.
        arguments.insert(arguments.begin(), {"LC_ALL=C", tool.string()});
        return BoundedCommandRunner::run({"/usr/bin/env", std::move(arguments)}, streams, 1 << 16, withinSeconds(60));
    };
    const BoundedCommandResult versionText = run(real, {"--version"});
    ASSERT_EQ(versionText.terminationStatus, 0);
    ASSERT_TRUE(versionText.output.starts_with("systemd ")) << versionText.output;
    // The version is the word right after "systemd ": the text from index 8 up to the next space.
    const std::string version = versionText.output.substr(8, versionText.output.find(' ', 8) - 8);

    Systemd systemd;
    Systemd::setVersion(version.c_str());
    TemporaryDirectory scratch;
    const fs::path root = scratch / "root";
    const fs::path units = root / "etc/systemd/system";
    // Only the root is made, so the first state has no unit directory at all.
    fs::create_directories(root);
    ::setenv("TARNEL_SYSTEMCTL_UNIT_DIRECTORY", units.c_str(), 1);
    // The registrar runs the real tool over the scratch root.
    const fs::path wrapper = scratch / "systemctl";
    // The wrapper passes every argument on after --root, so the registrar's own calls query the
    // scratch root with the real tool.
    files::writeAtomically(wrapper, "#!/bin/sh\nexec " + real.string() + " --root=" + root.string() + " \"$@\"\n",
                           0755);
    SystemTools::map(SystemTools::systemctl, wrapper);
    const auto registrar = systemd.registrar();

    const std::string withInstall = "[Service]\nExecStart=/bin/true\n\n[Install]\nWantedBy=multi-user.target\n";
    const std::string socketWithInstall =
        "[Socket]\nListenStream=/run/tarnel-direct/helper.socket\n\n[Install]\nWantedBy=sockets.target\n";
    // Enables or disables a unit with the real tool; the change must succeed, because the states
    // after it depend on it.
    const auto changeWithRealTool = [&](const char* command, const char* unit) {
        EXPECT_EQ(run(real, {"--root=" + root.string(), command, unit}).terminationStatus, 0) << command;
    };
    // The states are applied in order and build on one another: "disabled again" undoes the
    // earlier enable of the service, and "masked" replaces the unit file written just before it.
    const struct {
        const char* name;
        std::function<void()> change;
        // The stand-in's enablement of the service and of the socket.
        const char* serviceEnablement;
        const char* socketEnablement;
        Status status;
    } states[] = {
        {"an empty root", [] {}, "disabled", "disabled", Status::notFound},
        {"no unit file", [&] { fs::create_directories(units); }, "disabled", "disabled", Status::notFound},
        {"a unit file", [&] { files::writeAtomically(units / kUnit, withInstall, 0644); }, "disabled", "disabled",
         Status::notRegistered},
        {"enabled", [&] { changeWithRealTool("enable", kUnit); }, "enabled", "disabled", Status::enabled},
        {"a socket unit file", [&] { files::writeAtomically(units / kSocket, socketWithInstall, 0644); }, "enabled",
         "disabled", Status::enabled},
        {"the socket enabled", [&] { changeWithRealTool("enable", kSocket); }, "enabled", "enabled", Status::enabled},
        {"disabled again", [&] { changeWithRealTool("disable", kUnit); }, "disabled", "enabled",
         Status::notRegistered},
        {"a unit file without [Install]",
         [&] { files::writeAtomically(units / kUnit, "[Service]\nExecStart=/bin/true\n", 0644); }, "disabled",
         "enabled", Status::unknown},
        {"masked",
         [&] {
             fs::remove(units / kUnit);
             fs::create_symlink("/dev/null", units / kUnit);
         },
         "disabled", "enabled", Status::unknown},
    };
    // For each state, the scripted tool's state files are set to match the real root; both tools
    // must then agree for both units before the registrar's status is checked.
    for (const auto& state : states) {
        state.change();
        systemd.setEnablement(state.serviceEnablement);
        systemd.setEnablement(state.socketEnablement, kSocket);
        std::string answers;
        for (const char* unit : {kUnit, kSocket}) {
            const BoundedCommandResult answer = run(real, {"--root=" + root.string(), "is-enabled", unit});
            EXPECT_EQ(run(TARNEL_STANDIN_SYSTEMCTL, {"is-enabled", unit}), answer) << state.name << ", " << unit;
            // The real answers for both units are gathered to show alongside a failed status
            // check.
            answers += answer.output + answer.standardError;
        }
        EXPECT_EQ(registrar->status(), state.status) << state.name << ": " << answers;
    }
}

TEST(SystemdHelperServiceRegistrar, RegisteringWritesTheUnitReloadsAndEnablesIt) {
    REQUIRE_ROOT();
    Systemd systemd;
    const auto registrar = systemd.registrar();
    const ScopedLogCapture log;
    (void)installerOver(registrar).installModernHelper();
    EXPECT_EQ(files::readIfExists(systemd.unitFile()), systemd.unitText());
    EXPECT_EQ(files::readIfExists(systemd.socketFile()), Systemd::socketText());
    struct stat status {};
    struct stat socketStatus {};
    ASSERT_EQ(::stat(systemd.unitFile().c_str(), &status), 0);
    ASSERT_EQ(::stat(systemd.socketFile().c_str(), &socketStatus), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(socketStatus.st_mode & 07777, 0644u);
    // A first install from nothing: one reading of the status, the reload, the enable of both
    // units, then a second reading.
    EXPECT_EQ(systemd.calls(), kStatusCalls + "daemon-reload\nenable --now " + kBoth + "\n" + kStatusCalls);
    EXPECT_EQ(registrar->status(), Status::enabled);

    // From enabled: both disabled first (which stops both), then registered
    // again over the same files, which are left as they are.
    systemd.clearCalls();
    (void)installerOver(registrar).installModernHelper();
    // An extra is-enabled of the socket comes before the disable, which then names both units.
    EXPECT_EQ(systemd.calls(), kStatusCalls + "is-enabled " + kSocket + "\ndisable --now " + kBoth +
                                   "\ndaemon-reload\nenable --now " + kBoth + "\n" + kStatusCalls);
    struct stat again {};
    ASSERT_EQ(::stat(systemd.unitFile().c_str(), &again), 0);
    // Equal inode numbers show that the files were not replaced.
    EXPECT_EQ(again.st_ino, status.st_ino);
    ASSERT_EQ(::stat(systemd.socketFile().c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, socketStatus.st_ino);
    // Registering again over an enabled service logs nothing.
    EXPECT_EQ(log.entries(), std::vector<LogEntry>{});

    // A registration made before the helper had a socket unit: its service
    // alone is disabled, then both are registered.
    fs::remove(systemd.socketFile());
    systemd.clearCalls();
    (void)installerOver(registrar).installModernHelper();
    // With the socket file gone, only the service is disabled; the enable still names both units,
    // and the socket file is written anew.
    EXPECT_EQ(systemd.calls(), kStatusCalls + "is-enabled " + kSocket + "\ndisable --now " + kUnit +
                                   "\ndaemon-reload\nenable --now " + kBoth + "\n" + kStatusCalls);
    EXPECT_EQ(files::readIfExists(systemd.socketFile()), Systemd::socketText());
}

TEST(SystemdHelperServiceRegistrar, AFailedCallIsTheRegistrationsError) {
    REQUIRE_ROOT();
    Systemd systemd;
    // The failure's text becomes the end of the installer's message, and its exit status becomes
    // the logged code.
    Systemd::setFaults("enable:exit=1:Access denied");
    ScopedLogCapture log;
    EXPECT_EQ(failureOf([&] { (void)installerOver(systemd.registrar()).installModernHelper(); }),
              "The privileged helper could not be installed: Access denied");
    EXPECT_EQ(log.sink().lines(),
              std::vector<std::string>{"helper_registration attempt=1 domain=systemctl code=1"});

    // The error itself, and one without a text of its own.
    Systemd::setFaults("daemon-reload:exit=3:");
    try {
        // registerService is called directly, without the installer, so its own error type reaches
        // the test.
        systemd.registrar()->registerService();
        ADD_FAILURE() << "registered";
    } catch (const HelperServiceRegistrationError& error) {
        EXPECT_EQ(error,
                  HelperServiceRegistrationError("systemctl", 3, "systemctl daemon-reload failed with status 3"));
    }
}

TEST(SystemdHelperServiceRegistrar, AProgramOthersCouldReplaceIsNeverRegistered) {
    REQUIRE_ROOT();
    Systemd systemd;
    const fs::path program = systemd.program();
    // Write access for others on the program alone is enough for a refusal.
    fs::permissions(program, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(failureOf([&] { systemd.registrar()->registerService(); }),
              "the helper program " + program.string() + " is not protected from other users (" + program.string() +
                  ")");
    fs::remove(program);
    EXPECT_EQ(failureOf([&] { systemd.registrar()->registerService(); }),
              "the helper program " + program.string() + " is missing (" + program.string() + ")");
    // Neither refusal called systemctl or wrote a unit file: the program is checked first.
    EXPECT_EQ(systemd.calls(), "");
    EXPECT_FALSE(fs::exists(systemd.unitFile()));
    EXPECT_FALSE(fs::exists(systemd.socketFile()));
}

// Another user's uid and gid, for entries made as if that user had made them.
constexpr uid_t kOtherUser = 4711;

// lchown changes a link itself rather than its target, and it sets the group to the same number as
// the user.
void ownAs(const fs::path& path, uid_t user) { ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path; }

TEST(SystemdHelperServiceRegistrar, OnlyRootCanReplaceAProtectedProgram) {
    REQUIRE_ROOT();
    TemporaryDirectory directory;
    // Canonical, so the faults reported on resolved paths compare equal to the paths built here.
    const fs::path tools = fs::canonical(directory.path()) / "tools";
    fs::create_directories(tools);
    const fs::path program = tools / "helper";
    files::writeAtomically(program, "#!/bin/sh\n", 0755);
    const fs::path link = tools.parent_path() / "link";
    fs::create_symlink(program, link);
    const struct {
        const char* name;
        fs::perms directoryMode;
        fs::perms programMode;
        uid_t programOwner;
        fs::path checked;
        std::optional<SystemdUnit::PathFault> fault;
    } cases[] = {
        {"root's, private", fs::perms(0755), fs::perms(0755), 0, program, std::nullopt},
        {"through a link", fs::perms(0755), fs::perms(0755), 0, link, std::nullopt},
        {"a sticky shared directory", fs::perms(01777), fs::perms(0755), 0, program, std::nullopt},
        {"a shared directory", fs::perms(0777), fs::perms(0755), 0, program, {{tools, EPERM}}},
        {"a group-writable directory", fs::perms(0775), fs::perms(0755), 0, program, {{tools, EPERM}}},
        {"a group-writable program", fs::perms(0755), fs::perms(0775), 0, program, {{program, EPERM}}},
        {"another user's program", fs::perms(0755), fs::perms(0755), kOtherUser, program, {{program, EPERM}}},
        {"another user's program through a link", fs::perms(0755), fs::perms(0755), kOtherUser, link,
         {{program, EPERM}}},
        {"a directory, not a program", fs::perms(0755), fs::perms(0755), 0, tools, {{tools, EPERM}}},
        {"missing", fs::perms(0755), fs::perms(0755), 0, tools / "none", {{tools / "none", ENOENT}}},
        {"below a program", fs::perms(0755), fs::perms(0755), 0, program / "x", {{program, ENOTDIR}}},
        {"a relative path", fs::perms(0755), fs::perms(0755), 0, "tools/helper", {{"tools/helper", EINVAL}}},
    };
    // Every case sets the directory mode, program mode and owner afresh, so no case inherits the
    // one before. For example, 01777 passes because the sticky bit is set, 0777 without it faults
    // on tools with EPERM, and a path below the program gives ENOTDIR at the program.
    for (const auto& c : cases) {
        fs::permissions(tools, c.directoryMode);
        fs::permissions(program, c.programMode);
        ownAs(program, c.programOwner);
        // nullopt means no entry was found unprotected.
        EXPECT_EQ(SystemdUnit::unprotectedEntry(c.checked), c.fault) << c.name;
    }
}

// The program is judged where the kernel finds it: links followed one by one,
// ".." the parent of the directory a link led to, never the text's own
// parent. Layout (all root's unless said):
//   root/helper, root/helper2        programs
//   root/rel -> helper               a relative link
//   root/rlink -> user/ulink         a link through the other user's link
//   root/ulink -> user/sub           a link into the other user's directory
//   root/down -> other/sub           a link into another directory of root's
//   other/helper3                    a program only ".." after root/down finds
//   root/wide -> open                a link into a directory all may write (0777)
//   open/helper4                     a program there
//   root/loop -> loop                a link to itself
//   shared/ (sticky, 1777)           with shared/ulink -> root/helper, the other user's
//   user/ (the other user's)         with user/ulink -> root/helper, user/sub/, user/helper2
TEST(SystemdHelperServiceRegistrar, TheProgramIsJudgedWhereTheKernelResolvesIt) {
    REQUIRE_ROOT();
    TemporaryDirectory directory;
    const fs::path base = fs::canonical(directory.path());
    const fs::path root = base / "root";
    const fs::path other = base / "other";
    const fs::path shared = base / "shared";
    const fs::path user = base / "user";
    const fs::path open = base / "open";
    for (const fs::path& folder : {root, other / "sub", shared, user / "sub", open}) fs::create_directories(folder);
    fs::permissions(shared, fs::perms(01777));
    fs::permissions(open, fs::perms(0777));
    for (const fs::path& program :
         {root / "helper", root / "helper2", other / "helper3", user / "helper2", open / "helper4"}) {
        files::writeAtomically(program, "#!/bin/sh\n", 0755);
    }
    fs::create_symlink("helper", root / "rel");
    fs::create_symlink(user / "ulink", root / "rlink");
    fs::create_symlink(user / "sub", root / "ulink");
    fs::create_symlink(other / "sub", root / "down");
    fs::create_symlink(open, root / "wide");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink(root / "helper", shared / "ulink");
    fs::create_symlink(root / "helper", user / "ulink");
    for (const fs::path& entry : {user, user / "sub", user / "helper2", user / "ulink", shared / "ulink"}) {
        // lchown acts on the links themselves, so the links, not their targets, belong to the
        // other user.
        ownAs(entry, kOtherUser);
    }

    // The sticky directory passes, but the link in it belongs to the other user, so the link
    // itself is the fault. Through root/rlink, the fault is instead the other user's directory
    // that holds ulink.
    const struct {
        const char* name;
        fs::path checked;
        std::optional<SystemdUnit::PathFault> fault;
    } cases[] = {
        {"root's program", root / "helper", std::nullopt},
        {"a root-owned relative link", root / "rel", std::nullopt},
        {"redundant components", fs::path(root.string() + "//./helper"), std::nullopt},
        {"a link through a link in a user's directory", root / "rlink", {{user, EPERM}}},
        {"a user's link in a sticky directory", shared / "ulink", {{shared / "ulink", EPERM}}},
        {"a link into root's directory that all may write", root / "wide" / "helper4", {{open, EPERM}}},
        {"'..' after a link into a user's directory", root / "ulink" / ".." / "helper2", {{user, EPERM}}},
        {"'..' after a link into root's directory", root / "down" / ".." / "helper3", std::nullopt},
        {"'..' is not the text's parent", root / "down" / ".." / "helper2", {{other / "helper2", ENOENT}}},
        {"a link loop", root / "loop", {{root / "loop", ELOOP}}},
        {"a missing component", root / "none" / "helper", {{root / "none", ENOENT}}},
    };
    // Worked through: root/ulink leads into user/sub, whose ".." is user, giving EPERM on user.
    // root/down leads into other/sub, whose ".." is other, so helper2 is looked up as
    // other/helper2 and is missing, although root/helper2 exists.
    for (const auto& c : cases) {
        EXPECT_EQ(SystemdUnit::unprotectedEntry(c.checked), c.fault) << c.name;
    }

    // The registrar refuses such a unit before writing anything.
    Systemd systemd;
    SystemdHelperService service;
    // The unit has no socket text, and its ExecStart names a program reached through ".." after a
    // link into the other user's directory.
    service.unitText = "[Service]\nExecStart=" + (root / "ulink" / ".." / "helper2").string() + "\n";
    service.unitDirectory = systemd.units();
    // The message names the path as written and, in parentheses, the directory at fault.
    EXPECT_EQ(failureOf([&] { SystemdHelperServiceRegistrar(service).registerService(); }),
              "the helper program " + (root / "ulink" / ".." / "helper2").string() +
                  " is not protected from other users (" + user.string() + ")");
    EXPECT_EQ(systemd.calls(), "");
    EXPECT_FALSE(fs::exists(systemd.unitFile()));
}

TEST(SystemdHelperServiceRegistrar, TheProgramIsTheUnitsOneExecStart) {
    const struct {
        const char* text;
        std::optional<fs::path> program;
    } cases[] = {
        {"[Service]\nExecStart=/usr/libexec/helper --flag\n", fs::path("/usr/libexec/helper")},
        {"[Service]\r\nExecStart = -@/usr/libexec/helper argv0\r\n", fs::path("/usr/libexec/helper")},
        {"[Service]\nExecStart=/a\nExecStart=\nExecStart=/b\n", fs::path("/b")},
        {"[Service]\nExecStart=/a\nExecStart=/b\n", std::nullopt},
        {"[Unit]\nExecStart=/a\n", std::nullopt},
        {"[Service]\n# ExecStart=/a\n", std::nullopt},
        {"[Service]\nExecStart=helper\n", std::nullopt},
    };
    // A program counts only when it comes from a single ExecStart in [Service]. Spaces around "=",
    // "\r" line ends and the "-" and "@" prefixes are passed over, and an empty ExecStart= clears
    // the lines before it. A second ExecStart, another section, a comment or a relative name gives
    // nullopt.
    for (const auto& c : cases) {
        EXPECT_EQ(SystemdUnit::execStartProgram(c.text), c.program) << c.text;
    }
}

TEST(SystemdHelperServiceRegistrar, UnregisteringCompletesFromAThreadOfItsOwn) {
    Systemd systemd;
    files::writeAtomically(systemd.unitFile(), systemd.unitText(), 0644);
    files::writeAtomically(systemd.socketFile(), Systemd::socketText(), 0644);
    systemd.setEnablement("enabled");
    systemd.setEnablement("enabled", kSocket);
    const auto registrar = systemd.registrar();
    const auto unregister = [&] {
        // Shared with the registrar's thread, which may still be inside
        // set_value when this call has the outcome and returns.
        const auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
        // The callback runs on the registrar's thread; the promise hands its exception_ptr, null
        // on success, back to this thread.
        registrar->unregisterService([outcome](std::exception_ptr failure) { outcome->set_value(failure); });
        auto future = outcome->get_future();
        // The completion must arrive within 30 seconds.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    };
    EXPECT_EQ(unregister(), nullptr);
    EXPECT_EQ(registrar->status(), Status::notRegistered);
    // Both end: the socket would otherwise start the helper again.
    EXPECT_EQ(systemd.calls(), "is-enabled " + std::string(kSocket) + "\ndisable --now " + kBoth + "\n" + kStatusCalls);
    for (const char* unit : {kUnit, kSocket}) {
        EXPECT_EQ(files::readIfExists(systemd.state() / (std::string(unit) + ".state")), "disabled\n") << unit;
    }

    // A failing disable reaches the callback as its exception, whose message is the tool's text.
    Systemd::setFaults("disable:exit=5:Unit is busy");
    const std::exception_ptr failure = unregister();
    // rethrow_exception lets failureOf read the failure's message.
    EXPECT_EQ(failureOf([&] { std::rethrow_exception(failure); }), "Unit is busy");
}

TEST(SystemdHelperServiceRegistrar, TheLegacyAuthorizationIsRootsAndRegisters) {
    REQUIRE_ROOT();
    Systemd systemd;
    SystemdLegacyHelperAuthorizer authorizer(systemd.registrar());
    const auto reference = authorizer.create();
    ASSERT_TRUE(reference);
    // bless returns a value while the right is missing, and returns nullopt once blessRight has
    // been copied.
    EXPECT_TRUE(authorizer.bless("app.tarnel.direct.helper", *reference)) << "blessed without the right";
    EXPECT_EQ(authorizer.copyRight(*reference, "system.privilege.admin", 19),
              SystemdLegacyHelperAuthorizer::authorizationDenied);
    EXPECT_EQ(authorizer.copyRight(*reference, LegacyHelperAuthorizer::blessRight, 19), 0);
    EXPECT_EQ(authorizer.bless("app.tarnel.direct.helper", *reference), std::nullopt);
    // The legacy path registers without reading the status first: only the reload and the enable
    // of both units are logged.
    EXPECT_EQ(systemd.calls(), "daemon-reload\nenable --now " + kBoth + "\n");
    authorizer.free(*reference);
}

// The application registers the units the helper program carries, byte for byte.
TEST(HelperServiceUnit, TheApplicationsCopiesAreTheHelperProgramsSections) {
    if (!fs::exists("/usr/bin/objcopy")) GTEST_SKIP() << "objcopy (binutils) is not installed";
    TemporaryDirectory directory;
    const fs::path unit = directory / "unit";
    const fs::path socket = directory / "socket";
    const std::string unitSection(HelperProgramInfo::systemdUnitSectionName);
    const std::string socketSection(HelperProgramInfo::systemdSocketSectionName);
    // objcopy dumps the two sections into their own files; the scratch output, limited to those
    // sections, is never read.
    const BoundedCommandResult result = BoundedCommandRunner::run(
        {"/usr/bin/objcopy",
         {"--dump-section", unitSection + "=" + unit.string(), "--dump-section", socketSection + "=" + socket.string(),
          "--only-section", unitSection, "--only-section", socketSection, TARNEL_HELPER_PROGRAM,
          (directory / "scratch").string()}},
        1 << 20, withinSeconds(60));
    ASSERT_EQ(result.terminationStatus, 0);
    const auto bytes = files::readIfExists(unit);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, HelperServiceUnit::applicationCopy());
    // The unit's ExecStart program must carry the helper program's file name.
    EXPECT_EQ(SystemdUnit::execStartProgram(*bytes).value_or("").filename(), "app.tarnel.direct.helper");
    EXPECT_EQ(files::readIfExists(socket), HelperServiceUnit::applicationSocketCopy());
    // The socket copy has a [Socket] header on a line of its own, after other text.
    EXPECT_TRUE(HelperServiceUnit::applicationSocketCopy().find("\n[Socket]\n") != std::string_view::npos);
}

}  // namespace
}  // namespace tarnel::testing
