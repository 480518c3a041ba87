/*
 * A checkable button painted as a capsule with a knob: clicks toggle it through QAbstractButton,
 * while setOn() follows the model silently.
 */
#include "pages/ThemeSwitch.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QSignalBlocker>

ThemeSwitch::ThemeSwitch(const QString& accessibleLabel, QWidget* parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setAccessibleName(accessibleLabel);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void ThemeSwitch::setOn(bool on)
{
    // Blocks toggled() until the function returns, so showing the model's value cannot write it
    // back.
    const QSignalBlocker blocker(this);
    setChecked(on);
}

void ThemeSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? Theme::accent() : Theme::raised());
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // At 36 by 20 the track is 19 high and the knob 15; its left edge is at 2.5 when off and 18.5
    // when on.
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(isChecked() ? Theme::onAccent() : Theme::muted());
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}
