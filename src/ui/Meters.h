#pragma once

#include <QColor>
#include <QList>
#include <QWidget>

// The rules of the two meters, apart from their widgets so they can be checked as numbers.
namespace MeterRules {

// Width of a usage meter's fill on a bar `width` wide: none at or below 0 (or not a number),
// at least 4 below 1, the whole bar (at least 4) from 1 on.
qreal usageFillWidth(double fraction, qreal width);
// Full (1 or more) shows the warning colour, anything less the accent.
QColor usageFillColor(double fraction);

struct LevelBar
{
    bool lit;
    qreal height;
};
// Bars of a level meter: the clamped level times the count, rounded up, are lit, in the
// heights 6, 12, 16, 14, 10, 7, 12, 9 repeating; unlit bars are 5 high. A negative count
// draws no bars.
QList<LevelBar> levelBars(double level, int bars);

} // namespace MeterRules

// A small row of bars showing an input level; 18 high, 3-wide bars 2 apart.
class LevelMeter : public QWidget
{
    Q_OBJECT

public:
    LevelMeter(double level, const QColor& color, int bars, QWidget* parent = nullptr);

    void setLevel(double level);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_level;
    QColor m_color;
    int m_bars;
};

// A titled bar of how much of an allowance is used, with a caption; one element for
// assistive technologies (title as name, caption as value).
class UsageMeter : public QWidget
{
    Q_OBJECT

public:
    UsageMeter(const QString& title, const QString& caption, double fraction,
               QWidget* parent = nullptr);

    double fraction() const { return m_fraction; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_title;
    QString m_caption;
    double m_fraction;
};
