/*
 * Shows the recording panel, which lives from the first show to the next hide, while the HUD state
 * outlives it and is reset on hide. Placement and dragging are reckoned in overlay coordinates, y
 * upward, and turned into Qt's for the window's move. A show while the panel exists leaves it
 * where the user dragged it and just raises it.
 */
#include "panels/OverlayController.h"

#include "desktop/AXOverlayGeometry.h"
#include "desktop/OverlayScreenSelection.h"
#include "desktop/RecordingHUDPlacement.h"
#include "ui/Theme.h"

namespace {
// Space kept between the panel and the tray icon.
constexpr int gap = 8;
} // namespace

OverlayController::OverlayController(ScreenEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_state(new HUDState(this))
{}

OverlayController::~OverlayController()
{
    delete m_panel;
}

void OverlayController::show(const AccessibleRef& near)
{
    if (!m_panel) {
        m_panel = new RecordingHUD(m_state, Theme::accent());
        FloatingPanel::configure(m_panel);
        m_panel->setWindowTitle(QStringLiteral("Ondrel recording"));
        if (compositing && !compositing())
            FloatingPanel::cutToShape(m_panel, FloatingPanel::roundedRegion(m_panel->size(), 15));
        QPointer<OverlayController> self(this);
        m_state->onDragChanged = [self](const QPointF& start, const QPointF& current) {
            if (self)
                self->move(start, current);
        };
        const QList<OverlayScreen> screens = m_environment.screens();
        const QSizeF size(m_panel->size());
        const QPointF origin = AXOverlayGeometry::floatingOrigin(
            size, near, screens, m_environment.mouseLocation(), m_environment.mainScreen());
        QRect frame(ScreenEnvironment::qtPosition(origin, size, screens).toPoint(),
                    m_panel->size());
        const std::optional<QRect> icon = keepClearOf ? keepClearOf() : std::nullopt;
        // The gap counts as part of the icon, so a panel merely close to it moves too.
        // QRect::bottom() is the last row inside: an icon 24 high at y = 0 has bottom 23, so the
        // panel goes to 32 and rows 24 to 31 stay free.
        if (icon && icon->isValid() && frame.intersects(icon->adjusted(-gap, -gap, gap, gap)))
            frame.moveTop(icon->bottom() + 1 + gap);
        m_panel->move(frame.topLeft());
    }
    FloatingPanel::show(m_panel);
}

void OverlayController::hide()
{
    // The state is kept for the next panel, which must not open with this recording's values.
    m_state->setIsTranscribing(false);
    m_state->setElapsed(QStringLiteral("0:00"));
    m_state->setLevel(0.05);
    // Hidden now, deleted later: the call may come from one of the panel's own buttons.
    if (RecordingHUD* panel = m_panel) {
        m_panel = nullptr;
        panel->hide();
        panel->deleteLater();
    }
}

void OverlayController::move(const QPointF& start, const QPointF& current)
{
    if (!m_panel)
        return;
    const QList<OverlayScreen> screens = m_environment.screens();
    const QSizeF size(m_panel->size());
    const QPointF f = ScreenEnvironment::overlayOrigin(QPointF(m_panel->pos()), size, screens);
    // The drag's y grows downward and the overlay's upward, hence the minus: 10 pixels down lowers
    // y by 10.
    const QPointF candidate(f.x() + current.x() - start.x(), f.y() - (current.y() - start.y()));
    QList<QRectF> frames;
    for (const OverlayScreen& screen : screens)
        frames.append(screen.frame);
    // The screen is chosen by where the panel would go, failing that by where it is now; with
    // neither, it stays put.
    std::optional<qsizetype> target =
        OverlayScreenSelection::index(QRectF(candidate, size), frames);
    if (!target)
        target = OverlayScreenSelection::index(QRectF(f, size), frames);
    if (!target)
        return;
    const QPointF origin =
        RecordingHUDPlacement::clampedOrigin(candidate, size, screens[*target].visibleFrame);
    m_panel->move(ScreenEnvironment::qtPosition(origin, size, screens).toPoint());
}
