/*
 * Draws a time in a capsule sized to its text and, when playable, runs an action on a click. The
 * playable flag is fixed at construction and decides the play symbol, the width, the hit area and
 * whether the action is connected at all. sizeHint() and paintEvent() use the same offsets and
 * have to change together.
 */
#include "pages/notes/TimeChip.h"

#include "notes/store/NoteFormat.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace {

constexpr int chipHeight = 20;
constexpr int symbolSize = 7;
constexpr int gap = 4;

QFont clockFont()
{
    return Theme::monospacedDigits(11, QFont::DemiBold);
}

} // namespace

TimeChip::TimeChip(qint64 ms, bool playable, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_ms(ms)
    , m_playable(playable)
{
    setText(NoteFormat::clock(ms));
    setFont(clockFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (playable) {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Play from ") + text());
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
            if (action)
                action();
        });
    } else {
        // Shown alone: not a control, and nothing of its own for accessibility.
        setEnabled(false);
        setFocusPolicy(Qt::NoFocus);
    }
}

QSize TimeChip::sizeHint() const
{
    // Rounded up, so a fractional text width does not cut off the last digit. For a text 30 px
    // wide, a playable chip takes 6 + 7 + 4 + 30 + 7 = 54 px and a plain one 7 + 30 + 7 = 44.
    const int textWidth = qCeil(QFontMetricsF(font()).horizontalAdvance(text()));
    const int leading = m_playable ? 6 + symbolSize + gap : 7;
    return {leading + textWidth + 7, chipHeight};
}

bool TimeChip::hitButton(const QPoint& position) const
{
    return m_playable && rect().contains(position);
}

void TimeChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), chipHeight / 2.0, chipHeight / 2.0);
    p.fillPath(capsule, Theme::raised());
    int x = 7;
    if (m_playable) {
        Symbols::paint(p, QStringLiteral("play.fill"),
                       QRectF(6, (chipHeight - symbolSize) / 2.0, symbolSize, symbolSize),
                       Theme::muted());
        x = 6 + symbolSize + gap;
    }
    p.setPen(Theme::muted());
    p.setFont(font());
    p.drawText(QRect(x, 0, width() - x, chipHeight), Qt::AlignVCenter | Qt::AlignLeft, text());
}
