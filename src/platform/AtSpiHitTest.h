#pragma once

#include <QPointF>
#include <QStringList>

#include <optional>

// Action names and hit testing over AT-SPI, for the element class of AtSpiAccessibility.cpp.
typedef struct _AtspiAccessible AtspiAccessible;

// The element's action names, mapped to the names the overlay code tests ("AXPress",
// "AXConfirm", "AXShowMenu", "AXPick"); none when the element cannot be read.
std::optional<QStringList> atspiActionNames(AtspiAccessible* accessible);

// The action name as the overlay code names it.
QString mapAtspiActionName(const QString& name);

// The deepest accessible under a screen point, descending from `within`; a new reference the
// caller owns, or null when the point lies outside `within`. `ok` is false when a request failed.
AtspiAccessible* atspiAccessibleAtPoint(AtspiAccessible* within, const QPointF& screenPoint,
                                        bool* ok);
