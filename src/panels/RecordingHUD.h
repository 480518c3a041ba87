#pragma once

#include "desktop/HUDState.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>

class CloseCircleButton;
class PlainTextButton;
class Spinner;

// Heights of the seven level bars for a level: 5 + level x 18 x w, w = 1 - |i - 3| / 5.
namespace LevelBars {
QList<qreal> heights(double level);
qreal opacity(int index);
} // namespace LevelBars

// The recording panel's strip, 360 x 58 (wider only where the system font needs it for the whole
// finish instruction): handle, recording dot, level bars, time, finish
// button and the style and destination line, or a spinner and "Transcribing…"; a close button
// in both looks. A drag anywhere on it reports through the state's onDragChanged.
class RecordingHUD : public QWidget
{
    Q_OBJECT

public:
    RecordingHUD(HUDState* state, const QColor& accent, QWidget* parent = nullptr);

    static constexpr QSize panelSize{360, 58};

    QAbstractButton* finishButton() const;
    QAbstractButton* closeButton() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();
    QString secondLine() const;

    QPointer<HUDState> m_state;
    QColor m_accent;
    PlainTextButton* m_finish;
    CloseCircleButton* m_close;
    Spinner* m_spinner;
    std::optional<QPointF> m_dragStart;
    bool m_dragging = false;
};
