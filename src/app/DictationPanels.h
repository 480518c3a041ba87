#pragma once

#include "platform/AccessibleElement.h"
#include "service/HostedError.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class FieldMicrophoneState;
class HUDState;
class PlacementState;

// The floating panels the application model drives: the recording panel, the placement prompt,
// the field microphone and the recording alert. The desktop's panels implement it over their
// controllers; tests record the calls.
class DictationPanels
{
public:
    struct Alert
    {
        QString title;
        QString detail;
        bool playSound = false;
        std::optional<QString> actionTitle;
        std::optional<QUuid> entryID;
        bool isWorking = false;
        bool isSuccess = false;
        std::function<void()> action;
        // The detail gives why the service on this computer did not start, in this context: the
        // model draws it again from each later look, and closes the alert once the service is
        // there.
        std::optional<HostedContext> serviceStart;
    };

    virtual ~DictationPanels() = default;

    virtual HUDState& hud() = 0;
    virtual void showRecordingPanel(const AccessibleRef& near) = 0;
    virtual void hideRecordingPanel() = 0;

    virtual PlacementState& placement() = 0;
    virtual void showPlacement(const QString& message) = 0;
    virtual void hidePlacement() = 0;

    virtual FieldMicrophoneState& fieldMicrophone() = 0;
    virtual void showFieldMicrophone(const AccessibleRef& element) = 0;
    // Orders the button out and releases its panel.
    virtual void hideFieldMicrophone() = 0;

    // Replaces any alert on screen.
    virtual void showAlert(Alert alert) = 0;
    virtual void dismissAlert() = 0;
    // The history entry the alert on screen concerns.
    virtual std::optional<QUuid> alertEntryID() const = 0;
    // The context of the alert on screen when it gives why the service did not start.
    virtual std::optional<HostedContext> alertServiceStart() const = 0;
    // Shows the alert on screen again, silently, with `detail` in place of its own; nothing when
    // none is shown or it says that already.
    virtual void redrawAlert(const QString& detail) = 0;
};
