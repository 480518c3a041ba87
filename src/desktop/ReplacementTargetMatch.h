#pragma once

#include <QRectF>

#include <optional>

// Whether a field found after refocusing covers the captured one: same window, and their
// intersection is at least 0.8 of the smaller field's area.
namespace ReplacementTargetMatch {

bool isSameField(const std::optional<QRectF>& originalFrame,
                 const std::optional<QRectF>& candidateFrame, bool sameWindow);

} // namespace ReplacementTargetMatch
