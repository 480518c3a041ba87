/*
 * Relates other applications' elements to the screens and to the panels placed near them. Element
 * frames are flipped into overlay coordinates by appKitFrame(), and the screen choice and the
 * search for neighbouring controls build on that; the hit test flips its points the other way with
 * the same height. isInteractive() is the shared test of what counts as a control, both for the
 * neighbour search and for the walk up from a hit element. Nothing is kept between calls except
 * the two constant lists.
 */
#include "desktop/AXOverlayGeometry.h"

#include "desktop/OverlayScreenSelection.h"

#include <deque>

namespace {

constexpr int ancestorsSearched = 3;
constexpr int visitLimit = 96;
constexpr qreal hitInset = 5;
// Counts the hit element itself, so the walk reaches three ancestors.
constexpr int hitLevels = 4;

// Keeps the order of the screens, so an index chosen among the frames is valid for `screens` too.
QList<QRectF> framesOf(const QList<OverlayScreen>& screens)
{
    QList<QRectF> frames;
    for (const OverlayScreen& screen : screens)
        frames.append(screen.frame);
    return frames;
}

} // namespace

const QStringList& AXOverlayGeometry::interactiveRoles()
{
    static const QStringList roles{
        QStringLiteral("AXButton"),      QStringLiteral("AXCheckBox"),
        QStringLiteral("AXComboBox"),    QStringLiteral("AXDisclosureTriangle"),
        QStringLiteral("AXLink"),        QStringLiteral("AXMenuButton"),
        QStringLiteral("AXPopUpButton"), QStringLiteral("AXRadioButton"),
        QStringLiteral("AXScrollBar"),   QStringLiteral("AXSlider"),
        QStringLiteral("AXTab"),         QStringLiteral("AXTextArea"),
        QStringLiteral("AXTextField"),   QStringLiteral("AXToolbarButton")};
    return roles;
}

const QStringList& AXOverlayGeometry::interactiveActions()
{
    static const QStringList actions{QStringLiteral("AXPress"), QStringLiteral("AXConfirm"),
                                     QStringLiteral("AXShowMenu"), QStringLiteral("AXPick")};
    return actions;
}

qreal AXOverlayGeometry::flipHeight(const QList<OverlayScreen>& screens)
{
    // With y upward, QRectF's bottom() (y + height) is the upper edge of the screen.
    return screens.isEmpty()
               ? 0
               : screens.constFirst().frame.bottom() + screens.constFirst().desktopTop;
}

std::optional<QRectF> AXOverlayGeometry::appKitFrame(const AccessibleRef& element,
                                                     const QList<OverlayScreen>& screens)
{
    if (!element)
        return std::nullopt;
    const std::optional<QRectF> frame = element->frame();
    if (!frame)
        return std::nullopt;
    const qreal h = flipHeight(screens);
    // The origin becomes the lower edge, hence the height is subtracted as well. With h = 900, an
    // element at y 100 and 30 high gets y 770 and reaches up to 800, which is 100 below the top.
    return QRectF(frame->x(), h - frame->y() - frame->height(), frame->width(), frame->height());
}

std::optional<qsizetype> AXOverlayGeometry::screenContaining(const QRectF& frame,
                                                             const QList<OverlayScreen>& screens)
{
    return OverlayScreenSelection::index(frame, framesOf(screens));
}

std::optional<qsizetype> AXOverlayGeometry::screenContaining(const AccessibleRef& element,
                                                             const QList<OverlayScreen>& screens)
{
    if (!element)
        return std::nullopt;
    // The window is asked not only when the element has no frame but also when no screen is found
    // for that frame.
    if (const auto frame = appKitFrame(element, screens))
        if (const auto screen = screenContaining(*frame, screens))
            return screen;
    const AccessibleRef window = element->window();
    if (const auto frame = appKitFrame(window, screens))
        return screenContaining(*frame, screens);
    return std::nullopt;
}

bool AXOverlayGeometry::isInteractive(const AccessibleRef& element)
{
    if (!element)
        return false;
    // The role is tested first, so the actions are asked for only when it does not settle the
    // matter. An unknown role does not rule the element out; unknown actions do.
    if (const auto role = element->role(); role && interactiveRoles().contains(*role))
        return true;
    const auto actions = element->actionNames();
    if (!actions)
        return false;
    for (const QString& action : interactiveActions())
        if (actions->contains(action))
            return true;
    return false;
}

QList<AccessibleRef> AXOverlayGeometry::children(const AccessibleRef& element)
{
    return element ? element->children() : QList<AccessibleRef>();
}

QList<QRectF> AXOverlayGeometry::nearbyInteractiveFrames(const AccessibleRef& element,
                                                         const QRectF& targetFrame,
                                                         const QList<OverlayScreen>& screens)
{
    QList<AccessibleRef> ancestors;
    AccessibleRef current = element;
    // Starts at the parent: the element itself is not among the ancestors. The walk ends early at
    // an element without a parent.
    for (int i = 0; current && i < ancestorsSearched; ++i) {
        current = current->parent();
        if (current)
            ancestors.append(current);
    }
    const QRectF t = targetFrame;
    // Strips 58 wide on either side, reaching 54 outward and 4 into the target, and 52 past it
    // above and below. A target at x 100 to 300, y 200 to 230 gets x 296 to 354 on the right and
    // 46 to 104 on the left, both y 148 to 282.
    const QRectF rightZone(t.right() - 4, t.top() - 52, 58, t.height() + 104);
    const QRectF leftZone(t.left() - 54, t.top() - 52, 58, t.height() + 104);

    // Breadth first: all ancestors wait at depth 0, the nearest first, before any of their
    // children. When the limit cuts the search short, the deeper elements are the ones left out.
    std::deque<std::pair<AccessibleRef, int>> queue;
    for (const AccessibleRef& ancestor : ancestors)
        queue.emplace_back(ancestor, 0);
    QList<AccessibleRef> visited;
    QList<QRectF> result;
    while (!queue.empty() && visited.size() < visitLimit) {
        auto [candidate, depth] = queue.front();
        queue.pop_front();
        // The same element comes up repeatedly, since the parent is also a child of the
        // grandparent. Skipping it keeps its frame from being listed twice and does not use up the
        // visit limit.
        if (std::any_of(visited.begin(), visited.end(),
                        [&](const AccessibleRef& seen) { return sameElement(seen, candidate); }))
            continue;
        visited.append(candidate);
        const std::optional<QRectF> frame = appKitFrame(candidate, screens);
        // An element without a frame is never a result itself, but its children may still be
        // searched.
        bool inZone = true;
        if (frame) {
            inZone = OverlayRect::intersects(*frame, rightZone) ||
                     OverlayRect::intersects(*frame, leftZone);
            if (!sameElement(candidate, element) && frame->width() > 0 && frame->height() > 0 &&
                inZone && isInteractive(candidate))
                result.append(*frame);
        }
        // Ancestors are always opened, as they may be large containers. Their children are opened
        // only when they have no frame or touch a strip or the target; elements at depth 2 are
        // tested but not opened.
        if (depth <= 1 &&
            (!frame || inZone || OverlayRect::intersects(*frame, targetFrame) || depth == 0)) {
            for (const AccessibleRef& child : children(candidate))
                if (child)
                    queue.emplace_back(child, depth + 1);
        }
    }
    return result;
}

AccessibleRef AXOverlayGeometry::interactiveAncestor(const AccessibleRef& hit,
                                                     const AccessibleRef& target, qint32 ownProcess)
{
    AccessibleRef current = hit;
    for (int level = 0; level < hitLevels; ++level) {
        if (!current || current->processIdentifier() == ownProcess)
            return nullptr;
        // The target is passed over without ending the walk, so a control that contains it still
        // counts. For a hit on plain content inside a button, the button is found a level or more
        // up.
        if (!sameElement(current, target) && isInteractive(current))
            return current;
        current = current->parent();
    }
    return nullptr;
}

bool AXOverlayGeometry::candidateHasNoInteractiveControl(const QRectF& candidate,
                                                         const AccessibleRef& target,
                                                         const QList<OverlayScreen>& screens,
                                                         const HitTest& hitTest, qint32 ownProcess)
{
    const qreal h = flipHeight(screens);
    // A grid of three by three points in overlay coordinates: a candidate at x 100 and 200 wide is
    // sampled at 105, 200 and 295. The y values are flipped only when the point is made.
    const qreal xs[] = {candidate.left() + hitInset, candidate.center().x(),
                        candidate.right() - hitInset};
    const qreal ys[] = {candidate.top() + hitInset, candidate.center().y(),
                        candidate.bottom() - hitInset};
    for (qreal x : xs) {
        for (qreal y : ys) {
            // Single precision, as the accessibility request takes it.
            const QPointF point(float(x), float(h - y));
            // An empty `hitTest` counts as a failed request, so the candidate is refused at the
            // first point.
            const std::optional<AccessibleRef> hit = hitTest ? hitTest(point) : std::nullopt;
            if (!hit)
                return false;
            // Nothing of the target's application there: no control of it can be covered.
            if (!*hit)
                continue;
            // A hit on this program's own elements gives null here, so its own windows do not make
            // the candidate unclear.
            if (interactiveAncestor(*hit, target, ownProcess))
                return false;
        }
    }
    return true;
}

QPointF AXOverlayGeometry::floatingOrigin(const QSizeF& panelSize, const AccessibleRef& near,
                                          const QList<OverlayScreen>& screens,
                                          const std::optional<QPointF>& mouseLocation,
                                          std::optional<qsizetype> mainScreen)
{
    std::optional<qsizetype> mouseScreen;
    if (mouseLocation)
        for (qsizetype i = 0; i < screens.size() && !mouseScreen; ++i)
            if (OverlayRect::containsPoint(screens[i].frame, *mouseLocation))
                mouseScreen = i;
    std::optional<qsizetype> chosen;
    if (near)
        chosen = screenContaining(near, screens);
    if (!chosen)
        chosen = mouseScreen;
    // The index comes from the caller and may not fit the list, so one out of range is passed over
    // and the first screen is taken.
    if (!chosen && mainScreen && *mainScreen >= 0 && *mainScreen < screens.size())
        chosen = mainScreen;
    if (!chosen && !screens.isEmpty())
        chosen = 0;
    const QRectF visible = chosen ? screens[*chosen].visibleFrame : QRectF();
    // The origin is the panel's lower left corner, and bottom() is the upper edge. A visible frame
    // from 0,0 to 1440,875 and a panel of 300 by 100 give 1122, 763, so the panel's top lies at
    // 863. Without screens the frame is empty and both coordinates come out negative.
    return {visible.right() - panelSize.width() - 18, visible.bottom() - panelSize.height() - 12};
}
