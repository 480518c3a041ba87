#pragma once

#include "app/DictationPanels.h"
#include "panels/FieldMicrophoneController.h"
#include "panels/OverlayController.h"
#include "panels/PlacementPrompt.h"
#include "panels/RecordingAlertController.h"

// The application model's panels: the recording panel, the placement prompt, the field
// microphone and the recording alert, each shown on the screen the focus is on.
class ModelPanels final : public DictationPanels
{
public:
    ModelPanels();
    ~ModelPanels() override;

    HUDState& hud() override { return *m_overlay.state(); }
    void showRecordingPanel(const AccessibleRef& near) override { m_overlay.show(near); }
    void hideRecordingPanel() override { m_overlay.hide(); }

    PlacementState& placement() override { return *m_placement.state(); }
    void showPlacement(const QString& message) override { m_placement.show(message); }
    void hidePlacement() override { m_placement.hide(); }

    FieldMicrophoneState& fieldMicrophone() override { return *m_fieldMicrophone.state(); }
    void showFieldMicrophone(const AccessibleRef& element) override
    {
        m_fieldMicrophone.show(element);
    }
    void hideFieldMicrophone() override { m_fieldMicrophone.hide(); }

    void showAlert(Alert alert) override;
    void dismissAlert() override { m_alert.dismiss(); }
    std::optional<QUuid> alertEntryID() const override { return m_alert.entryID(); }
    std::optional<HostedContext> alertServiceStart() const override;
    void redrawAlert(const QString& detail) override;

    OverlayController& overlay() { return m_overlay; }
    PlacementOverlayController& placementOverlay() { return m_placement; }
    FieldMicrophoneController& fieldMicrophoneController() { return m_fieldMicrophone; }
    RecordingAlertController& recordingAlert() { return m_alert; }

private:
    OverlayController m_overlay;
    PlacementOverlayController m_placement;
    FieldMicrophoneController m_fieldMicrophone;
    RecordingAlertController m_alert;
    // What the alert on screen was shown with, while it is.
    std::optional<Alert> m_shown;
};
