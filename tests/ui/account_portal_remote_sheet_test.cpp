#include "app/ui/account_portal_remote_sheet.hpp"

#include <sys/socket.h>

#include <QPointer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/json.hpp"
#include "tests/ui/account_portal_test_support.hpp"
#include "tests/ui/ui_test_support.hpp"

namespace tarnel {
namespace {

const std::string kHandoff = "tarnel-macos-direct://account/handoff#token=" + std::string(40, 'a');
const std::string kFirstURL = "https://account.tarnel.test/account/?lang=ru&channel=macos-direct";

// The window's side of a sheet whose portal is this test: the starter hands
// the test the portal's end of the channel and starts no process.
class AccountPortalRemoteSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        window_ = std::make_unique<QWidget>();
        window_->resize(1000, 800);
        const AccountPortalSheetRequest request{
            kFirstURL, "ru", [this](const std::string& url) { events.push_back("handoff " + url); },
            [this] { events.push_back("close"); }};
        const AccountPortalSheetFactory sheets = accountPortalProgramSheets(
            "account.tarnel.test", [this](const std::string& url) { events.push_back("open " + url); },
            [this](const UniqueFd& channel) {
                portal_ = UniqueFd(::dup(channel.get()));
                return UniqueFd();
            });
        sheet = qobject_cast<AccountPortalRemoteSheet*>(sheets(request, window_.get()));
        ASSERT_NE(sheet, nullptr);
    }
    void TearDown() override {
        delete sheet.data();
        testing::runEventLoopTurns();
    }

    // What the window sent, one message per datagram, as text.
    std::vector<std::string> sent() {
        std::vector<std::string> messages;
        char buffer[4096];
        for (ssize_t size; (size = ::recv(portal_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            messages.emplace_back(buffer, static_cast<std::size_t>(size));
        }
        return messages;
    }
    // Once the window closed its end, nothing more arrives.
    void send(const std::string& text) {
        (void)::send(portal_.get(), text.data(), text.size(), MSG_NOSIGNAL);
        testing::runEventLoopTurns();
    }

    void endPortal() { portal_.reset(); }

    QPointer<AccountPortalRemoteSheet> sheet;
    std::vector<std::string> events;

private:
    std::unique_ptr<QWidget> window_;
    UniqueFd portal_;
};

// The portal is told its address, language and host first, then where the
// sheet stands each time the window places it; the window's side stands
// for the sheet without a window of its own and blocks its window.
TEST_F(AccountPortalRemoteSheetTest, TellsThePortalItsRequestAndEveryPlace) {
    EXPECT_TRUE(sheet->testAttribute(Qt::WA_DontShowOnScreen));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->sizeHint(), QSize(860, 760));
    EXPECT_EQ(sheet->minimumSize(), QSize(760, 620));
    sheet->setGeometry(100, 50, 860, 760);
    sheet->show();
    sheet->setGeometry(120, 60, 800, 700);
    testing::runEventLoopTurns();
    const std::vector<std::string> messages = sent();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), json::writeCanonical({{"kind", "present"},
                                                      {"url", kFirstURL},
                                                      {"language", "ru"},
                                                      {"accountHost", "account.tarnel.test"},
                                                      {"transientFor", 0}}));
    EXPECT_EQ(messages.back(),
              json::writeCanonical({{"kind", "place"}, {"x", 120}, {"y", 60}, {"width", 800}, {"height", 700}}));
    EXPECT_EQ(messages[1],
              json::writeCanonical({{"kind", "place"}, {"x", 100}, {"y", 50}, {"width", 860}, {"height", 760}}));
}

// What the portal sends is checked before it is used: a state is kept, a
// page or mail link goes to the opener, a handoff closes the sheet and then
// hands the link over; a URL of another scheme, a handoff that is no handoff
// link, a message of no known kind or out of its form, and the portal's end
// close the sheet and are not used; after the close nothing more is taken.
TEST_F(AccountPortalRemoteSheetTest, TakesOnlyWhatThePortalMaySend) {
    const std::string state = json::writeCanonical(
        {{"kind", "state"}, {"url", kFirstURL}, {"title", "portal"}, {"loading", false}, {"canGoBack", true}});
    struct Case {
        std::string name;
        std::vector<std::string> messages;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"a page and a mail link",
         {R"({"kind":"open","url":"https://account.tarnel.test/x"})", R"({"kind":"open","url":"mailto:help@tarnel.test"})"},
         {"open https://account.tarnel.test/x", "open mailto:help@tarnel.test"}},
        {"the close, and nothing after it",
         {R"({"kind":"close"})", R"({"kind":"open","url":"https://account.tarnel.test/x"})"},
         {"close"}},
        {"a handoff", {json::writeCanonical({{"kind", "handoff"}, {"url", kHandoff}})}, {"close", "handoff " + kHandoff}},
        {"a handoff that is no handoff link", {R"({"kind":"handoff","url":"https://account.tarnel.test/x"})"}, {"close"}},
        {"another scheme to open", {R"({"kind":"open","url":"file:///etc/passwd"})"}, {"close"}},
        {"an option for the opener", {R"({"kind":"open","url":"--help"})"}, {"close"}},
        {"an unknown kind", {R"({"kind":"run","url":"https://account.tarnel.test/x"})"}, {"close"}},
        {"no JSON", {"open https://account.tarnel.test/x"}, {"close"}},
        {"a duplicate key", {R"({"kind":"open","kind":"open","url":"https://a.test/"})"}, {"close"}},
        {"a state of the wrong form", {R"({"kind":"state","url":7})"}, {"close"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TearDown();
        events.clear();
        SetUp();
        send(state);
        EXPECT_EQ(sheet->pageState(), (AccountPortalRemoteSheet::PageState{kFirstURL, "portal", false, true}));
        for (const std::string& message : test.messages) send(message);
        EXPECT_EQ(events, test.events);
    }
}

// The portal's program ended (its end of the channel closed): the sheet
// closes, and the window may present the portal again.
TEST_F(AccountPortalRemoteSheetTest, ThePortalsEndClosesTheSheet) {
    endPortal();
    testing::runEventLoopTurns();
    EXPECT_EQ(events, std::vector<std::string>{"close"});
}

}  // namespace
}  // namespace tarnel
