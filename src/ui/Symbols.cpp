/*
 * Draws named symbols as vector strokes and fills in the colour asked for. A call to paint makes a
 * transparent square image at the device's resolution, scales it to the design grid, lets
 * paintDesign draw the named symbol and copies the result centred into the box. Some symbols erase
 * parts of what they have drawn, which works because the image holds nothing else. icon builds on
 * paint, with an optional rim made of shifted copies. The name list behind exists is separate from
 * the drawing branches, so both must change together.
 */
#include "ui/Symbols.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <functional>

namespace {

// Built on first use and then shared. A name drawn below but absent here is reported as not
// existing; one listed here without a branch passes exists() and draws nothing.
const QStringList& names()
{
    static const QStringList list{QStringLiteral("mic"),
                                  QStringLiteral("mic.fill"),
                                  QStringLiteral("mic.slash.fill"),
                                  QStringLiteral("mic.circle.fill"),
                                  QStringLiteral("stop.fill"),
                                  QStringLiteral("xmark"),
                                  QStringLiteral("line.3.horizontal"),
                                  QStringLiteral("waveform"),
                                  QStringLiteral("waveform.circle.fill"),
                                  QStringLiteral("record.circle.fill"),
                                  QStringLiteral("macwindow"),
                                  QStringLiteral("exclamationmark.triangle.fill"),
                                  QStringLiteral("doc.on.clipboard"),
                                  QStringLiteral("checkmark.circle.fill"),
                                  QStringLiteral("text.cursor"),
                                  QStringLiteral("paperclip"),
                                  QStringLiteral("arrow.up.circle.fill"),
                                  QStringLiteral("person.crop.circle"),
                                  QStringLiteral("key.fill"),
                                  QStringLiteral("mic.badge.plus"),
                                  QStringLiteral("lock.fill"),
                                  QStringLiteral("ellipsis"),
                                  QStringLiteral("checkmark"),
                                  QStringLiteral("clock.arrow.circlepath"),
                                  QStringLiteral("character.book.closed"),
                                  QStringLiteral("slider.horizontal.3"),
                                  QStringLiteral("doc.on.doc"),
                                  QStringLiteral("quote.bubble"),
                                  QStringLiteral("circle"),
                                  QStringLiteral("circle.fill"),
                                  QStringLiteral("largecircle.fill.circle"),
                                  QStringLiteral("flag"),
                                  QStringLiteral("speaker.wave.2"),
                                  QStringLiteral("magnifyingglass"),
                                  QStringLiteral("chevron.left"),
                                  QStringLiteral("square.and.arrow.up"),
                                  QStringLiteral("xmark.circle.fill"),
                                  QStringLiteral("info.circle"),
                                  QStringLiteral("text.quote"),
                                  QStringLiteral("text.alignleft"),
                                  QStringLiteral("play.fill"),
                                  QStringLiteral("pause.fill"),
                                  QStringLiteral("gobackward.15"),
                                  QStringLiteral("goforward.15")};
    return list;
}

// Every symbol is drawn in a 24 x 24 design grid.
void micBody(QPainter& p, bool fill, const QColor& color)
{
    // Expects the pen to be set and the brush to be empty, and leaves both unchanged, so a caller
    // can go on drawing with the same stroke.
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(8.5, 2.5, 7, 12.5), 3.5, 3.5);
    if (fill)
        p.fillPath(capsule, color);
    else
        p.drawPath(capsule);
    QPainterPath stand;
    stand.moveTo(5.5, 11);
    // Path angles are in degrees, counter-clockwise from the right. From 180 over 180 the arc runs
    // from the left through the bottom, at y 18, where the stem starts.
    stand.arcTo(QRectF(5.5, 5, 13, 13), 180, 180);
    stand.moveTo(12, 18);
    stand.lineTo(12, 21.5);
    stand.moveTo(8.5, 21.5);
    stand.lineTo(15.5, 21.5);
    p.drawPath(stand);
}

void waveBars(QPainter& p, qreal centreY, qreal scale)
{
    const qreal heights[] = {4, 9, 14, 9, 4};
    for (int i = 0; i < 5; ++i) {
        // Spreads the bars evenly around x 12: at scale 1 they stand at 5, 8.5, 12, 15.5 and 19.
        // The pen width is not scaled, so the caller picks it to match.
        const qreal x = 12 + (i - 2) * 3.5 * scale;
        const qreal h = heights[i] * scale;
        p.drawLine(QPointF(x, centreY - h / 2), QPointF(x, centreY + h / 2));
    }
}

// Fills a disc and runs inner while drawing erases. The pen is off when inner starts and the brush
// still has the disc's colour, so inner must set a pen for its strokes and clear the brush before
// it draws an open path. Whatever it sets stays set afterwards.
void circled(QPainter& p, const QColor& color, const std::function<void()>& inner)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
    // The inner mark is cut out of the disc, so it shows whatever lies behind.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    // In this mode just the opacity of what is drawn counts, so the marks use plain black whatever
    // the symbol's colour.
    inner();
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

} // namespace

bool Symbols::exists(const QString& name)
{
    // Compares whole names, with case.
    return names().contains(name);
}

namespace {

// A circular arrow around the centre with "15" inside; `forward` turns it clockwise.
void skipArrow(QPainter& p, const QColor& color, bool forward)
{
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QRectF ring(3, 4, 18, 18);
    // The ring is open at the top, where the arrow head sits.
    p.drawArc(ring, forward ? 60 * 16 : 120 * 16, forward ? 300 * 16 : -300 * 16);
    // The tip is the start of the arc: 60 degrees on a radius of 9 around (12, 13) gives (16.5,
    // 5.2), mirrored for the other direction.
    const QPointF tip = forward ? QPointF(16.5, 5.2) : QPointF(7.5, 5.2);
    // The two barbs lie behind the tip, so a negative offset makes the arrow point right.
    const qreal back = forward ? -3.2 : 3.2;
    QPainterPath head;
    head.moveTo(tip + QPointF(back, -3));
    head.lineTo(tip);
    head.lineTo(tip + QPointF(back, 3));
    p.drawPath(head);
    QFont font;
    // A size in pixels is a size in grid units here, so the digits grow with the symbol and do not
    // depend on the screen's point scaling.
    font.setPixelSize(8);
    font.setBold(true);
    p.setFont(font);
    p.drawText(ring, Qt::AlignCenter, QStringLiteral("15"));
}

// The note page's symbols; false when the name is not one of them.
bool paintNoteDesign(QPainter& p, const QString& name, const QColor& color)
{
    // Starts from the pen and brush that paintDesign has set. A branch may leave them changed,
    // since the painter is used for one symbol and then dropped.
    if (name == QLatin1String("chevron.left")) {
        p.drawPolyline(QPolygonF({QPointF(15, 4.5), QPointF(8, 12), QPointF(15, 19.5)}));
    } else if (name == QLatin1String("square.and.arrow.up")) {
        p.drawPolyline(QPolygonF({QPointF(8.5, 9.5), QPointF(5.5, 9.5), QPointF(5.5, 21.5),
                                  QPointF(18.5, 21.5), QPointF(18.5, 9.5), QPointF(15.5, 9.5)}));
        p.drawLine(QPointF(12, 2.5), QPointF(12, 15));
        p.drawPolyline(QPolygonF({QPointF(8, 6.5), QPointF(12, 2.5), QPointF(16, 6.5)}));
    } else if (name == QLatin1String("xmark.circle.fill")) {
        circled(p, color, [&] {
            // Needed because circled has switched the pen off; without it the cross would not be
            // cut.
            p.setPen(QPen(Qt::black, 2.0, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
            p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
        });
    } else if (name == QLatin1String("info.circle")) {
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
        p.setBrush(color);
        // Without the pen the dot keeps its radius of 1.3; the 2 wide outline would make it 2.3.
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12, 7.5), 1.3, 1.3);
    } else if (name == QLatin1String("text.quote")) {
        p.drawLine(QPointF(3, 6), QPointF(21, 6));
        p.drawLine(QPointF(9, 12), QPointF(21, 12));
        p.drawLine(QPointF(9, 18), QPointF(21, 18));
        p.drawLine(QPointF(4, 10.5), QPointF(4, 19.5));
    } else if (name == QLatin1String("text.alignleft")) {
        // Lengths of the lines from top to bottom, at y 5, 9.7, 14.4 and 19.1.
        const qreal lengths[] = {18, 12, 18, 10};
        for (int i = 0; i < 4; ++i)
            p.drawLine(QPointF(3, 5 + i * 4.7), QPointF(3 + lengths[i], 5 + i * 4.7));
    } else if (name == QLatin1String("play.fill")) {
        // The pen stays on, so its round joins soften the corners and add 1 all round.
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(7, 4), QPointF(20, 12), QPointF(7, 20)}));
    } else if (name == QLatin1String("pause.fill")) {
        // The pen is off here, so the bars keep their exact width of 4.5, with a gap of 3 centred
        // on x 12.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(6, 4, 4.5, 16), 1, 1);
        p.drawRoundedRect(QRectF(13.5, 4, 4.5, 16), 1, 1);
    } else if (name == QLatin1String("gobackward.15")) {
        skipArrow(p, color, false);
    } else if (name == QLatin1String("goforward.15")) {
        skipArrow(p, color, true);
    } else {
        return false;
    }
    return true;
}

// Draws into a layer of its own: the cut-out marks must clear only the symbol's own pixels.
void paintDesign(QPainter& p, const QString& name, const QColor& color)
{
    p.setRenderHint(QPainter::Antialiasing);
    // The default stroke for branches that set no pen of their own: 2 grid units wide with round
    // ends.
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // When this returns false it has not touched the painter, so the branches below still find the
    // default pen and an empty brush. A name that matches none of them draws nothing.
    if (paintNoteDesign(p, name, color))
        return;

    if (name == QLatin1String("mic")) {
        micBody(p, false, color);
    } else if (name == QLatin1String("mic.fill")) {
        micBody(p, true, color);
    } else if (name == QLatin1String("mic.slash.fill")) {
        micBody(p, true, color);
        p.drawLine(QPointF(4, 3), QPointF(20, 21));
    } else if (name == QLatin1String("mic.circle.fill")) {
        circled(p, color, [&] {
            QPainterPath capsule;
            capsule.addRoundedRect(QRectF(9.5, 5.5, 5, 9), 2.5, 2.5);
            // fillPath takes its own brush, so the capsule is cut out although the pen is still
            // off.
            p.fillPath(capsule, Qt::black);
            p.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap));
            // Clears the disc's brush; otherwise the open stand would be filled and erase a half
            // disc.
            p.setBrush(Qt::NoBrush);
            QPainterPath stand;
            stand.moveTo(7.5, 11.5);
            stand.arcTo(QRectF(7.5, 7, 9, 9), 180, 180);
            stand.moveTo(12, 16);
            stand.lineTo(12, 18.5);
            p.drawPath(stand);
        });
    } else if (name == QLatin1String("stop.fill")) {
        QPainterPath square;
        square.addRoundedRect(QRectF(5, 5, 14, 14), 2.5, 2.5);
        p.fillPath(square, color);
    } else if (name == QLatin1String("xmark")) {
        p.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
    } else if (name == QLatin1String("line.3.horizontal")) {
        for (qreal y : {7.0, 12.0, 17.0})
            p.drawLine(QPointF(4, y), QPointF(20, y));
    } else if (name == QLatin1String("waveform")) {
        waveBars(p, 12, 1.0);
    } else if (name == QLatin1String("waveform.circle.fill")) {
        circled(p, color, [&] {
            // A thinner pen goes with the smaller bars, which then reach from x 6.75 to 17.25,
            // inside the disc.
            p.setPen(QPen(Qt::black, 1.8, Qt::SolidLine, Qt::RoundCap));
            waveBars(p, 12, 0.75);
        });
    } else if (name == QLatin1String("record.circle.fill")) {
        circled(p, color, [&] {
            p.setPen(QPen(Qt::black, 1.6));
            // With the disc's brush still set, the whole inside of the ellipse would be erased
            // instead of a ring.
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(4.5, 4.5, 15, 15));
        });
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(7.5, 7.5, 9, 9));
    } else if (name == QLatin1String("macwindow")) {
        p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2.5, 2.5);
        p.drawLine(QPointF(3, 9), QPointF(21, 9));
    } else if (name == QLatin1String("exclamationmark.triangle.fill")) {
        QPainterPath triangle;
        triangle.moveTo(12, 2.5);
        triangle.lineTo(22.5, 20.5);
        triangle.lineTo(1.5, 20.5);
        triangle.closeSubpath();
        // Outlining the filled triangle in its own colour rounds its corners.
        p.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(color);
        p.drawPath(triangle);
        // The mark is cut out as in circled, but by hand, as the ground is a triangle. The normal
        // mode has to be restored afterwards.
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 8.5), QPointF(12, 13.5));
        // With the round cap a single point becomes a dot as wide as the pen, 2.2.
        p.drawPoint(QPointF(12, 17));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else if (name == QLatin1String("doc.on.clipboard")) {
        p.drawRoundedRect(QRectF(5, 4.5, 14, 17), 2, 2);
        // The clip is filled and drawn after the board, so it covers the middle of the board's top
        // edge.
        p.setBrush(color);
        p.drawRoundedRect(QRectF(9, 2.5, 6, 4), 1, 1);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(8.5, 12), QPointF(15.5, 12));
        p.drawLine(QPointF(8.5, 16), QPointF(13.5, 16));
    } else if (name == QLatin1String("checkmark.circle.fill")) {
        circled(p, color, [&] {
            p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // drawPath also fills open paths, so with the disc's brush the tick would be erased as
            // a solid triangle.
            p.setBrush(Qt::NoBrush);
            QPainterPath tick;
            tick.moveTo(7.5, 12.5);
            tick.lineTo(10.5, 15.5);
            tick.lineTo(16.5, 8.5);
            p.drawPath(tick);
        });
    } else if (name == QLatin1String("text.cursor")) {
        p.drawLine(QPointF(12, 4), QPointF(12, 20));
        p.drawLine(QPointF(8.5, 3), QPointF(15.5, 3));
        p.drawLine(QPointF(8.5, 21), QPointF(15.5, 21));
    } else if (name == QLatin1String("paperclip")) {
        QPainterPath clip;
        clip.moveTo(15.5, 7);
        clip.lineTo(15.5, 16);
        // A negative sweep runs clockwise: from the right side through the bottom to the left. The
        // second arc goes over the top in the same way, and arcTo adds the straight pieces up to
        // each arc's start.
        clip.arcTo(QRectF(8.5, 12.5, 7, 7), 0, -180);
        clip.lineTo(8.5, 6);
        clip.arcTo(QRectF(8.5, 2.5, 5, 5), 180, -180);
        clip.lineTo(13.5, 15);
        p.drawPath(clip);
    } else if (name == QLatin1String("arrow.up.circle.fill")) {
        circled(p, color, [&] {
            p.setPen(QPen(Qt::black, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawLine(QPointF(12, 17), QPointF(12, 7.5));
            p.drawLine(QPointF(8, 11.5), QPointF(12, 7.5));
            p.drawLine(QPointF(16, 11.5), QPointF(12, 7.5));
        });
    } else if (name == QLatin1String("person.crop.circle")) {
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        p.drawEllipse(QRectF(9, 6.5, 6, 6));
        QPainterPath shoulders;
        shoulders.moveTo(6, 18.5);
        // An open curve, with ends that lie inside the circle's outline: (6, 18.5) is about 8.8
        // from the centre, against a radius of 9.5.
        shoulders.cubicTo(7.5, 15, 16.5, 15, 18, 18.5);
        p.drawPath(shoulders);
    } else if (name == QLatin1String("key.fill")) {
        p.setBrush(color);
        p.drawEllipse(QRectF(3, 4, 9, 9));
        p.setBrush(Qt::NoBrush);
        // The shaft leaves the filled bow at its lower right edge. The two teeth start on the
        // shaft, where y is x + 1, and stand at a right angle to it.
        p.drawLine(QPointF(10.5, 11.5), QPointF(20, 21));
        p.drawLine(QPointF(17, 18), QPointF(19.5, 15.5));
        p.drawLine(QPointF(14.5, 15.5), QPointF(16.5, 13.5));
    } else if (name == QLatin1String("mic.badge.plus")) {
        micBody(p, false, color);
        p.drawLine(QPointF(19.5, 2), QPointF(19.5, 8));
        p.drawLine(QPointF(16.5, 5), QPointF(22.5, 5));
    } else if (name == QLatin1String("lock.fill")) {
        QPainterPath body;
        body.addRoundedRect(QRectF(4.5, 10.5, 15, 11), 2.5, 2.5);
        p.fillPath(body, color);
        QPainterPath shackle;
        shackle.moveTo(8, 10.5);
        shackle.lineTo(8, 7.5);
        // Clockwise over the top from (8, 7.5) to (16, 7.5); the straight pieces on both sides end
        // at the body's upper edge.
        shackle.arcTo(QRectF(8, 3.5, 8, 8), 180, -180);
        shackle.lineTo(16, 10.5);
        p.drawPath(shackle);
    } else if (name == QLatin1String("ellipsis")) {
        // No outline, so the dots keep their radius of 2 and the gaps between them stay open.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (qreal x : {5.5, 12.0, 18.5})
            p.drawEllipse(QPointF(x, 12), 2, 2);
    } else if (name == QLatin1String("checkmark")) {
        p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(5, 12.5);
        tick.lineTo(10, 17.5);
        tick.lineTo(19.5, 6.5);
        p.drawPath(tick);
    } else if (name == QLatin1String("clock.arrow.circlepath")) {
        QPainterPath circle;
        circle.moveTo(3.5, 12);
        // Starts at the left, where the arrow head sits, and runs clockwise over the top. The 60
        // degrees left open are at the lower left, below the head.
        circle.arcTo(QRectF(3.5, 3.5, 17, 17), 180, -300);
        p.drawPath(circle);
        p.drawLine(QPointF(3.5, 12), QPointF(1.5, 9.5));
        p.drawLine(QPointF(3.5, 12), QPointF(6, 10));
        p.drawLine(QPointF(12, 7.5), QPointF(12, 12));
        p.drawLine(QPointF(12, 12), QPointF(15, 14));
    } else if (name == QLatin1String("character.book.closed")) {
        p.drawRoundedRect(QRectF(5, 2.5, 14, 19), 2, 2);
        p.drawLine(QPointF(8, 2.5), QPointF(8, 21.5));
        // A thinner stroke keeps the inside of the small letter open.
        p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath letter;
        letter.moveTo(10.5, 15);
        letter.lineTo(13, 8);
        letter.lineTo(15.5, 15);
        // The crossbar starts on the left leg: at y 12.6 the leg is at about x 11.4.
        letter.moveTo(11.4, 12.6);
        letter.lineTo(14.6, 12.6);
        p.drawPath(letter);
    } else if (name == QLatin1String("quote.bubble")) {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(2.5, 3.5, 19, 13.5), 5, 5);
        QPainterPath tail;
        tail.moveTo(7, 16);
        tail.lineTo(5.5, 21);
        tail.lineTo(11.5, 16.5);
        // Uniting the shapes leaves one outer contour; stroked apart, the bubble's lower edge
        // would run across the tail.
        p.drawPath(bubble.united(tail).simplified());
        // Two quotation marks: a dot with a short tail each.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (qreal x : {9.0, 14.5}) {
            p.drawEllipse(QPointF(x, 9.5), 1.7, 1.7);
            QPainterPath mark;
            mark.moveTo(x + 1.7, 9.5);
            mark.quadTo(x + 1.5, 12.5, x - 1.2, 13.5);
            mark.lineTo(x - 1.0, 12.4);
            mark.quadTo(x, 11.5, x - 0.2, 10.6);
            mark.closeSubpath();
            p.drawPath(mark);
        }
        p.setBrush(Qt::NoBrush);
    } else if (name == QLatin1String("slider.horizontal.3")) {
        // The x position of the knob on each line, from top to bottom.
        const qreal knobs[] = {15, 8, 13};
        for (int i = 0; i < 3; ++i) {
            const qreal y = 6 + i * 6;
            p.drawLine(QPointF(3, y), QPointF(21, y));
            p.setBrush(color);
            p.drawEllipse(QPointF(knobs[i], y), 2.2, 2.2);
            // The brush is cleared again, so each round of the loop starts from the same state.
            p.setBrush(Qt::NoBrush);
        }
    } else if (name == QLatin1String("circle")) {
        p.drawEllipse(QPointF(12, 12), 9, 9);
    } else if (name == QLatin1String("circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 12), 7.4, 7.4);
        p.setBrush(Qt::NoBrush);
    } else if (name == QLatin1String("largecircle.fill.circle")) {
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The ring's stroke ends inwards at radius 8, which leaves a gap of 3 around the dot.
        p.drawEllipse(QPointF(12, 12), 5, 5);
        p.setBrush(Qt::NoBrush);
    } else if (name == QLatin1String("flag")) {
        p.drawLine(QPointF(5.5, 3), QPointF(5.5, 21.5));
        QPainterPath cloth;
        cloth.moveTo(5.5, 4);
        // Both edges of the cloth wave the same way. The path starts and ends on the pole at x
        // 5.5, so the pole closes it and no line is needed there.
        cloth.cubicTo(9, 2, 12, 6.5, 18.5, 4);
        cloth.lineTo(18.5, 13);
        cloth.cubicTo(12, 15.5, 9, 11, 5.5, 13);
        p.drawPath(cloth);
    } else if (name == QLatin1String("speaker.wave.2")) {
        QPainterPath speaker;
        speaker.moveTo(3, 9);
        speaker.lineTo(7, 9);
        speaker.lineTo(12, 4.5);
        speaker.lineTo(12, 19.5);
        speaker.lineTo(7, 15);
        speaker.lineTo(3, 15);
        speaker.closeSubpath();
        p.drawPath(speaker);
        // Both waves open 60 degrees above and below the horizontal. Their boxes are centred on y
        // 12, the middle of the speaker, and reach x 19 and x 22.
        p.drawArc(QRectF(11, 8, 8, 8), -60 * 16, 120 * 16);
        p.drawArc(QRectF(10, 4, 12, 16), -60 * 16, 120 * 16);
    } else if (name == QLatin1String("magnifyingglass")) {
        p.drawEllipse(QPointF(10, 10), 6.5, 6.5);
        // The handle starts within the ring's stroke, so no gap shows between them.
        p.drawLine(QPointF(15, 15), QPointF(20.5, 20.5));
    } else if (name == QLatin1String("doc.on.doc")) {
        p.drawRoundedRect(QRectF(8.5, 7.5, 12, 14), 2, 2);
        // An open path for the part of the rear sheet that the front one leaves visible: the top
        // right corner, the top, the left side and the lower left corner. The front sheet is not
        // filled and could not hide the rest.
        QPainterPath back;
        back.moveTo(15.5, 4.5);
        back.lineTo(15.5, 4.5);
        back.arcTo(QRectF(11.5, 2.5, 4, 4), 0, 90);
        back.lineTo(5.5, 2.5);
        back.arcTo(QRectF(3.5, 2.5, 4, 4), 90, 90);
        back.lineTo(3.5, 16.5);
        back.arcTo(QRectF(3.5, 14.5, 4, 4), 180, 90);
        back.lineTo(5.5, 18.5);
        p.drawPath(back);
    }
}

} // namespace

void Symbols::paint(QPainter& painter, const QString& name, const QRectF& box, const QColor& color)
{
    const qreal side = std::min(box.width(), box.height());
    // An empty box would give an image without pixels, so nothing is drawn.
    if (side <= 0)
        return;
    // A painter without a device counts as one pixel per unit.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Rounded up, so the image is not coarser than the target: 13 at a ratio of 1.5 is 19.5, hence
    // 20 pixels.
    const int pixels = int(std::ceil(side * ratio));
    QImage layer(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new image holds undefined pixels, which would show wherever the symbol does not draw.
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        // Maps the grid onto the real pixels; at 20 pixels one grid unit is about 0.83.
        p.scale(pixels / 24.0, pixels / 24.0);
        paintDesign(p, name, color);
    }
    // Set after the drawing, because a painter opened on an image with a ratio applies that ratio
    // too and would enlarge the symbol twice.
    layer.setDevicePixelRatio(ratio);
    // The largest square in the middle of the box: a box of 30 x 20 at the origin gives side 20 at
    // (5, 0).
    const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    painter.save();
    // Smooths the copy when the rounded-up image does not match the target pixel for pixel. The
    // save and restore around it keep the caller's hints.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, layer);
    painter.restore();
}

QIcon Symbols::icon(const QString& name, int size, const QColor& color, const QColor& rim)
{
    QIcon result;
    // Adds the symbol at normal and double density, both with the same logical size, so QIcon can
    // choose the one that suits the screen.
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(size, size) * ratio);
        // Set before the painter opens, so the box can be given in logical units; paint reads the
        // ratio from the pixmap and renders at full resolution.
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QRectF box(0, 0, size, size);
        // An invalid colour stands for no rim, and the symbol then fills the whole square.
        if (rim.isValid()) {
            // The symbol laid in its rim, one pixel all round, inside the icon's square.
            box.adjust(1, 1, -1, -1);
            // Eight copies in the rim colour, each shifted by about 1; the diagonals use 0.7
            // because 0.7 both ways is about 0.99. At size 16 the box spans 1 to 15, so no shift
            // leaves the square.
            for (const QPointF offset :
                 {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1), QPointF(-0.7, -0.7),
                  QPointF(0.7, 0.7), QPointF(-0.7, 0.7), QPointF(0.7, -0.7)})
                paint(painter, name, box.translated(offset), rim);
        }
        // Drawn last, so it covers the copies and leaves their edges as the rim.
        paint(painter, name, box, color);
        // Painting has to be finished before the pixmap is handed to the icon.
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}
