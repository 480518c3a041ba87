#include "pages/HomeView.h"

#include "app/AppModel.h"

#include <QPointer>
#include <QVBoxLayout>

HomeView::HomeView(AppModel& model, std::function<void()> copyLastTranscript, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    HomeActions actions;
    QPointer<HomeView> self(this);
    actions.primary = [self] {
        if (self)
            self->m_model.performHomePrimaryAction();
    };
    // The step may have moved on since the link was drawn: it acts only while still waiting.
    actions.secondary = [self] {
        if (self && self->m_model.homeStep().kind == HomeStep::Kind::waitingForBrowser)
            self->m_model.account().reopenSignInPage();
    };
    actions.copyLastTranscript = std::move(copyLastTranscript);
    m_content = new HomeContent(values(model), std::move(actions));
    m_content->onTestFieldFocusChanged = [this](bool focused) { testFieldFocusChanged(focused); };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_content);

    // Everything the step, the notice and the transcript read; the meter's ticks are not
    // among them.
    for (auto signal :
         {&AppModel::phaseChanged, &AppModel::accountChanged, &AppModel::hasCredentialChanged,
          &AppModel::microphoneGrantedChanged, &AppModel::accessibilityGrantedChanged,
          &AppModel::targetApplicationNameChanged, &AppModel::targetReadyChanged,
          &AppModel::targetIsSecureChanged, &AppModel::shortcutChanged,
          &AppModel::lastTranscriptChanged})
        connect(&model, signal, this, &HomeView::refresh);
}

HomeContent::Values HomeView::values(const AppModel& model)
{
    HomeContent::Values values;
    values.step = model.homeStep();
    if (const std::optional<AccountNotice> notice = model.homeNotice()) {
        values.notice = notice->text;
        values.noticeIsError = notice->isError;
    }
    values.lastTranscript = model.lastTranscript();
    values.shortcut = model.shortcut().displayName();
    return values;
}

void HomeView::refresh()
{
    m_content->setValues(values(m_model));
}

void HomeView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_model.prepareTarget();
}

void HomeView::testFieldFocusChanged(bool focused)
{
    m_model.setTestFieldFocused(focused);
    // Our own window may hold the target only while the practice field has the focus.
    if (focused)
        m_model.targetTracker().captureCurrentTarget(true, std::nullopt,
                                                     TargetUpdateReason::manual);
}
