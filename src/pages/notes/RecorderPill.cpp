/*
 * Draws the recorder capsule and tells clicks on its buttons from drags of the whole pill. The
 * pill keeps a reference to RecorderPillState, follows its clockChanged and calls its callbacks.
 * Mouse events on the buttons come in through eventFilter, those on the bare capsule through the
 * pill's own handlers, and both feed pressed, moved and released, which share m_pressed,
 * m_dragging and m_dragStart. Until the pointer has gone dragDistance the buttons still get their
 * events; after that the pill keeps them and reports each step through onDragChanged.
 */
#include "pages/notes/RecorderPill.h"

#include "pages/notes/RecordingDot.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

QFont clockFont()
{
    return Theme::monospacedDigits(15, QFont::Medium);
}

// Dot and clock; the whole row is the button.
class OpenArea : public QAbstractButton
{
public:
    OpenArea(RecorderPillState& state, QWidget* parent)
        : QAbstractButton(parent)
        , m_state(state)
    {
        setFocusPolicy(Qt::NoFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        // 8 * 2.1 is 16.8, rounded up to 17 so the halo is not cut. The text is measured as an
        // hour-long clock, so with equal-width digits the area keeps its size when the clock
        // passes from 59:59 to 1:00:00.
        const int dot = int(std::ceil(8 * 2.1));
        return {dot + 8 + QFontMetrics(clockFont()).horizontalAdvance(QStringLiteral("0:00:00")),
                30};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const qreal dot = 8 * 2.1;
        RecordingDot::paint(p, QPointF(dot / 2, height() / 2.0), 8);
        p.setFont(clockFont());
        p.setPen(Theme::ink());
        p.drawText(QRectF(dot + 8, 0, width() - dot - 8, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, m_state.clock());
    }

private:
    RecorderPillState& m_state;
};

// A 30 x 30 circle with a symbol in it.
class RoundButton : public QAbstractButton
{
public:
    RoundButton(const QString& symbol, const QString& label, const QColor& fill, const QColor& tint,
                QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
        , m_fill(fill)
        , m_tint(tint)
    {
        setAccessibleName(label);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(30, 30);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(isDown() ? m_fill.darker(120) : m_fill);
        p.drawEllipse(QRectF(rect()));
        Symbols::paint(p, m_symbol, QRectF(8, 8, 14, 14), m_tint);
    }

private:
    QString m_symbol;
    QColor m_fill;
    QColor m_tint;
};

} // namespace

void RecorderPillState::setClock(const QString& clock)
{
    if (clock == m_clock)
        return;
    m_clock = clock;
    emit clockChanged();
}

RecorderPill::RecorderPill(RecorderPillState& state, int margin, QWidget* parent)
    : QWidget(parent)
    , m_state(state)
    , m_margin(margin)
{
    // With a margin of 10 the widget is 210 x 66. The 30-high buttons leave 8 above and below in
    // the 46-high capsule, matching the 8 to the right of the stop button.
    setFixedSize(pillSize + QSize(2 * margin, 2 * margin));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(margin + 12, margin, margin + 8, margin);
    layout->setSpacing(10);
    m_open = new OpenArea(state, this);
    m_bookmark = new RoundButton(QStringLiteral("flag"), QStringLiteral("Add a bookmark"),
                                 Theme::raised(), Theme::ink(), this);
    m_stop = new RoundButton(QStringLiteral("stop.fill"), QStringLiteral("Stop recording"),
                             Theme::recording(), Theme::onRecording(), this);
    layout->addWidget(m_open);
    layout->addStretch(1);
    layout->addWidget(m_bookmark);
    layout->addWidget(m_stop);
    for (QAbstractButton* button : {m_open, m_bookmark, m_stop})
        button->installEventFilter(this);
    // An empty callback does nothing; the state is read at the click, so late wiring counts.
    connect(m_open, &QAbstractButton::clicked, this, [this] {
        if (m_state.onOpen)
            m_state.onOpen();
    });
    connect(m_bookmark, &QAbstractButton::clicked, this, [this] {
        if (m_state.onHighlight)
            m_state.onHighlight();
    });
    connect(m_stop, &QAbstractButton::clicked, this, [this] {
        if (m_state.onStop)
            m_state.onStop();
    });
    connect(&state, &RecorderPillState::clockChanged, this, &RecorderPill::updateClock);
    // The state can already hold a clock from before this pill was made; the signal only reports
    // later changes.
    updateClock();
}

QRect RecorderPill::capsuleRect() const
{
    return QRect(QPoint(m_margin, m_margin), pillSize);
}

void RecorderPill::updateClock()
{
    m_open->setAccessibleName(QStringLiteral("Recording, ") + m_state.clock() +
                              QStringLiteral(". Open Ondrel"));
    m_open->update();
}

void RecorderPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(capsuleRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = capsule.height() / 2;
    if (m_margin > 0) {
        // A soft shadow under the capsule, drawn as widening faint outlines.
        for (int i = m_margin; i > 0; --i) {
            // Each ring is a filled shape, so they add up towards the capsule: with a margin of 10
            // every layer has alpha 4, one layer at the outer rim and ten at the capsule's edge.
            // The offset of 2 drops the shadow downward.
            QPainterPath ring;
            ring.addRoundedRect(capsule.adjusted(-i, -i + 2, i, i + 2), radius + i, radius + i);
            p.fillPath(ring, QColor(0, 0, 0, int(40.0 / m_margin)));
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(capsule, radius, radius);
    QColor fill = Theme::canvas();
    fill.setAlphaF(0.96f);
    p.fillPath(shape, fill);
    p.setPen(QPen(QColor(59, 61, 71), 1));
    p.drawPath(shape);
}

// Returns false so the button still gets the press and can turn it into a click.
bool RecorderPill::pressed(const QPointF& global)
{
    m_pressed = true;
    m_dragging = false;
    m_dragStart = mapFromGlobal(global);
    return false;
}

bool RecorderPill::moved(const QPointF& global, QAbstractButton* button)
{
    if (!m_pressed)
        return false;
    // Mapped against the pill's present place: once the pill has followed the pointer, this comes
    // back to m_dragStart and the next step starts from nothing.
    const QPointF current = mapFromGlobal(global);
    if (!m_dragging) {
        // A shorter move is left to the button, so a slightly unsteady click still counts; a
        // length of exactly 3 is a drag.
        if (QLineF(m_dragStart, current).length() < dragDistance)
            return false;
        // From here on it is a drag: the button under the press lets go and clicks nothing.
        m_dragging = true;
        if (button)
            button->setDown(false);
    }
    if (m_state.onDragChanged)
        m_state.onDragChanged(m_dragStart, current);
    // Kept from the button, which would otherwise go down again while the pointer is over it.
    return true;
}

// Returns true after a drag, so the filter keeps the release from the button and no click follows;
// after a plain press the button gets it.
bool RecorderPill::released(QAbstractButton* button)
{
    const bool wasDrag = m_dragging;
    m_pressed = false;
    m_dragging = false;
    if (wasDrag && button)
        button->setDown(false);
    return wasDrag;
}

bool RecorderPill::eventFilter(QObject* watched, QEvent* event)
{
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button ||
        (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseMove &&
         event->type() != QEvent::MouseButtonRelease))
        return QWidget::eventFilter(watched, event);
    auto* mouse = static_cast<QMouseEvent*>(event);
    // A move reports no button of its own, so only presses and releases are tested for the left
    // one.
    if (mouse->button() != Qt::LeftButton && event->type() != QEvent::MouseMove)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        return pressed(mouse->globalPosition());
    case QEvent::MouseMove:
        return moved(mouse->globalPosition(), button);
    default:
        return released(button);
    }
}

void RecorderPill::mousePressEvent(QMouseEvent* event)
{
    // The shadow margin is outside capsuleRect, so a press there starts nothing, and moved ignores
    // moves without a press.
    if (event->button() == Qt::LeftButton && capsuleRect().contains(event->position().toPoint()))
        pressed(event->globalPosition());
}

void RecorderPill::mouseMoveEvent(QMouseEvent* event)
{
    moved(event->globalPosition(), nullptr);
}

void RecorderPill::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        released(nullptr);
}
