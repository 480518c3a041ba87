#pragma once

#include "platform/AccessibleElement.h"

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
};
