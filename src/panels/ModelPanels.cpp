#include "panels/ModelPanels.h"

ModelPanels::ModelPanels() = default;

ModelPanels::~ModelPanels() = default;

void ModelPanels::showAlert(Alert alert)
{
    m_alert.show(alert.title, alert.detail, alert.playSound, alert.actionTitle, alert.entryID,
                 alert.isWorking, alert.isSuccess, std::move(alert.action));
}
