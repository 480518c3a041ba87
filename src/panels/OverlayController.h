#pragma once

#include "desktop/HUDState.h"
#include "panels/PanelSupport.h"
#include "panels/RecordingHUD.h"
#include "platform/AccessibleElement.h"

#include <QObject>
#include <QPointer>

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

private:
    void move(const QPointF& start, const QPointF& current);

    ScreenEnvironment m_environment;
    HUDState* m_state;
    QPointer<RecordingHUD> m_panel;
};
