/*
 * Shows a floating microphone button beside a text field and keeps its look in step with the
 * recording state. The controller's show() looks up the field's frame, its screen, the obstacles
 * nearby and a free origin in that order, and hides the panel as soon as one of them fails. The
 * button is created on the first successful placement and dropped by hide(), while the
 * FieldMicrophoneState outlives it, so a new button starts with the current look. Clicks travel
 * back through the state's onToggle.
 */
#include "panels/FieldMicrophoneController.h"

#include "desktop/FieldMicrophonePlacement.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QCoreApplication>
#include <QPainter>
#include <QRegion>
#include <QVariantAnimation>

namespace {

// Blends each channel linearly: 0.2 and 0.8 at t = 0.5 give 0.5. Alpha is not carried over, so the
// result is opaque.
QColor mix(const QColor& a, const QColor& b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

} // namespace

FieldMicrophoneButton::FieldMicrophoneButton(FieldMicrophoneState* state, const QColor& accent,
                                             const QColor& recording, QWidget* parent)
    : QAbstractButton(parent)
    , m_state(state)
    , m_accent(accent)
    , m_recording(recording)
    , m_animation(new QVariantAnimation(this))
{
    setFixedSize(panelSize);
    setFocusPolicy(Qt::NoFocus);
    // Starts at the look that matches the state, so a button made during a recording does not fade
    // in from the idle colour.
    m_mix = state->isRecording() ? 1 : 0;
    m_animation->setDuration(120);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_mix = value.toReal();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The state is held by a QPointer, which turns null if the state is destroyed first;
        // onToggle may also be unset.
        if (m_state && m_state->onToggle)
            m_state->onToggle();
    });
    connect(state, &FieldMicrophoneState::changed, this, &FieldMicrophoneButton::refresh);
    refresh();
}

void FieldMicrophoneButton::refresh()
{
    if (!m_state)
        return;
    const bool recording = m_state->isRecording();
    setAccessibleName(recording ? QStringLiteral("Stop dictation")
                                : QStringLiteral("Start dictation"));
    setAccessibleDescription(
        recording ? QStringLiteral("Stops recording and inserts into the focused text field")
                  : QStringLiteral("Records and inserts into the focused text field"));
    // Restarts from the mix now on screen, not from an end point: a toggle at 0.4 runs back from
    // 0.4 without a jump in colour. A hidden button skips the animation and takes the final value.
    m_animation->stop();
    m_animation->setStartValue(m_mix);
    m_animation->setEndValue(recording ? 1.0 : 0.0);
    if (isVisible())
        m_animation->start();
    else
        m_mix = recording ? 1 : 0;
    update();
}

QColor FieldMicrophoneButton::fillColor() const
{
    return mix(m_accent, m_recording, m_mix);
}

QString FieldMicrophoneButton::symbol() const
{
    return m_state && m_state->isRecording() ? QStringLiteral("stop.fill")
                                             : QStringLiteral("mic.fill");
}

// Accepts points up to 22 from the centre, which includes the margin around the drawn circle of
// radius 16. A corner of the frame is about 31 away and is refused.
bool FieldMicrophoneButton::hitButton(const QPoint& position) const
{
    return QLineF(QPointF(position), QRectF(rect()).center()).length() <= width() / 2.0;
}

void FieldMicrophoneButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(circleFrame());
    // A soft shadow 2 below: black at 0.22, spread over about 4.
    for (int i = 4; i >= 1; --i) {
        // Four overlapping ellipses, largest first, each with alpha int(14.025) = 14, darken
        // towards the middle. The largest ends at 38 + 2 + 4 = 44, just inside the panel's lower
        // edge.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, int(0.22 * 255 / 4)));
        p.drawEllipse(circle.translated(0, 2).adjusted(-i, -i, i, i));
    }
    p.setBrush(fillColor());
    p.setPen(QPen(QColor(255, 255, 255, int(0.42 * 255)), 1));
    p.drawEllipse(circle);
    const bool recording = m_state && m_state->isRecording();
    // Size and symbol switch at once with the state; only the fill fades.
    const qreal size = recording ? 10 : 14;
    Symbols::paint(
        p, symbol(),
        QRectF(circle.center().x() - size / 2, circle.center().y() - size / 2, size, size),
        Qt::white);
}

FieldMicrophoneController::FieldMicrophoneController(ScreenEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_state(new FieldMicrophoneState(this))
{
    // The window is looked up once per target and captured, so testing many points does not repeat
    // that lookup. Without a window the test returns an empty optional for any point.
    hitTestFor = [](const AccessibleRef& target) -> AXOverlayGeometry::HitTest {
        const AccessibleRef window = target ? target->window() : nullptr;
        return [window](const QPointF& point) -> std::optional<AccessibleRef> {
            if (!window)
                return std::nullopt;
            return window->elementAtPoint(point);
        };
    };
    compositing = &FloatingPanel::compositing;
}

FieldMicrophoneController::~FieldMicrophoneController()
{
    // The panel is a top-level widget without a parent, so nothing else deletes it with the
    // controller.
    delete m_panel;
}

void FieldMicrophoneController::show(const AccessibleRef& element)
{
    // GTK and Qt applications report frames in their scaled pixels, which are Qt's
    // device-independent pixels when the desktop scales both alike: no conversion.
    const QList<OverlayScreen> screens = m_environment.screens();
    const std::optional<QRectF> frame = AXOverlayGeometry::appKitFrame(element, screens);
    // A field without a frame, or one under 2 in either direction, has no usable place to sit
    // beside.
    if (!frame || frame->width() < 2 || frame->height() < 2) {
        hide();
        return;
    }
    const std::optional<qsizetype> screen = AXOverlayGeometry::screenContaining(*frame, screens);
    if (!screen) {
        hide();
        return;
    }
    const QList<QRectF> obstacles =
        AXOverlayGeometry::nearbyInteractiveFrames(element, *frame, screens);
    const AXOverlayGeometry::HitTest hitTest = hitTestFor(element);
    const qint32 ownProcess = qint32(QCoreApplication::applicationPid());
    const QSizeF size(FieldMicrophoneButton::panelSize);
    // The callback lets the placement reject candidate rectangles that would cover an interactive
    // control.
    const std::optional<QPointF> origin = FieldMicrophonePlacement::origin(
        size, *frame, screens[*screen].visibleFrame, obstacles, [&](const QRectF& candidate) {
            return AXOverlayGeometry::candidateHasNoInteractiveControl(candidate, element, screens,
                                                                       hitTest, ownProcess);
        });
    if (!origin) {
        hide();
        return;
    }
    // Reused by later calls until hide(), so compositing is asked once per panel and not on each
    // move.
    if (!m_panel) {
        m_panel = new FieldMicrophoneButton(m_state, Theme::accent(), Theme::recording());
        FloatingPanel::configure(m_panel);
        m_panel->setWindowTitle(QStringLiteral("Ondrel microphone"));
        // Without blending the corners would show as a solid square, so the window is cut to a 34
        // wide circle: the drawn 32 plus 1 on each side for the outline.
        if (compositing && !compositing())
            FloatingPanel::cutToShape(
                m_panel, QRegion(FieldMicrophoneButton::circleFrame().adjusted(-1, -1, 1, 1),
                                 QRegion::Ellipse));
    }
    m_panel->move(ScreenEnvironment::qtPosition(*origin, size, screens).toPoint());
    FloatingPanel::show(m_panel);
}

void FieldMicrophoneController::hide()
{
    // Clears the member first, so panel() reports none at once. Deletion is deferred because the
    // call may come from the button's own click.
    if (FieldMicrophoneButton* panel = m_panel) {
        m_panel = nullptr;
        panel->hide();
        panel->deleteLater();
    }
}
