// The account portal sheet as the window presents it: the window's side of
// the sheet in this process, which links no web engine, and the account
// portal's own program, started through the launcher, running the sheet on
// the real web engine. A network namespace of the test's own with only its
// loopback, an X server inside it, the HTTPS test server on 127.0.0.1:443 as
// account.tarnel.test, its CA trusted through an NSS database in the test's
// own HOME, and every other name unresolvable; the desktop's opener (the real
// xdg-open) reaches a browser stand-in through the test's mimeapps.list.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui/account_portal_remote_sheet.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "platform/process_info.hpp"
#include "platform/user_launcher.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

using testing::HttpsTestServer;
using testing::TestHttpAnswer;
using testing::TestHttpRequest;

const std::string kHost = "account.tarnel.test";
const std::string kAccount = "https://account.tarnel.test";
const std::string kHandoff = "tarnel-macos-direct://account/handoff#token=" + std::string(40, 'a');
const std::string kMail = "mailto:help@tarnel.test";

std::string canonical(const std::string& items) {
    return kAccount + "/account/?" + items + (items.empty() ? "" : "&") + "lang=en&channel=macos-direct";
}

// The portal's pages. The query item "page" picks a page that acts by
// itself; "act" names the links the page clicks, one after another, once it
// has loaded (this process cannot reach into the portal's page).
std::string portalPage(const TestHttpRequest& request) {
    const auto has = [&](const std::string& item) { return request.target.find(item) != std::string::npos; };
    std::string body = "<!doctype html><html><head><title>portal</title></head><body>";
    if (has("page=script")) {
        body += "<script>location.href = '" + kHandoff + "';</script>";
    } else if (has("page=frame")) {
        body += "<iframe id='frame' src='" + kHandoff + "'></iframe>";
    } else if (has("page=popup")) {
        body += "<script>window.open('" + canonical("") + "&w=1');</script>";
    } else {
        body += "<a id='short' href='/account?x=1'>short</a>"
                "<a id='quoted' href=\"/account?q=a'b c&s=%2F&p=+&a&a=\">quoted</a>"
                "<a id='handoff' href='" +
                kHandoff +
                "'>handoff</a>"
                "<a id='mail' href='" +
                kMail +
                "'>mail</a>"
                "<a id='plain' href='http://account.tarnel.test/account/'>plain</a>";
        const std::size_t act = request.target.find("act=");
        if (act != std::string::npos) {
            const std::string names = request.target.substr(act + 4, request.target.find('&', act) - act - 4);
            body += "<script>addEventListener('load', () => { let at = 0; for (const name of '" + names +
                    "'.split('.')) { setTimeout(() => document.getElementById(name).click(), at); at += 700; } "
                    "});</script>";
        }
    }
    return body + "</body></html>";
}

// The processes below `ancestor`, at any depth.
std::vector<pid_t> descendantsOf(pid_t ancestor) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (const auto status = testing::readProcessStatus(pid); status && testing::isLiveProcess(pid)) {
            parents[pid] = status->parent;
        }
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        for (auto at = parents.find(pid); at != parents.end(); at = parents.find(at->second)) {
            if (at->second == ancestor) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// The pid a pidfd names.
pid_t pidOf(int process) {
    std::istringstream information(testing::readText("/proc/self/fdinfo/" + std::to_string(process)));
    for (std::string line; std::getline(information, line);) {
        if (line.starts_with("Pid:")) return std::stoi(line.substr(4));
    }
    return -1;
}

// Everything the portal needs, made once per process and removed after the
// last test: the namespace, the X server, the user's folders, the launcher
// (forked while this process has one thread), the test server and this
// process's application object.
class PortalWorld {
public:
    PortalWorld() {
        original_ = UniqueFd(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
        const UniqueFd inside(::open(("/run/netns/" + space_.name()).c_str(), O_RDONLY | O_CLOEXEC));
        if (!original_ || !inside || ::setns(inside.get(), CLONE_NEWNET) != 0) {
            throw std::runtime_error("cannot enter the test's namespace");
        }
        // From here on every thread and child of this process is made in the
        // namespace: the X server, the launcher and the portals it starts,
        // the test server.
        startXServer();
        home_ = std::make_unique<testing::TemporaryDirectory>();
        trustTestAuthority();
        const auto folder = [&](const char* name) { return (home_->path() / name).string(); };
        std::filesystem::create_directories(home_->path() / "data" / "applications");
        std::filesystem::create_directories(home_->path() / "config");
        files::writeAtomically(home_->path() / "config" / "mimeapps.list",
                               "[Default Applications]\nx-scheme-handler/https=tarnel-browser.desktop\n"
                               "x-scheme-handler/mailto=tarnel-browser.desktop\n");
        files::writeAtomically(home_->path() / "data" / "applications" / "tarnel-browser.desktop",
                               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" +
                                   std::string(TARNEL_BROWSER_STANDIN) + " " + folder("browser") + " %u\n");
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", folder("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", folder("config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home_->path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: the toolkit's accessibility bridge would otherwise
        // wait on one that the test's X server can never start.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder("no-session-bus")).c_str(), 1);
        // The portal's engine: the first matching rule wins: the account host
        // is the test server, and every other name fails at once.
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
                 "\"--host-resolver-rules=MAP account.tarnel.test 127.0.0.1, MAP * ~NOTFOUND\"", 1);
        launcher_ = std::make_shared<UserLauncher>(UserLauncher::start({.portal = TARNEL_ACCOUNT_PORTAL_PROGRAM}));

        server_ = std::make_unique<HttpsTestServer>(
            HttpsTestServer::Options{.address = "127.0.0.1", .port = 443, .authority = &authority_});
        server_->handle("/account/", [](const TestHttpRequest& request) {
            auto answer = TestHttpAnswer::ok(portalPage(request)).header("Content-Type", "text/html; charset=utf-8");
            if (request.target.find("page=cookie") != std::string::npos) {
                answer.header("Set-Cookie", "portal=kept; Path=/; Max-Age=3600; Secure; HttpOnly");
            }
            return answer;
        });

        static int argc = 1;
        static char name[] = "ui_e2e_tests";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
    }

    ~PortalWorld() {
        delete application_;
        launcher_.reset();
        server_.reset();
        xServer_.reset();
        if (::setns(original_.get(), CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot leave the test's namespace";
    }

    HttpsTestServer& server() { return *server_; }
    UserLauncher& launcher() { return *launcher_; }
    // What the browser stand-in was given, one line each: the URL, then its
    // "Gid:" and "Groups:" lines.
    std::string browserRecord() const { return files::readIfExists(home_->path() / "browser").value_or(""); }

private:
    void startXServer() {
        ChildProcess::Options options;
        options.executable = "/usr/bin/Xvfb";
        options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x900x24"};
        options.output = ChildProcess::Redirect::pipe();
        options.error = ChildProcess::Redirect::null();
        xServer_.emplace(ChildProcess::spawn(options));
        pollfd ready{xServer_->standardOutput().get(), POLLIN, 0};
        std::string display;
        char byte = 0;
        while (::poll(&ready, 1, 20'000) == 1 && ::read(ready.fd, &byte, 1) == 1 && byte != '\n') display += byte;
        if (display.empty()) throw std::runtime_error("the X server did not start");
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
    }

    void trustTestAuthority() {
        const auto database = "sql:" + (home_->path() / ".pki" / "nssdb").string();
        std::filesystem::create_directories(home_->path() / ".pki" / "nssdb");
        for (const auto& arguments : std::vector<std::vector<std::string>>{
                 {"-N", "-d", database, "--empty-password"},
                 {"-A", "-d", database, "-n", "Tarnel Test CA", "-t", "C,,", "-i", authority_.certificateFile().string()}}) {
            if (space_.run({"/usr/bin/certutil", arguments}, 30.0).terminationStatus != 0) {
                throw std::runtime_error("certutil failed");
            }
        }
    }

    testing::NetworkNamespace space_;
    UniqueFd original_;
    std::optional<ChildProcess> xServer_;
    std::unique_ptr<testing::TemporaryDirectory> home_;
    testing::TestCertificateAuthority authority_;
    std::shared_ptr<UserLauncher> launcher_;
    std::unique_ptr<HttpsTestServer> server_;
    QApplication* application_ = nullptr;
};

PortalWorld* world = nullptr;

class PortalWorldEnvironment final : public ::testing::Environment {
public:
    void TearDown() override {
        delete world;
        world = nullptr;
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PortalWorldEnvironment);

// Runs the event loop until `condition` holds, within `seconds`; deferred
// deletions are run on the way.
bool runUntil(const std::function<bool()>& condition, double seconds = 30.0) {
    const QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void runFor(double seconds) {
    (void)runUntil([] { return false; }, seconds);
}

// One presentation over a presenter's window, as the main window makes it.
struct Presentation {
    QPointer<AccountPortalRemoteSheet> sheet;
    pid_t portal = -1;
    std::vector<std::string> events;  // "close", "handoff <url>", "open <url>"
};

class AccountPortalProgramTest : public testing::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped()) return;
        if (world == nullptr) world = new PortalWorld;
        presenter_ = std::make_unique<QWidget>();
        presenter_->resize(1000, 800);
        presenter_->show();
    }
    void TearDown() override {
        if (world == nullptr) return;
        for (auto& presentation : presentations_) delete presentation->sheet.data();
        presenter_.reset();
        runFor(0.2);
    }

    Presentation& present(const std::string& url) {
        auto& presentation = *presentations_.emplace_back(std::make_unique<Presentation>());
        const AccountPortalSheetFactory sheets = accountPortalProgramSheets(
            kHost,
            [&presentation](const std::string& opened) {
                presentation.events.push_back("open " + opened);
                world->launcher().openURL(opened);
            },
            [](const UniqueFd& channel) { return world->launcher().startPortal(channel); });
        const AccountPortalSheetRequest request{
            url, "en", [&presentation](const std::string& link) { presentation.events.push_back("handoff " + link); },
            [&presentation] {
                presentation.events.push_back("close");
                presentation.sheet->deleteLater();
            }};
        presentation.sheet = qobject_cast<AccountPortalRemoteSheet*>(sheets(request, presenter_.get()));
        if (!presentation.sheet) {
            ADD_FAILURE() << "no sheet";
            return presentation;
        }
        presentation.portal = pidOf(presentation.sheet->processDescriptor());
        const QRect window(presenter_->mapToGlobal(QPoint(0, 0)), presenter_->size());
        presentation.sheet->setGeometry(window.x() + 70, window.y(), 860, 760);
        presentation.sheet->show();
        return presentation;
    }

    // Runs until the sheet shows `url` and no longer loads.
    static bool showsPage(Presentation& presentation, const std::string& url) {
        return runUntil([&] {
            return presentation.sheet && !presentation.sheet->pageState().loading &&
                   presentation.sheet->pageState().url == url;
        });
    }

    static std::vector<TestHttpRequest> requestsFor(const std::string& target) {
        std::vector<TestHttpRequest> found;
        for (auto& request : world->server().requests()) {
            if (request.target == target) found.push_back(std::move(request));
        }
        return found;
    }
    static std::size_t portalRequests() {
        std::size_t count = 0;
        for (const auto& request : world->server().requests()) count += request.path.starts_with("/account");
        return count;
    }

private:
    std::unique_ptr<QWidget> presenter_;
    std::vector<std::unique_ptr<Presentation>> presentations_;
};

TEST_F(AccountPortalProgramTest, FirstLoadBypassesCachesAndNamesTheApplication) {
    auto& presentation = present(canonical(""));
    ASSERT_TRUE(showsPage(presentation, canonical("")));
    const auto requests = requestsFor("/account/?lang=en&channel=macos-direct");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[0].header("Pragma"), "no-cache");
    EXPECT_TRUE(requests[0].header("User-Agent").value_or("").ends_with(std::string(" TarnelDirect/") +
                                                                         TARNEL_PROJECT_VERSION))
        << requests[0].header("User-Agent").value_or("no User-Agent");
    EXPECT_EQ(presentation.sheet->pageState().title, "portal");
}

// The window's process maps no web engine, Chromium or NSS while the portal
// shows a page, has run its script and loaded another: they are the portal's
// program's, and this process runs only the window's side of the sheet. Nor
// does it hold code no file backs, or code written into, which the helper's
// check of the application's process refuses.
TEST_F(AccountPortalProgramTest, TheWindowsProcessMapsNoWebEngineWhileThePortalWorks) {
    auto& presentation = present(canonical("act=short"));
    ASSERT_TRUE(showsPage(presentation, canonical("x=1")));
    runFor(1.0);
    std::string engine;
    std::istringstream maps(testing::readText("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        for (const char* library : {"WebEngine", "libnss3", "libnspr4", "libsoftokn3", "libnssckbi", "libsmime3",
                                    "libQt6Quick", "libQt6Qml"}) {
            if (line.find(library) != std::string::npos) engine += line + "\n";
        }
    }
    EXPECT_EQ(engine, "");
    const auto identity = ProcessInfo::identity(::getpid());
    ASSERT_TRUE(identity);
    const auto self = ProcessHandle::openMatching(::getpid(), *identity);
    ASSERT_TRUE(self);
    std::vector<std::string> generated;
    EXPECT_EQ(self->visitExecutableMappings([&](const ExecutableMapping& mapping) {
        if (mapping.kind == ExecutableMapping::Kind::anonymous || mapping.written) {
            generated.push_back(std::to_string(mapping.mapped.end - mapping.mapped.start) + " bytes at " +
                                std::to_string(mapping.mapped.start) + (mapping.written ? ", written: " : ": ") +
                                mapping.mapped.path);
        }
        return true;
    }),
              ProcessHandle::MappingsVisit::complete);
    EXPECT_EQ(generated, std::vector<std::string>{});
}

TEST_F(AccountPortalProgramTest, KeepsPortalAddressesCanonical) {
    const std::size_t earlier = requestsFor("/account/?x=1&lang=en&channel=macos-direct").size();
    auto& presentation = present(canonical("act=short"));
    ASSERT_TRUE(showsPage(presentation, canonical("x=1")));
    EXPECT_EQ(requestsFor("/account/?x=1&lang=en&channel=macos-direct").size(), earlier + 1);
    EXPECT_EQ(requestsFor("/account?x=1").size(), 0u);

    auto& quotedPage = present(canonical("act=quoted"));
    const std::string quoted = "q=a%27b%20c&s=%2F&p=+&a&a=";
    ASSERT_TRUE(showsPage(quotedPage, canonical(quoted)));
    const std::size_t before = portalRequests();
    runFor(5.0);
    EXPECT_EQ(requestsFor("/account/?" + quoted + "&lang=en&channel=macos-direct").size(), 1u);
    EXPECT_EQ(portalRequests(), before) << "a canonical address is never replaced again";

    // A window a script opens is no second view: its address loads here.
    auto& popup = present(canonical("page=popup"));
    ASSERT_TRUE(showsPage(popup, canonical("w=1")));
    EXPECT_EQ(requestsFor("/account/?w=1&lang=en&channel=macos-direct").size(), 1u);
    for (auto* shown : {&presentation, &quotedPage, &popup}) EXPECT_EQ(shown->events, std::vector<std::string>{});
}

TEST_F(AccountPortalProgramTest, CatchesTheHandoffLinkOnlyInTheMainFrame) {
    auto& clicked = present(canonical("act=handoff"));
    ASSERT_TRUE(runUntil([&] { return clicked.events.size() >= 2 && clicked.sheet.isNull(); }));
    EXPECT_EQ(clicked.events, (std::vector<std::string>{"close", "handoff " + kHandoff}));

    // A page's own script, without a gesture.
    auto& scripted = present(canonical("page=script"));
    ASSERT_TRUE(runUntil([&] { return scripted.events.size() >= 2 && scripted.sheet.isNull(); }));
    EXPECT_EQ(scripted.events, (std::vector<std::string>{"close", "handoff " + kHandoff}));

    auto& framed = present(canonical("page=frame"));
    ASSERT_TRUE(showsPage(framed, canonical("page=frame")));
    runFor(2.0);
    EXPECT_EQ(framed.events, std::vector<std::string>{});
    EXPECT_FALSE(framed.sheet.isNull());
}

// A mail link goes to the window's opener, and from there, through the
// launcher and the desktop's opener, to the browser stand-in, which holds
// none of the application's group (this process, root, holds none either:
// the test of the set-group-ID start is ApplicationLauncherTest); a plain
// http link does nothing.
TEST_F(AccountPortalProgramTest, GivesMailLinksToTheOpenerAndIgnoresPlainHttp) {
    auto& presentation = present(canonical("act=mail.plain"));
    ASSERT_TRUE(runUntil([&] { return !presentation.events.empty(); }));
    runFor(2.0);
    EXPECT_EQ(presentation.events, std::vector<std::string>{"open " + kMail});
    EXPECT_EQ(presentation.sheet->pageState().url, canonical("act=mail.plain"));
    EXPECT_FALSE(presentation.sheet->pageState().loading);
    EXPECT_TRUE(runUntil([] { return world->browserRecord().starts_with(kMail + "\t"); }))
        << world->browserRecord();
}

TEST_F(AccountPortalProgramTest, KeepsCookiesAcrossPresentations) {
    auto& first = present(canonical("page=cookie"));
    ASSERT_TRUE(showsPage(first, canonical("page=cookie")));
    const pid_t portal = first.portal;
    delete first.sheet.data();
    // The portal ends with its sheet, and keeps its cookies on the way.
    ASSERT_TRUE(runUntil([&] { return !testing::isLiveProcess(portal); }));

    auto& second = present(canonical("page=next"));
    ASSERT_TRUE(showsPage(second, canonical("page=next")));
    EXPECT_NE(second.portal, portal);
    const auto requests = requestsFor("/account/?page=next&lang=en&channel=macos-direct");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cookie"), "portal=kept");
}

// A closed sheet ends its program and every process of its engine: nothing
// of the portal stays once the sheet is gone.
TEST_F(AccountPortalProgramTest, AClosedSheetEndsThePortalAndItsEngine) {
    auto& presentation = present(canonical("page=first"));
    ASSERT_TRUE(showsPage(presentation, canonical("page=first")));
    const std::vector<pid_t> shown = descendantsOf(presentation.portal);
    EXPECT_GE(shown.size(), 2u) << "the engine's zygotes and the page's renderer";

    presentation.sheet->reject();
    ASSERT_TRUE(runUntil([&] { return presentation.sheet.isNull(); }));
    EXPECT_EQ(presentation.events, std::vector<std::string>{"close"});
    EXPECT_TRUE(runUntil([&] {
        return !testing::isLiveProcess(presentation.portal) &&
               std::none_of(shown.begin(), shown.end(), [](pid_t pid) { return testing::isLiveProcess(pid); });
    })) << "a process of the portal outlived its sheet";
}

TEST_F(AccountPortalProgramTest, RefusesACertificateFromAnotherAuthority) {
    const testing::TestCertificateAuthority stranger("Stranger CA");
    HttpsTestServer impostor({.address = "127.0.0.1", .port = 8443, .authority = &stranger});
    bool reached = false;
    impostor.handle("/account/", [&](const TestHttpRequest&) {
        reached = true;
        return TestHttpAnswer::ok("<html>impostor</html>");
    });
    auto& presentation = present("https://account.tarnel.test:8443/account/?lang=en&channel=macos-direct");
    ASSERT_TRUE(runUntil([&] { return !impostor.connections().empty(); }));
    ASSERT_TRUE(runUntil([&] { return !presentation.sheet->pageState().url.empty() && !presentation.sheet->pageState().loading; }));
    runFor(1.0);
    EXPECT_FALSE(reached);
    EXPECT_TRUE(impostor.requests().empty());
    for (const auto& connection : impostor.connections()) EXPECT_FALSE(connection.secured);
}

}  // namespace
}  // namespace tarnel
