#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace RecordingHUDPlacement {

// Keeps a panel at least 8 inside the visible frame; when it cannot fit, the low edges win.
QPointF clampedOrigin(const QPointF& origin, const QSizeF& panelSize, const QRectF& visibleFrame);

} // namespace RecordingHUDPlacement
