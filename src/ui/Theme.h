#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;

class QApplication;

// The program's one dark palette and its named fonts. Sizes are logical pixels, so a 14.5 font
// is 14.5 device-independent pixels high whatever the screen's DPI setting.
namespace Theme {

QColor canvas();
QColor sidebar();
QColor surface();
QColor raised();
QColor line();
QColor ink();
QColor muted();
QColor quiet();
QColor accent();
QColor accentPressed();
QColor onAccent();
QColor recording();
QColor onRecording();
QColor success();
QColor warning();
QColor accentSoft();
QColor recordingSoft();
QColor warningSoft();
QColor successSoft();
QColor field();
QColor you();
QColor them();
// The background of windows that host themed views: the canvas colour.
QColor windowBackground();

// The system font at a pixel size and weight.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// A font whose digits all have one width, for clocks that change while shown.
QFont monospacedDigits(qreal pixelSize, QFont::Weight weight = QFont::Normal);

QFont screenTitle();
QFont sectionTitle();
QFont body();
QFont secondary();
QFont meta();
QFont overline();
QFont label();
QFont rowTitle();

// A label of plain text (never read as markup) in a font and colour, wrapped unless asked not to.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, bool wrap = true);

// A Fusion palette in these colours, so that menus, dialogs and stock widgets fit.
QPalette palette();
// Fusion style with the palette above, for the whole application.
void apply(QApplication& application);

} // namespace Theme
