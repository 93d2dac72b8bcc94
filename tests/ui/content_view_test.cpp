/*
 * Tests of the main window over the real application state, which the fixture's `open()` builds;
 * only the shared window fixture and its helpers are used, and each test drives that state through
 * `appState()` setters, simulated clicks and keys, the stored language code or the fixture's
 * clipboard, URL and environment hooks. After each change it checks texts, enabled states,
 * visibility, icon symbol names or positions without any explicit refresh call, so the window is
 * expected to follow the state at once. `ContentViewTest` and `PortalSheetTest` open their window
 * in a member initializer, so the window exists before their constructors end the launch recovery;
 * `WholeTextsTest` runs once per language code. `PortalSheetTest` installs a sheet factory that
 * records every request and every test view it creates, so tests can reach the sheet's callbacks
 * and coordinator directly.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <functional>

#include <string>
#include <vector>

#include "app/ui/widgets.hpp"
#include "tests/ui/account_portal_test_support.hpp"
#include "tests/ui/ui_test_support.hpp"
#include "tests/ui/whole_texts.hpp"

// The window over the real application state: every text, enabled state and
// visibility follows the state's fields and the language at once.
namespace tarnel::testing {
namespace {

// Rows are looked up by country and transport ("RO:hysteria2", "EE:trojan"), while selection and
// activity use the route ids "a", "b" and "c"; tests mix both, so a row check and a state check
// can name the same route in two ways.
const RouteNode routeA = makeRoute("a", RouteTransport::hysteria2, "RO", "alpha.example.net");
const RouteNode routeB = makeRoute("b", RouteTransport::trojan, "EE", "beta.example.net");
const RouteNode routeC = makeRoute("c", RouteTransport::tuic, "RU", "gamma.example.net");

// Fixture for most single-window tests, giving short lookups by identifier, route row and route
// count.
class ContentViewTest : public WindowFixture {
protected:
    // The window once the launch recovery is over (no helper runs): its line
    // written, it changes nothing more.
    ContentViewTest() { finishLaunchRecovery(); }

    // A member initializer runs before the constructor body, so the window is opened first and
    // only then does `finishLaunchRecovery()` run under it.
    ContentView& window = open();

    // Looks a button up by the identifier strings the tests use, such as "tunnel.connect", and
    // casts it to `QAbstractButton` so it can be clicked or checked.
    QAbstractButton& button(std::string_view identifier) { return byName<QAbstractButton>(window, identifier); }
    // Takes the catalog-style row id, for example "RO:hysteria2" for `routeA`, not the route id
    // "a".
    RouteRow row(std::string_view id) { return routeRow(window, id); }
    // Returns the count as shown text, so comparisons are against strings such as "0" or "3".
    QString routeCount() { return window.routeCount().text(); }
};

// In each language, each main state, at the window's minimum and at
// 1280x900: every visible label, button and capsule shows its whole text,
// and nothing is cut at an edge. The minimum is never below 920x640.
class WholeTextsTest : public WindowFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // This window is opened without ending launch recovery, since the test only enters states and
    // checks text layout.
    ContentView& window = open();
};

// For each state and size, every cut text is gathered into one message, so a single failure lists
// all faults at that step rather than only the first.
TEST_P(WholeTextsTest, EveryTextIsShownWholeInEveryMainStateAtTheMinimumAndALargeSize) {
    // The language is stored before any state is entered, so every state is drawn in
    // `GetParam()`'s language from its first step.
    app->languageSetting().setStoredCode(GetParam());
    for (const WindowState& step : mainWindowStates()) {
        step.enter(appState(), window);
        for (const auto& [sizeName, size] : windowSizes()) {
            // The minimum size is checked after each settle, so growing to 1280x900 and returning
            // must not lower it below 920x640.
            settle(window, size);
            EXPECT_GE(window.minimumWidth(), 920);
            EXPECT_GE(window.minimumHeight(), 640);
            std::string faults;
            for (const std::string& fault : textsNotShownWhole(window)) faults += "\n  " + fault;
            EXPECT_TRUE(faults.empty()) << step.name << " at " << sizeName << " (" << window.width() << "x"
                                        << window.height() << "):" << faults;
        }
    }
}

// Each listed code runs the whole state-by-size sweep once, giving one English and one Russian
// test instance.
INSTANTIATE_TEST_SUITE_P(Languages, WholeTextsTest, ::testing::Values("en", "ru"));

TEST_F(ContentViewTest, WithoutRoutesTheWindowAsksForAKey) {
    EXPECT_EQ(window.windowTitle(), "Tarnel Direct");
    EXPECT_EQ(window.headlineLabel().text(), "Ready to connect");
    EXPECT_EQ(window.routeLineLabel().text(), "Импортируйте ключ и выберите маршрут.");
    // With no route to select, neither Connect nor Disconnect can be used.
    EXPECT_FALSE(button("tunnel.connect").isEnabled());
    EXPECT_FALSE(button("tunnel.disconnect").isEnabled());
    EXPECT_EQ(routeCount(), "0");
    EXPECT_TRUE(shown(window.emptyRoutesView()));
    EXPECT_TRUE(showsLabel(window, "Paste an access key"));
    EXPECT_FALSE(shown(window.noticeLabel()));
    EXPECT_FALSE(shown(window.retryHintLabel()));
    // Icons are compared by their symbol names, here "power" for Connect and "stop.fill" for
    // Disconnect.
    EXPECT_EQ(imageOf(button("tunnel.connect")), "power");
    EXPECT_EQ(imageOf(button("tunnel.disconnect")), "stop.fill");
}

// The picker: "RU" then "EN", 112 pixels, named "Language".
TEST_F(ContentViewTest, ThePickerSwitchesEveryTextAtOnce) {
    // One route gives the list a row whose badge text can be checked after the switch.
    appState().setRoutes({routeA});
    QWidget& picker = byAccessibleName(window, "Language");
    EXPECT_EQ(picker.width(), 112);
    QAbstractButton& russian = byText(picker, "RU");
    QAbstractButton& english = byText(picker, "EN");
    EXPECT_LT(russian.x(), english.x());
    EXPECT_EQ(settings->string(LanguageSetting::kKey), "en") << "fixed when the window appeared";
    EXPECT_TRUE(english.isChecked());

    // One click both stores "ru" and redraws the pill, badge, button and headline, with no further
    // call from the test.
    QTest::mouseClick(&russian, Qt::LeftButton);
    EXPECT_EQ(settings->string(LanguageSetting::kKey), "ru");
    EXPECT_EQ(window.statusPill().text(), "Отключено");
    EXPECT_EQ(row("RO:hysteria2").badge().text(), "Не проверен");
    EXPECT_EQ(button("tunnel.connect").text(), "Подключить");
    EXPECT_EQ(window.headlineLabel().text(), "Готово к подключению");

    // A second window shows the same language.
    ContentView& second = app->openWindow();
    EXPECT_EQ(second.statusPill().text(), "Отключено");
    QTest::mouseClick(&byText(byAccessibleName(second, "Language"), "EN"), Qt::LeftButton);
    EXPECT_EQ(window.statusPill().text(), "Disconnected");
}

// The system's language, read through the state's environment, chooses the
// first window's language and is stored when the window appears.
TEST_F(WindowFixture, ARussianSystemGivesARussianWindowAndStoresIt) {
    // The stored "EN" does not keep the window English: with a Russian `LANG` the window comes up
    // in Russian and overwrites the key with lowercase "ru".
    variables["LANG"] = "ru_RU.UTF-8";
    settings->set(LanguageSetting::kKey, std::string("EN"));
    ContentView& window = open();
    EXPECT_EQ(window.statusPill().text(), "Отключено");
    EXPECT_EQ(settings->string(LanguageSetting::kKey), "ru");
    EXPECT_TRUE(byText(byAccessibleName(window, "Language"), "RU").isChecked());
}

// A start the helper refuses says why for as long as the window runs, in
// the window's language, above the connection's own notice, whatever the
// connection does; a start it serves shows no such notice.
TEST_F(WindowFixture, AStartTheHelperRefusesShowsWhyForAsLongAsTheWindowRuns) {
    // The refusal is set before `open()` so the state sees it when it is built; launch recovery is
    // ended only after the window exists.
    unprovenStart = UnprovenStart::mountedNosuid;
    ContentView& window = open();
    finishLaunchRecovery();
    const UnprovenStartNotice notice = unprovenStartNotice(UnprovenStart::mountedNosuid);
    ui::IconLabel& refusal = window.helperRefusalLabel();
    EXPECT_EQ(refusal.objectName(), "tunnel.helper-refusal");
    EXPECT_EQ(imageOf(refusal), "exclamationmark.triangle.fill");
    // The refusal's text is checked right after each language change, so it follows the language
    // and not only the moment it first appeared.
    for (const auto& [code, text] : {std::pair{"ru", notice.russian}, std::pair{"en", notice.english}}) {
        app->languageSetting().setStoredCode(code);
        EXPECT_TRUE(shown(refusal)) << code;
        EXPECT_EQ(refusal.text().toStdString(), text) << code;
    }
    // Connecting and then failing with a notice of its own must neither hide the refusal nor place
    // it under that notice.
    appState().setRoutes({routeA});
    appState().setSelectedRouteID("a");
    QTest::mouseClick(&byName<QAbstractButton>(window, "tunnel.connect"), Qt::LeftButton);
    appState().setConnectionNotice("A notice of the connection's own.");
    appState().setTunnelStatus(TunnelStatus::failed);
    EXPECT_TRUE(shown(refusal));
    EXPECT_LT(refusal.y(), window.noticeLabel().y());
    // After the disconnect the refusal stays; its text is English because "en" was the loop's last
    // language.
    appState().disconnect();
    EXPECT_TRUE(shown(refusal));
    EXPECT_EQ(refusal.text().toStdString(), notice.english);
}

// This fixture leaves the helper's start unrefused, so even a failed tunnel shows no refusal line.
TEST_F(ContentViewTest, AStartTheHelperServesShowsNoRefusal) {
    EXPECT_FALSE(shown(window.helperRefusalLabel()));
    appState().setTunnelStatus(TunnelStatus::failed);
    EXPECT_FALSE(shown(window.helperRefusalLabel()));
}

// The same failure is shown twice, once with a connection mode still active and once without; only
// the retry hint and Disconnect depend on that.
TEST_F(ContentViewTest, AFailedTunnelStillEngagedShowsTheNoticeAndTheRetryHint) {
    const struct {
        bool engaged;
    } cases[] = {{true}, {false}};
    for (const auto& test : cases) {
        // `activeMode` is a field written directly, so it must be set before the status changes
        // for the window to see it on redraw.
        appState().activeMode = test.engaged ? std::optional(ConnectionMode::tun) : std::nullopt;
        appState().setConnectionNotice("The privileged VPN state could not be verified.");
        appState().setTunnelStatus(TunnelStatus::failed);
        EXPECT_EQ(window.headlineLabel().text(), "VPN interrupted");
        EXPECT_TRUE(shown(window.noticeLabel()));
        EXPECT_EQ(window.noticeLabel().text(), "The privileged VPN state could not be verified.");
        EXPECT_EQ(imageOf(window.noticeLabel()), "exclamationmark.triangle.fill");
        EXPECT_EQ(shown(window.retryHintLabel()), test.engaged);
        EXPECT_EQ(window.retryHintLabel().text(),
                  "Use Disconnect to clear any remaining tunnel state before retrying.");
        EXPECT_EQ(imageOf(window.retryHintLabel()), "lock.shield");
        // The hint stands under the notice.
        EXPECT_LT(window.noticeLabel().y(), window.retryHintLabel().y());
        EXPECT_EQ(button("tunnel.disconnect").isEnabled(), test.engaged);
        EXPECT_EQ(window.statusPill().text(), "Failed");
    }
    // An empty notice hides the notice label instead of showing an empty line.
    appState().setConnectionNotice("");
    EXPECT_FALSE(shown(window.noticeLabel()));

    // A notice with a Russian text shows it in Russian; one without shows
    // its one text in either language.
    appState().setConnectionNotice("Nothing was started.", "Ничего не запущено.");
    EXPECT_EQ(window.noticeLabel().text(), "Nothing was started.");
    QTest::mouseClick(&byText(byAccessibleName(window, "Language"), "RU"), Qt::LeftButton);
    EXPECT_EQ(window.noticeLabel().text(), "Ничего не запущено.");
    // A notice given with only one text keeps showing that text while the window is in Russian.
    appState().setConnectionNotice("The privileged VPN state could not be verified.");
    EXPECT_EQ(window.noticeLabel().text(), "The privileged VPN state could not be verified.");
}

// The selected route is also the active one, so Connect stays off until a different route is
// selected.
TEST_F(ContentViewTest, ConnectedOnTheSelectedRouteConnectWaitsForAnotherRoute) {
    appState().setRoutes({routeA, routeB});
    appState().setSelectedRouteID("a");
    appState().setActiveRouteID("a");
    appState().setTunnelStatus(TunnelStatus::connected);
    EXPECT_EQ(window.headlineLabel().text(), "Connected");
    EXPECT_EQ(window.routeLineLabel().text(), qs(routeA.displayTitle()));
    EXPECT_FALSE(button("tunnel.connect").isEnabled());
    EXPECT_TRUE(button("tunnel.disconnect").isEnabled());
    EXPECT_TRUE(row("RO:hysteria2").isSelected);
    EXPECT_EQ(row("RO:hysteria2").selectionMark(), "circle.fill");
    EXPECT_EQ(row("EE:trojan").selectionMark(), "circle");

    // A tap on another row selects its route.
    clickRouteRow(window, "EE:trojan");
    EXPECT_EQ(appState().selectedRouteID(), "b");
    EXPECT_TRUE(appState().diagnosticLog().ends_with("] Selected " + routeB.diagnosticDescription() + "."));
    EXPECT_TRUE(button("tunnel.connect").isEnabled());
    EXPECT_TRUE(row("EE:trojan").isSelected);
    EXPECT_FALSE(row("RO:hysteria2").isSelected);
}

// Progress {1, 3, "b"} means one of three routes is done and "b" is under test: the figure reads
// "1/3", the bar sits at one third and b's title is named.
TEST_F(ContentViewTest, DuringARouteTestTheRowUnderTestIsHighlightedAndRowsAreDisabled) {
    appState().setRoutes({routeA, routeB, routeC});
    appState().setSelectedRouteID("a");
    appState().setRouteTestProgress(RouteTestProgress{1, 3, "b"});

    EXPECT_FALSE(shown(button("routes.test-all")));
    EXPECT_TRUE(shown(button("routes.test-all.cancel")));
    EXPECT_TRUE(button("routes.test-all.cancel").isEnabled());
    EXPECT_TRUE(shown(byName(window, "routes.test-all.progress")));
    EXPECT_EQ(window.routeTestFigure().text(), "1/3");
    EXPECT_NEAR(static_cast<double>(window.routeTestBar().value()) / window.routeTestBar().maximum(), 1.0 / 3, 1e-3);
    EXPECT_EQ(window.routeTestRouteName().text(), qs(routeB.displayTitle()));
    EXPECT_TRUE(shown(window.routeTestRouteName()));
    // During a test every row is disabled but kept at full opacity, and the highlight follows the
    // route under test, "b", not the selected route "a".
    for (const RouteRow& each : routeRows(window)) {
        EXPECT_FALSE(each.isEnabled());
        EXPECT_EQ(each.opacity(), 1.0);
        EXPECT_EQ(each.isSelected, each.routeID == "b");
    }

    // (completed, total) -> (bar, figure).
    const struct {
        int completed;
        int total;
        double bar;
        const char* figure;
    } cases[] = {{0, 0, 0.0, "0/0"}, {5, 3, 1.0, "5/3"}, {-1, 3, 0.0, "-1/3"}, {3, 3, 1.0, "3/3"}};
    for (const auto& test : cases) {
        appState().setRouteTestProgress(RouteTestProgress{test.completed, test.total, std::nullopt});
        // The bar is read as value over maximum, so the check holds whatever scale the bar uses
        // internally.
        EXPECT_DOUBLE_EQ(static_cast<double>(window.routeTestBar().value()) / window.routeTestBar().maximum(),
                         test.bar)
            << test.figure;
        EXPECT_EQ(window.routeTestFigure().text(), test.figure);
        EXPECT_FALSE(shown(window.routeTestRouteName())) << "no route under test";
    }
    // Without a route under test the selected route is highlighted again.
    EXPECT_TRUE(row("RO:hysteria2").isSelected);

    // Clearing the progress ends the test view: Test All returns, Stop and the progress row
    // disappear and rows are enabled again.
    appState().setRouteTestProgress(std::nullopt);
    EXPECT_TRUE(shown(button("routes.test-all")));
    EXPECT_FALSE(shown(button("routes.test-all.cancel")));
    EXPECT_FALSE(shown(byName(window, "routes.test-all.progress")));
    EXPECT_TRUE(row("EE:trojan").isEnabled());
}

// With two routes, a click on Test All sets progress to {0, 2} with no route named yet and logs
// the route count.
TEST_F(ContentViewTest, TestAllStartsARouteTestAndStopEndsIt) {
    appState().setRoutes({routeA, routeB});
    QAbstractButton& testAll = button("routes.test-all");
    EXPECT_EQ(imageOf(testAll), "checkmark.circle");
    ASSERT_TRUE(testAll.isEnabled());
    QTest::mouseClick(&testAll, Qt::LeftButton);
    EXPECT_EQ(appState().routeTestProgress(), (RouteTestProgress{0, 2, std::nullopt}));
    EXPECT_TRUE(appState().diagnosticLog().ends_with("] Testing 2 routes with the normal connection gate."));
    QAbstractButton& stop = button("routes.test-all.cancel");
    ASSERT_TRUE(shown(stop));
    EXPECT_EQ(imageOf(stop), "stop.fill");

    // Stop clears the progress at once and the two buttons swap back.
    QTest::mouseClick(&stop, Qt::LeftButton);
    EXPECT_EQ(appState().routeTestProgress(), std::nullopt);
    EXPECT_TRUE(appState().diagnosticLog().ends_with("] Route test stopped."));
    EXPECT_TRUE(shown(testAll));
    EXPECT_FALSE(shown(stop));

    // Not in Proxy mode.
    appState().setConnectionMode(ConnectionMode::proxy);
    EXPECT_FALSE(testAll.isEnabled());
}

// The catalog lists three entries but only "RO:hysteria2" matches a route (`routeA`), and the
// shown count follows the catalog, giving "3".
TEST_F(ContentViewTest, CatalogEntriesWithoutARouteAreDimmedAndNeverHighlighted) {
    appState().setRoutes({routeA});
    appState().setRouteCatalog({
        RouteCatalogItem{"RO:hysteria2", "RO", "Romania", "hysteria2", "Hysteria2", "hysteria2",
                         CatalogRouteStatus::available},
        RouteCatalogItem{"RO:reality", "RO", "Romania", "reality", "VLESS Reality", "vless",
                         CatalogRouteStatus::paidRequired},
        RouteCatalogItem{"EE:trojan", "EE", "Estonia", "trojan", "Trojan TLS", "trojan",
                         CatalogRouteStatus::temporarilyUnavailable},
    });
    EXPECT_EQ(routeCount(), "3");
    EXPECT_EQ(row("RO:reality").badge().text(), "Paid");
    EXPECT_EQ(row("EE:trojan").badge().text(), "Unavailable");
    EXPECT_EQ(row("RO:hysteria2").badge().text(), "Not tested");
    // Entries without a route are disabled and drawn at 0.62 opacity, whatever their paid or
    // unavailable badge says.
    for (const char* id : {"RO:reality", "EE:trojan"}) {
        EXPECT_FALSE(row(id).isEnabled()) << id;
        EXPECT_DOUBLE_EQ(row(id).opacity(), 0.62) << id;
    }
    // No identifier is highlighted (none is selected, and a route test
    // names none): a row without a route still is not drawn selected.
    appState().setRouteTestProgress(RouteTestProgress{0, 1, std::nullopt});
    for (const RouteRow& each : routeRows(window)) EXPECT_FALSE(each.isSelected) << each.name().toStdString();
}

TEST_F(ContentViewTest, RefreshWantsAnAccessLink) {
    // A direct link typed as input is not a saved access link, so Refresh stays disabled and its
    // tooltip explains the first import.
    appState().setSubscriptionInput("vless://u1@h.example:443#RO");
    QAbstractButton& refresh = button("subscription.refresh");
    EXPECT_FALSE(refresh.isEnabled());
    EXPECT_EQ(refresh.toolTip(), "Один раз импортируйте ссылку доступа, чтобы включить обновления.");
    EXPECT_EQ(refresh.text(), "Refresh");
    EXPECT_EQ(imageOf(refresh), "arrow.clockwise");

    // Its action run all the same only says why nothing happens.
    const std::string before = appState().diagnosticLog();
    // Emitting `clicked` runs the action even though the button is disabled.
    emit refresh.clicked();
    EXPECT_TRUE(appState().diagnosticLog().ends_with("] Update unavailable: import the Tarnel access URL once first."));
    // Searching for a newline from one character past the old log's end allows only the separator
    // before the new entry, so exactly one line was added.
    EXPECT_EQ(appState().diagnosticLog().find('\n', before.size() + 1), std::string::npos) << "one line";
    EXPECT_FALSE(appState().isImporting());
    EXPECT_TRUE(appState().routes().empty());

    // The saved access link enables Refresh; once importing starts, the button reads "Updating"
    // and is disabled until it ends.
    appState().setSubscriptionInput(std::string(kLink));
    EXPECT_TRUE(refresh.isEnabled());
    EXPECT_EQ(refresh.toolTip(), "Загрузить свежие маршруты по сохранённой ссылке.");
    appState().setIsImporting(true);
    EXPECT_EQ(refresh.text(), "Updating");
    EXPECT_FALSE(refresh.isEnabled());
    // The importing label follows the language as well.
    app->languageSetting().setStoredCode("ru");
    EXPECT_EQ(refresh.text(), "Обновление");
}

// (input, routes, route test) -> (Forget, Import); during a test the field,
// reveal, Paste and Account are off too, Support stays on.
TEST_F(ContentViewTest, TheAccessKeyPanelEnablesItsButtonsByInputRoutesAndTest) {
    // Whitespace-only input enables Forget but not Import, and saved routes enable Forget even
    // with an empty field; a running test disables both.
    const struct {
        const char* input;
        bool routes;
        bool testing;
        bool forget;
        bool import;
    } cases[] = {
        {"", false, false, false, false},
        {"   ", false, false, true, false},
        {"https://sub.tarnel.test/sub/f/tok.txt", true, false, true, true},
        {"https://sub.tarnel.test/sub/f/tok.txt", true, true, false, false},
        {"", true, false, true, false},
    };
    for (const auto& test : cases) {
        // Each case sets the progress, the routes and the input again, so no case depends on the
        // one before it.
        appState().setRouteTestProgress(test.testing ? std::optional(RouteTestProgress{0, 1, std::nullopt})
                                                     : std::nullopt);
        appState().setRoutes(test.routes ? std::vector{routeA} : std::vector<RouteNode>{});
        appState().setSubscriptionInput(test.input);
        // The context names the input in quotes so whitespace-only cases can be told apart in a
        // failure.
        const std::string context = std::string("'") + test.input + "'" + (test.routes ? ", routes" : "") +
                                    (test.testing ? ", testing" : "");
        EXPECT_EQ(button("subscription.forget").isEnabled(), test.forget) << context;
        EXPECT_EQ(button("subscription.import").isEnabled(), test.import) << context;
        EXPECT_EQ(window.accessKeyField().isEnabled(), !test.testing) << context;
        EXPECT_EQ(button("subscription.reveal").isEnabled(), !test.testing) << context;
        EXPECT_EQ(button("subscription.paste").isEnabled(), !test.testing) << context;
        EXPECT_EQ(byText(window, "Account and payment").isEnabled(), !test.testing) << context;
        EXPECT_TRUE(byText(window, "Support").isEnabled()) << context;
        // The field shows the input exactly, spaces included.
        EXPECT_EQ(window.accessKeyField().text(), test.input) << context;
    }
    EXPECT_EQ(button("subscription.forget").toolTip(), "Forget saved subscription on this Mac");
    EXPECT_EQ(imageOf(button("subscription.forget")), "trash");
}

TEST_F(ContentViewTest, RevealSwapsTheMaskAndKeepsTheTextAndReturnImportsNothing) {
    QLineEdit& field = window.accessKeyField();
    // Typing into the field writes straight into the state's subscription input.
    QTest::keyClicks(&field, "https://sub.tarnel.test/sub/f/tok.txt");
    EXPECT_EQ(appState().subscriptionInput(), "https://sub.tarnel.test/sub/f/tok.txt");
    EXPECT_EQ(field.placeholderText(), "Paste access key");
    EXPECT_EQ(field.echoMode(), QLineEdit::Password);

    QAbstractButton& reveal = button("subscription.reveal");
    const struct {
        const char* language;
        const char* hidden;
        const char* shownTip;
    } languages[] = {{"en", "Show access key", "Hide access key"}, {"ru", "Показать ключ", "Скрыть ключ"}};
    for (const auto& test : languages) {
        app->languageSetting().setStoredCode(test.language);
        EXPECT_EQ(imageOf(reveal), "eye");
        EXPECT_EQ(reveal.toolTip(), test.hidden);
        // The reveal click swaps the echo mode and icon but keeps the text; the second click hides
        // it again, so each language starts from the masked field.
        QTest::mouseClick(&reveal, Qt::LeftButton);
        EXPECT_TRUE(window.showingAccessKey());
        EXPECT_EQ(field.echoMode(), QLineEdit::Normal);
        EXPECT_EQ(field.text(), "https://sub.tarnel.test/sub/f/tok.txt");
        EXPECT_EQ(imageOf(reveal), "eye.slash");
        EXPECT_EQ(reveal.toolTip(), test.shownTip);
        QTest::mouseClick(&reveal, Qt::LeftButton);
        EXPECT_EQ(field.echoMode(), QLineEdit::Password);
    }

    // Return in the field must start no import: after posted events run, the log is unchanged and
    // there are still no routes.
    const std::string log = appState().diagnosticLog();
    QTest::keyClick(&field, Qt::Key_Return);
    runPostedEvents();
    EXPECT_FALSE(appState().isImporting());
    EXPECT_EQ(appState().diagnosticLog(), log);
    EXPECT_TRUE(appState().routes().empty());
}

// Each control calls its one operation of the state.
TEST_F(ContentViewTest, PasteImportRefreshForgetAndWriteCallTheState) {
    // Returns the text after the last "] ", which is the newest log line without its bracketed
    // prefix.
    const auto lastLine = [this] {
        const std::string& log = appState().diagnosticLog();
        return log.substr(log.rfind("] ") + 2);
    };
    // The ASSERT inside the lambda ends only the lambda on failure, and the test goes on to its
    // next checks.
    const auto settle = [this] { ASSERT_TRUE(runEventsUntil([this] { return !appState().isImporting(); })); };

    // Paste: the clipboard's text, trimmed, is imported.
    clipboard = "  " + std::string(kVlessLink) + "\n";
    QTest::mouseClick(&button("subscription.paste"), Qt::LeftButton);
    settle();
    EXPECT_EQ(appState().subscriptionInput(), kVlessLink);
    EXPECT_EQ(appState().routes().size(), 1U);
    EXPECT_EQ(routeCount(), "1");

    // Import: the field's text (here a pasted body) becomes the route list.
    appState().setRoutes({});
    QTest::mouseClick(&button("subscription.import"), Qt::LeftButton);
    settle();
    EXPECT_EQ(appState().routes().size(), 1U);
    EXPECT_TRUE(fetchedURLs().empty());

    // Refresh: an update of the saved link.
    appState().setSubscriptionInput(std::string(kLink));
    QTest::mouseClick(&button("subscription.refresh"), Qt::LeftButton);
    settle();
    EXPECT_EQ(fetchedURLs(), std::vector<std::string>{std::string(kLink)});

    // Forget: at once, without asking.
    QTest::mouseClick(&button("subscription.forget"), Qt::LeftButton);
    settle();
    EXPECT_EQ(appState().subscriptionInput(), "");
    EXPECT_TRUE(appState().routes().empty());
    EXPECT_EQ(routeCount(), "0");

    // Write Config Only, its action run without a route.
    QTest::mouseClick(&byName(window, "panel.advanced"), Qt::LeftButton);
    QAbstractButton& write = byText(window, "Write Config Only");
    EXPECT_FALSE(write.isEnabled());
    emit write.clicked();
    EXPECT_TRUE(runEventsUntil([&] { return lastLine() == "No selected route."; }));
}

TEST_F(ContentViewTest, TheAccountRowFollowsTheStateAndItsMessageShowsAsItIs) {
    // While the account opens, the button turns into a disabled "Preparing" in either language,
    // and is enabled again with its usual text once opening ends.
    appState().setIsOpeningAccount(true);
    EXPECT_FALSE(byText(window, "Preparing").isEnabled());
    EXPECT_EQ(imageOf(byText(window, "Preparing")), "person.crop.circle");
    app->languageSetting().setStoredCode("ru");
    EXPECT_FALSE(byText(window, "Подготовка").isEnabled());
    appState().setIsOpeningAccount(false);
    EXPECT_TRUE(byText(window, "Кабинет и оплата").isEnabled());

    app->languageSetting().setStoredCode("en");
    EXPECT_FALSE(shown(window.accountMessageLabel()));
    // The account message is shown in the given text even while the window is English.
    appState().setAccountMessage("Доступ передан приложению.");
    EXPECT_TRUE(shown(window.accountMessageLabel()));
    EXPECT_EQ(window.accountMessageLabel().text(), "Доступ передан приложению.");
    EXPECT_EQ(window.savedAccessHintLabel().text(), "No access link saved");
}

TEST_F(ContentViewTest, SupportOpensTheSupportMail) {
    // The click hands one mail address to the fixture's URL opener and opens nothing else.
    QTest::mouseClick(&byText(window, "Support"), Qt::LeftButton);
    EXPECT_EQ(openedURLs, std::vector<std::string>{"mailto:help@tarnel.test"});
    EXPECT_EQ(imageOf(byText(window, "Support")), "envelope");
}

TEST_F(ContentViewTest, ThePanelsStartClosedAndOpenFromTheirHeaders) {
    const struct {
        const char* identifier;
        const char* image;
        const char* title;
    } panels[] = {{"panel.advanced", "slider.horizontal.3", "Advanced"},
                  {"panel.diagnostics", "wrench.and.screwdriver", "Diagnostics"}};
    // Each panel starts closed with a down chevron; one header click shows its content and flips
    // the chevron up.
    for (const auto& test : panels) {
        auto& header = byName<ui::DisclosureHeader>(window, test.identifier);
        QWidget& content = std::string_view(test.identifier) == "panel.advanced" ? window.advancedContent()
                                                                                 : window.diagnosticsContent();
        EXPECT_EQ(header.title(), test.title);
        EXPECT_EQ(header.image().symbol(), test.image);
        EXPECT_EQ(header.chevron().symbol(), "chevron.down") << test.identifier;
        EXPECT_FALSE(shown(content)) << test.identifier;
        QTest::mouseClick(&header, Qt::LeftButton);
        EXPECT_EQ(header.chevron().symbol(), "chevron.up") << test.identifier;
        EXPECT_TRUE(shown(content)) << test.identifier;
    }
    EXPECT_TRUE(window.showingAdvanced());
    EXPECT_TRUE(window.showingDiagnostics());
}

TEST_F(ContentViewTest, TheAdvancedControlsFollowTheModeTheConnectionAndTheTest) {
    // The advanced panel is opened first, because its controls are looked up by their visible
    // text.
    QTest::mouseClick(&byName(window, "panel.advanced"), Qt::LeftButton);
    QCheckBox& toggle = byText<QCheckBox>(window, "Manage system proxy in Proxy mode");
    QLineEdit& service = byAccessibleName<QLineEdit>(window, "Network service");
    QAbstractButton& tun = byText(window, "TUN");
    QAbstractButton& proxy = byText(window, "Proxy");
    QAbstractButton& write = byText(window, "Write Config Only");
    // In TUN mode the proxy toggle and service field are disabled but still show their values,
    // checked and "Wi-Fi".
    EXPECT_TRUE(tun.isChecked());
    EXPECT_FALSE(toggle.isEnabled());
    EXPECT_FALSE(service.isEnabled());
    EXPECT_EQ(service.text(), "Wi-Fi");
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_FALSE(write.isEnabled()) << "no routes";
    EXPECT_EQ(window.currentRouteLabel().text(), "No selected route.");

    QTest::mouseClick(&proxy, Qt::LeftButton);
    EXPECT_EQ(appState().connectionMode(), ConnectionMode::proxy);
    EXPECT_TRUE(toggle.isEnabled());
    EXPECT_TRUE(service.isEnabled());
    // The toggle and the field write straight into the state; an emptied service stays empty in
    // both state and field.
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(appState().manageSystemProxy());
    service.selectAll();
    QTest::keyClick(&service, Qt::Key_Backspace);
    EXPECT_EQ(appState().systemProxyService(), "");
    EXPECT_EQ(service.text(), "");

    // A route enables Write Config Only and shows its diagnostic description, which the mouse can
    // select.
    appState().setRoutes({routeA});
    EXPECT_TRUE(write.isEnabled());
    EXPECT_EQ(window.currentRouteLabel().text(), qs(routeA.diagnosticDescription()));
    EXPECT_TRUE(window.currentRouteLabel().textInteractionFlags() & Qt::TextSelectableByMouse);

    // Engaged: only the mode is fixed.
    appState().setTunnelStatus(TunnelStatus::connecting);
    EXPECT_FALSE(tun.isEnabled());
    EXPECT_FALSE(proxy.isEnabled());
    EXPECT_TRUE(toggle.isEnabled());
    EXPECT_TRUE(service.isEnabled());
    appState().setTunnelStatus(TunnelStatus::disconnected);
    EXPECT_TRUE(proxy.isEnabled());

    // A route test: every advanced control.
    appState().setRouteTestProgress(RouteTestProgress{0, 1, std::nullopt});
    for (QWidget* control : std::vector<QWidget*>{&tun, &proxy, &toggle, &service, &write}) {
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    }
}

TEST_F(ContentViewTest, TheLogShowsTheDiagnosticTextAndKeepsItsPlace) {
    QTest::mouseClick(&byName(window, "panel.diagnostics"), Qt::LeftButton);
    QPlainTextEdit& log = window.logView();
    EXPECT_EQ(log.toPlainText(), qs(appState().diagnosticLog()));
    EXPECT_TRUE(log.isReadOnly());
    EXPECT_TRUE(log.textInteractionFlags() & Qt::TextSelectableByMouse);

    // Eighty added lines make the log taller than its view, so a scroll position can be set and
    // checked.
    for (int line = 0; line < 80; ++line) appState().appendLog("Line " + std::to_string(line) + " · строка");
    EXPECT_EQ(log.toPlainText(), qs(appState().diagnosticLog()));
    // The first line is selected and the view scrolled to 5, so the next append can be seen to
    // keep both the selection and the scroll position.
    log.moveCursor(QTextCursor::Start);
    log.moveCursor(QTextCursor::Down, QTextCursor::KeepAnchor);
    const QString selected = log.textCursor().selectedText();
    QScrollBar& scroll = *log.verticalScrollBar();
    ASSERT_GT(scroll.maximum(), 10);
    scroll.setValue(5);
    appState().appendLog("One more line.");
    EXPECT_EQ(log.toPlainText(), qs(appState().diagnosticLog()));
    EXPECT_EQ(scroll.value(), 5);
    EXPECT_EQ(log.textCursor().selectedText(), selected);
}

// Fixture whose sheets are real portal sheets over a test view, with every request and view
// recorded.
class PortalSheetTest : public WindowFixture {
protected:
    // The window once the launch recovery is over (no helper runs): its line
    // written, it changes nothing more.
    PortalSheetTest() { finishLaunchRecovery(); }

    // The window over a state whose account service answers through `http`,
    // and whose sheets are the real sheet on the engine-free view; what each
    // was given is recorded.
    ContentView& openWithSheets() {
        // The account client is set before `open()`, so the state built there sends its account
        // calls through `http`.
        accountHttp = http;
        // The factory records each request, then builds the sheet with a view factory that keeps
        // every test view it creates in `views`.
        return open([this](const AccountPortalSheetRequest& request, QWidget* parent) -> QDialog* {
            requests.push_back(request);
            AccountPortalSheetServices services{
                accountService.host, [](const std::string&) {},
                [this](AccountPortalCoordinator& coordinator, QWidget* viewParent) {
                    // A `QPointer` becomes null when its view is destroyed, so entries in `views`
                    // may go empty after a sheet closes.
                    views.emplace_back(new AccountPortalTestView(coordinator, viewParent));
                    return views.back().data();
                }};
            return new AccountPortalSheet(request.url, request.language, request.onHandoff, request.onClose, services,
                                          parent);
        });
    }

    // Members initialize in declaration order, so `http`, `requests` and `views` exist before
    // `first` calls `openWithSheets()`, which uses all three.
    std::shared_ptr<RecordingHttpClient> http = std::make_shared<RecordingHttpClient>();
    std::vector<AccountPortalSheetRequest> requests;
    std::vector<QPointer<AccountPortalTestView>> views;
    // The window is opened before the constructor body, so launch recovery ends after it appears.
    ContentView& first = openWithSheets();
};

// The Account button asks for the portal in the window's language; the
// address it gets opens the sheet in that language.
TEST_F(PortalSheetTest, AccountOpensThePortalInTheWindowsLanguage) {
    const struct {
        const char* language;
        const char* button;
        const char* url;
    } cases[] = {
        {"ru", "Кабинет и оплата", "https://account.tarnel.test/account/?lang=ru&channel=macos-direct"},
        {"en", "Account and payment", "https://account.tarnel.test/account/?lang=en&channel=macos-direct"},
    };
    // `requests` is cleared for each language so the single request recorded can be matched to
    // that click alone.
    for (const auto& test : cases) {
        app->languageSetting().setStoredCode(test.language);
        requests.clear();
        QTest::mouseClick(&byText(first, test.button), Qt::LeftButton);
        // The portal address is set asynchronously, so the test waits for opening to end before
        // reading it.
        ASSERT_TRUE(runEventsUntil([this] { return !appState().isOpeningAccount(); })) << test.language;
        EXPECT_EQ(appState().accountPortalURL(), test.url) << appState().accountMessage();
        ASSERT_EQ(requests.size(), 1U) << test.language;
        EXPECT_EQ(requests[0].url, test.url);
        EXPECT_EQ(requests[0].language, test.language);
        // Calling the request's close callback by hand must drop the sheet from the window.
        requests[0].onClose();
        EXPECT_EQ(first.accountPortalSheet(), nullptr);
    }
    EXPECT_TRUE(http->requests().empty()) << "no access link: the default address, no claim";
}

// A handoff link caught by the sheet, or opened by the system, starts its
// redeem; any other URL changes nothing.
TEST_F(PortalSheetTest, AHandoffLinkStartsItsRedeemAndAnyOtherURLNothing) {
    // A handoff link with a 40-character token of 'a'.
    const std::string handoff = "tarnel-macos-direct://account/handoff#token=" + std::string(40, 'a');
    // Setting the address opens the sheet and records its request, whose handoff callback the
    // first entry uses.
    appState().setAccountPortalURL("https://account.tarnel.test/account/");
    ASSERT_EQ(requests.size(), 1U);
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> entries{
        {"the sheet", [this](const std::string& url) { requests[0].onHandoff(url); }},
        {"the system", [this](const std::string& url) { app->openURL(url); }},
    };
    std::vector<std::string> redeems;
    for (const auto& [entry, deliver] : entries) {
        SCOPED_TRACE(entry);
        appState().setAccountMessage("");
        const std::string log = appState().diagnosticLog();
        // An unrelated URL, a handoff link with an extra parameter, and a string shaped like a
        // command-line option must each leave the log and the account message untouched.
        for (const std::string& other :
             {std::string("https://x.test/"), handoff + "&x=1", std::string("--selected-route-only-diagnostic")}) {
            deliver(other);
            runPostedEvents();
            EXPECT_EQ(appState().diagnosticLog(), log) << other;
            EXPECT_EQ(appState().accountMessage(), "") << other;
        }
        // `redeems` grows by one redeem per entry, so on the second pass this also checks that no
        // redeem was sent beyond the first.
        EXPECT_EQ(http->requests(), redeems);

        // The handoff sets the Russian progress message and logs its receipt before any network
        // call is answered.
        deliver(handoff);
        EXPECT_EQ(appState().accountMessage(), "Получаем доступ из личного кабинета...");
        EXPECT_TRUE(appState().diagnosticLog().substr(log.size()).ends_with("] Account access handoff received."));
        redeems.push_back("POST https://account.tarnel.test/api/account/app-handoff/redeem");
        // Waiting for the failed line before the next entry keeps one redeem's outcome from mixing
        // into the next pass's checks.
        ASSERT_TRUE(runEventsUntil([&] { return http->requests() == redeems; }));
        ASSERT_TRUE(runEventsUntil(
            [this] { return appState().diagnosticLog().ends_with("] Account access handoff failed."); }));
    }
}

// Of two windows, the one active when the address is set shows the sheet;
// closing it clears the address.
TEST_F(PortalSheetTest, TheSheetOpensOnlyInTheWindowThatWasActive) {
    ContentView& second = app->openWindow();
    // The first window is made active so the address set below opens its sheet there and not in
    // the second window.
    QApplication::setActiveWindow(&first);
    app->languageSetting().setStoredCode("ru");

    appState().setAccountPortalURL("https://account.tarnel.test/account/?lang=ru&channel=macos-direct");
    QPointer<QDialog> sheet = first.accountPortalSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(second.accountPortalSheet(), nullptr);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].url, "https://account.tarnel.test/account/?lang=ru&channel=macos-direct");
    EXPECT_EQ(requests[0].language, "ru");
    // The test view's first load is the requested address, so the sheet loads what it was given.
    EXPECT_EQ(views.back()->loads.front().url, requests[0].url);
    // The sheet is window-modal and parented to its own window, not application-modal.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &first);
    EXPECT_TRUE(sheet->isVisible());

    // Closing clears the address and the window's sheet pointer at once; the dialog object is gone
    // only after the event loop turns.
    QTest::mouseClick(&byText(*sheet, "Закрыть"), Qt::LeftButton);
    EXPECT_EQ(appState().accountPortalURL(), std::nullopt);
    EXPECT_EQ(first.accountPortalSheet(), nullptr);
    runEventLoopTurns();
    EXPECT_TRUE(sheet.isNull());

    // Escape.
    QApplication::setActiveWindow(&second);
    appState().setAccountPortalURL("https://account.tarnel.test/account/");
    sheet = second.accountPortalSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(first.accountPortalSheet(), nullptr);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(appState().accountPortalURL(), std::nullopt);
    EXPECT_EQ(second.accountPortalSheet(), nullptr);

    // A handoff link the portal navigates to: the sheet closes first, then
    // the handoff starts.
    appState().setAccountPortalURL("https://account.tarnel.test/account/");
    ASSERT_NE(second.accountPortalSheet(), nullptr);
    const std::string handoff = "tarnel-macos-direct://account/handoff#token=" + std::string(40, 'b');
    const std::string log = appState().diagnosticLog();
    // `acceptNavigation` returns false for the handoff; after the loop turns the sheet is closed
    // and the address cleared, and the handoff has been logged.
    EXPECT_FALSE(views.back()->coordinator.acceptNavigation(handoff, true));
    runEventLoopTurns();
    EXPECT_EQ(appState().accountPortalURL(), std::nullopt);
    EXPECT_EQ(second.accountPortalSheet(), nullptr);
    // The search starts at the old log's length so only a line added by this handoff counts.
    EXPECT_NE(appState().diagnosticLog().find("] Account access handoff received.", log.size()), std::string::npos);
    EXPECT_TRUE(runEventsUntil([this] { return !http->requests().empty(); })) << "the redeem";

    // A window closed under its sheet takes the sheet and the address with it.
    appState().setAccountPortalURL("https://account.tarnel.test/account/");
    ASSERT_NE(second.accountPortalSheet(), nullptr);
    second.close();
    runPostedEvents();
    EXPECT_EQ(app->windows(), std::vector<ContentView*>{&first});
    EXPECT_EQ(appState().accountPortalURL(), std::nullopt);
}

// The sheet hangs from its window's top edge, centred across it, and stays
// inside the window at every size down to the window's minimum (where the
// sheet's 860x760 does not fit), following the window as it moves.
TEST_F(PortalSheetTest, TheSheetHangsInsideItsWindowAtEverySize) {
    // The window is shown so its global position and frame geometry are real.
    first.show();
    appState().setAccountPortalURL("https://account.tarnel.test/account/");
    QPointer<QDialog> sheet = first.accountPortalSheet();
    ASSERT_NE(sheet, nullptr);
    // `expandedTo` equals the window's minimum only when that minimum is at least the sheet's
    // minimum in both width and height.
    EXPECT_EQ(first.minimumSize().expandedTo(sheet->minimumSize()), first.minimumSize())
        << "the window's minimum holds the sheet's";

    const std::function<QSize(const ContentView&)> minimum = [](const ContentView& w) { return w.minimumSize(); };
    const struct {
        const char* name;
        std::function<QSize(const ContentView&)> window;
        QPoint at;
        QSize sheet;  // nothing: the window's own height
    } cases[] = {
        {"the window's minimum", minimum, {30, 20}, {860, 0}},
        {"roomy", [](const ContentView&) { return QSize(1280, 900); }, {0, 0}, {860, 760}},
        {"short", [](const ContentView&) { return QSize(1100, 700); }, {200, 90}, {860, 700}},
        {"moved at the minimum", minimum, {120, 60}, {860, 0}},
    };
    // Worked cases: roomy 1280x900 places the 860x760 sheet 210 px from the window's left edge;
    // short 1100x700 places it 120 px in and cuts its height to 700.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        first.move(test.at);
        settle(first, test.window);
        runEventLoopTurns();
        const auto text = [](const QRect& r) {
            return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                   std::to_string(r.height());
        };
        // The window rectangle is taken in global coordinates, the same coordinates as the sheet's
        // geometry.
        const QRect window(first.mapToGlobal(QPoint(0, 0)), first.size());
        // A zero sheet height in a case means the expected height is the window's own.
        const QSize size(test.sheet.width(), test.sheet.height() == 0 ? window.height() : test.sheet.height());
        EXPECT_EQ(text(sheet->geometry()),
                  text(QRect(QPoint(window.x() + (window.width() - size.width()) / 2, window.y()), size)))
            << "the window at " << text(window);
        // Frame geometries are compared so the sheet, frame included, stays inside the window's
        // frame.
        EXPECT_TRUE(first.frameGeometry().contains(sheet->frameGeometry()));
        EXPECT_TRUE(sheet->isVisible());
    }
}

TEST_F(ContentViewTest, CtrlNOpensAnotherWindowOnTheSameState) {
    // Ctrl+N opens a second window; both then follow one status change, which shows they share one
    // state.
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
    const auto windows = app->windows();
    ASSERT_EQ(windows.size(), 2U);
    appState().setTunnelStatus(TunnelStatus::connecting);
    for (ContentView* each : windows) EXPECT_EQ(each->headlineLabel().text(), "Checking connection");
}

}  // namespace
}  // namespace tarnel::testing
