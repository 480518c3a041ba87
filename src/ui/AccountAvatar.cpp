/*
 * Paints a filled disc with either centred letters or a drawn figure on it, chosen at each paint
 * by whether the stored text is empty. Changing the text only stores it and asks for a repaint, as
 * the size is fixed at construction.
 */
#include "ui/AccountAvatar.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

AccountAvatar::AccountAvatar(int diameter, qreal letterSize, QWidget* parent)
    : QWidget(parent)
    , m_diameter(diameter)
    , m_letterSize(letterSize)
{
    setFixedSize(diameter, diameter);
    // Mouse events pass to the widget beneath, so an avatar placed on a clickable row does not
    // swallow its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AccountAvatar::setInitial(const QString& initial)
{
    if (initial == m_initial)
        return;
    m_initial = initial;
    update();
}

void AccountAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::raised());
    const QRectF box(0, 0, m_diameter, m_diameter);
    painter.drawEllipse(box);
    if (!m_initial.isEmpty()) {
        painter.setPen(Theme::ink());
        painter.setFont(Theme::font(m_letterSize, QFont::DemiBold));
        painter.drawText(box, Qt::AlignCenter, m_initial);
        return;
    }
    // A head and shoulders about as tall as the letters would be.
    const qreal unit = m_diameter * 0.4;
    // With a diameter of 40, unit is 16: the head has radius 4 and its centre lies 4.8 above the
    // middle.
    const QPointF centre = box.center();
    painter.setBrush(Theme::muted());
    painter.drawEllipse(QPointF(centre.x(), centre.y() - unit * 0.3), unit * 0.25, unit * 0.25);
    QPainterPath shoulders;
    const QRectF body(centre.x() - unit * 0.45, centre.y() + unit * 0.05, unit * 0.9, unit * 0.9);
    shoulders.moveTo(body.left(), body.center().y() + unit * 0.05);
    // Runs clockwise from the left of the box over its top to the right, giving the rounded
    // shoulders.
    shoulders.arcTo(body, 180, -180);
    shoulders.closeSubpath();
    painter.drawPath(shoulders);
}
