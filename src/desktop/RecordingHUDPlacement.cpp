/*
 * Clamps a panel's origin on each axis separately.
 */
#include "desktop/RecordingHUDPlacement.h"

#include <algorithm>

QPointF RecordingHUDPlacement::clampedOrigin(const QPointF& origin, const QSizeF& panelSize,
                                             const QRectF& visibleFrame)
{
    constexpr qreal margin = 8;
    const qreal minX = visibleFrame.left() + margin;
    const qreal minY = visibleFrame.top() + margin;
    const qreal maxX = visibleFrame.right() - panelSize.width() - margin;
    const qreal maxY = visibleFrame.bottom() - panelSize.height() - margin;
    // A panel 120 wide in a frame from 0 to 100 gives maxX -28; the inner max lifts it to minX, so
    // x is 8.
    return {std::min(std::max(minX, maxX), std::max(minX, origin.x())),
            std::min(std::max(minY, maxY), std::max(minY, origin.y()))};
}
