/*
 * Draws the recording dot over its halo, either as a widget or through the static paint into
 * another view's painter.
 */
#include "pages/notes/RecordingDot.h"

#include "ui/Theme.h"

#include <QPainter>

#include <cmath>

RecordingDot::RecordingDot(qreal size, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
{
    setAccessibleName(QStringLiteral("Recording"));
    setFixedSize(sizeHint());
}

QSize RecordingDot::sizeHint() const
{
    // Rounded up so the halo fits: a size of 8 gives 16.8, so 17.
    const int side = int(std::ceil(m_size * 2.1));
    return {side, side};
}

void RecordingDot::paint(QPainter& painter, const QPointF& centre, qreal size)
{
    // The painter may belong to another view, so its state is put back afterwards.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::recordingSoft());
    const qreal halo = size * 2.1 / 2;
    painter.drawEllipse(centre, halo, halo);
    painter.setBrush(Theme::recording());
    painter.drawEllipse(centre, size / 2, size / 2);
    painter.restore();
}

void RecordingDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()).center(), m_size);
}
