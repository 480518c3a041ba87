#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointF>
#include <QWidget>

#include <functional>

// What the recorder pill shows and what its controls call; it outlives every panel. The clock
// is written by the application model only.
class RecorderPillState : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    const QString& clock() const { return m_clock; }
    void setClock(const QString& clock);

    std::function<void()> onHighlight;
    std::function<void()> onStop;
    std::function<void()> onOpen;
    // Each step of a drag: where it started and where the pointer is, in the pill's coordinates.
    std::function<void(QPointF from, QPointF to)> onDragChanged;

signals:
    void clockChanged();

private:
    QString m_clock = QStringLiteral("0:00");
};

// The capsule drawn in the floating panel: dot and clock (opens the notes page), a bookmark
// and a stop button. A press that moves 3 or more is a drag of the pill and clicks nothing,
// so a pill dragged by its Stop button keeps recording.
class RecorderPill : public QWidget
{
    Q_OBJECT

public:
    static constexpr QSize pillSize{190, 46};
    static constexpr int dragDistance = 3;

    // `margin`: room around the capsule for its shadow (translucent windows only).
    RecorderPill(RecorderPillState& state, int margin, QWidget* parent = nullptr);

    // The capsule within the widget.
    QRect capsuleRect() const;
    QAbstractButton* openButton() const { return m_open; }
    QAbstractButton* bookmarkButton() const { return m_bookmark; }
    QAbstractButton* stopButton() const { return m_stop; }
    bool isDragging() const { return m_dragging; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Drag bookkeeping shared by the capsule and its buttons; true when the event is taken.
    bool pressed(const QPointF& global);
    bool moved(const QPointF& global, QAbstractButton* button);
    bool released(QAbstractButton* button);
    void updateClock();

    RecorderPillState& m_state;
    int m_margin;
    QAbstractButton* m_open;
    QAbstractButton* m_bookmark;
    QAbstractButton* m_stop;
    bool m_pressed = false;
    bool m_dragging = false;
    QPointF m_dragStart; // in the pill's coordinates
};
