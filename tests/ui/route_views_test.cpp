#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "app/ui/route_views.hpp"
#include "tests/ui/ui_test_support.hpp"

// The route row, badges, pill and the empty list on their own, outside any
// window: English unless told otherwise; the row and the badge as they are
// painted into a picture.
namespace tarnel::testing {
namespace {

// Romania's Hysteria2 entry as an unselected, untested row a click reaches,
// with its route or without one.
RouteRow romaniaHysteria2(bool withRoute) {
    return RouteRow{RouteCatalogItem{"RO:hysteria2", "RO", "Romania", "hysteria2", "Hysteria2", "hysteria2",
                                     CatalogRouteStatus::available},
                    withRoute ? std::optional<std::string>("ro-h2") : std::nullopt};
}

std::set<std::string> imagesUnder(QWidget& root) {
    std::set<std::string> images;
    for (QWidget* widget : widgetsWhere<QWidget>(root, [](QWidget&) { return true; })) {
        if (const std::string image = imageOf(*widget); !image.empty()) images.insert(image);
    }
    return images;
}

// The difference of two colours, the largest over the four channels.
int distance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue()),
                     std::abs(a.alpha() - b.alpha())});
}

// A picture `size` big on an opaque `backdrop`, drawn by `paint`.
template <typename Paint>
QImage picture(QSize size, const QColor& backdrop, Paint&& paint) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(backdrop);
    QPainter painter(&image);
    paint(painter);
    return image;
}

// What the rows are painted on in these pictures: a grey unlike any of
// their own colours, so that what shows through them shows.
const QColor kBackdrop(0x60, 0x60, 0x60);

// A row 500 pixels wide as the list paints it.
QImage paintedRow(const RouteRow& row) {
    return picture(QSize(500, routeRowHeight()), kBackdrop, [&](QPainter& painter) {
        paintRouteRow(painter, QRect(0, 0, 500, routeRowHeight()), row, QApplication::palette());
    });
}

QRect rowParts(const RouteRow& row, QRect RouteRowParts::* part) {
    return routeRowParts(QRect(0, 0, 500, routeRowHeight()), row.badge().size()).*part;
}

class RouteViewsTest : public ::testing::Test, protected UiApplication {
protected:
    QPalette palette = QApplication::palette();
    QColor accent = ui::color(ui::ColorName::accent, palette);
};

TEST_F(RouteViewsTest, ARowNamesItsRouteForAutomationInTheLanguageItIsGiven) {
    RouteRow row = romaniaHysteria2(true);
    row.availability = RouteAvailability::available;
    EXPECT_EQ(row.name(), "route.RO:hysteria2");
    EXPECT_EQ(row.accessibleName(), "Romania, Hysteria2");
    EXPECT_EQ(row.accessibleDescription(), "Available");
    EXPECT_EQ(row.badge().text(), "Available");
    row.language = AppLanguage::ru;
    EXPECT_EQ(row.accessibleDescription(), "Доступен");
    EXPECT_EQ(row.badge().text(), "Доступен");
    EXPECT_TRUE(row.isEnabled());
    EXPECT_EQ(row.opacity(), 1.0);
}

// The tile shows the node code's image: the same pixels as the image drawn
// on a tile of its own (accent on a tint of it).
TEST_F(RouteViewsTest, TheRegionImageFollowsTheExactNodeCode) {
    const struct {
        const char* nodeCode;
        const char* image;
    } cases[] = {
        {"RU", "building.columns"},    {"RO", "globe.europe.africa"}, {"EE", "globe.europe.africa"},
        {"IN", "globe.europe.africa"}, {"KZ", "globe.europe.africa"}, {"ru", "network"},
        {"DE", "network"},             {"", "network"},
    };
    for (const auto& test : cases) {
        RouteRow row = romaniaHysteria2(true);
        row.catalog.nodeCode = test.nodeCode;
        EXPECT_EQ(row.regionImage(), test.image) << test.nodeCode;
        const QRect tile = rowParts(row, &RouteRowParts::tile);
        ASSERT_EQ(tile.size(), QSize(36, 36));
        const QImage expected = picture(tile.size(), ui::controlBackground(palette), [&](QPainter& painter) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(ui::withOpacity(accent, 0.12));
            painter.drawRoundedRect(QRectF(0, 0, 36, 36), 8, 8);
            ui::paintSymbol(painter, test.image, QRectF(8, 8, 20, 20), accent);
        });
        EXPECT_EQ(paintedRow(row).copy(tile), expected) << test.nodeCode;
    }
}

// (has a route, interaction, selected) -> (clickable, opacity, mark): the
// row's fill (the accent at 0.08 when selected), the whole row at 0.62
// without a route, and the mark in the primary colour at 0.58 when selected,
// else the secondary at 0.35.
TEST_F(RouteViewsTest, ARowWithoutARouteIsDimmedAndARowWithoutInteractionOnlyDisabled) {
    const struct {
        bool withRoute;
        bool interaction;
        bool selected;
        bool enabled;
        double opacity;
        const char* mark;
    } cases[] = {
        {true, true, true, true, 1.0, "circle.fill"},
        {true, true, false, true, 1.0, "circle"},
        {true, false, true, false, 1.0, "circle.fill"},
        {false, true, false, false, 0.62, "circle"},
        {false, false, false, false, 0.62, "circle"},
    };
    for (const auto& test : cases) {
        RouteRow row = romaniaHysteria2(test.withRoute);
        row.isSelected = test.selected;
        row.isInteractionEnabled = test.interaction;
        const std::string context = std::string(test.withRoute ? "route" : "no route") +
                                    (test.interaction ? ", interaction" : ", no interaction") +
                                    (test.selected ? ", selected" : "");
        EXPECT_EQ(row.isEnabled(), test.enabled) << context;
        EXPECT_DOUBLE_EQ(row.opacity(), test.opacity) << context;
        EXPECT_EQ(row.selectionMark(), test.mark) << context;

        const QImage painted = paintedRow(row);
        const QColor fill = test.selected ? ui::blend(accent, 0.08, kBackdrop) : ui::controlBackground(palette);
        const QColor seen = painted.pixelColor(6, painted.height() / 2);
        EXPECT_LE(distance(seen, ui::blend(fill, test.opacity, kBackdrop)), 3)
            << context << ": " << seen.name().toStdString();
        if (test.opacity < 1.0) continue;
        const QRect mark = rowParts(row, &RouteRowParts::mark);
        const QImage expected = picture(mark.size(), kBackdrop, [&](QPainter& painter) {
            painter.fillRect(QRect(QPoint(0, 0), mark.size()),
                             test.selected ? ui::withOpacity(accent, 0.08) : ui::controlBackground(palette));
            ui::paintSymbolCentred(painter, test.mark, QRectF(0, 0, mark.width(), mark.height()), 11,
                                   test.selected ? ui::withOpacity(ui::color(ui::ColorName::primary, palette), 0.58)
                                                 : ui::withOpacity(ui::color(ui::ColorName::secondary, palette), 0.35));
        });
        EXPECT_EQ(painted.copy(mark), expected) << context;
    }
}

// The parts stand as a row padded 12 pixels, 14 between its items, puts
// them: the tile, the texts up to the badge, the badge and the mark, each
// centred down the row, the subtitle 3 pixels or more under the title.
TEST_F(RouteViewsTest, TheRowsPartsStandWhereItsLayoutPutsThem) {
    const int height = routeRowHeight();
    const QSize badge = RouteAvailabilityBadge{RouteAvailability::unavailable, AppLanguage::ru}.size();
    const RouteRowParts parts = routeRowParts(QRect(0, 0, 500, height), badge);
    const auto centred = [height](const QRect& part) { return part.top() - 12 == (height - 24 - part.height()) / 2; };
    EXPECT_EQ(parts.tile, QRect(12, parts.tile.top(), 36, 36));
    EXPECT_EQ(parts.mark, QRect(500 - 12 - 18, parts.mark.top(), 18, 18));
    EXPECT_EQ(parts.badge,
              QRect(parts.mark.left() - 14 - badge.width(), parts.badge.top(), badge.width(), badge.height()));
    for (const QRect& part : {parts.tile, parts.mark, parts.badge}) EXPECT_TRUE(centred(part));
    for (const QRect& text : {parts.title, parts.subtitle}) {
        EXPECT_EQ(text.left(), 12 + 36 + 14);
        EXPECT_EQ(text.right() + 1 + 14, parts.badge.left());
    }
    EXPECT_GE(parts.subtitle.top() - parts.title.bottom() - 1, 3);
    EXPECT_GE(parts.title.top(), 12);
    EXPECT_LE(parts.subtitle.bottom(), height - 12 - 1);
    EXPECT_GE(height, 24 + 36);
}

TEST_F(RouteViewsTest, BadgesAndThePillTitleAndColourTheirValues) {
    const struct {
        RouteAvailability availability;
        const char* english;
        const char* russian;
        ui::ColorName colour;
    } badges[] = {
        {RouteAvailability::untested, "Not tested", "Не проверен", ui::ColorName::secondary},
        {RouteAvailability::available, "Available", "Доступен", ui::ColorName::green},
        {RouteAvailability::slow, "Slow", "Медленно", ui::ColorName::orange},
        {RouteAvailability::unavailable, "Unavailable", "Недоступен", ui::ColorName::red},
        {RouteAvailability::paidRequired, "Paid", "Платный", ui::ColorName::secondary},
    };
    for (const auto& test : badges) {
        RouteAvailabilityBadge badge{test.availability};
        const QColor colour = ui::color(test.colour, palette);
        EXPECT_EQ(badge.text(), qs(test.english));
        EXPECT_EQ(badge.look(palette).foreground, colour) << test.english;
        // Its fill (the colour at 0.1) beside its text, and the text in the colour.
        const QSize size = badge.size();
        const QImage painted = picture(size, Qt::white, [&](QPainter& painter) {
            badge.paint(painter, QRectF(QPointF(0, 0), QSizeF(size)), palette);
        });
        EXPECT_LE(distance(painted.pixelColor(4, size.height() / 2), ui::blend(colour, 0.1, Qt::white)), 3)
            << test.english;
        bool inColour = false;
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                inColour = inColour || distance(painted.pixelColor(x, y), colour) <= 3;
            }
        }
        EXPECT_TRUE(inColour) << test.english;
        badge.language = AppLanguage::ru;
        EXPECT_EQ(badge.text(), qs(test.russian));
    }

    const struct {
        TunnelStatus status;
        const char* english;
        const char* russian;
        ui::ColorName colour;
    } pills[] = {
        {TunnelStatus::disconnected, "Disconnected", "Отключено", ui::ColorName::secondary},
        {TunnelStatus::connecting, "Connecting", "Подключаем", ui::ColorName::orange},
        {TunnelStatus::connected, "Connected", "Подключено", ui::ColorName::green},
        {TunnelStatus::failed, "Failed", "Ошибка", ui::ColorName::red},
    };
    for (const auto& test : pills) {
        StatusPill pill;
        pill.setStatus(test.status);
        EXPECT_EQ(pill.text(), qs(test.english));
        EXPECT_EQ(pill.look().foreground, ui::color(test.colour, palette)) << test.english;
        EXPECT_DOUBLE_EQ(pill.look().fillOpacity, 0.16);
        pill.setLanguage(AppLanguage::ru);
        EXPECT_EQ(pill.text(), qs(test.russian));
        EXPECT_EQ(pill.accessibleName(), qs(test.russian));
    }
}

TEST_F(RouteViewsTest, TheEmptyListAndTheChipsShowTheirTexts) {
    EmptyRoutesView empty;
    EXPECT_TRUE(showsLabel(empty, "Paste an access key"));
    EXPECT_TRUE(imagesUnder(empty).contains("link.badge.plus"));
    empty.setLanguage(AppLanguage::ru);
    EXPECT_TRUE(showsLabel(empty, "Вставьте ключ доступа"));
    EXPECT_TRUE(showsLabel(empty, "Откройте кабинет Tarnel или Telegram-бота, скопируйте ссылку подписки и "
                                  "импортируйте её здесь."));

    InfoChip chip("lock.shield", "TUN route");
    EXPECT_EQ(chip.text(), "TUN route");
    EXPECT_EQ(imageOf(chip), "lock.shield");
}

}  // namespace
}  // namespace tarnel::testing
