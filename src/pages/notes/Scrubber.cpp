/*
 * Draws the playback bar and turns mouse, keyboard and assistive input into the owner's callbacks.
 * Input does not change the fraction here: a press or drag calls onSeek, arrow keys and accessible
 * actions call onIncrement and onDecrement, and the knob moves when the owner calls setFraction.
 * The first Scrubber built installs the accessibility factory, through which Qt gets a
 * ScrubberAccessible that reads valueText back.
 */
#include "pages/notes/Scrubber.h"

#include "ui/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <mutex>

namespace {

// Exposes the scrubber as a slider whose value is its text and whose increase and decrease
// actions step playback.
class ScrubberAccessible : public QAccessibleWidget
{
public:
    explicit ScrubberAccessible(Scrubber* scrubber)
        : QAccessibleWidget(scrubber, QAccessible::Slider, QStringLiteral("Playback position"))
    {}

    Scrubber* scrubber() const { return static_cast<Scrubber*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return scrubber()->valueText();
        if (t == QAccessible::Name)
            return QStringLiteral("Playback position");
        return QAccessibleWidget::text(t);
    }

    int childCount() const override { return 0; }

    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }

    void doAction(const QString& name) override
    {
        if (name == increaseAction() && scrubber()->onIncrement)
            scrubber()->onIncrement();
        else if (name == decreaseAction() && scrubber()->onDecrement)
            scrubber()->onDecrement();
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* scrubberAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String("Scrubber") && object && object->isWidgetType())
        return new ScrubberAccessible(static_cast<Scrubber*>(object));
    // Null lets Qt go on to its other factories for this class.
    return nullptr;
}

} // namespace

Scrubber::Scrubber(QWidget* parent)
    : QWidget(parent)
{
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(scrubberAccessible); });
    setFixedHeight(16);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tab reaches the bar for its arrow keys; a click seeks without taking the focus.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

void Scrubber::setFraction(double fraction)
{
    if (fraction == m_fraction)
        return;
    m_fraction = fraction;
    update();
}

void Scrubber::setMarkers(std::vector<double> markers)
{
    if (markers == m_markers)
        return;
    m_markers = std::move(markers);
    update();
}

void Scrubber::setValueText(const QString& text)
{
    if (text == m_valueText)
        return;
    m_valueText = text;
    // The event is built only while assistive technology is active; the text is stored either way
    // for later reads.
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, text);
        QAccessible::updateAccessibility(&event);
    }
}

void Scrubber::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The knob reaches its radius past both ends of the track.
    p.translate(knobRadius, 0);
    // At 200 wide the track is 188, so a fraction of 0.25 puts the knob's centre at 47 on the
    // track, 53 in the widget.
    const double w = trackWidth();
    const double mid = height() / 2.0;
    const double clamped = std::clamp(m_fraction, 0.0, 1.0);
    QPainterPath track;
    track.addRoundedRect(QRectF(0, mid - 2, w, 4), 2, 2);
    p.fillPath(track, Theme::raised());
    if (clamped > 0) {
        QPainterPath played;
        played.addRoundedRect(QRectF(0, mid - 2, clamped * w, 4), 2, 2);
        p.fillPath(played, Theme::accent());
    }
    // Marks are not clamped, so their fractions must lie in 0...1 to stay on the track. They go
    // over the played part and under the knob.
    for (double marker : m_markers) {
        QPainterPath mark;
        mark.addRoundedRect(QRectF(marker * w - 1.5, mid - 4, 3, 8), 1.5, 1.5);
        p.fillPath(mark, Theme::warning());
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::ink());
    p.drawEllipse(QPointF(clamped * w, mid), knobRadius, knobRadius);
}

double Scrubber::trackWidth() const
{
    return width() - 2 * knobRadius;
}

void Scrubber::seekTo(double x)
{
    // The reverse of the painting: x 53 in a 200-wide bar gives 47 / 188 = 0.25. Contacts beyond
    // the track's ends clamp to 0 or 1, and the floor of 1 avoids dividing by zero when the widget
    // is no wider than the knob.
    if (onSeek)
        onSeek(std::clamp((x - knobRadius) / std::max(trackWidth(), 1.0), 0.0, 1.0));
}

void Scrubber::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_dragging = true;
    seekTo(event->position().x());
}

void Scrubber::mouseMoveEvent(QMouseEvent* event)
{
    // m_dragging stays set after the press, so the held left button is what limits seeking to a
    // drag.
    if (m_dragging && (event->buttons() & Qt::LeftButton))
        seekTo(event->position().x());
}

void Scrubber::keyPressEvent(QKeyEvent* event)
{
    // Without a callback the arrow falls through to QWidget, which leaves the key for the parent.
    if (event->key() == Qt::Key_Right && onIncrement)
        onIncrement();
    else if (event->key() == Qt::Key_Left && onDecrement)
        onDecrement();
    else
        QWidget::keyPressEvent(event);
}
