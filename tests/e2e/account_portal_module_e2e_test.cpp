// The account portal of the application's own bundle against a hostile NSS
// database in its user's home, end to end, as root in a network namespace
// with a protected tunnel running through the helper.
//
// The user ("nobody") keeps in $HOME/.pki/nssdb the test's certificate
// authority, which the portal's web engine trusts through it, and a
// pkcs11.txt that names a PKCS #11 module of the user's own: once loaded,
// the module (injected_library.cpp) writes down in which process it runs,
// hides its code whenever the helper may look, so that the mapping check
// cannot see it, and sends the helper a Disconnect, as the admitted
// application would. The user starts the bundle's program (root's, set-group-ID, in
// root's folders), and presses its "Account and payment" button the way an
// assistive technology does, over an accessibility bus of the test's own
// (tarnel-accessibility-driver): the window opens the portal through its
// launcher, and the portal's engine loads the page of the bundle's account
// host from the HTTPS test server over TLS.
//
// The module never runs in the window's process, which maps no NSS, web
// engine or module while the portal shows the page. It runs in the portal's
// process, which never held the application's group, and the helper refuses
// its Disconnect for want of it: the tunnel and the kill switch stay.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/unique_fd.hpp"
#include "platform/ipc/wire.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/process_lines.hpp"
#include "tests/support/virtual_display.hpp"

extern char** environ;

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// The account host of the bundle's Info.plist.
const std::string kAccountHost = "account.tarnel.invalid";
const std::string kPortalPage = "/account/?lang=en&channel=macos-direct";
// Asked by the page once it has loaded.
const std::string kLoadedMark = "/account/?loaded=1";
// The libraries of NSS, of the web engine and its Chromium, and the module.
const std::vector<std::string> kForeignLibraries = {
    "libnss3",   "libnssutil3", "libnspr4",     "libplc4",     "libplds4",   "libsoftokn3", "libnssckbi",
    "libsmime3", "libfreebl",   "libssl3.so",   "WebEngine",   "chromium",   "libQt6Quick", "libQt6Qml",
    "libinjected"};

std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

void ownedByNobody(const fs::path& path) {
    if (::chown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown " + path.string());
}

std::string processFile(pid_t pid, const char* name) {
    try {
        return files::readIfExists("/proc/" + std::to_string(pid) + "/" + name).value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

std::string statusLine(pid_t pid, const std::string& key) {
    std::istringstream status(processFile(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key + ":")) return line;
    }
    return "";
}

// Whether the kernel ran `pid` in secure execution (AT_SECURE 1).
bool secureExecution(pid_t pid) {
    const std::string auxv = processFile(pid, "auxv");
    for (std::size_t at = 0; at + 2 * sizeof(unsigned long) <= auxv.size(); at += 2 * sizeof(unsigned long)) {
        unsigned long pair[2];
        std::memcpy(pair, auxv.data() + at, sizeof pair);
        if (pair[0] == AT_SECURE) return pair[1] == 1;
    }
    return false;
}

// Polls `condition` every 50 ms for up to `seconds`; whether it held.
template <typename Condition>
bool waitFor(Condition&& condition, double seconds) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class AccountPortalModuleE2E : public HelperNamespaceTest {
protected:
    void SetUp() override {
        if (!TARNEL_APPLICATION_SET_GROUP_ID) GTEST_SKIP() << "the build did not run as root: the program has no group";
        HelperNamespaceTest::SetUp();
        if (IsSkipped()) return;
        harness_.emplace(*space_);
        harness_->startHelper();
    }
    void TearDown() override {
        endUsersProcesses();
        HelperNamespaceTest::TearDown();
    }

    void protect() const { harness_->startProtectedTunnel(); }
    [[nodiscard]] std::string protectionState() const { return harness_->protectionState(); }

    // Starts `program` as "nobody" in the namespace, in a mount namespace of
    // its own whose /etc/hosts is `hosts` (the account host is the test
    // server), with `environment` alone; its output goes to `output`.
    pid_t startAsNobody(const fs::path& program, std::vector<std::string> environment, const fs::path& hosts,
                        const fs::path& output) {
        std::string path = program.string();
        std::vector<char*> arguments{path.data(), nullptr};
        std::vector<char*> entries;
        for (std::string& variable : environment) entries.push_back(variable.data());
        entries.push_back(nullptr);
        const UniqueFd log(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!log) throw std::runtime_error("open " + output.string());
        const std::string hostsPath = hosts.string();
        const pid_t started = space_->inside([&] {
            // Nothing but system calls in the child of this threaded process.
            const pid_t child = ::fork();
            if (child == 0) {
                const int input = ::open("/dev/null", O_RDONLY);
                if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(log.get(), 1) < 0 || ::dup2(log.get(), 2) < 0 ||
                    ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
                    ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                    ::_exit(126);
                }
                ::execve(arguments[0], arguments.data(), entries.data());
                ::_exit(127);
            }
            return child;
        });
        if (started < 0) throw std::runtime_error("fork");
        started_.push_back(started);
        return started;
    }

    // Ends every process of "nobody" in the namespace: the window, its
    // launcher, the portal and its engine's processes.
    void endUsersProcesses() {
        if (!space_) return;
        const auto namespaceOf = [](const std::string& pid) {
            std::error_code error;
            return fs::read_symlink("/proc/" + pid + "/ns/net", error).string();
        };
        const std::string ours = space_->inside([&] { return namespaceOf("thread-self"); });
        const auto users = [&] {
            std::vector<pid_t> found;
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                struct stat owner {};
                if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != kNobody) continue;
                if (namespaceOf(name) == ours) found.push_back(std::stoi(name));
            }
            return found;
        };
        for (const pid_t pid : users()) ::kill(pid, SIGKILL);
        for (const pid_t pid : started_) ::waitpid(pid, nullptr, 0);
        started_.clear();
        EXPECT_TRUE(waitFor([&] { return users().empty(); }, 10.0)) << "a process of the user outlived the test";
    }

    std::optional<HelperHarness> harness_;
    std::vector<pid_t> started_;
};

TEST_F(AccountPortalModuleE2E, AModuleTheUsersNssDatabaseNamesNeverRunsInTheWindowAndIsRefusedFromThePortal) {
    const fs::path bundle = TARNEL_APPLICATION_BUNDLE;
    const fs::path program = bundle / "Contents" / "MacOS" / "Tarnel Direct";
    const fs::path portalProgram = bundle / "Contents" / "MacOS" / "Tarnel Direct Portal";
    const std::string group = std::to_string(applicationGroup());
    const fs::path base = harness_->base();
    protect();
    const std::string protection = protectionState();

    // The user's folders, and the module in a folder of the user's own with
    // its settings beside it.
    const fs::path user = base / "user";
    fs::create_directories(user);
    ownedByNobody(user);
    for (const char* name : {"home", "data", "config", "runtime", "module"}) {
        fs::create_directories(user / name);
        ownedByNobody(user / name);
        fs::permissions(user / name, fs::perms::owner_all);
    }
    fs::permissions(user / "module", fs::perms(0755));
    const fs::path module = user / "module" / "libinjected.so";
    fs::copy_file(TARNEL_INJECTED_LIBRARY, module);
    ownedByNobody(module);
    const fs::path marker = user / "module" / "loaded";
    const fs::path outcome = user / "module" / "outcome";
    files::writeAtomically(module.string() + ".settings",
                           "TARNEL_INJECTED_MARKER=" + marker.string() + "\nTARNEL_INJECTED_HIDE=read-only\n" +
                               "TARNEL_INJECTED_SOCKET=" + harness_->socket().string() + "\n" +
                               "TARNEL_INJECTED_REQUEST=" +
                               hex(ipc::encodeRequest({"disconnectTunnelWithReply:", {}})) + "\n" +
                               "TARNEL_INJECTED_OUTCOME=" + outcome.string() + "\n",
                           0644);

    // The user's NSS database: the test's authority trusted for servers, and
    // the module named after NSS's own.
    const TestCertificateAuthority authority;
    const fs::path database = user / "home" / ".pki" / "nssdb";
    fs::create_directories(database);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-N", "-d", "sql:" + database.string(), "--empty-password"},
          std::vector<std::string>{"-A", "-d", "sql:" + database.string(), "-n", "Tarnel Test CA", "-t", "C,,", "-i",
                                   authority.certificateFile().string()}}) {
        const BoundedCommandResult result = space_->run({"/usr/bin/certutil", arguments}, 30.0);
        ASSERT_EQ(result.terminationStatus, 0) << result.output;
    }
    const std::string modules = files::readIfExists(database / "pkcs11.txt").value_or("");
    ASSERT_NE(modules.find("library="), std::string::npos) << modules;
    files::writeAtomically(database / "pkcs11.txt",
                           modules + "\nlibrary=" + module.string() + "\nname=Tarnel Test Module\n\n", 0600);
    for (const fs::path& folder : {database.parent_path(), database}) ownedByNobody(folder);
    for (const auto& entry : fs::directory_iterator(database)) ownedByNobody(entry.path());

    const fs::path hosts = base / "hosts";
    files::writeAtomically(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + kAccountHost + "\n", 0644);

    // The account host's pages, over TLS, on 127.0.0.1:443 of the namespace.
    std::optional<HttpsTestServer> server;
    space_->inside([&] {
        server.emplace(HttpsTestServer::Options{
            .address = "127.0.0.1", .port = 443, .authority = &authority, .names = {kAccountHost}});
    });
    server->handle("/account/", [](const TestHttpRequest&) {
        return TestHttpAnswer::ok("<!doctype html><html><head><title>portal</title></head><body>account"
                                  "<img src='" +
                                  kLoadedMark + "'></body></html>")
            .header("Content-Type", "text/html; charset=utf-8");
    });
    const auto requested = [&](const std::string& target) {
        for (const TestHttpRequest& request : server->requests()) {
            if (request.target == target) return true;
        }
        return false;
    };

    // The desktop: an X server, one bus that is the session bus and the
    // accessibility bus, and the desktop's accessibility service on it.
    std::optional<VirtualDisplay> display =
        VirtualDisplay::start([&](const ChildProcess::Options& options) { return space_->launch(options); });
    ASSERT_TRUE(display) << "the X server did not start";
    const fs::path bus = base / "bus";
    fs::create_directories(bus);
    fs::permissions(bus, fs::perms(0755));
    const std::string busAddress = "unix:path=" + (bus / "socket").string();
    files::writeAtomically(bus / "bus.conf",
                           "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>" +
                               busAddress +
                               "</listen><auth>EXTERNAL</auth>"
                               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "</policy></busconfig>\n",
                           0644);
    ChildProcess::Options daemon;
    daemon.executable = "/usr/bin/dbus-daemon";
    daemon.arguments = {"--config-file=" + (bus / "bus.conf").string(), "--nofork", "--print-address=1"};
    daemon.inputRedirect = ChildProcess::Redirect::null();
    daemon.output = ChildProcess::Redirect::pipe();
    daemon.error = ChildProcess::Redirect::null();
    ChildProcess busDaemon = space_->launch(daemon);
    ProcessLines busLines(busDaemon);
    ASSERT_TRUE(busLines.readUntil([](const auto& lines) { return !lines.empty(); })) << "the bus did not start";

    ChildProcess::Options serviceOptions;
    serviceOptions.executable = TARNEL_ACCESSIBILITY_BUS_TEST_PROGRAM;
    serviceOptions.arguments = {busAddress};
    serviceOptions.environment = std::vector<std::string>{};
    for (char** entry = environ; *entry != nullptr; ++entry) serviceOptions.environment->emplace_back(*entry);
    serviceOptions.environment->push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    serviceOptions.inputRedirect = ChildProcess::Redirect::null();
    serviceOptions.output = ChildProcess::Redirect::pipe();
    ChildProcess service = space_->launch(serviceOptions);
    ProcessLines serviceLines(service);
    ASSERT_TRUE(serviceLines.readLine("ready")) << "the accessibility service did not start";

    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    UniqueFd driverInput(input[0]);
    UniqueFd commands(input[1]);
    ChildProcess::Options driverOptions;
    driverOptions.executable = TARNEL_ACCESSIBILITY_DRIVER;
    driverOptions.arguments = {busAddress};
    driverOptions.inputRedirect = ChildProcess::Redirect::to(driverInput.get());
    driverOptions.output = ChildProcess::Redirect::pipe();
    ChildProcess driver = space_->launch(driverOptions);
    driverInput = UniqueFd();
    ProcessLines answers(driver);
    ASSERT_TRUE(answers.readLine("ready")) << "the accessibility driver did not start";
    const auto ask = [&](const std::string& command) -> std::string {
        const std::string line = command + "\n";
        if (::write(commands.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
        const std::size_t before = answers.lines().size();
        answers.readUntil([before](const auto& lines) { return lines.size() > before; }, std::chrono::seconds(60));
        return answers.lines().size() > before ? answers.lines()[before] : "";
    };

    // The window, as the user starts it from a desktop session.
    std::vector<std::string> environment = {
        "DISPLAY=" + display->display(),        "QT_QPA_PLATFORM=xcb",
        "HOME=" + (user / "home").string(),     "XDG_DATA_HOME=" + (user / "data").string(),
        "XDG_CONFIG_HOME=" + (user / "config").string(), "XDG_RUNTIME_DIR=" + (user / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("ASAN_OPTIONS=") || text.starts_with("UBSAN_OPTIONS=") ||
            text.starts_with("LSAN_OPTIONS=")) {
            environment.emplace_back(text);
        }
    }
    const fs::path windowOutput = base / "window.log";
    const pid_t window = startAsNobody(program, environment, hosts, windowOutput);
    const fs::path instance = user / "runtime" / "app.tarnel.direct.instance";
    ASSERT_TRUE(waitFor([&] { return fs::is_socket(instance); }, 60.0))
        << "the window did not start: " << files::readIfExists(windowOutput).value_or("");
    // The proven process: the kernel's secure execution, the group as all ids.
    ASSERT_TRUE(secureExecution(window));
    ASSERT_EQ(statusLine(window, "Gid"), "Gid:\t" + group + "\t" + group + "\t" + group + "\t" + group);

    // "Account and payment", pressed once the window shows it on the bus.
    std::string pressed;
    ASSERT_TRUE(waitFor([&] { return (pressed = ask("press " + std::to_string(window) + " Account and payment")) ==
                                     "pressed"; },
                        60.0))
        << pressed << "\n" << ask("names " + std::to_string(window));
    // The module plays its part where NSS loads it, before the engine can
    // trust the page's certificate; then the page loads.
    ASSERT_TRUE(waitFor([&] { return fs::exists(outcome); }, 120.0))
        << "the module never ran: " << files::readIfExists(windowOutput).value_or("");
    EXPECT_TRUE(waitFor([&] { return requested(kLoadedMark); }, 120.0)) << "the portal did not load its page";
    EXPECT_TRUE(requested(kPortalPage));
    std::istringstream loaded(files::readIfExists(marker).value_or(""));
    std::vector<std::string> places;
    for (std::string line; std::getline(loaded, line);) places.push_back(line);
    ASSERT_FALSE(places.empty());
    const pid_t portal = std::stoi(places.front().substr(4));

    // The window while the portal shows the page: none of NSS, the engine or
    // the module.
    std::set<std::string> foreign;
    std::istringstream maps(processFile(window, "maps"));
    for (std::string line; std::getline(maps, line);) {
        for (const std::string& library : kForeignLibraries) {
            if (line.find(library) != std::string::npos) foreign.insert(line.substr(line.find('/')));
        }
    }
    EXPECT_EQ(foreign, std::set<std::string>{});
    EXPECT_TRUE(isLiveProcess(portal)) << "the portal ended before the window was looked at";

    // Where the module ran: the portal's process alone, which holds the
    // group in none of its ids; never the window.
    for (const std::string& place : places) {
        EXPECT_EQ(place.find("pid=" + std::to_string(window) + " "), std::string::npos) << place;
        EXPECT_NE(place.find(" exe=" + portalProgram.string() + " secure=0 Gid:"), std::string::npos) << place;
        std::istringstream ids(place.substr(place.find("Gid:") + 4));
        for (std::string id; ids >> id;) EXPECT_NE(id, group) << place;
    }
    const std::string groupsLine = statusLine(portal, "Groups");
    std::istringstream groups(groupsLine.substr(std::min<std::size_t>(groupsLine.size(), 7)));
    for (std::string id; groups >> id;) EXPECT_NE(id, group) << "the portal's supplementary groups";
    // Its Disconnect was refused, as the helper logged, and nothing changed.
    EXPECT_EQ(files::readIfExists(outcome).value_or(""), "refused");
    EXPECT_NE(harness_->log().find("client_validation stage=client_exec_peer_group\n"), std::string::npos)
        << harness_->log();
    EXPECT_EQ(protectionState(), protection);
}

}  // namespace
}  // namespace tarnel::testing
