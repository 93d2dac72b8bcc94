/*
 * Builds the window's buttons, labels and segmented pickers. Sizes come from controlHeight, icons
 * are tinted by symbolIcon, and each button records its symbol's name through setSystemImage.
 * setImage reads that recorded name back so it can skip redrawing an icon the button already
 * shows. The setLabel overloads change text only when it differs, and the button and field helpers
 * keep accessible names equal to the visible text.
 */
#include "app/ui/controls.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>

#include "app/ui/symbol_icons.hpp"
#include "app/ui/ui_style.hpp"
#include "app/ui/widgets.hpp"

namespace tarnel::ui {

// Heights in pixels: small 22, regular 26, large 32. The final return covers a value outside the
// enum, which a switch over an enum class does not rule out.
int controlHeight(ControlSize size) {
    switch (size) {
        case ControlSize::small: return 22;
        case ControlSize::regular: return 26;
        case ControlSize::large: return 32;
    }
    return 26;
}

QPushButton* makeButton(QWidget* parent, std::string_view symbol, ButtonKind kind, ControlSize size,
                        const char* identifier) {
    auto* button = new QPushButton(parent);
    if (identifier != nullptr) button->setObjectName(QString::fromUtf8(identifier));
    // Keeps the button from becoming a dialog's default when it takes focus, so Enter does not
    // press it.
    button->setAutoDefault(false);
    button->setFont(size == ControlSize::small ? ui::systemFont(11) : ui::font(TextStyle::body));
    button->setFixedHeight(controlHeight(size));
    // Small buttons get an 11-point system font and 13-pixel icons; regular and large get body
    // text and 15-pixel icons.
    const int imageSide = size == ControlSize::small ? 13 : 15;
    button->setIconSize(QSize(imageSide, imageSide));
    QColor foreground = ui::color(ColorName::primary, button->palette());
    if (kind == ButtonKind::prominent) {
        const QColor accent = ui::color(ColorName::accent, button->palette());
        QPalette palette = button->palette();
        // The accent fill is set only for the Active and Inactive groups. Disabled gets a blend of
        // the accent with the window background at 0.45 and white text at alpha 200, so it still
        // reads as a faded prominent button.
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Button, accent);
            palette.setColor(group, QPalette::ButtonText, Qt::white);
        }
        palette.setColor(QPalette::Disabled, QPalette::Button,
                         ui::blend(accent, 0.45, ui::windowBackground(button->palette())));
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 200));
        button->setPalette(palette);
        // The icon is tinted white like the text, because the colour is baked into the icon when
        // symbolIcon makes it.
        foreground = Qt::white;
    }
    button->setIcon(ui::symbolIcon(symbol, foreground));
    ui::setSystemImage(*button, symbol);
    return button;
}

QToolButton* makeImageButton(QWidget* parent, std::string_view symbol, const char* identifier) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromUtf8(identifier));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // 30 by 26 pixels: the regular height, plus 4 in width.
    button->setFixedSize(controlHeight(ControlSize::regular) + 4, controlHeight(ControlSize::regular));
    button->setIconSize(QSize(15, 15));
    button->setIcon(ui::symbolIcon(symbol, ui::color(ColorName::primary, button->palette())));
    ui::setSystemImage(*button, symbol);
    return button;
}

void setImage(QAbstractButton& button, std::string_view symbol, const QColor& colour) {
    // Only the symbol is compared, so a call with the same symbol but a new colour keeps the old
    // icon.
    if (button.property(ui::kSystemImageProperty).toString() == qt(symbol)) return;
    button.setIcon(ui::symbolIcon(symbol, colour));
    ui::setSystemImage(button, symbol);
}

void setLabel(QAbstractButton& button, const QString& text) {
    if (button.text() != text) button.setText(text);
    button.setAccessibleName(text);
}

void setLabel(QLabel& label, const QString& text) {
    if (label.text() != text) label.setText(text);
}

void setPlaceholder(QLineEdit& field, const QString& text) {
    field.setPlaceholderText(text);
    field.setAccessibleName(text);
}

QLabel* makeLabel(QWidget* parent, const QFont& font, std::optional<QColor> colour) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    // Plain text, so markup-like text is shown as written.
    label->setTextFormat(Qt::PlainText);
    if (colour) ui::setTextColor(*label, *colour);
    return label;
}

WrappingLabel* makeWrappingLabel(QWidget* parent, const QFont& font, std::optional<QColor> colour) {
    auto* label = new WrappingLabel(parent);
    label->setFont(font);
    if (colour) ui::setTextColor(*label, *colour);
    return label;
}

QButtonGroup* makeSegments(QWidget* picker, std::initializer_list<const char*> items) {
    auto* group = new QButtonGroup(picker);
    group->setExclusive(true);
    // The layout installs itself on picker, which should have no layout yet.
    auto* layout = new QHBoxLayout(picker);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Ids follow the items' order from 0. No button is checked at first, so checkedId() is -1
    // until one is clicked.
    int id = 0;
    for (const char* item : items) {
        auto* button = new QPushButton(QString::fromUtf8(item), picker);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setFont(ui::font(TextStyle::callout));
        // Segments are 24 pixels tall, 2 less than a regular control.
        button->setFixedHeight(controlHeight(ControlSize::regular) - 2);
        button->setAccessibleName(button->text());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button, id++);
        layout->addWidget(button);
    }
    return group;
}

}  // namespace tarnel::ui
