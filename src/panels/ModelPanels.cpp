/*
 * Hands the model's alerts to the recording alert controller and keeps a copy of the last one,
 * from which a redraw builds the alert again with new text.
 */
#include "panels/ModelPanels.h"

ModelPanels::ModelPanels() = default;

ModelPanels::~ModelPanels() = default;

void ModelPanels::showAlert(Alert alert)
{
    // Copied before the action is moved out below, so that a redraw still has it.
    m_shown = alert;
    m_alert.show(alert.title, alert.detail, alert.playSound, alert.actionTitle, alert.entryID,
                 alert.isWorking, alert.isSuccess, std::move(alert.action));
}

std::optional<HostedContext> ModelPanels::alertServiceStart() const
{
    // Closed by the user or replaced: only the alert still on screen counts.
    return m_alert.panel() && m_shown ? m_shown->serviceStart : std::nullopt;
}

void ModelPanels::redrawAlert(const QString& detail)
{
    if (!m_alert.panel() || !m_shown || m_shown->detail == detail)
        return;
    Alert alert = *m_shown;
    alert.detail = detail;
    alert.playSound = false;
    showAlert(std::move(alert));
}
