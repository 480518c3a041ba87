#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>

// One screen in the overlay code's coordinates: origin at the bottom-left corner of the primary
// (first) screen, y growing upward. The panels convert to and from Qt's coordinates once, at
// the window boundary.
struct OverlayScreen
{
    QRectF frame;
    QRectF visibleFrame;
    // On the primary (first) screen: its top edge in the desktop's own coordinates (y downward
    // from the top of all screens), where other applications' elements are reported. Nonzero
    // when a screen lies above it or reaches higher.
    qreal desktopTop = 0;
};

// Rectangle tests with the half-open, positive-area rules the placement needs: rectangles that
// only touch do not intersect.
namespace OverlayRect {

inline bool intersects(const QRectF& a, const QRectF& b)
{
    return a.width() > 0 && a.height() > 0 && b.width() > 0 && b.height() > 0 &&
           a.left() < b.right() && b.left() < a.right() && a.top() < b.bottom() &&
           b.top() < a.bottom();
}

inline bool containsPoint(const QRectF& r, const QPointF& p)
{
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

inline bool containsRect(const QRectF& outer, const QRectF& inner)
{
    return inner.left() >= outer.left() && inner.right() <= outer.right() &&
           inner.top() >= outer.top() && inner.bottom() <= outer.bottom();
}

// Shrinks by d on every side (a negative d enlarges).
inline QRectF inset(const QRectF& r, qreal d)
{
    return r.adjusted(d, d, -d, -d);
}

} // namespace OverlayRect
