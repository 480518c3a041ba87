#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

// A thin playback bar: the track, the played part, one mark per bookmark and the knob. A click
// or a drag anywhere on it seeks. For assistive technology it is one adjustable element whose
// value text and steps the owner supplies.
class Scrubber : public QWidget
{
    Q_OBJECT

public:
    static constexpr int knobRadius = 6;

    explicit Scrubber(QWidget* parent = nullptr);
    // The track's width: the widget less the knob's reach at both ends.
    double trackWidth() const;

    // The played part of the whole; drawn clamped to 0...1.
    void setFraction(double fraction);
    double fraction() const { return m_fraction; }
    // One fraction per bookmark, drawn where given.
    void setMarkers(std::vector<double> markers);
    const std::vector<double>& markers() const { return m_markers; }
    // The value read out, for example "0:05 of 1:00".
    void setValueText(const QString& text);
    const QString& valueText() const { return m_valueText; }

    // Called with a fraction 0...1 on the first contact and every move of a drag.
    std::function<void(double)> onSeek;
    // Assistive technology's increment and decrement.
    std::function<void()> onIncrement;
    std::function<void()> onDecrement;

    QSize sizeHint() const override { return {200, 16}; }
    QSize minimumSizeHint() const override { return {40, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void seekTo(double x);

    double m_fraction = 0;
    std::vector<double> m_markers;
    QString m_valueText;
    bool m_dragging = false;
};
