// The real window on a real X server (Xvfb, 1280x900, 24-bit), grabbed from
// the server and kept under <build>/test-artefacts/window/ as
// <state>-<en|ru>.png (six states; its pixels must show the colours the
// window is made of), <state>-<size>-<en|ru>.png (the main states at the
// window's minimum and at 1280x900, every text whole),
// portal-minimum-en.png (the account portal sheet, on a view without a web
// engine, over the window at its minimum), and refused-<size>-<en|ru>.png (a
// window the helper refuses, with its notice of why).
//
// A program of its own: it starts Xvfb before the application object, then
// runs its tests.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/route_list.hpp"
#include "app/ui/route_views.hpp"
#include "app/ui/widgets.hpp"
#include "common/process/child_process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/virtual_display.hpp"
#include "tests/ui/account_portal_test_support.hpp"
#include "tests/ui/ui_test_support.hpp"
#include "tests/ui/whole_texts.hpp"

namespace tarnel::testing {
namespace {

const std::filesystem::path kArtefacts = std::filesystem::path(TARNEL_BUILD_DIR) / "test-artefacts" / "window";

const RouteNode routeA = makeRoute("a", RouteTransport::hysteria2, "RO", "alpha.example.net");
const RouteNode routeB = makeRoute("b", RouteTransport::trojan, "EE", "beta.example.net");
const RouteNode routeC = makeRoute("c", RouteTransport::tuic, "RU", "gamma.example.net");

// The difference of two colours, the largest over the three channels.
int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

std::string describe(const QColor& colour) { return colour.name().toStdString(); }

// `top` at `opacity` over the opaque `bottom`, as the checks compute it.
QColor over(const QColor& top, double opacity, const QColor& bottom) {
    const auto mix = [opacity](int t, int b) { return static_cast<int>(std::lround(t * opacity + b * (1 - opacity))); };
    return {mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue())};
}

class WindowScreenshots : public WindowFixture {
protected:
    // The window of a start the helper serves, or of one it refuses for
    // `refused`.
    explicit WindowScreenshots(std::optional<UnprovenStart> refused = std::nullopt) : window(openFor(refused)) {}

    // Its sheets are the real sheet on a view without a web engine.
    ContentView& openFor(std::optional<UnprovenStart> refused) {
        unprovenStart = refused;
        return open([](const AccountPortalSheetRequest& request, QWidget* parent) -> QDialog* {
            const AccountPortalSheetServices services{
                "account.tarnel.test", [](const std::string&) {},
                [](AccountPortalCoordinator& coordinator, QWidget* viewParent) {
                    return new AccountPortalTestView(coordinator, viewParent);
                }};
            return new AccountPortalSheet(request.url, request.language, request.onHandoff, request.onClose, services,
                                          parent);
        });
    }

    ContentView& window;
    QPalette palette = QApplication::palette();
    QImage screen;

    QColor accent() const { return ui::color(ui::ColorName::accent, palette); }
    QColor windowColour() const { return ui::windowBackground(palette); }
    QColor cardColour() const { return over(ui::controlBackground(palette), 0.92, windowColour()); }

    // Shows the state, grabs the whole screen from the server and keeps it;
    // `above`, a window over the window, is raised over it again.
    void grab(const std::string& name, QWidget* above = nullptr) {
        window.move(0, 0);
        window.show();
        window.raise();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.repaint();
        if (above != nullptr) {
            above->raise();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(above));
            above->repaint();
        }
        QTest::qWait(300);
        std::filesystem::create_directories(kArtefacts);
        const auto file = kArtefacts / (name + ".png");
        std::filesystem::remove(file);
        ChildProcess::Options options;
        options.executable = "/usr/bin/import";
        options.arguments = {"-display", qgetenv("DISPLAY").toStdString(), "-window", "root", file.string()};
        ChildProcess import = ChildProcess::spawn(options);
        ASSERT_TRUE(import.waitForExit(60.0));
        ASSERT_EQ(import.exitStatus()->terminationStatus(), 0);
        screen = QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(screen.size(), QSize(1280, 900)) << name;
    }

    QColor pixel(const QWidget& widget, QPoint at) const {
        return screen.pixelColor(widget.mapToGlobal(at));
    }

    // The widget's rectangle on the screen.
    static QRect onScreen(const QWidget& widget) { return {widget.mapToGlobal(QPoint(0, 0)), widget.size()}; }

    // A route row's part (in the list's viewport) on the screen.
    QRect onScreen(const QRect& part) const {
        return part.translated(window.routeList().viewport()->mapToGlobal(QPoint(0, 0)));
    }

    // The row's own rectangle and its parts, in the list's viewport.
    QRect rowRect(std::string_view id) const { return window.routeList().rowRect(routeRowIndex(window, id)); }
    RouteRowParts rowParts(std::string_view id) const {
        return routeRowParts(rowRect(id), routeRow(window, id).badge().size());
    }

    // Whether some pixel of the area is the colour (within 3 per channel).
    [[nodiscard]] bool showsColour(const QRect& area, const QColor& colour) const {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (distance(screen.pixelColor(x, y), colour) <= 3) return true;
            }
        }
        return false;
    }
    [[nodiscard]] bool showsColour(const QWidget& widget, const QColor& colour) const {
        return showsColour(onScreen(widget), colour);
    }

    // The lightness of the darkest pixel of the area.
    [[nodiscard]] int darkest(const QRect& area) const {
        int least = 255;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                least = std::min(least, screen.pixelColor(x, y).lightness());
        }
        return least;
    }

    void expectColour(const QColor& seen, const QColor& expected, const std::string& what) {
        EXPECT_LE(distance(seen, expected), 3) << what << ": " << describe(seen) << ", expected " << describe(expected);
    }

    // The pill's fill, left of its text: the status colour at 0.16 over the header.
    void checkPill() {
        const StatusPill& pill = window.statusPill();
        expectColour(pixel(pill, QPoint(5, pill.height() / 2)),
                     over(statusColor(pill.status(), palette), 0.16, windowColour()), "pill fill");
    }

    // The right column: exactly 360 pixels up to the window's right edge, on
    // its own background.
    void checkRightColumn() {
        QWidget& column = window.rightColumn();
        EXPECT_EQ(column.width(), 360);
        EXPECT_EQ(column.mapTo(&window, QPoint(0, 0)).x() + 360, window.width());
        const QColor background = over(ui::underPageBackground(), 0.72, windowColour());
        expectColour(pixel(column, QPoint(0, 4)), background, "right column's first pixel");
        expectColour(pixel(column, QPoint(359, 4)), background, "right column's last pixel");
        EXPECT_GT(distance(pixel(column, QPoint(-1, 4)), background), 3) << "the divider before the column";
    }

    // Rows: the selected tile is the accent, the others a tint of it; the
    // selected row is tinted too.
    void checkRows() {
        for (const RouteRow& row : routeRows(window)) {
            if (!row.routeID) continue;
            const std::string& id = row.catalog.id;
            const QRect tile = onScreen(rowParts(id).tile);
            const QRect area = onScreen(rowRect(id));
            ASSERT_EQ(tile.size(), QSize(36, 36)) << id;
            expectColour(screen.pixelColor(tile.topLeft() + QPoint(4, 18)),
                         row.isSelected ? accent() : over(accent(), 0.12, ui::controlBackground(palette)),
                         id + " tile");
            expectColour(screen.pixelColor(area.topLeft() + QPoint(6, area.height() / 2)),
                         row.isSelected ? over(accent(), 0.08, cardColour()) : ui::controlBackground(palette),
                         id + " background");
        }
    }

    void checkCommon() {
        checkPill();
        checkRightColumn();
        checkRows();
    }
};

TEST_F(WindowScreenshots, NoRoutesInEnglish) {
    grab("no-routes-en");
    checkCommon();
}

TEST_F(WindowScreenshots, RoutesWithARowWithoutARouteInRussian) {
    app->languageSetting().setStoredCode("ru");
    appState().setRoutes({routeA, routeB});
    appState().setRouteCatalog({
        RouteCatalogItem{"RO:hysteria2", "RO", "Румыния", "hysteria2", "Hysteria2", "hysteria2",
                         CatalogRouteStatus::available},
        RouteCatalogItem{"RO:reality", "RO", "Румыния", "reality", "VLESS Reality", "vless",
                         CatalogRouteStatus::temporarilyUnavailable},
        RouteCatalogItem{"EE:trojan", "EE", "Эстония", "trojan", "Trojan TLS", "trojan", CatalogRouteStatus::available},
    });
    appState().setSelectedRouteID("b");
    appState().setRouteAvailability(RouteAvailability::available, "a");
    appState().setRouteAvailability(RouteAvailability::unavailable, "b");
    grab("routes-ru");
    checkCommon();

    EXPECT_EQ(routeRow(window, "RO:hysteria2").badge().text(), "Доступен");
    EXPECT_TRUE(showsColour(onScreen(rowParts("RO:hysteria2").badge), ui::color(ui::ColorName::green, palette)))
        << "Доступен in green";
    EXPECT_EQ(routeRow(window, "EE:trojan").badge().text(), "Недоступен");
    EXPECT_TRUE(showsColour(onScreen(rowParts("EE:trojan").badge), ui::color(ui::ColorName::red, palette)))
        << "Недоступен in red";
    EXPECT_EQ(routeRow(window, "RO:reality").badge().text(), "Недоступен");
    EXPECT_GT(darkest(onScreen(rowParts("RO:reality").title)), darkest(onScreen(rowParts("RO:hysteria2").title)) + 20)
        << "the title of a row without a route is drawn lighter";
}

TEST_F(WindowScreenshots, ConnectingInEnglish) {
    appState().setRoutes({routeA, routeB});
    appState().activeMode = ConnectionMode::tun;
    appState().setTunnelStatus(TunnelStatus::connecting);
    grab("connecting-en");
    checkCommon();
}

TEST_F(WindowScreenshots, ConnectedInEnglish) {
    appState().setRoutes({routeA, routeB, routeC});
    appState().setSelectedRouteID("a");
    appState().setActiveRouteID("a");
    appState().activeMode = ConnectionMode::tun;
    appState().setTunnelStatus(TunnelStatus::connected);
    appState().setRouteAvailability(RouteAvailability::available, "a");
    appState().setRouteAvailability(RouteAvailability::unavailable, "c");
    grab("connected-en");
    checkCommon();
    EXPECT_TRUE(showsColour(onScreen(rowParts("RO:hysteria2").badge), ui::color(ui::ColorName::green, palette)))
        << "Available in green";
    EXPECT_TRUE(showsColour(onScreen(rowParts("RU:tuic").badge), ui::color(ui::ColorName::red, palette)))
        << "Unavailable in red";
}

TEST_F(WindowScreenshots, FailedEngagedWithANoticeInRussian) {
    app->languageSetting().setStoredCode("ru");
    appState().setRoutes({routeA});
    appState().activeMode = ConnectionMode::tun;
    appState().setConnectionNotice("The privileged VPN state could not be verified. Use Disconnect before retrying.");
    appState().setTunnelStatus(TunnelStatus::failed);
    grab("failed-ru");
    checkCommon();
    EXPECT_TRUE(showsColour(window.noticeLabel(), ui::color(ui::ColorName::orange, palette))) << "the notice in orange";
    EXPECT_TRUE(shown(window.retryHintLabel()));
}

TEST_F(WindowScreenshots, RouteTestInEnglish) {
    appState().setRoutes({routeA, routeB, routeC});
    appState().setSelectedRouteID("a");
    appState().setRouteTestProgress(RouteTestProgress{1, 3, "b"});
    grab("route-test-en");
    checkCommon();
    EXPECT_TRUE(routeRow(window, "EE:trojan").isSelected);
    // The rows cannot be clicked but keep their look.
    const int primary = ui::color(ui::ColorName::primary, palette).lightness();
    for (const RouteRow& row : routeRows(window)) {
        EXPECT_FALSE(row.isEnabled());
        EXPECT_LE(darkest(onScreen(rowParts(row.catalog.id).title)), primary + 3) << row.catalog.id;
    }
}

// The portal sheet over the window at the window's minimum, where the
// sheet's own size does not fit: it hangs from the window's top edge, inside
// the window, and the screen shows it there.
TEST_F(WindowScreenshots, ThePortalSheetStaysInsideTheWindowAtItsMinimum) {
    settle(window, [](const ContentView& shown) { return shown.minimumSize(); });
    appState().setAccountPortalURL("https://account.tarnel.test/account/?lang=en&channel=macos-direct");
    QDialog* sheet = window.accountPortalSheet();
    ASSERT_NE(sheet, nullptr);
    grab("portal-minimum-en", sheet);
    const QRect inWindow = onScreen(window);
    const QRect sheetArea = onScreen(*sheet);
    EXPECT_TRUE(inWindow.contains(sheetArea)) << "the sheet at " << sheetArea.x() << "," << sheetArea.y() << " "
                                              << sheetArea.width() << "x" << sheetArea.height() << ", the window "
                                              << inWindow.width() << "x" << inWindow.height();
    EXPECT_EQ(sheetArea.top(), inWindow.top());
    // The screen shows the sheet there: its header's Close button.
    EXPECT_LT(darkest(onScreen(byName<QWidget>(*sheet, "accountPortal.close"))), 128) << "the Close button's text";
}

// Each main state at the window's minimum and at the screen's size, kept as
// <state>-<size>-<language>.png: every text whole, nothing cut at an edge.
class WholeTextScreenshots : public WindowScreenshots, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeTextScreenshots, EveryMainStateShowsEveryTextWhole) {
    const std::string language = GetParam();
    app->languageSetting().setStoredCode(language);
    for (const WindowState& step : mainWindowStates()) {
        step.enter(appState(), window);
        for (const auto& [sizeName, size] : windowSizes()) {
            settle(window, size);
            grab(std::string(step.name) + "-" + sizeName + "-" + language);
            std::string faults;
            for (const std::string& fault : textsNotShownWhole(window)) faults += "\n  " + fault;
            EXPECT_TRUE(faults.empty()) << step.name << " at " << sizeName << " (" << window.width() << "x"
                                        << window.height() << "):" << faults;
            EXPECT_EQ(window.rightColumn().width(), 360) << step.name << " at " << sizeName;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, WholeTextScreenshots, ::testing::Values("en", "ru"));

// A window the helper refuses (a build made without root) in each language,
// kept as refused-<size>-<language>.png: the notice of why, in red, whole at
// the window's minimum and at the screen's size, with every other text.
class RefusedWindowScreenshots : public WindowScreenshots, public ::testing::WithParamInterface<const char*> {
protected:
    RefusedWindowScreenshots() : WindowScreenshots(UnprovenStart::builtWithoutRoot) {}
};

TEST_P(RefusedWindowScreenshots, TheNoticeOfWhyIsShownWhole) {
    const std::string language = GetParam();
    app->languageSetting().setStoredCode(language);
    appState().setRoutes({routeA, routeB});
    appState().setSelectedRouteID("a");
    const UnprovenStartNotice notice = unprovenStartNotice(UnprovenStart::builtWithoutRoot);
    ui::IconLabel& refusal = window.helperRefusalLabel();
    EXPECT_EQ(refusal.text().toStdString(), language == "ru" ? notice.russian : notice.english);
    for (const auto& [sizeName, size] : windowSizes()) {
        settle(window, size);
        grab(std::string("refused-") + sizeName + "-" + language);
        EXPECT_TRUE(shown(refusal)) << sizeName;
        EXPECT_TRUE(showsColour(refusal, ui::color(ui::ColorName::red, palette))) << "the notice in red, " << sizeName;
        std::string faults;
        for (const std::string& fault : textsNotShownWhole(window)) faults += "\n  " + fault;
        EXPECT_TRUE(faults.empty()) << sizeName << " (" << window.width() << "x" << window.height() << "):" << faults;
        EXPECT_EQ(window.rightColumn().width(), 360) << sizeName;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, RefusedWindowScreenshots, ::testing::Values("en", "ru"));

// Every Russian text the window shows is in the font it is drawn with.
TEST_F(WindowScreenshots, TheFontCoversEveryRussianText) {
    app->languageSetting().setStoredCode("ru");
    appState().setRoutes({routeA});
    appState().activeMode = ConnectionMode::tun;
    appState().setTunnelStatus(TunnelStatus::failed);
    QTest::mouseClick(&byName(window, "panel.advanced"), Qt::LeftButton);
    QTest::mouseClick(&byName(window, "panel.diagnostics"), Qt::LeftButton);
    std::vector<std::pair<QFont, QString>> texts;
    for (QLabel* label : window.findChildren<QLabel*>()) texts.emplace_back(label->font(), label->text());
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        texts.emplace_back(button->font(), button->text());
    }
    for (ui::CapsuleView* capsule : window.findChildren<ui::CapsuleView*>()) {
        texts.emplace_back(capsule->look().font, capsule->text());
    }
    texts.emplace_back(window.accessKeyField().font(), window.accessKeyField().placeholderText());
    EXPECT_EQ(window.headlineLabel().text(), "VPN прерван");
    for (const auto& [font, text] : texts) {
        const QFontMetrics metrics(font);
        for (const char32_t character : text.toUcs4()) {
            if (character > 0x20) {
                EXPECT_TRUE(metrics.inFontUcs4(character)) << text.toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace tarnel::testing

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Xvfb for the life of the program.
    auto server = tarnel::testing::VirtualDisplay::start();
    if (!server) {
        std::fputs("window_screenshots: Xvfb did not start\n", stderr);
        return 1;
    }
    ::setenv("DISPLAY", server->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    tarnel::testing::uiApplication();
    const int result = RUN_ALL_TESTS();
    server.reset();
    return result;
}
