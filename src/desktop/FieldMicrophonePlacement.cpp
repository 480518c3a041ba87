/*
 * Finds a free spot for a panel beside a field by trying two horizontal positions with up to three
 * heights each. The first candidate to pass the screen, field, obstacle and caller checks is
 * returned.
 */
#include "desktop/FieldMicrophonePlacement.h"

#include "desktop/OverlayScreen.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr qreal screenMargin = 6;
constexpr qreal targetMargin = 6;
constexpr qreal obstacleMargin = 4;
constexpr qreal gap = 6;
constexpr qreal smallestTarget = 2;
constexpr qreal duplicateTolerance = 0.5;
constexpr qreal largestInset = 10;
} // namespace

QList<qreal> FieldMicrophonePlacement::uniqueValues(const QList<qreal>& values)
{
    QList<qreal> kept;
    for (qreal value : values) {
        // Compares with kept values, not with the previous one: 0, 0.4 and 0.8 leave 0 and 0.8.
        const bool near = std::any_of(kept.begin(), kept.end(), [&](qreal k) {
            return std::abs(k - value) < duplicateTolerance;
        });
        if (!near)
            kept.append(value);
    }
    return kept;
}

std::optional<QPointF>
FieldMicrophonePlacement::origin(const QSizeF& panelSize, const QRectF& targetFrame,
                                 const QRectF& visibleFrame, const QList<QRectF>& obstacleFrames,
                                 const std::function<bool(const QRectF&)>& candidateIsClear)
{
    // Written as a negated comparison so that a NaN size is refused too.
    if (!(panelSize.width() > 0) || !(panelSize.height() > 0) ||
        targetFrame.width() < smallestTarget || targetFrame.height() < smallestTarget)
        return std::nullopt;
    const QRectF available = OverlayRect::inset(visibleFrame, screenMargin);
    if (available.width() < panelSize.width() || available.height() < panelSize.height())
        return std::nullopt;
    const QRectF avoid = OverlayRect::inset(targetFrame, -targetMargin);
    QList<QRectF> obstacles;
    for (const QRectF& frame : obstacleFrames)
        obstacles.append(OverlayRect::inset(frame, -obstacleMargin));

    const QList<qreal> xs{targetFrame.right() + gap, targetFrame.left() - panelSize.width() - gap};
    // Field 40 high and panel 28: the difference of 12 is capped at 10. A panel as high as the
    // field gives 0, and all three heights coincide.
    const qreal c =
        std::min(std::max(targetFrame.height() - panelSize.height(), qreal(0)), largestInset);
    // With y upward, top() is the lower edge on screen, so the bottom-aligned height comes first.
    const QList<qreal> ys =
        uniqueValues({targetFrame.top() + c, targetFrame.center().y() - panelSize.height() / 2,
                      targetFrame.bottom() - panelSize.height() - c});
    for (qreal x : xs) {
        for (qreal y : ys) {
            const QRectF candidate(QPointF(x, y), panelSize);
            if (!OverlayRect::containsRect(available, candidate) ||
                OverlayRect::intersects(candidate, avoid))
                continue;
            if (std::any_of(obstacles.begin(), obstacles.end(),
                            [&](const QRectF& o) { return OverlayRect::intersects(candidate, o); }))
                continue;
            // An empty function counts as clear.
            if (candidateIsClear && !candidateIsClear(candidate))
                continue;
            return candidate.topLeft();
        }
    }
    return std::nullopt;
}
