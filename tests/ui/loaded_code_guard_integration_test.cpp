#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/process/child_process.hpp"
#include "tests/support/application_program.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/virtual_display.hpp"

// The bundle's program as its user runs it on an X server with a session
// bus of that user's, where the user's X server and session bus name what the
// program's libraries would load or start (app/program/loaded_code_guard.hpp).
namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(TARNEL_APPLICATION_BUNDLE) / "Contents/MacOS/Tarnel Direct";
constexpr uid_t kNobody = 65534;
const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
const std::string kRefusal =
    "Tarnel Direct: a D-Bus address other than a local socket was refused; nothing was connected or started.";

class LoadedCodeGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the program runs as the user nobody";
        fs::permissions(directory.path(), fs::perms(0755));
        for (const char* name : kApplicationDirectories) {
            fs::create_directory(directory / name);
            ASSERT_EQ(::chown((directory / name).c_str(), kNobody, kNobody), 0);
            fs::permissions(directory / name, fs::perms::owner_all);
        }
        display = VirtualDisplay::start();
        ASSERT_TRUE(display) << "the X server did not start";
        // The user's session bus, in the user's runtime folder.
        ChildProcess::Options options;
        options.executable = "/usr/bin/setpriv";
        options.arguments = kAsNobody;
        options.arguments.insert(options.arguments.end(),
                                 {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                  "--address=unix:path=" + (directory / "runtime/bus").string(), "--print-address=1"});
        options.output = ChildProcess::Redirect::pipe();
        bus.emplace(ChildProcess::spawn(options));
        ProcessLines address(*bus);
        ASSERT_TRUE(address.readUntil([](const std::vector<std::string>& lines) { return !lines.empty(); }))
            << "the session bus did not start";
        busAddress = address.lines().front();
    }

    void TearDown() override {
        if (bus) bus->stop(5.0, 5.0);
    }

    // The environment the desktop gives the program: the test's display and
    // session bus, the user's folders, `platform`.
    std::vector<std::string> environment(const std::string& platform) const {
        std::vector<std::string> variables;
        for (std::string& variable : applicationProgramEnvironment(directory.path())) {
            if (!variable.starts_with("QT_QPA_PLATFORM=") && !variable.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
                variables.push_back(std::move(variable));
            }
        }
        variables.insert(variables.end(), {"QT_QPA_PLATFORM=" + platform, "DISPLAY=" + display->display(),
                                           "DBUS_SESSION_BUS_ADDRESS=" + busAddress});
        return variables;
    }

    // The program as the user starts it, its output and error output piped.
    ChildProcess startProgram(const std::string& platform = "xcb") const {
        ChildProcess::Options options;
        options.executable = "/usr/bin/setpriv";
        options.arguments = kAsNobody;
        options.arguments.push_back(kProgram.string());
        options.environment = environment(platform);
        options.inputRedirect = ChildProcess::Redirect::null();
        options.output = ChildProcess::Redirect::pipe();
        options.error = ChildProcess::Redirect::toStandardOutput();
        return ChildProcess::spawn(options);
    }

    // Sets the X root window's AT_SPI_BUS property (none: removes it).
    void setRootWindowBusProperty(const std::optional<std::string>& address) const {
        ChildProcess::Options options;
        options.executable = "/usr/bin/xprop";
        options.arguments = {"-display", display->display(), "-root"};
        if (address) {
            options.arguments.insert(options.arguments.end(), {"-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", *address});
        } else {
            options.arguments.insert(options.arguments.end(), {"-remove", "AT_SPI_BUS"});
        }
        ChildProcess xprop = ChildProcess::spawn(options);
        ASSERT_TRUE(xprop.waitForExit(30.0));
        ASSERT_EQ(xprop.exitStatus()->terminationStatus(), 0);
    }

    TemporaryDirectory directory;
    std::optional<VirtualDisplay> display;
    std::optional<ChildProcess> bus;
    std::string busAddress;
};

// Qt's accessibility bridge takes the accessibility bus's address from the X
// root window's AT_SPI_BUS property and from org.a11y.Bus on the session bus,
// both the user's, and libdbus starts the program a "unixexec:" address
// names, which would hold the application's group. The program refuses that
// address and starts nothing, wherever it came from; an address of a local
// socket it still connects to (here the test's own socket, in place of the
// accessibility bus).
TEST_F(LoadedCodeGuardTest, AnAccessibilityBusAddressFromTheUsersDesktopStartsNoProgram) {
    const fs::path planted = directory / "home/planted-program-ran";
    const std::string unixexec = "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=id%3e" + planted.string();
    // The test's stand-in for the accessibility bus: a socket the user may reach.
    const fs::path socketPath = directory / "runtime/accessibility-bus";
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listening.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
    socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chown(socketPath.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);

    enum class From { rootWindow, sessionBus };
    const struct {
        const char* name;
        From from;
        std::string address;
        bool connects;  // to the test's socket; otherwise refused
    } cases[] = {
        {"a program named by the X root window's property", From::rootWindow, unixexec, false},
        {"a program named by org.a11y.Bus on the session bus", From::sessionBus, unixexec, false},
        {"a local socket named by the X root window's property", From::rootWindow, "unix:path=" + socketPath.string(),
         true},
    };
    for (const auto& item : cases) {
        std::optional<ChildProcess> accessibilityBus;
        std::optional<ProcessLines> accessibilityBusOutput;
        if (item.from == From::rootWindow) {
            setRootWindowBusProperty(item.address);
        } else {
            setRootWindowBusProperty(std::nullopt);
            ChildProcess::Options options;
            options.executable = "/usr/bin/setpriv";
            options.arguments = kAsNobody;
            options.arguments.insert(options.arguments.end(), {TARNEL_ACCESSIBILITY_BUS_TEST_PROGRAM, item.address});
            options.environment = environment("xcb");
            options.inputRedirect = ChildProcess::Redirect::null();
            options.output = ChildProcess::Redirect::pipe();
            accessibilityBus.emplace(ChildProcess::spawn(options));
            accessibilityBusOutput.emplace(*accessibilityBus);
            ASSERT_TRUE(accessibilityBusOutput->readLine("ready")) << item.name;
        }
        ChildProcess program = startProgram();
        ProcessLines output(program);
        bool refused = false;
        bool connected = false;
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !refused && !connected && !fs::exists(planted) && program.isRunning() &&
             std::chrono::steady_clock::now() < end;) {
            refused = output.readUntil(
                [](const std::vector<std::string>& lines) {
                    return std::find(lines.begin(), lines.end(), kRefusal) != lines.end();
                },
                std::chrono::milliseconds(100));
            pollfd pending{listening.get(), POLLIN, 0};
            if (::poll(&pending, 1, 0) == 1) {
                connected = true;
                UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
        EXPECT_TRUE(program.isRunning()) << item.name;
        EXPECT_TRUE(program.stop(10.0, 5.0)) << item.name;
        if (accessibilityBus) accessibilityBus->stop(5.0, 5.0);
        std::string said;
        for (const std::string& line : output.lines()) said += line + "\n";
        EXPECT_FALSE(fs::exists(planted)) << item.name << ": the planted program ran: "
                                          << files::readIfExists(planted).value_or("");
        EXPECT_EQ(connected, item.connects) << item.name << ": " << said;
        EXPECT_EQ(refused, !item.connects) << item.name << ": " << said;
        fs::remove(planted);
    }
}

// The user chooses Qt's platform (QT_QPA_PLATFORM), but only among the
// desktop's: another one (here "minimal", which draws nowhere) is dropped and
// the program runs on Qt's default, the X server. Qt's other platforms draw
// with OpenGL in the process, serve the window on the network or drive
// devices.
TEST_F(LoadedCodeGuardTest, TheProgramRunsOnlyOnTheDesktopsPlatforms) {
    ChildProcess program = startProgram("minimal");
    const std::string failure = waitUntilListening(program, directory.path(), 60.0);
    std::string platforms;
    std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/plugins/platforms/") == std::string::npos) continue;
        const std::string file = fs::path(line.substr(line.find('/'))).filename().string();
        if (platforms.find(file) == std::string::npos) platforms += file + " ";
    }
    EXPECT_TRUE(program.stop(10.0, 5.0));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(platforms, "libqxcb.so ");
}

}  // namespace
}  // namespace tarnel::testing
