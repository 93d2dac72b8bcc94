// The systemctl stand-in: the four calls the helper's registration makes,
// over its state, and nothing else.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/files.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own unit and state directories and points the systemctl StandIn at them
// through environment variables, so successive runs in one test share that state and separate
// tests do not.
class SystemctlStandIn {
public:
    // Both directories exist before any run, and setenv with overwrite 1 replaces values an
    // earlier test may have left.
    SystemctlStandIn() {
        fs::create_directories(directory_ / "units");
        fs::create_directories(directory_ / "state");
        ::setenv("TARNEL_SYSTEMCTL_UNIT_DIRECTORY", (directory_ / "units").c_str(), 1);
        ::setenv("TARNEL_SYSTEMCTL_ROOT", (directory_ / "state").c_str(), 1);
    }
    // Also unsets the fault and version variables that tests set themselves, so a test that stops
    // at a failed assertion does not leak them into the next.
    ~SystemctlStandIn() {
        for (const char* name :
             {"TARNEL_SYSTEMCTL_UNIT_DIRECTORY", "TARNEL_SYSTEMCTL_ROOT", "TARNEL_SYSTEMCTL_FAULTS",
              "TARNEL_SYSTEMCTL_VERSION"}) {
            ::unsetenv(name);
        }
    }
    // Copying is deleted because a copy's destructor would clear the environment while the
    // original is still in use.
    SystemctlStandIn(const SystemctlStandIn&) = delete;
    SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

    // Writes atomically so a run never reads a half-written unit; the default name is the service
    // most tests use.
    void writeUnit(const std::string& text, const std::string& name = "x.service") const {
        files::writeAtomically(directory_ / "units" / name, text);
    }
    void removeUnit(const std::string& name) const { fs::remove(directory_ / "units" / name); }

    // Static because the StandIn finds its directories through the environment, not through this
    // object; standard error is captured as well, and output is bounded to 4096 bytes and 30 s.
    static BoundedCommandResult run(std::vector<std::string> arguments) {
        BoundedCommandStreams streams;
        streams.captureStandardError = true;
        return BoundedCommandRunner::run({TARNEL_STANDIN_SYSTEMCTL, std::move(arguments)}, streams, 4096,
                                         testing::withinSeconds(30));
    }

private:
    testing::TemporaryDirectory directory_;
};

TEST(SystemctlStandIn, EnablesOnlyAUnitLoadedAsItIs) {
    SystemctlStandIn systemctl;
    // With no version set, a missing unit gives status 1 and a message on standard error; with
    // version 253 the same call prints not-found and exits with 4.
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}),
              (BoundedCommandResult{1, "", "Failed to get unit file state for x.service: No such file or directory\n"}))
        << "as systemd 252";
    ::setenv("TARNEL_SYSTEMCTL_VERSION", "253", 1);
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}), (BoundedCommandResult{4, "not-found\n"}));
    ::unsetenv("TARNEL_SYSTEMCTL_VERSION");
    // A unit without an [Install] section is static; with one it reports disabled until it is
    // enabled.
    systemctl.writeUnit("[Service]\nExecStart=/bin/true\n");
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}), (BoundedCommandResult{0, "static\n"}));
    systemctl.writeUnit("[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}), (BoundedCommandResult{1, "disabled\n"}));
    // enable --now fails until daemon-reload has loaded the unit file, and fails again once the
    // file changes on disk after loading.
    EXPECT_EQ(SystemctlStandIn::run({"enable", "--now", "x.service"}).terminationStatus, 1) << "not loaded";
    EXPECT_EQ(SystemctlStandIn::run({"daemon-reload"}).terminationStatus, 0);
    EXPECT_EQ(SystemctlStandIn::run({"enable", "--now", "x.service"}).terminationStatus, 0);
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}), (BoundedCommandResult{0, "enabled\n"}));
    systemctl.writeUnit("[Service]\nExecStart=/bin/false\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(SystemctlStandIn::run({"enable", "--now", "x.service"}).terminationStatus, 1) << "changed on disk";
    // disable --now still works on a unit whose file changed after loading, and it returns to
    // disabled.
    EXPECT_EQ(SystemctlStandIn::run({"disable", "--now", "x.service"}).terminationStatus, 0);
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}), (BoundedCommandResult{1, "disabled\n"}));
}

// A call that names several units (a socket and its service) changes all of
// them, or none when one cannot be changed.
TEST(SystemctlStandIn, SeveralUnitsChangeTogetherOrNotAtAll) {
    SystemctlStandIn systemctl;
    const std::string service = "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n";
    const std::string socket = "[Socket]\nListenStream=/run/x.socket\n[Install]\nWantedBy=sockets.target\n";
    systemctl.writeUnit(service);
    ASSERT_EQ(SystemctlStandIn::run({"daemon-reload"}).terminationStatus, 0);
    systemctl.writeUnit(socket, "x.socket");
    // Joins both states into one string so that a partial change shows up as a mismatch.
    const auto states = [] {
        return SystemctlStandIn::run({"is-enabled", "x.socket"}).output +
               SystemctlStandIn::run({"is-enabled", "x.service"}).output;
    };
    // x.socket was written after the reload and is not loaded, so the call fails and neither unit
    // is enabled.
    EXPECT_EQ(SystemctlStandIn::run({"enable", "--now", "x.socket", "x.service"}),
              (BoundedCommandResult{1, "", "Failed to start x.socket: Unit x.socket not loaded.\n"}));
    EXPECT_EQ(states(), "disabled\ndisabled\n");
    ASSERT_EQ(SystemctlStandIn::run({"daemon-reload"}).terminationStatus, 0);
    EXPECT_EQ(SystemctlStandIn::run({"enable", "--now", "x.socket", "x.service"}).terminationStatus, 0);
    EXPECT_EQ(states(), "enabled\nenabled\n");
    // With the socket's file gone, disabling both fails and the service stays enabled.
    systemctl.removeUnit("x.socket");
    EXPECT_EQ(SystemctlStandIn::run({"disable", "--now", "x.socket", "x.service"}),
              (BoundedCommandResult{1, "", "Failed to disable unit: Unit file x.socket does not exist.\n"}));
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}).output, "enabled\n");
    EXPECT_EQ(SystemctlStandIn::run({"disable", "--now", "x.service"}).terminationStatus, 0);
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}).output, "disabled\n");
}

TEST(SystemctlStandIn, FaultsAndRefusedCalls) {
    SystemctlStandIn systemctl;
    systemctl.writeUnit("[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n");
    ::setenv("TARNEL_SYSTEMCTL_FAULTS", "daemon-reload:exit=1:Access denied,enable:exit=7", 1);
    // Each fault item is an operation, exit=CODE and an optional message: daemon-reload fails with
    // its own message, enable with status 7 and the default Failed line, and the failed enable
    // leaves the unit not enabled.
    EXPECT_EQ(SystemctlStandIn::run({"daemon-reload"}), (BoundedCommandResult{1, "", "Access denied\n"}));
    EXPECT_EQ(SystemctlStandIn::run({"enable", "--now", "x.service"}), (BoundedCommandResult{7, "", "Failed\n"}));
    EXPECT_EQ(SystemctlStandIn::run({"is-enabled", "x.service"}).terminationStatus, 1);
    // Refused with status 2 whatever the call: a fault with exit code 0, an operation not taken as
    // faultable, and an unknown action.
    for (const char* faults : {"enable:exit=0", "start:exit=1", "enable:reboot"}) {
        ::setenv("TARNEL_SYSTEMCTL_FAULTS", faults, 1);
        EXPECT_EQ(SystemctlStandIn::run({"daemon-reload"}).terminationStatus, 2) << faults;
    }
    ::unsetenv("TARNEL_SYSTEMCTL_FAULTS");
    // The version must be a number in range: empty, non-numeric, 0 and 10000 are all refused.
    for (const char* version : {"", "x", "0", "10000"}) {
        ::setenv("TARNEL_SYSTEMCTL_VERSION", version, 1);
        EXPECT_EQ(SystemctlStandIn::run({"daemon-reload"}).terminationStatus, 2) << version;
    }
    ::unsetenv("TARNEL_SYSTEMCTL_VERSION");
    // Any call outside the four forms is refused with status 2: start, enable without --now, a
    // path in a unit name, is-enabled with no unit or with two, and enable --now with no unit.
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
             {"start", "x.service"}, {"enable", "x.service"}, {"is-enabled", "../x.service"}, {"is-enabled"},
             {"is-enabled", "x.service", "x.socket"}, {"enable", "--now"}, {"disable", "--now", "x.service", "../x"}}) {
        EXPECT_EQ(SystemctlStandIn::run(call).terminationStatus, 2) << call.front();
    }
}

}  // namespace
}  // namespace tarnel
