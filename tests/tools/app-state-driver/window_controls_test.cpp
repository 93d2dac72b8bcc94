/*
 * Tests WindowControls over the route list of a window the fixture opens. describe renders one row
 * as a JSON object, routeRowIDs lists the row IDs in list order, and press selects a route through
 * the list or throws std::invalid_argument with a message. Each test sets the application state
 * before it shows or hides the window, because the checks depend on whether the window is on
 * screen.
 */
#include <gtest/gtest.h>

#include <QScrollBar>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/ui/ui_test_support.hpp"
#include "tools/app-state-driver/window_controls.hpp"

// The driver's controls on the window's route list: a row is found by its
// name through the list, pressed as a user clicks it and described as a
// button of its texts was.
namespace tarnel::testing {
namespace {

class WindowControlsTest : public WindowFixture {
protected:
    // Declared before controls, so the window exists when controls is built over it; members are
    // initialised in declaration order.
    ContentView& window = open();
    WindowControls controls{window};

    // The message of the error the call throws; empty when it throws none.
    template <typename Call>
    static std::string refusal(Call&& call) {
        // Only std::invalid_argument is turned into its message; any other exception leaves the
        // call and fails the test.
        try {
            call();
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return {};
    }
};

TEST_F(WindowControlsTest, ARowIsDescribedByItsFieldsAndTexts) {
    appState().setRoutesAndCatalog(
        {makeRoute("a", RouteTransport::hysteria2, "RO")},
        {RouteCatalogItem{"RO:hysteria2", "RO", "Romania", "hysteria2", "Hysteria2", "hysteria2",
                          CatalogRouteStatus::available},
         RouteCatalogItem{"RO:reality", "RO", "Romania", "reality", "VLESS Reality", "vless",
                          CatalogRouteStatus::paidRequired}});
    appState().setSelectedRouteID("a");
    window.show();
    // The row's name is "route." plus the catalog item's ID, and its text is the first two texts
    // joined by ", ". selected is true because route "a" is the selected route.
    EXPECT_EQ(controls.describe("route.RO:hysteria2").dump(),
              R"({"name":"route.RO:hysteria2","text":"Romania, Hysteria2","enabled":true,"visible":true,)"
              R"("checked":null,"texts":["Romania","Hysteria2","Not tested"],"selected":true})");
    // The paidRequired item gives a disabled row whose third text is "Paid" in place of a test
    // result.
    EXPECT_EQ(controls.describe("route.RO:reality").dump(),
              R"({"name":"route.RO:reality","text":"Romania, VLESS Reality","enabled":false,"visible":true,)"
              R"("checked":null,"texts":["Romania","VLESS Reality","Paid"],"selected":false})");
    EXPECT_EQ(controls.routeRowIDs().dump(), R"(["RO:hysteria2","RO:reality"])");
}

// The press scrolls the row into view and clicks it through the list.
TEST_F(WindowControlsTest, APressScrollsToTheRowAndClicksIt) {
    std::vector<RouteNode> routes;
    // All forty rows share the name "route.KZ:trojan", so only the last row, at index 40, has a
    // name that press finds uniquely.
    for (int index = 0; index < 40; ++index) {
        routes.push_back(makeRoute("r" + std::to_string(index), RouteTransport::trojan, "KZ"));
    }
    routes.push_back(makeRoute("last", RouteTransport::tuic, "RU"));
    appState().setRoutes(routes);
    window.show();
    RouteListView& list = window.routeList();
    // Both assertions make the scroll necessary: the list overflows, and row 40 starts outside the
    // viewport.
    ASSERT_TRUE(list.verticalScrollBar()->isVisible());
    ASSERT_FALSE(list.viewport()->rect().intersects(list.rowRect(40)));
    controls.press("route.RU:tuic");
    EXPECT_EQ(appState().selectedRouteID(), "last");
    EXPECT_TRUE(list.viewport()->rect().contains(list.rowRect(40)));
    EXPECT_EQ(controls.describe("route.RU:tuic").at("selected"), true);
}

// Missing, ambiguous, hidden and disabled rows are refused, and nothing
// happens.
TEST_F(WindowControlsTest, RowsThatCannotBeClickedAreRefused) {
    appState().setRoutesAndCatalog(
        {makeRoute("a", RouteTransport::hysteria2, "RO"), makeRoute("b", RouteTransport::trojan, "EE"),
         makeRoute("c", RouteTransport::trojan, "EE")},
        {});
    window.show();
    EXPECT_EQ(refusal([&] { controls.press("route.KZ:tuic"); }), "no control named \"route.KZ:tuic\"");
    // Routes "b" and "c" both give the name "route.EE:trojan", so the press is refused with the
    // count of matches.
    EXPECT_EQ(refusal([&] { controls.press("route.EE:trojan"); }), "2 controls named \"route.EE:trojan\"");

    // A route test in progress disables the rows; resetting the progress to nullopt after the
    // checks enables them again.
    appState().setRouteTestProgress(RouteTestProgress{0, 3, std::nullopt});
    EXPECT_EQ(refusal([&] { controls.press("route.RO:hysteria2"); }),
              "the control \"route.RO:hysteria2\" is disabled");
    EXPECT_EQ(controls.describe("route.RO:hysteria2").at("enabled"), false);
    appState().setRouteTestProgress(std::nullopt);

    window.hide();
    EXPECT_EQ(refusal([&] { controls.press("route.RO:hysteria2"); }), "the control \"route.RO:hysteria2\" is hidden");
    EXPECT_EQ(controls.describe("route.RO:hysteria2").at("visible"), false);
    // None of the refused presses selected anything: the selection is still empty after all of
    // them.
    EXPECT_EQ(appState().selectedRouteID(), std::nullopt);

    window.show();
    // An empty message means the press threw nothing.
    EXPECT_EQ(refusal([&] { controls.press("route.RO:hysteria2"); }), "");
    EXPECT_EQ(appState().selectedRouteID(), "a");
}

}  // namespace
}  // namespace tarnel::testing
