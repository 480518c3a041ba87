/*
 * Draws twelve spokes whose brightness moves on one place every 80 ms, a full turn in 0.96 s, with
 * a timer that runs from the show event to the hide event.
 */
#include "ui/Spinner.h"

#include <QPainter>

Spinner::Spinner(const QColor& color, int size, QWidget* parent)
    : QWidget(parent)
    , m_color(color)
    , m_size(size)
{
    setFixedSize(size, size);
    setAccessibleName(QStringLiteral("In progress"));
    m_timer.setInterval(80);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % 12;
        update();
    });
}

void Spinner::showEvent(QShowEvent*)
{
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent*)
{
    m_timer.stop();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = m_size / 2.0 - 1;
    for (int i = 0; i < 12; ++i) {
        QColor color = m_color;
        // The spoke at m_step is faintest at 0.2 and the one before it is full at 1.0. Adding 12
        // keeps the remainder from going negative.
        color.setAlphaF(float(0.2 + 0.8 * (((i - m_step + 12) % 12) / 11.0)));
        p.save();
        p.translate(centre);
        p.rotate(i * 30.0);
        p.setPen(QPen(color, std::max(1.5, m_size / 9.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -outer * 0.5), QPointF(0, -outer));
        p.restore();
    }
}
