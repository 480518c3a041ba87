/*
 * Draws a faint full ring with a brighter arc over it, and moves the arc by a timer that the show
 * and hide events start and stop.
 */
#include "ui/BusyIndicator.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QTimer>

BusyIndicator::BusyIndicator(int size, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
    , m_color(color.isValid() ? color : Theme::muted())
    , m_timer(new QTimer(this))
{
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("In progress"));
    m_timer->setInterval(60);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees at 60 ms each make a full turn in about 0.7 seconds.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(1.5, m_size / 8.0);
    // Inset by a whole pen width so that the stroke is not clipped at the edge: size 16 gives a
    // pen of 2 and a box 12 wide.
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    QColor track = m_color;
    track.setAlphaF(0.25);
    p.setPen(QPen(track, pen));
    p.drawEllipse(box);
    p.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts in sixteenths of a degree, anticlockwise from three o'clock. At angle 0 the arc
    // starts at the top and covers 100 degrees clockwise, and a growing angle turns it clockwise.
    p.drawArc(box, (90 - m_angle) * 16, -100 * 16);
}

// Turns only while on screen, so hidden rows cost nothing.
void BusyIndicator::showEvent(QShowEvent*)
{
    m_timer->start();
}

void BusyIndicator::hideEvent(QHideEvent*)
{
    m_timer->stop();
}
