#pragma once

#include <QByteArray>

namespace StrictJson {

// Whether some object in `json` (already known to be well-formed) names a key twice, keys
// compared after their escapes are decoded. A parser keeps one of the two values silently, and
// which one a check saw and which one ran could differ.
bool hasDuplicateKeys(const QByteArray& json);

} // namespace StrictJson
