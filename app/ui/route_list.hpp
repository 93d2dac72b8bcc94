#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <optional>
#include <string_view>
#include <vector>

#include "app/ui/app_language.hpp"
#include "app/ui/route_views.hpp"

// The window's route list: a list model over the state's route list and a
// view that paints only the rows it shows, each with the route row's look.
// No row is a widget: a list of thousands of routes costs a few widgets and
// the rows on screen.
namespace tarnel {

class AppState;

// The state's route list, one row per entry, with what each row shows
// besides its entry: whether it is highlighted, its availability, whether a
// click reaches it, and the language of its texts. It keeps those per row
// and tells its views only of the rows that change.
class RouteListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    // The row's name, "route." + its entry's id (a QString): what automation
    // finds it by.
    static constexpr int NameRole = Qt::UserRole;

    explicit RouteListModel(const AppState& state, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    // Display and accessible text "<node>, <route>", accessible description
    // the availability title, and the name.
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    // Enabled only for a row a click reaches.
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The row as the list shows it; none for a row it does not hold.
    [[nodiscard]] std::optional<RouteRow> row(int row) const;
    // The rows named `name` (one, unless the catalog repeats an id).
    [[nodiscard]] std::vector<int> rowsNamed(std::string_view name) const;
    // The highlighted row, if one is.
    [[nodiscard]] std::optional<int> selectedRow() const;
    [[nodiscard]] AppLanguage language() const noexcept { return language_; }

    // Reads the state's list anew: one reset.
    void reload();
    // Reads each row's highlight, availability and interaction anew and
    // reports each run of rows that changed as one dataChanged.
    void refreshRows();
    // The texts' language; every row changes with it.
    void setLanguage(AppLanguage language);

private:
    // What a row shows besides its entry and the list's interaction.
    struct Shown {
        bool isSelected = false;
        RouteAvailability availability = RouteAvailability::untested;

        bool operator==(const Shown&) const = default;
    };

    [[nodiscard]] const RouteListItem* entry(int row) const;
    // Each row's fields from the state; the interaction in `interaction`.
    [[nodiscard]] std::vector<Shown> readShown(bool& interaction) const;

    const AppState& state_;
    std::vector<Shown> shown_;
    bool interaction_ = true;
    AppLanguage language_ = AppLanguage::en;
};

// The rows of a RouteListModel, 10 pixels apart, 2 from the list's top and
// bottom, each as wide as the list; no frame, no horizontal scroll bar, a
// vertical one when the rows need it, and no background of its own. A click
// on a row a click reaches, or a move of the keyboard's Up, Down, Page Up,
// Page Down, Home or End to the next such row, chooses it; a key that finds
// only the highlighted route scrolls to it and chooses nothing.
class RouteListView final : public QListView {
    Q_OBJECT

public:
    // Over its own model of `state`'s route list.
    explicit RouteListView(const AppState& state, QWidget* parent = nullptr);

    [[nodiscard]] RouteListModel& routeModel() const noexcept { return *model_; }
    // The row's own rectangle in the viewport (its item without the gaps).
    [[nodiscard]] QRect rowRect(int row) const;

    // The row whose own rectangle holds the point: the gaps are no row's.
    [[nodiscard]] QModelIndex indexAt(const QPoint& point) const override;
    // As tall as the rows, up to 24 lines of the font: what a scroll area
    // around the rows asked for.
    [[nodiscard]] QSize sizeHint() const override;

signals:
    // A click or a key chose the row; a click reaches it.
    void rowChosen(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void choose(const QModelIndex& index);
    // The row a key moves to from the highlighted one, if any row a click
    // reaches lies that way.
    [[nodiscard]] std::optional<int> rowForKey(int key) const;

    RouteListModel* model_;
    int rowHeight_;
    // Where the list was scrolled to when its model began a reset.
    int offsetBeforeReset_ = 0;
};

}  // namespace tarnel
