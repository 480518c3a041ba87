/*
 * Compares two frames by their shared area, answering false whenever a frame or the window match
 * is missing.
 */
#include "desktop/ReplacementTargetMatch.h"

#include <algorithm>

namespace ReplacementTargetMatch {

bool isSameField(const std::optional<QRectF>& originalFrame,
                 const std::optional<QRectF>& candidateFrame, bool sameWindow)
{
    if (!sameWindow || !originalFrame || !candidateFrame)
        return false;
    const QRectF& a = *originalFrame;
    const QRectF& b = *candidateFrame;
    if (a.width() <= 0 || a.height() <= 0 || b.width() <= 0 || b.height() <= 0)
        return false;
    const double smaller = std::min(a.width() * a.height(), b.width() * b.height());
    if (smaller <= 0)
        return false;
    const QRectF overlap = a.intersected(b);
    const double shared = overlap.isValid() ? overlap.width() * overlap.height() : 0.0;
    // Dividing by the smaller area tolerates a field that grew: 100 by 20 inside 100 by 60 shares
    // 2000 of 2000, so 1.
    return shared / smaller >= 0.8;
}

} // namespace ReplacementTargetMatch
