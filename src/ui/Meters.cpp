/*
 * Turns a level or a used fraction into bar sizes and colours, and paints them. The free functions
 * hold the decisions and touch no widget; the paint handlers call them anew on each repaint with
 * the values stored in the widget, so nothing derived can go stale. LevelMeter can take a new
 * level later, while UsageMeter keeps the fraction it was built with.
 */
#include "ui/Meters.h"

#include "ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

qreal MeterRules::usageFillWidth(double fraction, qreal width)
{
    // Not-a-number has to be caught here: it fails both comparisons below and would come out as a
    // full bar.
    if (std::isnan(fraction) || fraction <= 0)
        return 0;
    // On a 300 wide bar 0.01 gives 3, which is raised to 4, the bar's height, so the round ends
    // keep their shape.
    if (fraction < 1)
        return std::max(qreal(fraction) * width, qreal(4));
    return std::max(width, qreal(4));
}

QColor MeterRules::usageFillColor(double fraction)
{
    return fraction >= 1 ? Theme::warning() : Theme::accent();
}

QList<MeterRules::LevelBar> MeterRules::levelBars(double level, int bars)
{
    static constexpr qreal pattern[] = {6, 12, 16, 14, 10, 7, 12, 9};
    QList<LevelBar> result;
    if (bars <= 0)
        return result;
    const double clamped = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    // Rounding up lights a bar for the faintest level: 0.3 of 5 bars is 1.5, so two are lit.
    const double lit = std::ceil(clamped * bars);
    for (int i = 0; i < bars; ++i)
        result.append(lit > i ? LevelBar{true, pattern[i % 8]} : LevelBar{false, 5});
    return result;
}

LevelMeter::LevelMeter(double level, const QColor& color, int bars, QWidget* parent)
    : QWidget(parent)
    , m_level(level)
    , m_color(color)
    , m_bars(bars)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LevelMeter::setLevel(double level)
{
    m_level = level;
    update();
}

QSize LevelMeter::sizeHint() const
{
    const int count = std::max(m_bars, 0);
    // Five bars need 5 * 3 + 4 * 2 = 23. Without the test a count of zero would give -2.
    return {count > 0 ? count * 3 + (count - 1) * 2 : 0, 18};
}

void LevelMeter::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    qreal x = 0;
    for (const MeterRules::LevelBar& bar : MeterRules::levelBars(m_level, m_bars)) {
        QPainterPath path;
        path.addRoundedRect(QRectF(x, (height() - bar.height) / 2, 3, bar.height), 1.5, 1.5);
        p.fillPath(path, bar.lit ? m_color : Theme::raised());
        x += 5;
    }
}

UsageMeter::UsageMeter(const QString& title, const QString& caption, double fraction,
                       QWidget* parent)
    : QWidget(parent)
    , m_title(title)
    , m_caption(caption)
    , m_fraction(fraction)
{
    setAccessibleName(title);
    setAccessibleDescription(caption);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize UsageMeter::sizeHint() const
{
    // The 7 is the gap and the 4 the bar's height; paintEvent places the bar with the same
    // numbers.
    return {300, QFontMetrics(Theme::rowTitle()).height() + 7 + 4};
}

void UsageMeter::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics titleMetrics(Theme::rowTitle());
    p.setFont(Theme::rowTitle());
    p.setPen(Theme::ink());
    p.drawText(QPointF(0, titleMetrics.ascent()), m_title);
    const QFont captionFont = Theme::secondary();
    p.setFont(captionFont);
    p.setPen(Theme::muted());
    const QFontMetrics captionMetrics(captionFont);
    // Both texts stand on the title's baseline, and the caption ends at the right edge.
    p.drawText(
        QPointF(width() - captionMetrics.horizontalAdvance(m_caption), titleMetrics.ascent()),
        m_caption);
    const qreal barTop = titleMetrics.height() + 7;
    QPainterPath track;
    track.addRoundedRect(QRectF(0, barTop, width(), 4), 2, 2);
    p.fillPath(track, Theme::raised());
    const qreal fill = MeterRules::usageFillWidth(m_fraction, width());
    if (fill > 0) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(0, barTop, fill, 4), 2, 2);
        p.fillPath(bar, MeterRules::usageFillColor(m_fraction));
    }
}
