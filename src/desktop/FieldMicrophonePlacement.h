#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <optional>

namespace FieldMicrophonePlacement {

// Where the field-microphone button goes beside a field, in overlay coordinates (y upward):
// right of the field before left, bottom-aligned, centred, then top-aligned; inside the visible
// frame, off the field, clear of the obstacles, and clear by `candidateIsClear`, which is asked
// only for candidates that pass the rectangle tests. None when nothing qualifies.
std::optional<QPointF> origin(const QSizeF& panelSize, const QRectF& targetFrame,
                              const QRectF& visibleFrame, const QList<QRectF>& obstacleFrames,
                              const std::function<bool(const QRectF&)>& candidateIsClear);

// The values without near-duplicates (closer than 0.5 to a kept one), first kept.
QList<qreal> uniqueValues(const QList<qreal>& values);

} // namespace FieldMicrophonePlacement
