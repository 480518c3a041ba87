/*
 * Makes, places and moves the pill's floating panel. A first show builds the panel through
 * makePanel, which settles m_margin, then picks a screen and sets the origin; drags come back from
 * the pill through m_state.onDragChanged to move. frame and setFrameOrigin convert between the
 * window's Qt position, which includes the shadow margin, and the capsule's origin in overlay
 * coordinates, so both need m_margin to match the panel in place. The callbacks and the clock live
 * in m_state and carry over from one panel to the next.
 */
#include "pages/notes/RecorderPillController.h"

#include "desktop/OverlayScreenSelection.h"
#include "desktop/RecordingHUDPlacement.h"
#include "platform/X11PanelHints.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>

RecorderPillController::RecorderPillController(ScreenEnvironment screens,
                                               std::function<bool()> compositing, QObject* parent)
    : QObject(parent)
    , m_screens(std::move(screens))
    , m_compositing(compositing ? std::move(compositing)
                                : [] { return X11::hasCompositingManager(); })
{}

RecorderPillController::~RecorderPillController()
{
    // The panel is made without a parent and refers to m_state, so it goes before the members do.
    delete m_panel;
}

QRectF RecorderPillController::frame() const
{
    if (!m_panel)
        return {};
    const QSizeF size = RecorderPill::pillSize;
    const QPointF qtCapsule = QPointF(m_panel->pos()) + QPointF(m_margin, m_margin);
    return QRectF(ScreenEnvironment::overlayOrigin(qtCapsule, size, m_screens.screens()), size);
}

void RecorderPillController::setFrameOrigin(const QPointF& origin)
{
    const QPointF qt =
        ScreenEnvironment::qtPosition(origin, RecorderPill::pillSize, m_screens.screens());
    m_panel->move((qt - QPointF(m_margin, m_margin)).toPoint());
}

void RecorderPillController::show()
{
    if (m_panel) {
        if (!m_panel->isVisible())
            FloatingPanel::show(m_panel);
        return;
    }
    // Comes first: setFrameOrigin needs the panel and the margin chosen for it.
    makePanel();
    const QList<OverlayScreen> screens = m_screens.screens();
    std::optional<qsizetype> chosen;
    for (qsizetype i = 0; i < screens.size() && !chosen; ++i) {
        // The pointer is read afresh for every screen tested.
        const std::optional<QPointF> mouse = m_screens.mouseLocation();
        if (mouse && OverlayRect::containsPoint(screens[i].frame, *mouse))
            chosen = i;
    }
    if (!chosen)
        chosen = m_screens.mainScreen();
    if (!chosen && !screens.isEmpty())
        chosen = 0;
    // Stays in use when no screen is found or the main screen's index is outside the list.
    QPointF origin(defaultInset, defaultInset);
    // With y upward, topLeft holds the smallest y and so is the bottom-left corner: an available
    // area starting at (0, 40) gives (24, 64).
    if (chosen && *chosen < screens.size())
        origin = screens[*chosen].visibleFrame.topLeft() + QPointF(defaultInset, defaultInset);
    setFrameOrigin(origin);
    FloatingPanel::show(m_panel);
}

void RecorderPillController::setActions(std::function<void()> onStop,
                                        std::function<void()> onHighlight,
                                        std::function<void()> onOpen)
{
    m_state.onStop = std::move(onStop);
    m_state.onHighlight = std::move(onHighlight);
    m_state.onOpen = std::move(onOpen);
}

void RecorderPillController::hide()
{
    if (!m_panel)
        return;
    m_panel->hide();
    m_panel->close();
    // Deleted later, so hide can be called from one of the pill's own callbacks while its code is
    // still running.
    m_panel->deleteLater();
    m_panel = nullptr;
}

void RecorderPillController::makePanel()
{
    // Asked anew for each panel, so a change in compositing takes effect at the next one.
    const bool translucent = m_compositing();
    m_margin = translucent ? shadowMargin : 0;
    // A drag callback of an earlier panel is replaced; it reaches the controller only while
    // the controller exists.
    m_state.onDragChanged = [self = QPointer<RecorderPillController>(this)](QPointF from,
                                                                            QPointF to) {
        if (self)
            self->move(from, to);
    };
    auto* panel = new RecorderPill(m_state, m_margin);
    FloatingPanel::configure(panel);
    panel->setWindowTitle(QStringLiteral("Ondrel recording"));
    if (!translucent) {
        // Nothing blends the corners: the window itself takes the capsule's shape.
        panel->setAttribute(Qt::WA_TranslucentBackground, false);
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(panel->capsuleRect()), RecorderPill::pillSize.height() / 2.0,
                               RecorderPill::pillSize.height() / 2.0);
        panel->setMask(QRegion(capsule.toFillPolygon().toPolygon()));
    }
    m_panel = panel;
}

void RecorderPillController::move(const QPointF& from, const QPointF& to)
{
    if (!m_panel)
        return;
    // The pill's coordinates move with the panel, so from and to give the distance still to go
    // from the present frame, not from where the drag began.
    const QRectF current = frame();
    // The pill's y axis points down, the overlay's up.
    const QPointF candidate(current.x() + (to.x() - from.x()), current.y() - (to.y() - from.y()));
    const QList<OverlayScreen> screens = m_screens.screens();
    QList<QRectF> frames;
    for (const OverlayScreen& screen : screens)
        frames << screen.frame;
    // The unclamped candidate chooses the screen, so the pill can cross to another; when it
    // matches none, the present frame decides.
    std::optional<qsizetype> index =
        OverlayScreenSelection::index(QRectF(candidate, current.size()), frames);
    if (!index)
        index = OverlayScreenSelection::index(current, frames);
    if (!index)
        return;
    setFrameOrigin(RecordingHUDPlacement::clampedOrigin(candidate, current.size(),
                                                        screens[*index].visibleFrame));
}
