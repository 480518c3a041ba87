#include "shell/KelvaneMacApp.h"

#include "app/AppModel.h"
#include "desktop/panels/StatusBarController.h"

#include <QApplication>
#include <QTimer>

KelvaneMacApp::KelvaneMacApp(QStringList arguments, ModelFactory makeModel,
                             std::optional<QString> pendingFolder, QObject* parent)
    : QObject(parent)
    , m_arguments(std::move(arguments))
    , m_makeModel(std::move(makeModel))
    , m_pendingFolder(std::move(pendingFolder))
{}

KelvaneMacApp::~KelvaneMacApp()
{
    // The tray reads the model: it goes first.
    m_statusBarController.reset();
    m_model.reset();
}

void KelvaneMacApp::applicationDidFinishLaunching()
{
    m_pendingRecordings = std::make_unique<PendingRecordingStore>(m_pendingFolder);
    m_model = m_makeModel(*m_pendingRecordings);
    AppModel* model = m_model.get();

    StatusBarController::Model tray;
    tray.state = [model] {
        return StatusBarState{model->phase(), model->statusTitle(), std::nullopt};
    };
    tray.popoverState = [model] { return model->popoverState(); };
    tray.actions.dictate = [model] { model->dictateFromPopover(); };
    tray.actions.toggleRecording = [model] { model->toggleNotesRecordingFromPopover(); };
    tray.actions.openApp = [model] { model->showMainWindow(AppSection::home); };
    tray.prepareTarget = [model] { model->prepareTarget(); };
    m_statusBarController = std::make_unique<StatusBarController>(std::move(tray));
    StatusBarController* bar = m_statusBarController.get();
    const auto refresh = [bar] { bar->modelChanged(); };
    for (auto signal : {&AppModel::phaseChanged, &AppModel::accountChanged,
                        &AppModel::hasCredentialChanged, &AppModel::microphoneGrantedChanged,
                        &AppModel::accessibilityGrantedChanged, &AppModel::targetReadyChanged,
                        &AppModel::targetIsSecureChanged, &AppModel::targetApplicationNameChanged,
                        &AppModel::shortcutChanged, &AppModel::notesShortcutChanged}) {
        connect(model, signal, bar, refresh);
    }
    bar->installStatusItem();

    // A launch the user made (not the login's, not a preview) opens the main window.
    const bool preview =
        std::any_of(m_arguments.cbegin(), m_arguments.cend(),
                    [](const QString& a) { return a.startsWith(QLatin1String("--qa-")); });
    if (!preview && !m_arguments.contains(autostartArgument)) {
        QTimer::singleShot(0, this, &KelvaneMacApp::openOnFirstActivation);
    }
}

void KelvaneMacApp::openOnFirstActivation()
{
    if (m_model) {
        m_model->showMainWindow(AppSection::home);
    }
}

void KelvaneMacApp::reopen()
{
    if (m_model) {
        m_model->showMainWindow(AppSection::home);
    }
}

void KelvaneMacApp::requestQuit(bool canAsk)
{
    // Meeting notes, the only recording that could be kept going, are not built yet; a
    // dictation needs no question: its entry and recording are already on disk.
    Q_UNUSED(canAsk);
    if (m_quitting) {
        return;
    }
    m_quitting = true;
    QCoreApplication::quit();
}
