#pragma once

#include <QAbstractScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextOption>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/ui/content_view.hpp"
#include "app/ui/widgets.hpp"
#include "tests/ui/ui_test_support.hpp"

// Whether a window shows every text whole: each visible label, button and
// capsule holds its text inside the rectangle the text is drawn in (the
// label's contents, the style's contents of a button), measured with the
// widget's own font; and no visible widget reaches past a widget that holds
// it, except up and down inside a scroll area's viewport, where it scrolls.
// A route's one-line title is elided by design and is no text of this check
// (it is drawn by the route list's delegate).
namespace tarnel::testing {

namespace whole_texts_detail {

inline std::string describe(const QWidget& widget) {
    std::string name = widget.metaObject()->className();
    if (!widget.objectName().isEmpty()) name += " " + widget.objectName().toStdString();
    return name;
}

inline std::string sizeText(QSize size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// The space a text needs when drawn in `area` with `flags`, and whether it
// stays inside.
struct Need {
    QSize size;
    bool fits = false;
};

inline Need drawnText(const QFont& font, const QRect& area, int flags, const QString& text) {
    const QRect drawn = QFontMetrics(font).boundingRect(area, flags, text);
    return {drawn.size(), area.contains(drawn)};
}

// A label that lets its text be selected lays it out as a text document
// (no frame margin, wrapped at word boundaries when it wraps).
inline Need documentText(const QLabel& label, const QRect& area) {
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setPlainText(label.text());
    QTextOption option = document.defaultTextOption();
    option.setAlignment(label.alignment());
    option.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document.setDefaultTextOption(option);
    QTextFrameFormat frame = document.rootFrame()->frameFormat();
    frame.setMargin(0);
    document.rootFrame()->setFrameFormat(frame);
    document.setTextWidth(area.width());
    const QSizeF size(document.idealWidth(), document.documentLayout()->documentSize().height());
    return {size.toSize(), size.width() <= area.width() && size.height() <= area.height()};
}

inline Need labelText(const QLabel& label) {
    const int margin = label.margin();
    const QRect area = label.contentsRect().adjusted(margin, margin, -margin, -margin);
    if (label.textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)) {
        return documentText(label, area);
    }
    const int flags = static_cast<int>(label.alignment()) | (label.wordWrap() ? Qt::TextWordWrap : 0);
    return drawnText(label.font(), area, flags, label.text());
}

// A push button draws its image, 4 pixels and its text, side by side, in the
// style's contents rectangle.
inline Need pushButtonText(const QPushButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    if (button.autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
    if (button.isFlat()) option.features |= QStyleOptionButton::Flat;
    const QRect area = button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    const QFontMetrics metrics(button.font());
    const int image = button.icon().isNull() ? 0 : button.iconSize().width() + 4;
    const QSize size(image + metrics.horizontalAdvance(button.text()),
                     std::max(metrics.height(), button.icon().isNull() ? 0 : button.iconSize().height()));
    return {size, size.width() <= area.width() && size.height() <= area.height()};
}

// A check box draws its text after its indicator, in the style's contents
// rectangle; the window's own check box wraps it there.
inline Need checkBoxText(const QCheckBox& box) {
    QStyleOptionButton option;
    option.initFrom(&box);
    option.text = box.text();
    const QRect area = box.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, &box);
    const bool wraps = qobject_cast<const ui::WrappingCheckBox*>(&box) != nullptr;
    return drawnText(box.font(), area,
                     wraps ? Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap : Qt::AlignLeft | Qt::AlignVCenter,
                     box.text());
}

// A capsule draws its image and text at their natural size inside its padding.
inline Need capsuleText(const ui::CapsuleView& capsule) {
    const QSize need = capsule.sizeHint();
    return {need, need.width() <= capsule.width() && need.height() <= capsule.height()};
}

inline bool isScrollViewport(const QWidget& widget) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(widget.parentWidget());
    return area != nullptr && area->viewport() == &widget;
}

}  // namespace whole_texts_detail

// One line for each text that is not shown whole and each widget cut by one
// that holds it (the outermost one only; what it holds is cut with it).
inline std::vector<std::string> textsNotShownWhole(QWidget& window) {
    using namespace whole_texts_detail;
    std::vector<std::string> faults;
    std::set<const QWidget*> cut;
    const auto quoted = [](const QString& text) { return " \"" + text.toStdString() + "\""; };
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&window)) continue;

        bool insideCut = false;
        for (const QWidget* above = widget->parentWidget(); above != nullptr && above != &window;
             above = above->parentWidget()) {
            insideCut = insideCut || cut.contains(above);
        }
        if (insideCut) continue;
        // The widget's rectangle, carried up from holder to holder; what a
        // viewport hides above or below is off the rest of the way up.
        QRect placed = widget->rect();
        const QWidget* held = widget;
        for (QWidget* above = widget->parentWidget(); above != nullptr; above = above->parentWidget()) {
            placed.translate(held->pos());
            held = above;
            const QRect room = above->rect();
            const bool scrolls = isScrollViewport(*above);
            const bool across = placed.left() >= room.left() && placed.right() <= room.right();
            const bool down = scrolls || (placed.top() >= room.top() && placed.bottom() <= room.bottom());
            if (!across || !down) {
                faults.push_back(describe(*widget) + " at " + std::to_string(placed.x()) + "," +
                                 std::to_string(placed.y()) + " size " + sizeText(placed.size()) + " is cut by " +
                                 describe(*above) + " of " + sizeText(room.size()));
                cut.insert(widget);
                break;
            }
            if (scrolls) placed = placed.intersected(QRect(placed.left(), room.top(), placed.width(), room.height()));
            if (above == &window) break;
        }
        if (cut.contains(widget)) continue;

        QString text;
        Need need{{}, true};
        if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && !label->text().isEmpty()) {
            text = label->text();
            need = labelText(*label);
        } else if (auto* button = qobject_cast<QPushButton*>(widget); button != nullptr && !button->text().isEmpty()) {
            text = button->text();
            need = pushButtonText(*button);
        } else if (auto* box = qobject_cast<QCheckBox*>(widget); box != nullptr && !box->text().isEmpty()) {
            text = box->text();
            need = checkBoxText(*box);
        } else if (auto* capsule = qobject_cast<ui::CapsuleView*>(widget); capsule != nullptr) {
            text = capsule->text();
            need = capsuleText(*capsule);
        }
        if (!need.fits) {
            faults.push_back(describe(*widget) + quoted(text) + " needs " + sizeText(need.size) + ", is given " +
                             sizeText(widget->size()));
        }
    }
    return faults;
}

// The window's main states, each reached from the one before it on the
// same window and state: what a user sees from the first start on.
struct WindowState {
    const char* name;
    std::function<void(AppState& state, ContentView& window)> enter;
};

inline std::vector<WindowState> mainWindowStates() {
    static const RouteNode first = makeRoute("a", RouteTransport::hysteria2, "RO", "alpha.example.net");
    static const RouteNode second = makeRoute("b", RouteTransport::trojan, "EE", "beta.example.net");
    static const RouteNode third = makeRoute("c", RouteTransport::tuic, "RU", "gamma.example.net");
    return {
        {"first-start", [](AppState&, ContentView&) {}},
        {"imported",
         [](AppState& state, ContentView&) {
             state.setSubscriptionInput("https://sub.example.net/sub/f/0123456789abcdef.txt");
             state.setRoutes({first, second, third});
             state.setSelectedRouteID("a");
             state.setRouteAvailability(RouteAvailability::available, "a");
             state.setRouteAvailability(RouteAvailability::unavailable, "c");
         }},
        {"connecting",
         [](AppState& state, ContentView&) {
             state.activeMode = ConnectionMode::tun;
             state.setTunnelStatus(TunnelStatus::connecting);
         }},
        {"connected",
         [](AppState& state, ContentView&) {
             state.setActiveRouteID("a");
             state.setTunnelStatus(TunnelStatus::connected);
         }},
        {"failed",
         [](AppState& state, ContentView&) {
             state.setConnectionNotice(
                 "The privileged VPN state could not be verified. Use Disconnect before retrying.");
             state.setTunnelStatus(TunnelStatus::failed);
         }},
        {"route-test",
         [](AppState& state, ContentView&) {
             state.activeMode = std::nullopt;
             state.setConnectionNotice("");
             state.setActiveRouteID(std::nullopt);
             state.setTunnelStatus(TunnelStatus::disconnected);
             state.setRouteTestProgress(RouteTestProgress{1, 3, "b"});
         }},
        {"panels-open",
         [](AppState& state, ContentView& window) {
             state.setRouteTestProgress(std::nullopt);
             state.setConnectionMode(ConnectionMode::proxy);
             state.setAccountMessage("Получаем доступ из личного кабинета...");
             QTest::mouseClick(&byName(window, "panel.advanced"), Qt::LeftButton);
             QTest::mouseClick(&byName(window, "panel.diagnostics"), Qt::LeftButton);
         }},
    };
}

// The sizes every state is checked at: the window's own minimum, then a
// large window.
inline std::vector<std::pair<const char*, std::function<QSize(const ContentView&)>>> windowSizes() {
    return {{"minimum", [](const ContentView& window) { return window.minimumSize(); }},
            {"1280x900", [](const ContentView&) { return QSize(1280, 900); }}};
}

// The window at a size once its layout has settled: the window system's
// answer to the resize and the layout requests handled, and a minimum that
// they changed taken.
inline void settle(ContentView& window, const std::function<QSize(const ContentView&)>& size) {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents();
        const QSize wanted = size(window);
        if (round > 0 && window.size() == wanted) break;
        window.resize(wanted);
    }
    QCoreApplication::processEvents();
}

}  // namespace tarnel::testing
