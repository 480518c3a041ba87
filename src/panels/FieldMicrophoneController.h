#pragma once

#include "desktop/AXOverlayGeometry.h"
#include "desktop/FieldMicrophoneState.h"
#include "panels/PanelSupport.h"
#include "platform/AccessibleElement.h"

#include <QAbstractButton>
#include <QColor>
#include <QObject>
#include <QPointer>

#include <functional>

class QVariantAnimation;

// The round button in a 44 x 44 frame: "mic.fill" on the accent colour, or "stop.fill" on the
// recording colour while recording; only the inscribed circle takes clicks.
class FieldMicrophoneButton : public QAbstractButton
{
    Q_OBJECT

public:
    FieldMicrophoneButton(FieldMicrophoneState* state, const QColor& accent,
                          const QColor& recording, QWidget* parent = nullptr);

    static constexpr QSize panelSize{44, 44};
    // The drawn button inside the panel.
    static constexpr QRect circleFrame() { return QRect(6, 6, 32, 32); }
    QSize sizeHint() const override { return panelSize; }
    // The fill as drawn now (mid-way during the 0.12 s change of look).
    QColor fillColor() const;
    QString symbol() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    void refresh();

    QPointer<FieldMicrophoneState> m_state;
    QColor m_accent;
    QColor m_recording;
    QVariantAnimation* m_animation;
    qreal m_mix = 0; // 0 idle look, 1 recording look
};

// Places the field microphone beside the focused field of another application, or hides it
// when no place qualifies.
class FieldMicrophoneController : public QObject
{
    Q_OBJECT

public:
    explicit FieldMicrophoneController(ScreenEnvironment environment = ScreenEnvironment::fromQt(),
                                       QObject* parent = nullptr);
    ~FieldMicrophoneController() override;

    FieldMicrophoneState* state() const { return m_state; }
    FieldMicrophoneButton* panel() const { return m_panel; }

    void show(const AccessibleRef& element);
    void hide();

    // The element under a point; by default asked of the target's window. Tests replace it.
    std::function<AXOverlayGeometry::HitTest(const AccessibleRef& target)> hitTestFor;
    // Whether a compositing manager blends the panel's corners; by default asked of the X
    // server when the panel is made. Tests replace it.
    std::function<bool()> compositing;

private:
    ScreenEnvironment m_environment;
    FieldMicrophoneState* m_state;
    QPointer<FieldMicrophoneButton> m_panel;
};
