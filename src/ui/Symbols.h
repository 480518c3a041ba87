#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

class QPainter;

// The program's own symbol set, drawn as vector paths so it is sharp at every device pixel
// ratio: "mic", "mic.fill", "mic.slash.fill", "mic.circle.fill", "stop.fill", "xmark",
// "line.3.horizontal", "waveform", "waveform.circle.fill", "record.circle.fill", "macwindow",
// "exclamationmark.triangle.fill", "doc.on.clipboard", "checkmark.circle.fill", "text.cursor",
// "paperclip", "arrow.up.circle.fill", "person.crop.circle", "key.fill", "mic.badge.plus",
// "lock.fill", "ellipsis", "checkmark", "clock.arrow.circlepath", "character.book.closed",
// "slider.horizontal.3", "doc.on.doc", "quote.bubble", "circle", "circle.fill",
// "largecircle.fill.circle", "flag", "speaker.wave.2", "magnifyingglass", "chevron.left",
// "square.and.arrow.up", "xmark.circle.fill", "info.circle", "text.quote", "text.alignleft",
// "play.fill", "pause.fill", "gobackward.15", "goforward.15".
namespace Symbols {

bool exists(const QString& name);
// Draws the symbol centred in a square of the box's smaller side.
void paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color);
// An icon of that symbol with pixmaps for device pixel ratios 1 and 2; a valid `rim` colour
// outlines it, so it reads on light and dark grounds alike.
QIcon icon(const QString& name, int size, const QColor& color, const QColor& rim = QColor());

} // namespace Symbols
