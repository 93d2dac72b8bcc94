/*
 * Implements the window's small painted widgets and the free drawing helpers they share.
 * SymbolView and CapsuleView keep their content, ignore unchanged updates, and call updateGeometry
 * or update so that layout and painting follow. Their drawing lives in paintSymbolCentred,
 * capsuleSize and paintCapsule, so other painters can reuse it. WrappingLabel and WrappingCheckBox
 * derive their size hints from the one-line text width and word-wrapped bounding rects, and the
 * check box asks the current style for its indicator and text area. IconLabel, PanelCard and
 * DisclosureHeader compose these with fixed margins and spacing.
 */
#include "app/ui/widgets.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/ui/symbol_icons.hpp"
#include "app/ui/ui_style.hpp"

namespace tarnel::ui {

// The size is passed explicitly, so the view does not need a terminating null.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void setTextColor(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    // Setting all three groups keeps the colour when the widget is disabled or its window
    // inactive. WindowText covers labels and Text covers text views.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText, colour);
        palette.setColor(group, QPalette::Text, colour);
    }
    widget.setPalette(palette);
}

// ----- SymbolView -----

SymbolView::SymbolView(std::string_view name, int pixelSize, QColor colour, QWidget* parent)
    : QWidget(parent), pixelSize_(pixelSize), colour_(std::move(colour)) {
    // name_ starts empty, so an empty name returns early in setSymbol.
    setSymbol(name);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(std::string_view name) {
    // An unchanged name costs no repaint.
    if (name_ == name) return;
    name_ = std::string(name);
    setSystemImage(*this, name);
    update();
}

void SymbolView::setColor(const QColor& colour) {
    if (colour_ == colour) return;
    colour_ = colour;
    update();
}

// A square of the pixel size. With the Fixed policy and minimumSizeHint equal to this, the view is
// laid out at exactly that size.
QSize SymbolView::sizeHint() const { return {pixelSize_, pixelSize_}; }

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSymbolCentred(painter, name_, QRectF(QPointF(0, 0), QSizeF(size())), pixelSize_, colour_);
}

void paintSymbolCentred(QPainter& painter, std::string_view name, const QRectF& area, int pixelSize,
                        const QColor& colour) {
    // The side is the smallest of the pixel size and the area's two sides. For example, size 15 in
    // a 20×12 area draws a 12×12 square at (4, 0).
    const double side = std::min<double>(pixelSize, std::min(area.width(), area.height()));
    paintSymbol(painter, name, QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side),
                colour);
}

// ----- CapsuleView -----

CapsuleView::CapsuleView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CapsuleView::setContent(std::string_view text, std::string_view symbol, const Look& look) {
    // The text is compared after conversion, so identical content skips the geometry and repaint
    // work.
    if (text_ == qt(text) && symbol_ == symbol && look_ == look) return;
    text_ = qt(text);
    symbol_ = std::string(symbol);
    look_ = look;
    setSystemImage(*this, symbol);
    setAccessibleName(text_);
    // The size hint depends on the text, the symbol and the look, so the layout must ask again.
    updateGeometry();
    update();
}

QSize CapsuleView::sizeHint() const { return capsuleSize(text_, symbol_, look_); }

void CapsuleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCapsule(painter, QRectF(QPointF(0, 0), QSizeF(size())), text_, symbol_, look_);
}

namespace {

// The image stands as high as a line of the text, 5 pixels before it.
int capsuleSymbolSide(std::string_view symbol, const QFontMetrics& metrics) {
    // With no symbol the side is 0, which also drops the 5 px gap in capsuleContentWidth.
    return symbol.empty() ? 0 : metrics.height();
}

int capsuleContentWidth(const QString& text, std::string_view symbol, const QFontMetrics& metrics) {
    const int image = capsuleSymbolSide(symbol, metrics);
    // For example, 40 px of text with a 16 px line gives 40 + 16 + 5 = 61.
    return metrics.horizontalAdvance(text) + (image > 0 ? image + 5 : 0);
}

}  // namespace

QSize capsuleSize(const QString& text, std::string_view symbol, const CapsuleLook& look) {
    const QFontMetrics metrics(look.font);
    // With the default padding of 8 and 4, that content becomes 77×24.
    return {capsuleContentWidth(text, symbol, metrics) + 2 * look.horizontalPadding,
            metrics.height() + 2 * look.verticalPadding};
}

void paintCapsule(QPainter& painter, const QRectF& area, const QString& text, std::string_view symbol,
                  const CapsuleLook& look) {
    // save and restore leave the caller's pen, brush, font and hints as they were.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A radius of half the height gives round ends.
    const double radius = area.height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(look.fill, look.fillOpacity));
    painter.drawRoundedRect(area, radius, radius);

    const QFontMetrics metrics(look.font);
    const int image = capsuleSymbolSide(symbol, metrics);
    // Centres the content across the area. A 100 px area with 61 px of content starts at left +
    // 19.5.
    double x = area.left() + (area.width() - capsuleContentWidth(text, symbol, metrics)) / 2.0;
    if (image > 0) {
        paintSymbol(painter, symbol, QRectF(x, area.top() + (area.height() - image) / 2.0, image, image),
                    look.foreground);
        x += image + 5;
    }
    painter.setFont(look.font);
    painter.setPen(look.foreground);
    // The text runs from x to the right edge and is centred vertically, level with the image.
    painter.drawText(QRectF(x, area.top(), area.right() - x, area.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    painter.restore();
}

// ----- WrappingLabel -----

namespace {

// The widest line of a text drawn without wrapping.
int oneLineWidth(const QFontMetrics& metrics, const QString& text) {
    // A very large box without a wrap flag measures each line whole. Newlines still start new
    // lines, and the widest line is returned.
    return metrics.boundingRect(QRect(0, 0, QWIDGETSIZE_MAX / 2, QWIDGETSIZE_MAX / 2), Qt::AlignLeft, text).width();
}

}  // namespace

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {
    // Plain text, so markup in the text is shown literally.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

int WrappingLabel::heightForWidth(int width) const {
    // The upper bound is lifted to at least the minimum, because std::clamp needs low ≤ high. The
    // height is then measured at the width the layout can actually give.
    return QLabel::heightForWidth(std::clamp(width, minimumWidth(), std::max(minimumWidth(), maximumWidth())));
}

QSize WrappingLabel::sizeHint() const {
    const QMargins margins = contentsMargins();
    // The contents margins plus QLabel's own margin on both sides.
    const int chrome = margins.left() + margins.right() + 2 * margin();
    // Prefers the whole text on one line plus the chrome, kept between the minimum size hint and
    // the maximum width.
    const int width = std::clamp(oneLineWidth(fontMetrics(), text()) + chrome, minimumSizeHint().width(),
                                 std::max(minimumSizeHint().width(), maximumWidth()));
    return {width, heightForWidth(width)};
}

// ----- WrappingCheckBox -----

WrappingCheckBox::WrappingCheckBox(QWidget* parent) : QCheckBox(parent) {
    // A fixed height that depends on the width, so layouts call heightForWidth.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingCheckBox::indicatorHeight() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->pixelMetric(QStyle::PM_IndicatorHeight, &option, this);
}

// The first line is the taller of the indicator and a text line.
int WrappingCheckBox::firstLineHeight() const { return std::max(indicatorHeight(), fontMetrics().height()); }

// Where the style puts the text of a box drawn in `area`.
QRect WrappingCheckBox::textArea(const QRect& area) const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.rect = area;
    return style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
}

int WrappingCheckBox::indicatorWidth() const {
    const QRect area(0, 0, QWIDGETSIZE_MAX / 2, firstLineHeight());
    // In a very wide box, whatever the style does not give to the text is the indicator and its
    // gap. For example, a text area starting at 20 leaves 20.
    return area.width() - textArea(area).width();
}

int WrappingCheckBox::heightForWidth(int width) const {
    // At least 1 px, so a width narrower than the indicator still wraps into a valid rect.
    const QRect area(0, 0, std::max(width - indicatorWidth(), 1), QWIDGETSIZE_MAX / 2);
    const QRect text = fontMetrics().boundingRect(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, this->text());
    // Moves the text down so its first line is centred on the first line. An 18 px indicator with
    // a 14 px line gives 2.
    const int top = (firstLineHeight() - fontMetrics().height()) / 2;
    return std::max(firstLineHeight(), top + text.height());
}

QSize WrappingCheckBox::sizeHint() const {
    // Prefers the whole text on one line.
    const int width = indicatorWidth() + oneLineWidth(fontMetrics(), text());
    return {width, heightForWidth(width)};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    int word = 0;
    // The widest space-separated word, so wrapping at spaces never needs to break a word.
    for (const QString& part : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        word = std::max(word, fontMetrics().horizontalAdvance(part));
    }
    const int width = indicatorWidth() + word;
    return {width, heightForWidth(width)};
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The indicator alone, centred on the first line; then the text beside it.
    QStyleOptionButton indicator = option;
    // The text is cleared and the height limited to the first line, so the style draws only the
    // indicator, centred on that line.
    indicator.text.clear();
    indicator.rect.setHeight(firstLineHeight());
    painter.drawControl(QStyle::CE_CheckBox, indicator);
    const int top = (firstLineHeight() - fontMetrics().height()) / 2;
    // The text is drawn where the style would put it, shifted by the same offset as in
    // heightForWidth, so the painting matches the measured height.
    style()->drawItemText(&painter, textArea(rect()).adjusted(0, top, 0, 0),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, option.palette, isEnabled(), option.text,
                          QPalette::WindowText);
}

// Any point inside the widget counts, including the wrapped text and the gaps.
bool WrappingCheckBox::hitButton(const QPoint& position) const { return rect().contains(position); }

// ----- IconLabel -----

IconLabel::IconLabel(std::string_view symbol, const QFont& font, QColor colour, QWidget* parent)
    : QWidget(parent),
      image_(new SymbolView(symbol, QFontMetrics(font).height(), colour, this)),
      label_(new WrappingLabel(this)) {
    // The image was made as high as a line of the font.
    setSystemImage(*this, symbol);
    label_->setFont(font);
    setTextColor(*label_, colour);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Top alignment keeps the image beside the first line when the text wraps.
    layout->addWidget(image_, 0, Qt::AlignTop);
    layout->addWidget(label_, 1);
}

void IconLabel::setText(const QString& text) {
    label_->setText(text);
    // Keeps the accessible name equal to the text.
    setAccessibleName(text);
}

QString IconLabel::text() const { return label_->text(); }

// ----- PanelCard -----

PanelCard::PanelCard(int spacing, QWidget* parent) : QWidget(parent), content_(new QVBoxLayout(this)) {
    content_->setContentsMargins(16, 16, 16, 16);
    content_->setSpacing(spacing);
}

void PanelCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A half-pixel inset puts the 1 px outline on pixel centres, inside the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(withOpacity(controlBackground(palette()), 0.92));
    painter.setPen(QPen(withOpacity(color(ColorName::secondary, palette()), 0.14), 1.0));
    painter.drawRoundedRect(area, 12, 12);
}

// ----- DisclosureHeader -----

DisclosureHeader::DisclosureHeader(std::string_view symbol, QWidget* parent)
    : QAbstractButton(parent),
      image_(new SymbolView(symbol, 15, ui::color(ColorName::accent, palette()), this)),
      title_(new QLabel(this)),
      chevron_(new SymbolView("chevron.down", 10, ui::color(ColorName::secondary, palette()), this)) {
    // Tab focus only, so a click does not take focus.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    title_->setFont(ui::font(TextStyle::headline));
    title_->setTextFormat(Qt::PlainText);
    for (QWidget* child : {static_cast<QWidget*>(image_), static_cast<QWidget*>(title_),
                           static_cast<QWidget*>(chevron_)}) {
        // The children let mouse events through, so a click anywhere reaches the button.
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(image_);
    layout->addWidget(title_);
    // The stretch pushes the chevron to the right edge.
    layout->addStretch(1);
    layout->addWidget(chevron_);
}

void DisclosureHeader::setTitle(const QString& title) {
    title_->setText(title);
    setAccessibleName(title);
}

void DisclosureHeader::setOpen(bool open) { chevron_->setSymbol(open ? "chevron.up" : "chevron.down"); }

QString DisclosureHeader::title() const { return title_->text(); }

QSize DisclosureHeader::sizeHint() const { return layout()->sizeHint(); }

// Paints nothing itself: the children draw the image, title and chevron.
void DisclosureHeader::paintEvent(QPaintEvent*) {}

}  // namespace tarnel::ui
