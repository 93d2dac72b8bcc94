/*
 * Gives tunnel statuses and route availabilities their palette colours and node codes their symbol
 * names, and builds the small views of the route list from them. StatusPill and InfoChip turn
 * their fields into text and a capsule look for CapsuleView. EmptyRoutesView stacks an image and
 * two labels in the middle of itself. Each setter stores its value and calls refresh at once, so
 * the shown text always follows the last call. Route rows are painted, not made into widgets:
 * routeRowParts places each part, routeRowHeight gives the row height from the same constants, and
 * paintRouteRow paints the parts directly or through a layer.
 */
#include "app/ui/route_views.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/symbol_icons.hpp"
#include "app/ui/ui_style.hpp"

namespace tarnel {

using ui::ColorName;
using ui::qt;
using ui::TextStyle;

QColor statusColor(TunnelStatus status, const QPalette& palette) {
    switch (status) {
        case TunnelStatus::disconnected: return ui::color(ColorName::secondary, palette);
        case TunnelStatus::connecting: return ui::color(ColorName::orange, palette);
        case TunnelStatus::connected: return ui::color(ColorName::green, palette);
        case TunnelStatus::failed: return ui::color(ColorName::red, palette);
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it falls
    // back to the disconnected colour.
    return ui::color(ColorName::secondary, palette);
}

QColor availabilityColor(RouteAvailability availability, const QPalette& palette) {
    switch (availability) {
        case RouteAvailability::available: return ui::color(ColorName::green, palette);
        case RouteAvailability::slow: return ui::color(ColorName::orange, palette);
        case RouteAvailability::unavailable: return ui::color(ColorName::red, palette);
        case RouteAvailability::untested:
        case RouteAvailability::paidRequired: return ui::color(ColorName::secondary, palette);
    }
    return ui::color(ColorName::secondary, palette);
}

std::string_view regionSymbol(std::string_view nodeCode) noexcept {
    if (nodeCode == "RU") return "building.columns";
    if (nodeCode == "RO" || nodeCode == "EE" || nodeCode == "IN" || nodeCode == "KZ") return "globe.europe.africa";
    return "network";
}

// ----- StatusPill -----

StatusPill::StatusPill(QWidget* parent) : CapsuleView(parent) { refresh(); }

void StatusPill::setStatus(TunnelStatus status) {
    status_ = status;
    refresh();
}

void StatusPill::setLanguage(AppLanguage language) {
    language_ = language;
    refresh();
}

// The text and outline share the status colour. The fill is that colour at 0.16, a stronger tint
// than the badge's 0.1, with wider padding.
void StatusPill::refresh() {
    const QColor colour = statusColor(status_, palette());
    setContent(title(status_, language_), {},
               {ui::font(TextStyle::caption, QFont::DemiBold), colour, colour, 0.16, 12, 7});
}

// ----- RouteAvailabilityBadge -----

QString RouteAvailabilityBadge::text() const { return qt(title(availability, language)); }

ui::CapsuleLook RouteAvailabilityBadge::look(const QPalette& palette) const {
    const QColor colour = availabilityColor(availability, palette);
    return {ui::font(TextStyle::caption, QFont::DemiBold), colour, colour, 0.1, 8, 4};
}

// The colours do not change the size.
QSize RouteAvailabilityBadge::size() const { return ui::capsuleSize(text(), {}, look(QPalette())); }

void RouteAvailabilityBadge::paint(QPainter& painter, const QRectF& area, const QPalette& palette) const {
    ui::paintCapsule(painter, area, text(), {}, look(palette));
}

// ----- InfoChip -----

InfoChip::InfoChip(std::string_view icon, std::string_view text, QWidget* parent)
    : CapsuleView(parent), icon_(icon) {
    // icon_ is set in the initialiser list before this body runs, so the first setText already has
    // the icon. Later calls keep that same icon.
    setText(text);
}

void InfoChip::setText(std::string_view text) {
    // The colours are read from palette() at each call, so a palette change shows only after the
    // next setText.
    setContent(text, icon_,
               {ui::font(TextStyle::caption, QFont::DemiBold), ui::color(ColorName::primary, palette()),
                ui::color(ColorName::secondary, palette()), 0.1, 10, 7});
}

// ----- EmptyRoutesView -----

EmptyRoutesView::EmptyRoutesView(QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), hint_(new ui::WrappingLabel(this)) {
    // Read once here, so the image and hint keep this colour even if the palette changes later.
    const QColor secondary = ui::color(ColorName::secondary, palette());
    auto* image = new ui::SymbolView("link.badge.plus", 34, secondary, this);
    title_->setFont(ui::font(TextStyle::headline));
    title_->setAlignment(Qt::AlignCenter);
    hint_->setFont(ui::font(TextStyle::callout));
    hint_->setAlignment(Qt::AlignCenter);
    // Caps the hint's width so a long hint wraps onto several centred lines instead of widening
    // the view.
    hint_->setMaximumWidth(360);
    ui::setTextColor(*hint_, secondary);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    // The equal stretches above and below centre the column vertically in the view.
    layout->addStretch(1);
    layout->addWidget(image, 0, Qt::AlignHCenter);
    layout->addWidget(title_, 0, Qt::AlignHCenter);
    layout->addWidget(hint_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // Fills the texts for the default language, so the view is complete before any setLanguage
    // call.
    refresh();
}

void EmptyRoutesView::setLanguage(AppLanguage language) {
    language_ = language;
    refresh();
}

void EmptyRoutesView::refresh() {
    title_->setText(text(language_, "Paste an access key", "Вставьте ключ доступа"));
    hint_->setText(text(language_,
                        "Open your Tarnel account or Telegram bot, copy the subscription link, and import it here.",
                        "Откройте кабинет Tarnel или Telegram-бота, скопируйте ссылку подписки и импортируйте её "
                        "здесь."));
}

// ----- RouteRow -----

double RouteRow::opacity() const noexcept { return routeID ? 1.0 : ui::kUnavailableRowOpacity; }

std::string_view RouteRow::regionImage() const noexcept { return regionSymbol(catalog.nodeCode); }

std::string_view RouteRow::selectionMark() const noexcept { return isSelected ? "circle.fill" : "circle"; }

QString RouteRow::name() const { return qt("route." + catalog.id); }

QString RouteRow::accessibleName() const { return qt(catalog.nodeLabel + ", " + catalog.label); }

namespace {

// The layout and routeRowHeight both use these, so changing one moves the parts and resizes every
// row together.
constexpr int kRowPadding = 12;
constexpr int kRowSpacing = 14;
constexpr int kTextSpacing = 3;
constexpr QSize kTileSize(36, 36);
constexpr QSize kMarkSize(18, 18);

QFont titleFont() { return ui::font(TextStyle::body, QFont::DemiBold); }
QFont subtitleFont() { return ui::font(TextStyle::caption); }

// The texts' column: a title line, 3 pixels, a subtitle line.
int textsHeight() {
    return QFontMetrics(titleFont()).height() + kTextSpacing + QFontMetrics(subtitleFont()).height();
}

// `size` centred down `band` at `x` (an odd pixel left over goes below).
QRect centredDown(int x, const QRect& band, QSize size) {
    // Example: band top 12 with height 40 and size 36 gives top 12 + 2 = 14. A height of 41 also
    // gives 14, leaving 3 pixels below.
    return {x, band.top() + (band.height() - size.height()) / 2, size.width(), size.height()};
}

// Paints with the painter's origin at `area`'s corner, clipped to it, with
// antialiasing as `antialiased` says: as a widget of its own paints.
template <typename Paint>
void paintPart(QPainter& painter, const QRect& area, bool antialiased, Paint&& paint) {
    // save and restore keep each part's translation, clip and render hints from leaking into the
    // next part.
    painter.save();
    painter.translate(area.topLeft());
    const QRect own(QPoint(0, 0), area.size());
    painter.setClipRect(own, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    paint(own);
    painter.restore();
}

// One line of text, elided at the right when it does not fit, centred down.
void paintTextLine(QPainter& painter, const QRect& area, const QFont& font, const QColor& colour,
                   const QString& text) {
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(text, Qt::ElideRight, area.width()));
}

void paintRowParts(QPainter& painter, const QRect& area, const RouteRow& row, const QPalette& palette) {
    const QColor accent = ui::color(ColorName::accent, palette);
    const QColor secondary = ui::color(ColorName::secondary, palette);
    // Made once, so the badge is laid out and painted at the same size.
    const RouteAvailabilityBadge badge = row.badge();
    const RouteRowParts parts = routeRowParts(area, badge.size());

    // The background is painted first because every later part draws over it.
    paintPart(painter, area, true, [&](const QRect& own) {
        painter.setBrush(row.isSelected ? ui::withOpacity(accent, 0.08) : ui::controlBackground(palette));
        painter.setPen(QPen(row.isSelected ? ui::withOpacity(accent, 0.55) : ui::withOpacity(secondary, 0.16), 1.0));
        // The half-pixel inset puts the 1-pixel outline on pixel centres inside the row, so it is
        // neither cut off nor blurred.
        painter.drawRoundedRect(QRectF(own).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    });
    // The region image: white on the accent when selected, the accent on a
    // tint of it otherwise.
    paintPart(painter, parts.tile, true, [&](const QRect& own) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(row.isSelected ? accent : ui::withOpacity(accent, 0.12));
        painter.drawRoundedRect(QRectF(own), 8, 8);
        // A 20x20 symbol at 8,8 sits centred in the 36x36 tile: 8 + 20 + 8 = 36.
        ui::paintSymbol(painter, row.regionImage(), QRectF(8, 8, 20, 20), row.isSelected ? QColor(Qt::white) : accent);
    });
    paintPart(painter, parts.title, false, [&](const QRect& own) {
        paintTextLine(painter, own, titleFont(), ui::color(ColorName::primary, palette),
                      ui::qt(row.catalog.nodeLabel));
    });
    paintPart(painter, parts.subtitle, false, [&](const QRect& own) {
        paintTextLine(painter, own, subtitleFont(), secondary, ui::qt(row.catalog.label));
    });
    paintPart(painter, parts.badge, false, [&](const QRect& own) { badge.paint(painter, QRectF(own), palette); });
    paintPart(painter, parts.mark, false, [&](const QRect& own) {
        ui::paintSymbolCentred(painter, row.selectionMark(), QRectF(own), 11,
                               row.isSelected ? ui::withOpacity(ui::color(ColorName::primary, palette), 0.58)
                                              : ui::withOpacity(secondary, 0.35));
    });
}

}  // namespace

int routeRowHeight() {
    // Measured with a default badge (untested, English), not the row's own, so the height is the
    // same for every row.
    const int items = std::max({kTileSize.height(), textsHeight(), RouteAvailabilityBadge{}.size().height(),
                                kMarkSize.height()});
    return items + 2 * kRowPadding;
}

RouteRowParts routeRowParts(const QRect& area, QSize badge) {
    const QRect content = area.adjusted(kRowPadding, kRowPadding, -kRowPadding, -kRowPadding);
    const int textsLeft = content.left() + kTileSize.width() + kRowSpacing;
    // QRect::right() is left + width − 1, hence the +1. Example: a 400-wide area gives content
    // right 387 and markLeft 388 − 18 = 370. With a 60-wide badge, badgeLeft is 370 − 14 − 60 =
    // 296, textsLeft is 12 + 36 + 14 = 62, and textsWidth is 296 − 14 − 62 = 220.
    const int markLeft = content.right() + 1 - kMarkSize.width();
    const int badgeLeft = markLeft - kRowSpacing - badge.width();
    // Clamped at zero, so a row too narrow for its texts gets an empty column, never a negative
    // width.
    const int textsWidth = std::max(0, badgeLeft - kRowSpacing - textsLeft);

    // The column's lines keep their heights; what is left is spread in three
    // equal parts before, between and after them.
    const int titleHeight = QFontMetrics(titleFont()).height();
    const int subtitleHeight = QFontMetrics(subtitleFont()).height();
    // Example: content 40 high with texts 34 high gives extra 2, so there are 2 pixels above,
    // between and below the lines. Any remainder from the division goes below.
    const int extra = std::max(0, content.height() - textsHeight()) / 3;
    const QRect title(textsLeft, content.top() + extra, textsWidth, titleHeight);
    // The subtitle starts 3 pixels plus one share of the extra height under the title's last row.
    const QRect subtitle(textsLeft, title.bottom() + 1 + kTextSpacing + extra, textsWidth, subtitleHeight);
    return {centredDown(content.left(), content, kTileSize), title, subtitle, centredDown(badgeLeft, content, badge),
            centredDown(markLeft, content, kMarkSize)};
}

void paintRouteRow(QPainter& painter, const QRect& area, const RouteRow& row, const QPalette& palette) {
    // A fully opaque row needs no layer and is painted in place.
    if (row.opacity() >= 1.0) {
        paintRowParts(painter, area, row, palette);
        return;
    }
    // The layer is sized in device pixels at the target's ratio, so it stays as sharp as a direct
    // paint on high-density screens.
    const qreal ratio = painter.device()->devicePixelRatioF();
    QPixmap layer(area.size() * ratio);
    layer.setDevicePixelRatio(ratio);
    // Cleared to transparent so the parts the row does not cover let the list show through.
    layer.fill(Qt::transparent);
    {
        QPainter layerPainter(&layer);
        paintRowParts(layerPainter, QRect(QPoint(0, 0), area.size()), row, palette);
    }
    painter.save();
    // One opacity on the finished picture fades overlapping parts, like the tile over the
    // background, without their overlaps showing through.
    painter.setOpacity(row.opacity());
    painter.drawPixmap(area.topLeft(), layer);
    painter.restore();
}

}  // namespace tarnel
