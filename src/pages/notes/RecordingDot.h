#pragma once

#include <QWidget>

// The recording colour's dot on a soft halo that reaches 0.55 of the dot's size beyond it on
// every side, so the whole is 2.1 times the dot across. Still, announced as "Recording".
class RecordingDot : public QWidget
{
    Q_OBJECT

public:
    explicit RecordingDot(qreal size, QWidget* parent = nullptr);

    qreal dotSize() const { return m_size; }
    QSize sizeHint() const override;

    // Paints the dot and halo centred in a rectangle, for views that draw it themselves.
    static void paint(QPainter& painter, const QPointF& centre, qreal size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_size;
};
