#pragma once

#include "desktop/HUDState.h"
#include "panels/PanelSupport.h"
#include "panels/RecordingHUD.h"
#include "platform/AccessibleElement.h"

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <optional>

// Owns the recording panel: created on the first show after a hide, placed once at the top
// right of the element's screen, dragged by the user within the screens, released on hide.
class OverlayController : public QObject
{
    Q_OBJECT

public:
    explicit OverlayController(ScreenEnvironment environment = ScreenEnvironment::fromQt(),
                               QObject* parent = nullptr);
    ~OverlayController() override;

    HUDState* state() const { return m_state; }
    RecordingHUD* panel() const { return m_panel; }

    void show(const AccessibleRef& near);
    void hide();

    // Where the tray icon is (Qt's coordinates), when known: the panel is first placed clear of
    // it, since a tray at the top right sits just where the panel goes.
    std::function<std::optional<QRect>()> keepClearOf;
    // Whether a compositing manager blends the panel's corners; by default asked of the X
    // server when the panel is made. Tests replace it.
    std::function<bool()> compositing = &FloatingPanel::compositing;

private:
    void move(const QPointF& start, const QPointF& current);

    ScreenEnvironment m_environment;
    HUDState* m_state;
    QPointer<RecordingHUD> m_panel;
};
