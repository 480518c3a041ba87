#pragma once

#include "desktop/OverlayScreen.h"
#include "platform/AccessibleElement.h"

#include <QSizeF>
#include <QStringList>

#include <functional>
#include <optional>

// Placing panels beside other applications' elements. Element frames come in accessibility
// coordinates (origin top-left of the primary screen, y downward); everything returned here is
// in overlay coordinates (y upward, see OverlayScreen). Screens are given by the caller, first
// the primary one, so the rules run without a display.
namespace AXOverlayGeometry {

// The 14 roles that make an element an interactive control.
const QStringList& interactiveRoles();
// The actions that do, in the order they are tested.
const QStringList& interactiveActions();

// The height H of the flip: the top of the primary screen's frame, counted from the top of the
// desktop; 0 without screens.
qreal flipHeight(const QList<OverlayScreen>& screens);

std::optional<QRectF> appKitFrame(const AccessibleRef& element,
                                  const QList<OverlayScreen>& screens);
std::optional<qsizetype> screenContaining(const QRectF& frame, const QList<OverlayScreen>& screens);
// The screen of the element's frame, failing that of its window's frame.
std::optional<qsizetype> screenContaining(const AccessibleRef& element,
                                          const QList<OverlayScreen>& screens);

bool isInteractive(const AccessibleRef& element);
QList<AccessibleRef> children(const AccessibleRef& element);

// Frames of interactive controls beside a focused field (3 ancestors, 96 elements at most,
// children down to depth 2), in the order found.
QList<QRectF> nearbyInteractiveFrames(const AccessibleRef& element, const QRectF& targetFrame,
                                      const QList<OverlayScreen>& screens);

// The hit element or one of its 3 ancestors that is an interactive control other than the
// target; null when none, or when the walk reaches an element of the program's own process.
AccessibleRef interactiveAncestor(const AccessibleRef& hit, const AccessibleRef& target,
                                  qint32 ownProcess);

// The element under an accessibility point: a null element when nothing is there, none when
// the request failed.
using HitTest = std::function<std::optional<AccessibleRef>(const QPointF& point)>;

// Nine sample points of the candidate (inset 5) are free of interactive controls; a failed hit
// test makes the candidate unclear.
bool candidateHasNoInteractiveControl(const QRectF& candidate, const AccessibleRef& target,
                                      const QList<OverlayScreen>& screens, const HitTest& hitTest,
                                      qint32 ownProcess);

// The default position of a floating panel: its top-right corner 18 from the right and 12 from
// the top of the visible frame of the element's screen, else the screen under the pointer,
// else the main screen, else the first.
QPointF floatingOrigin(const QSizeF& panelSize, const AccessibleRef& near,
                       const QList<OverlayScreen>& screens,
                       const std::optional<QPointF>& mouseLocation,
                       std::optional<qsizetype> mainScreen);

} // namespace AXOverlayGeometry
