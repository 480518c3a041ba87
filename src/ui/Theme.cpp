/*
 * Builds the colours, fonts and palette that the interface draws with. The colour functions go
 * through one helper and return fixed values, while the fonts are computed from the primary
 * screen's DPI at the moment of the call. The palette maps those colours to Qt's roles, and
 * applying it to the application also installs the Fusion style. Nothing is cached here, so each
 * call builds a fresh value.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStyleFactory>

namespace {

// The opacity runs from 0 to 1 and defaults to opaque.
QColor rgb(int r, int g, int b, qreal opacity = 1)
{
    QColor color = QColor::fromRgb(r, g, b);
    color.setAlphaF(float(opacity));
    return color;
}

} // namespace

QColor Theme::canvas()
{
    return rgb(23, 24, 29);
}
QColor Theme::sidebar()
{
    return rgb(19, 20, 25);
}
QColor Theme::surface()
{
    return rgb(30, 32, 39);
}
QColor Theme::raised()
{
    return rgb(39, 42, 51);
}
QColor Theme::line()
{
    return rgb(45, 47, 56);
}
QColor Theme::ink()
{
    return rgb(247, 247, 250);
}
QColor Theme::muted()
{
    return rgb(167, 170, 179);
}
QColor Theme::quiet()
{
    return rgb(125, 128, 139);
}
QColor Theme::accent()
{
    return rgb(155, 138, 251);
}
QColor Theme::accentPressed()
{
    return rgb(129, 112, 234);
}
// The same values as the canvas, written out again: changing one does not change the other. The
// field and sidebar, "you" and the accent, and "them" and success are paired in the same way.
QColor Theme::onAccent()
{
    return rgb(23, 24, 29);
}
QColor Theme::recording()
{
    return rgb(255, 100, 124);
}
QColor Theme::onRecording()
{
    return rgb(26, 11, 15);
}
QColor Theme::success()
{
    return rgb(112, 216, 154);
}
QColor Theme::warning()
{
    return rgb(242, 191, 104);
}
// The accent at 14 % opacity, so the result depends on what it is painted over. The other soft
// colours repeat their base colour likewise and must be edited together with it.
QColor Theme::accentSoft()
{
    return rgb(155, 138, 251, 0.14);
}
QColor Theme::recordingSoft()
{
    return rgb(255, 100, 124, 0.14);
}
QColor Theme::warningSoft()
{
    return rgb(242, 191, 104, 0.14);
}
QColor Theme::successSoft()
{
    return rgb(112, 216, 154, 0.14);
}
QColor Theme::field()
{
    return rgb(19, 20, 25);
}
QColor Theme::you()
{
    return rgb(155, 138, 251);
}
QColor Theme::them()
{
    return rgb(112, 216, 154);
}
QColor Theme::windowBackground()
{
    return rgb(23, 24, 29);
}

// Starts from the application font, so its family is kept and only size and weight change. At 96
// DPI, 14.5 pixels become 14.5 * 72 / 96 = 10.875 points, which Qt turns back into 14.5 pixels.
QFont Theme::font(qreal pixelSize, QFont::Weight weight)
{
    // QFont takes whole pixels only; a point size at the screen's logical DPI keeps 14.5 exact.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, or with a DPI that is not positive, 96 stands in, so the division below
    // never meets zero.
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    QFont result = QGuiApplication::font();
    result.setPointSizeF(pixelSize * 72.0 / (dpi > 0 ? dpi : 96.0));
    result.setWeight(weight);
    return result;
}

QFont Theme::monospacedDigits(qreal pixelSize, QFont::Weight weight)
{
    // Qt 6.4 cannot ask for tabular figures: the monospace family keeps a clock from jumping.
    QFont result = font(pixelSize, weight);
    // Replaces the family but keeps the size and weight set by font(); the style hint steers the
    // fallback when no family of that name is found.
    result.setFamilies({QStringLiteral("monospace")});
    result.setStyleHint(QFont::Monospace);
    return result;
}

QFont Theme::screenTitle()
{
    return font(26, QFont::DemiBold);
}
QFont Theme::sectionTitle()
{
    return font(17, QFont::DemiBold);
}
QFont Theme::body()
{
    return font(14.5);
}
QFont Theme::secondary()
{
    return font(12.5);
}
QFont Theme::meta()
{
    return font(11.5);
}
QFont Theme::overline()
{
    return font(11, QFont::Bold);
}
QFont Theme::label()
{
    return font(13, QFont::DemiBold);
}
QFont Theme::rowTitle()
{
    return font(13.5, QFont::Medium);
}

QPalette Theme::palette()
{
    QPalette p;
    p.setColor(QPalette::Window, canvas());
    p.setColor(QPalette::WindowText, ink());
    p.setColor(QPalette::Base, field());
    p.setColor(QPalette::AlternateBase, surface());
    p.setColor(QPalette::ToolTipBase, surface());
    p.setColor(QPalette::ToolTipText, ink());
    p.setColor(QPalette::PlaceholderText, quiet());
    p.setColor(QPalette::Text, ink());
    p.setColor(QPalette::Button, raised());
    p.setColor(QPalette::ButtonText, ink());
    p.setColor(QPalette::BrightText, recording());
    p.setColor(QPalette::Light, line());
    p.setColor(QPalette::Midlight, raised());
    p.setColor(QPalette::Mid, line());
    p.setColor(QPalette::Dark, sidebar());
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, onAccent());
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::LinkVisited, accentPressed());
    // This has to follow the calls above: setColor without a group writes the colour for the
    // disabled group too and would undo these entries.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, quiet());
    return p;
}

void Theme::apply(QApplication& application)
{
    // The factory returns null for a style it does not have; the current style then stays and only
    // the palette changes. The application takes ownership of the style.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    application.setPalette(palette());
}

// The label has no parent, so the caller must put it in a layout or otherwise own it.
QLabel* Theme::plainLabel(const QString& text, const QFont& font, const QColor& color, bool wrap)
{
    auto* label = new QLabel(text);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    // Inside a button a label would take the button's text colour.
    label->setForegroundRole(QPalette::WindowText);
    return label;
}
