#pragma once

#include <QRect>
#include <QWidget>

#include <optional>
#include <string>
#include <string_view>

#include "app/catalog/route_model.hpp"
#include "app/state/connection_types.hpp"
#include "app/ui/app_language.hpp"
#include "app/ui/widgets.hpp"

class QLabel;
class QPainter;

// The small views of the route list and the status area. They keep no state
// of their own: the window sets their fields, and the language it hands them
// (English when nothing does).
namespace tarnel {

// The colour of a tunnel status and of a route's availability.
[[nodiscard]] QColor statusColor(TunnelStatus status, const QPalette& palette);
[[nodiscard]] QColor availabilityColor(RouteAvailability availability, const QPalette& palette);
// The image of a node code (exact, letter case counts): "RU" a building,
// "RO", "EE", "IN" and "KZ" a globe, anything else "network".
[[nodiscard]] std::string_view regionSymbol(std::string_view nodeCode) noexcept;

// The tunnel status title in a capsule of the status colour.
class StatusPill final : public ui::CapsuleView {
    Q_OBJECT

public:
    explicit StatusPill(QWidget* parent = nullptr);

    void setStatus(TunnelStatus status);
    void setLanguage(AppLanguage language);
    [[nodiscard]] TunnelStatus status() const noexcept { return status_; }

private:
    void refresh();

    TunnelStatus status_ = TunnelStatus::disconnected;
    AppLanguage language_ = AppLanguage::en;
};

// A route's availability title in a capsule of the availability colour: what
// a route row draws at its right.
struct RouteAvailabilityBadge {
    RouteAvailability availability = RouteAvailability::untested;
    AppLanguage language = AppLanguage::en;

    // The availability title in the language.
    [[nodiscard]] QString text() const;
    // The caption font, semibold, in the availability colour, on that colour
    // at 0.1, padded 8 pixels across and 4 down.
    [[nodiscard]] ui::CapsuleLook look(const QPalette& palette) const;
    [[nodiscard]] QSize size() const;
    void paint(QPainter& painter, const QRectF& area, const QPalette& palette) const;
};

// An image and a caption in a grey capsule; the caller passes the text of
// the current language.
class InfoChip final : public ui::CapsuleView {
    Q_OBJECT

public:
    InfoChip(std::string_view icon, std::string_view text, QWidget* parent = nullptr);

    void setText(std::string_view text);

private:
    std::string icon_;
};

// What the route list shows before anything is imported.
class EmptyRoutesView final : public QWidget {
    Q_OBJECT

public:
    explicit EmptyRoutesView(QWidget* parent = nullptr);

    void setLanguage(AppLanguage language);
    [[nodiscard]] QLabel& title() noexcept { return *title_; }
    [[nodiscard]] QLabel& hint() noexcept { return *hint_; }

private:
    void refresh();

    AppLanguage language_ = AppLanguage::en;
    QLabel* title_;
    ui::WrappingLabel* hint_;
};

// One selectable route of the list as the list shows it: its catalog entry,
// the identifier of the entry's route (none for an entry without one),
// whether it is highlighted, its availability, whether a click reaches it
// (none during a route test) and the language of its texts. It holds copies,
// so it stays whole whatever becomes of the list it was read from.
struct RouteRow {
    RouteCatalogItem catalog;
    std::optional<std::string> routeID;
    bool isSelected = false;
    RouteAvailability availability = RouteAvailability::untested;
    bool isInteractionEnabled = true;
    AppLanguage language = AppLanguage::en;

    // A click selects the row's route: an entry without a route, or a row
    // without interaction, ignores it.
    [[nodiscard]] bool isEnabled() const noexcept { return routeID.has_value() && isInteractionEnabled; }
    // 0.62 for an entry without a route, else 1.
    [[nodiscard]] double opacity() const noexcept;
    [[nodiscard]] std::string_view regionImage() const noexcept;
    [[nodiscard]] std::string_view selectionMark() const noexcept;
    [[nodiscard]] RouteAvailabilityBadge badge() const noexcept { return {availability, language}; }
    // "route." + the entry's id: what automation finds the row by.
    [[nodiscard]] QString name() const;
    // "<node>, <route>".
    [[nodiscard]] QString accessibleName() const;
    // The availability title.
    [[nodiscard]] QString accessibleDescription() const { return badge().text(); }
};

// Where a row's parts stand in the row's rectangle: as a horizontal row
// padded 12 pixels, 14 between its items, places them. The image tile
// (36x36), the texts' column taking the room up to the badge, the badge at
// its size and the selection mark (18x18) are each centred down the row; the
// column holds the title and, 3 pixels under it, the subtitle, spreading the
// height it does not need before, between and after them.
struct RouteRowParts {
    QRect tile;
    QRect title;
    QRect subtitle;
    QRect badge;
    QRect mark;
};
[[nodiscard]] RouteRowParts routeRowParts(const QRect& area, QSize badge);
// The height of every row: its padding around the tallest of its items.
[[nodiscard]] int routeRowHeight();
// Draws the row into `area`: its background and outline (radius 10), the
// region image on its tile, the title and subtitle on one line each (elided
// at the right), the badge and the selection mark. A row without a route is
// drawn whole into a layer first and the layer at the row's opacity, so that
// its overlapping parts fade as one picture.
void paintRouteRow(QPainter& painter, const QRect& area, const RouteRow& row, const QPalette& palette);

}  // namespace tarnel
