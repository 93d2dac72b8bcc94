/*
 * Turns the named colours, backgrounds and text styles into concrete Qt colours and fonts. Most
 * colours come from the Active group of the caller's palette, and a few are fixed RGB values. The
 * opacity helpers either scale a colour's own alpha or flatten a translucent colour over an opaque
 * one into an opaque result. Every font starts from the system general or fixed font, set in
 * pixels. A process-wide flag says whether animations run, and prepareApplicationLook sets the
 * application's name, style and icon.
 */
#include "app/ui/ui_style.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QStyleFactory>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "app/ui/symbol_icons.hpp"

namespace tarnel::ui {

namespace {

// Starts on. It is atomic so that the setter and the readers need no lock between them.
std::atomic<bool> animations{true};

int channel(double top, double opacity, double bottom) {
    // Mixes one channel as top·opacity + bottom·(1−opacity), then rounds and clamps it to 0–255.
    // For example, top 255 over bottom 0 at 0.62 gives lround(158.1) = 158.
    return std::clamp(static_cast<int>(std::lround(top * opacity + bottom * (1.0 - opacity))), 0, 255);
}

}  // namespace

QColor color(ColorName name, const QPalette& palette) {
    switch (name) {
        case ColorName::accent: return palette.color(QPalette::Active, QPalette::Highlight);
        case ColorName::primary: return palette.color(QPalette::Active, QPalette::WindowText);
        case ColorName::secondary: return {0x8e, 0x8e, 0x93};
        case ColorName::green: return {0x28, 0xa7, 0x45};
        case ColorName::orange: return {0xf0, 0x8c, 0x00};
        case ColorName::red: return {0xe0, 0x2e, 0x24};
    }
    // Reached only for a value outside the enum; it yields a default (invalid) QColor.
    return {};
}

QColor windowBackground(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Window); }
QColor controlBackground(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Base); }
QColor textBackground(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Base); }
QColor underPageBackground() { return {0xdc, 0xdc, 0xe0}; }

QColor withOpacity(QColor colour, double opacity) {
    // Opacity is clamped to 0–1 and multiplies the existing alpha, so alpha 0.5 at 0.92 becomes
    // 0.46, and 1.5 counts as 1.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return colour;
}

QColor blend(const QColor& top, double opacity, const QColor& bottom) {
    // The top colour's own alpha weighs in with the opacity, so a half-transparent top at 0.5
    // contributes 25%. The returned colour is opaque.
    const double alpha = top.alphaF() * opacity;
    return {channel(top.red(), alpha, bottom.red()), channel(top.green(), alpha, bottom.green()),
            channel(top.blue(), alpha, bottom.blue())};
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont font(TextStyle style) {
    switch (style) {
        case TextStyle::body: return systemFont(13);
        case TextStyle::callout: return systemFont(12);
        case TextStyle::caption: return systemFont(10);
        case TextStyle::headline: return systemFont(13, QFont::DemiBold);
        case TextStyle::title3: return systemFont(15);
    }
    // The fallback matches body.
    return systemFont(13);
}

QFont font(TextStyle style, QFont::Weight weight) {
    QFont result = font(style);
    result.setWeight(weight);
    return result;
}

QFont monospacedFont(TextStyle style) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Only the style's pixel size is carried over, not its weight, so headline gives a 13 px fixed
    // font at the fixed font's own weight.
    result.setPixelSize(font(style).pixelSize());
    return result;
}

bool animationsEnabled() { return animations.load(); }
void setAnimationsEnabled(bool enabled) { animations.store(enabled); }

void prepareApplicationLook() {
    QApplication::setApplicationName(QStringLiteral("Tarnel Direct"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setWindowIcon(applicationIcon());
}

}  // namespace tarnel::ui
