#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <string>
#include <utility>
#include <vector>

#include "app/ui/route_list.hpp"
#include "tests/ui/ui_test_support.hpp"

// The window's route list as a list model and a view: rows made for what is
// on screen, clicks and keys that select a route, and changes that reach
// only the rows they change.
namespace tarnel::testing {
namespace {

// `count` routes "r0", "r1", ... on nodes that have a region, so that each
// is a row of the list (without a catalog).
std::vector<RouteNode> manyRoutes(int count) {
    const char* const nodes[] = {"RO", "EE", "RU", "IN", "KZ"};
    const RouteTransport transports[] = {RouteTransport::hysteria2, RouteTransport::trojan, RouteTransport::tuic};
    std::vector<RouteNode> routes;
    for (int index = 0; index < count; ++index) {
        routes.push_back(makeRoute("r" + std::to_string(index), transports[index % 3], nodes[index % 5]));
    }
    return routes;
}

RouteCatalogItem entry(std::string id, std::string nodeCode, std::string transport) {
    return RouteCatalogItem{std::move(id), nodeCode, "Node " + nodeCode, transport, "Via " + transport, transport,
                            CatalogRouteStatus::available};
}

class RouteListTest : public WindowFixture {
protected:
    ContentView& window = open();
    RouteListView& list = window.routeList();
    RouteListModel& model = list.routeModel();

    // The (first, last) rows of each dataChanged the model sends.
    using Ranges = std::vector<std::pair<int, int>>;
    static Ranges ranges(const QSignalSpy& spy) {
        Ranges seen;
        for (const QList<QVariant>& signal : spy) {
            seen.emplace_back(signal.at(0).toModelIndex().row(), signal.at(1).toModelIndex().row());
        }
        return seen;
    }

    void clickRow(int row) { clickRouteRow(list, row); }

    // Three rows with a route around one without: A, X, B, C.
    void showFourRows() {
        appState().setRoutes({makeRoute("a", RouteTransport::hysteria2, "RO"),
                              makeRoute("b", RouteTransport::trojan, "EE"),
                              makeRoute("c", RouteTransport::tuic, "RU")});
        appState().setRouteCatalog({entry("RO:hysteria2", "RO", "hysteria2"), entry("KZ:trojan", "KZ", "trojan"),
                                    entry("EE:trojan", "EE", "trojan"), entry("RU:tuic", "RU", "tuic")});
        appState().setSelectedRouteID("a");
    }
};

// 4,000 routes: a few widgets whatever the count, a click selects its row's
// route, and an availability or selection change repaints only its rows.
TEST_F(RouteListTest, FourThousandRoutesAreAFewWidgetsAndEachChangeReachesOnlyItsRows) {
    appState().setRoutes(manyRoutes(3));
    const auto widgetCount = [this] { return list.findChildren<QWidget*>().size(); };
    const auto few = widgetCount();
    EXPECT_LE(few, 10);

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    appState().setRoutes(manyRoutes(4000));
    EXPECT_EQ(resets.size(), 1);
    ASSERT_EQ(model.rowCount(), 4000);
    EXPECT_EQ(window.routeCount().text(), "4000");
    EXPECT_EQ(widgetCount(), few);

    clickRow(3999);
    EXPECT_EQ(appState().selectedRouteID(), "r3999");
    EXPECT_TRUE(model.row(3999)->isSelected);
    EXPECT_TRUE(list.viewport()->rect().contains(list.rowRect(3999))) << "scrolled into view";

    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    appState().setRouteAvailability(RouteAvailability::available, "r2500");
    EXPECT_EQ(ranges(changes), (Ranges{{2500, 2500}}));
    EXPECT_EQ(model.row(2500)->availability, RouteAvailability::available);

    changes.clear();
    appState().setSelectedRouteID("r12");
    EXPECT_EQ(ranges(changes), (Ranges{{12, 12}, {3999, 3999}}));

    // What the rows do not show reaches no row.
    changes.clear();
    appState().setTunnelStatus(TunnelStatus::connecting);
    appState().setConnectionNotice("A notice.");
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(resets.size(), 1);
}

// A route test turns every row's interaction off and highlights the route
// under test: one run of rows; a language, one run of every row.
TEST_F(RouteListTest, ARouteTestAndALanguageChangeEveryRowOnce) {
    appState().setRoutes(manyRoutes(6));
    appState().setSelectedRouteID("r1");
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    appState().setRouteTestProgress(RouteTestProgress{0, 6, "r4"});
    EXPECT_EQ(ranges(changes), (Ranges{{0, 5}}));
    EXPECT_EQ(model.selectedRow(), 4);
    EXPECT_FALSE(model.flags(model.index(0)).testFlag(Qt::ItemIsEnabled));

    changes.clear();
    appState().setRouteTestProgress(RouteTestProgress{1, 6, "r5"});
    EXPECT_EQ(ranges(changes), (Ranges{{4, 5}}));

    changes.clear();
    app->languageSetting().setStoredCode("ru");
    EXPECT_EQ(ranges(changes), (Ranges{{0, 5}}));
    EXPECT_EQ(model.data(model.index(0), Qt::AccessibleDescriptionRole).toString(), "Не проверен");
    EXPECT_TRUE(resets.empty());
}

// Routes and catalog set together make the list once.
TEST_F(RouteListTest, AnImportsRoutesAndCatalogResetTheListOnce) {
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    appState().setRoutesAndCatalog({makeRoute("a", RouteTransport::hysteria2, "RO")},
                                   {entry("RO:hysteria2", "RO", "hysteria2"), entry("KZ:trojan", "KZ", "trojan")});
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(shown(list));
    appState().setRoutesAndCatalog({}, {});
    EXPECT_EQ(resets.size(), 2);
    EXPECT_TRUE(shown(window.emptyRoutesView()));
    EXPECT_FALSE(shown(list));
}

// Each item names its row for automation and for the accessibility tools.
TEST_F(RouteListTest, EachItemNamesItsRoute) {
    showFourRows();
    const QModelIndex first = model.index(0);
    EXPECT_EQ(model.data(first, RouteListModel::NameRole).toString(), "route.RO:hysteria2");
    EXPECT_EQ(model.data(first, Qt::AccessibleTextRole).toString(), "Node RO, Via hysteria2");
    EXPECT_EQ(model.data(first, Qt::AccessibleDescriptionRole).toString(), "Not tested");
    EXPECT_EQ(model.data(model.index(1), Qt::AccessibleDescriptionRole).toString(), "Unavailable");
    EXPECT_EQ(model.rowsNamed("route.EE:trojan"), std::vector<int>{2});
    EXPECT_TRUE(model.rowsNamed("EE:trojan").empty());
}

// Rows stand 10 pixels apart, 2 from the list's ends, as wide as the list;
// the gaps are no row's.
TEST_F(RouteListTest, RowsStandTenApartAndTwoFromTheEnds) {
    appState().setRoutes(manyRoutes(40));
    const int last = model.rowCount() - 1;
    EXPECT_EQ(list.rowRect(0).top(), 2);
    EXPECT_EQ(list.rowRect(1).top() - list.rowRect(0).bottom() - 1, 10);
    EXPECT_EQ(list.rowRect(0).height(), routeRowHeight());
    EXPECT_EQ(list.rowRect(0).width(), list.viewport()->width());
    EXPECT_TRUE(list.verticalScrollBar()->isVisible());
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->maximum());
    EXPECT_EQ(list.viewport()->height() - list.rowRect(last).bottom() - 1, 2);
    EXPECT_EQ(list.rowRect(last).height(), routeRowHeight());

    const QPoint gap(20, list.rowRect(last).top() - 5);
    EXPECT_FALSE(list.indexAt(gap).isValid());
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, gap);
    EXPECT_EQ(appState().selectedRouteID(), std::nullopt);
}

// A list made again keeps where it was scrolled to.
TEST_F(RouteListTest, TheSameListMadeAgainKeepsItsPlace) {
    appState().setRoutes(manyRoutes(40));
    list.verticalScrollBar()->setValue(700);
    appState().setRoutes(manyRoutes(40));
    QCoreApplication::processEvents();
    EXPECT_EQ(list.verticalScrollBar()->value(), 700);
}

// A row without a route, and every row during a route test, ignore clicks.
TEST_F(RouteListTest, ClicksReachOnlyRowsWithARouteOutsideARouteTest) {
    showFourRows();
    EXPECT_FALSE(model.flags(model.index(1)).testFlag(Qt::ItemIsEnabled));
    clickRow(1);
    EXPECT_EQ(appState().selectedRouteID(), "a");

    appState().setRouteTestProgress(RouteTestProgress{0, 3, std::nullopt});
    clickRow(2);
    EXPECT_EQ(appState().selectedRouteID(), "a");
    appState().setRouteTestProgress(std::nullopt);
    clickRow(2);
    EXPECT_EQ(appState().selectedRouteID(), "b");
}

// Up, Down, Page Up, Page Down, Home and End select the next row a click
// reaches, as a click would; none during a route test.
TEST_F(RouteListTest, KeysMoveTheSelectionOverRowsAClickReaches) {
    showFourRows();
    const struct {
        Qt::Key key;
        const char* selected;
    } steps[] = {
        {Qt::Key_Down, "b"},  {Qt::Key_Down, "c"},     {Qt::Key_Down, "c"},   {Qt::Key_Up, "b"},
        {Qt::Key_Up, "a"},    {Qt::Key_Up, "a"},       {Qt::Key_End, "c"},    {Qt::Key_Home, "a"},
        {Qt::Key_PageDown, "c"}, {Qt::Key_PageUp, "a"},
    };
    int number = 0;
    for (const auto& step : steps) {
        QTest::keyClick(&list, step.key);
        EXPECT_EQ(appState().selectedRouteID(), step.selected) << "step " << ++number;
    }
    EXPECT_TRUE(appState().diagnosticLog().ends_with("] Selected " +
                                                     appState().routes().front().diagnosticDescription() + "."));

    appState().setRouteTestProgress(RouteTestProgress{0, 3, "b"});
    QTest::keyClick(&list, Qt::Key_Down);
    appState().setRouteTestProgress(std::nullopt);
    EXPECT_EQ(appState().selectedRouteID(), "a");
}

// A key that finds no other route selects nothing again: the selected route
// keeps how it was chosen (a failover's choice stays one) and the log gains
// no line. A route the catalog lists twice is one route: Down and Up pass
// over its second row.
TEST_F(RouteListTest, AKeyThatReachesNoOtherRouteSelectsNothing) {
    appState().setRoutes({makeRoute("a", RouteTransport::hysteria2, "RO"),
                          makeRoute("b", RouteTransport::trojan, "EE")});
    appState().setRouteCatalog({entry("RO:hysteria2", "RO", "hysteria2"), entry("RO:hysteria2", "RO", "hysteria2"),
                                entry("EE:trojan", "EE", "trojan")});
    const struct {
        const char* selected;
        Qt::Key key;
        const char* name;
    } edges[] = {{"a", Qt::Key_Home, "Home"}, {"a", Qt::Key_PageUp, "Page Up"},     {"a", Qt::Key_Up, "Up"},
                 {"b", Qt::Key_End, "End"},   {"b", Qt::Key_PageDown, "Page Down"}, {"b", Qt::Key_Down, "Down"}};
    for (const auto& edge : edges) {
        appState().setSelectedRouteID(edge.selected);
        appState().automaticCrossNodeSelection = true;
        const std::string log = appState().diagnosticLog();
        QTest::keyClick(&list, edge.key);
        EXPECT_EQ(appState().selectedRouteID(), edge.selected) << edge.name;
        EXPECT_TRUE(appState().automaticCrossNodeSelection) << edge.name;
        EXPECT_EQ(appState().diagnosticLog(), log) << edge.name;
    }

    appState().setSelectedRouteID("a");
    QTest::keyClick(&list, Qt::Key_Down);
    EXPECT_EQ(appState().selectedRouteID(), "b");
    QTest::keyClick(&list, Qt::Key_Up);
    EXPECT_EQ(appState().selectedRouteID(), "a");
    EXPECT_EQ(model.selectedRow(), 0);
}

// A key scrolls the row it selects into view.
TEST_F(RouteListTest, AKeyScrollsItsRowIntoView) {
    appState().setRoutes(manyRoutes(40));
    appState().setSelectedRouteID("r0");
    QTest::keyClick(&list, Qt::Key_End);
    EXPECT_EQ(appState().selectedRouteID(), "r39");
    EXPECT_TRUE(list.viewport()->rect().contains(list.rowRect(39)));
    QTest::keyClick(&list, Qt::Key_Home);
    EXPECT_EQ(appState().selectedRouteID(), "r0");
    EXPECT_EQ(list.verticalScrollBar()->value(), 0);
}

}  // namespace
}  // namespace tarnel::testing
