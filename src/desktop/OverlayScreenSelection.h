#pragma once

#include <QList>
#include <QRectF>

#include <optional>

namespace OverlayScreenSelection {

// The screen a rectangle belongs to: the first whose frame holds its centre, else the one it
// overlaps most (the earlier on a tie); none for an empty rectangle or one on no screen.
std::optional<qsizetype> index(const QRectF& rect, const QList<QRectF>& screenFrames);

} // namespace OverlayScreenSelection
