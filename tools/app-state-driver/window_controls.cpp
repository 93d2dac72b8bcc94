/*
 * Lets the driver find and operate a window's controls by object name, where a control is either a
 * widget or a row of the route list that the list's model names. find() merges both kinds into a
 * Control and insists on exactly one match. press, type, choose and describe all go through find()
 * and check that a control is visible and enabled before acting, and every refusal is a
 * std::invalid_argument. routeRowIDs lists the rows' catalog ids, and grab saves a PNG of the
 * window.
 */
#include "tools/app-state-driver/window_controls.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <optional>
#include <stdexcept>
#include <vector>

#include "app/ui/route_list.hpp"
#include "app/ui/widgets.hpp"

namespace tarnel {

namespace {

std::string text(const QString& value) { return value.toStdString(); }

// The checked item of a picker: a widget holding a group of exclusive buttons.
QAbstractButton* checkedItem(const QWidget& widget) {
    // Only direct children count, so a button group nested deeper does not make this widget a
    // picker.
    const auto* group = widget.findChild<QButtonGroup*>(QString(), Qt::FindDirectChildrenOnly);
    return group != nullptr ? group->checkedButton() : nullptr;
}

// The text a widget shows of its own; none for a widget that shows none.
std::optional<QString> ownText(const QWidget& widget) {
    // Labels and line edits are tested before buttons. A button with empty text reports its
    // accessible name instead.
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
    if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) return field->text();
    if (const auto* capsule = qobject_cast<const ui::CapsuleView*>(&widget)) return capsule->text();
    if (const auto* icon = qobject_cast<const ui::IconLabel*>(&widget)) return icon->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        return button->text().isEmpty() ? button->accessibleName() : button->text();
    }
    // A widget of none of these kinds is read as a picker showing its checked item. With no group,
    // or nothing checked, the result is none.
    if (const QAbstractButton* item = checkedItem(widget)) return item->text();
    return std::nullopt;
}

// The non-empty texts of the visible labels, buttons and capsules under
// `widget`, depth first in the order of the widget tree.
void collectTexts(const QWidget& root, const QWidget& widget, json::OrderedValue& texts) {
    for (const QObject* child : widget.children()) {
        const auto* inner = qobject_cast<const QWidget*>(child);
        // Visibility is judged relative to the widget being described, so a hidden root still
        // lists its texts. A child hidden under the root is skipped along with its whole subtree.
        if (inner == nullptr || !inner->isVisibleTo(&root)) continue;
        std::optional<QString> shown;
        if (const auto* label = qobject_cast<const QLabel*>(inner)) shown = label->text();
        // When a widget matches more than one cast, the last matching cast sets its text.
        if (const auto* button = qobject_cast<const QAbstractButton*>(inner)) shown = button->text();
        if (const auto* capsule = qobject_cast<const ui::CapsuleView*>(inner)) shown = capsule->text();
        // Unlike ownText, this collects no line edits or picker items, and a button without text
        // adds nothing.
        if (shown && !shown->isEmpty()) texts.push_back(text(*shown));
        collectTexts(root, *inner, texts);
    }
}

void requireUsable(bool visible, bool enabled, const std::string& name) {
    if (!visible) throw std::invalid_argument("the control \"" + name + "\" is hidden");
    if (!enabled) throw std::invalid_argument("the control \"" + name + "\" is disabled");
}

void requireUsable(const QWidget& widget, const std::string& name) {
    requireUsable(widget.isVisible(), widget.isEnabled(), name);
}

}  // namespace

// A widget, or a row of the route list.
struct WindowControls::Control {
    // Exactly one of widget and list is set: a row control has a null widget, and a widget control
    // keeps row at -1.
    QWidget* widget = nullptr;
    RouteListView* list = nullptr;
    int row = -1;

    // The row as its list shows it.
    [[nodiscard]] RouteRow routeRow() const {
        // The row is read from the model again on each call, so a row that has since disappeared
        // throws instead of returning stale data.
        auto shown = list->routeModel().row(row);
        if (!shown) throw std::invalid_argument("the route list has no row " + std::to_string(row));
        return *shown;
    }
    [[nodiscard]] bool enabled() const {
        // A row is enabled only when both the list and the row are enabled, while its visibility
        // is just the list's.
        return list != nullptr ? list->isEnabled() && routeRow().isEnabled() : widget->isEnabled();
    }
    [[nodiscard]] bool visible() const { return list != nullptr ? list->isVisible() : widget->isVisible(); }
};

WindowControls::Control WindowControls::find(const std::string& name) const {
    const QString objectName = QString::fromStdString(name);
    // The window itself matches first and is returned without looking for other controls of the
    // same name.
    if (window_.objectName() == objectName) return {&window_};
    const QList<QWidget*> found = window_.findChildren<QWidget*>(objectName);
    auto* list = window_.findChild<RouteListView*>();
    // Only the first route list found is searched. Widgets and rows are counted together, so one
    // widget plus one row with the same name gives "2 controls named" and an error.
    const std::vector<int> rows = list != nullptr ? list->routeModel().rowsNamed(name) : std::vector<int>{};
    const std::size_t count = static_cast<std::size_t>(found.size()) + rows.size();
    if (count == 0) throw std::invalid_argument("no control named \"" + name + "\"");
    if (count > 1) throw std::invalid_argument(std::to_string(count) + " controls named \"" + name + "\"");
    if (!found.isEmpty()) return {found.front()};
    return {nullptr, list, rows.front()};
}

void WindowControls::press(const std::string& name) const {
    const Control control = find(name);
    if (control.list == nullptr) {
        // A control that is a row has no widget, and the cast of null also fails, but that case
        // never reaches here because rows take the other branch.
        auto* button = qobject_cast<QAbstractButton*>(control.widget);
        if (button == nullptr) throw std::invalid_argument("the control \"" + name + "\" cannot be pressed");
        requireUsable(*button, name);
        button->click();
        return;
    }
    // A user's click: the row scrolled into view, pressed and released where
    // it is drawn, through the list's own handling of the mouse.
    requireUsable(control.visible(), control.enabled(), name);
    RouteListView& list = *control.list;
    // Scrolling first puts the row's rectangle inside the viewport, so its centre is a point the
    // list maps back to that row.
    list.scrollTo(list.routeModel().index(control.row));
    QWidget& viewport = *list.viewport();
    const QPointF at = list.rowRect(control.row).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, viewport.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // sendEvent delivers the event synchronously, so the list has handled the press before the
    // release is built.
    QCoreApplication::sendEvent(&viewport, &press);
    // The release carries NoButton as the buttons still held, as after a real release.
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewport.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&viewport, &release);
}

void WindowControls::type(const std::string& name, const std::string& text) const {
    // A row has a null widget, and casting null gives null, so naming a route row ends as "not a
    // text field".
    auto* field = qobject_cast<QLineEdit*>(find(name).widget);
    if (field == nullptr) throw std::invalid_argument("the control \"" + name + "\" is not a text field");
    requireUsable(*field, name);
    if (field->isReadOnly()) throw std::invalid_argument("the control \"" + name + "\" is read-only");
    // An insertion over the whole text is an edit: textEdited as for keys.
    field->selectAll();
    field->insert(QString::fromStdString(text));
}

void WindowControls::choose(const std::string& name, const std::string& item) const {
    QWidget* found = find(name).widget;
    // The test for a picker is the same as in checkedItem: a button group among the widget's
    // direct children.
    if (found == nullptr || found->findChild<QButtonGroup*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) {
        throw std::invalid_argument("the control \"" + name + "\" is not a picker");
    }
    QWidget& picker = *found;
    requireUsable(picker, name);
    // Every button under the picker is searched for an exact text match, and hidden ones are
    // skipped. Only the first visible match is clicked.
    for (QAbstractButton* button : picker.findChildren<QAbstractButton*>()) {
        if (button->text() != QString::fromStdString(item) || !button->isVisible()) continue;
        // The name is built so the message reads `the control "picker" item "item" is …`.
        requireUsable(*button, name + "\" item \"" + item);
        button->click();
        return;
    }
    throw std::invalid_argument("the picker \"" + name + "\" has no item \"" + item + "\"");
}

json::OrderedValue WindowControls::describe(const std::string& name) const {
    const Control control = find(name);
    json::OrderedValue fields = json::OrderedValue::object();
    fields["name"] = name;
    if (control.list != nullptr) {
        // Rows have no checked state, so "checked" is null. Their texts are the node label, the
        // label and the badge, with empty ones left out.
        const RouteRow row = control.routeRow();
        fields["text"] = text(row.accessibleName());
        fields["enabled"] = control.enabled();
        fields["visible"] = control.visible();
        fields["checked"] = nullptr;
        json::OrderedValue texts = json::OrderedValue::array();
        for (const QString& shown : {ui::qt(row.catalog.nodeLabel), ui::qt(row.catalog.label),
                                     row.badge().text()}) {
            if (!shown.isEmpty()) texts.push_back(text(shown));
        }
        fields["texts"] = texts;
        fields["selected"] = row.isSelected;
        return fields;
    }
    const QWidget& widget = *control.widget;
    const std::optional<QString> own = ownText(widget);
    // A widget that shows no text of its own gets a null "text" instead of an empty string.
    fields["text"] = own ? json::OrderedValue(text(*own)) : nullptr;
    fields["enabled"] = widget.isEnabled();
    fields["visible"] = widget.isVisible();
    const auto* button = qobject_cast<const QAbstractButton*>(&widget);
    // "checked" is null unless the widget is a checkable button.
    fields["checked"] = button != nullptr && button->isCheckable() ? json::OrderedValue(button->isChecked()) : nullptr;
    json::OrderedValue texts = json::OrderedValue::array();
    collectTexts(widget, widget, texts);
    fields["texts"] = texts;
    return fields;
}

json::OrderedValue WindowControls::routeRowIDs() const {
    json::OrderedValue ids = json::OrderedValue::array();
    const auto* list = window_.findChild<RouteListView*>();
    // A window without a route list gives an empty array instead of an error.
    if (list == nullptr) return ids;
    const RouteListModel& model = list->routeModel();
    for (int index = 0; index < model.rowCount(); ++index) {
        // Indexes for which the model returns no row are left out.
        if (const auto row = model.row(index)) ids.push_back(row->catalog.id);
    }
    return ids;
}

void WindowControls::grab(const std::filesystem::path& path) const {
    // What the state changed last is drawn before the picture is taken.
    window_.repaint();
    QPixmap picture;
    // On X11 the picture is taken from the screen by window id; other platforms render the widget
    // with grab().
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        QScreen* screen = window_.screen();
        if (screen == nullptr) throw std::invalid_argument("the window is on no screen");
        picture = screen->grabWindow(window_.winId());
    } else {
        picture = window_.grab();
    }
    // A null pixmap and a failed save are both reported with the same error.
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG")) {
        throw std::invalid_argument("cannot write the window's picture to " + path.string());
    }
}

}  // namespace tarnel
