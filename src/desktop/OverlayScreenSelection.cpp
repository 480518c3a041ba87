/*
 * Matches a rectangle to a screen frame in two passes, by centre first and by shared area second.
 */
#include "desktop/OverlayScreenSelection.h"

#include "desktop/OverlayScreen.h"

std::optional<qsizetype> OverlayScreenSelection::index(const QRectF& rect,
                                                       const QList<QRectF>& screenFrames)
{
    // Negated tests, so that a NaN size is refused as well.
    if (!(rect.width() > 0) || !(rect.height() > 0) || screenFrames.isEmpty())
        return std::nullopt;
    for (qsizetype i = 0; i < screenFrames.size(); ++i)
        if (OverlayRect::containsPoint(screenFrames[i], rect.center()))
            return i;
    std::optional<qsizetype> best;
    qreal bestArea = 0;
    for (qsizetype i = 0; i < screenFrames.size(); ++i) {
        const QRectF common = screenFrames[i].intersected(rect);
        const qreal area = common.width() * common.height();
        // With bestArea starting at 0, best stays empty when no screen shares any area.
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    return best;
}
