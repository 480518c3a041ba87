/*
 * Turns the launch arguments into either a lone panel preview or the full program: a recordings
 * store, a model made over it, and a tray item that reads the model through callbacks. Model
 * signals make the tray read again, and window openings are queued so that they run after launch
 * has returned. Quit and reopen requests arrive later and work through the same model pointer,
 * which stays empty in a panel preview, so they check it first.
 */
#include "shell/KelvaneMacApp.h"

#include "app/AppModel.h"
#include "desktop/HUDState.h"
#include "panels/OverlayController.h"
#include "panels/RecordingAlertController.h"
#include "panels/StatusBarController.h"
#include "platform/X11Support.h"
#include "shell/QAPreviewWindow.h"

#include "notes/controller/NotesModel.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <qcoro/qcorotimer.h>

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
    // Released while m_pendingRecordings still exists, because the factory was handed a reference
    // to that store.
    m_model.reset();
}

void KelvaneMacApp::applicationDidFinishLaunching()
{
    // Both panel previews return before a store, model or tray is made. If both switches are
    // given, the alert wins.
    if (m_arguments.contains(QStringLiteral("--qa-recording-alert"))) {
        showAlertPreview();
        return;
    }
    if (m_arguments.contains(QStringLiteral("--qa-floating-hud"))) {
        showPanelPreview();
        return;
    }
    // Must come before the model, whose factory takes this store by reference. The member order
    // also destroys the store after the model.
    m_pendingRecordings = std::make_unique<PendingRecordingStore>(m_pendingFolder);
    m_model = m_makeModel(*m_pendingRecordings);
    AppModel* model = m_model.get();

    // The tray gets callbacks instead of values, so it reads the model's current state at each
    // call. They capture a bare pointer, which holds only because the tray controller is destroyed
    // before the model.
    StatusBarController::Model tray;
    tray.state = [model] {
        return StatusBarState{model->phase(), model->statusTitle(), std::nullopt};
    };
    tray.popoverState = [model] { return model->popoverState(); };
    tray.actions.dictate = [model] { model->dictateFromPopover(); };
    tray.actions.openApp = [model] { model->showMainWindow(AppSection::home); };
    tray.prepareTarget = [model] { model->prepareTarget(); };
    tray.trayForeground = []() -> std::optional<QColor> {
        if (const std::optional<quint32> rgb = X11::systemTrayForeground())
            return QColor::fromRgb(QRgb(*rgb));
        return std::nullopt;
    };
    m_statusBarController = std::make_unique<StatusBarController>(std::move(tray));
    StatusBarController* bar = m_statusBarController.get();
    const auto refresh = [bar] { bar->modelChanged(); };
    // The list compiles only while its signals share one member pointer type, so a signal with
    // other parameters needs its own connect. With the controller as context, the connections end
    // when it is destroyed.
    for (auto signal : {&AppModel::phaseChanged, &AppModel::accountChanged,
                        &AppModel::hasCredentialChanged, &AppModel::microphoneGrantedChanged,
                        &AppModel::accessibilityGrantedChanged, &AppModel::targetReadyChanged,
                        &AppModel::targetIsSecureChanged, &AppModel::targetApplicationNameChanged,
                        &AppModel::shortcutChanged, &AppModel::notesShortcutChanged}) {
        connect(model, signal, bar, refresh);
    }
    bar->installStatusItem();

    if (const std::optional<QString> mode = QAPreviewWindow::mode(m_arguments)) {
        // Runs on a later turn of the event loop, so the mode is copied out of the local optional.
        // With this object as context, the call is dropped if the object is gone by then.
        QTimer::singleShot(
            0, this, [this, mode = *mode] { QAPreviewWindow::show(mode, m_arguments, *m_model); });
    } else {
        // A launch the user made (not the login's, not a preview) opens the main window.
        const bool developer =
            std::any_of(m_arguments.cbegin(), m_arguments.cend(),
                        [](const QString& a) { return a.startsWith(QLatin1String("--qa-")); });
        // For example, "--qa-insert-text=hello" alone opens no window: it is not a window mode,
        // yet its "--qa-" start marks a developer launch.
        if (!developer && !m_arguments.contains(LoginItem::autostartArgument)) {
            QTimer::singleShot(0, this, &KelvaneMacApp::openOnFirstActivation);
        }
    }
    const QString insertPrefix = QStringLiteral("--qa-insert-text=");
    for (const QString& argument : std::as_const(m_arguments)) {
        if (argument.startsWith(insertPrefix)) {
            // "--qa-insert-text=hello" passes on "hello". The returned task is not awaited: the
            // coroutine carries on by itself after launch, and only the first such argument is
            // used.
            insertDeveloperText(QString(argument).remove(insertPrefix));
            break;
        }
    }
}

void KelvaneMacApp::showAlertPreview()
{
    m_qaRecordingAlert = std::make_unique<RecordingAlertController>();
    m_qaRecordingAlert->show(QStringLiteral("Recording stopped unexpectedly"),
                             QStringLiteral("This is a preview of the recording alert."), false,
                             QStringLiteral("Open History"));
}

void KelvaneMacApp::showPanelPreview()
{
    m_qaOverlay = std::make_unique<OverlayController>();
    OverlayController* overlay = m_qaOverlay.get();
    HUDState* state = overlay->state();
    state->setElapsed(QStringLiteral("0:03"));
    state->setLevel(0.72);
    state->setDestination(QStringLiteral("Choose a field after dictation"));
    // Neither callback ends the preview: finishing switches to the transcribing state and shows
    // the panel again, cancelling hides it and brings it back. The bare pointers rely on
    // m_qaOverlay keeping the controller alive.
    state->onFinish = [overlay, state] {
        state->setIsTranscribing(true);
        overlay->show(nullptr);
    };
    state->onCancel = [overlay] {
        overlay->hide();
        overlay->show(nullptr);
    };
    overlay->show(nullptr);
}

QCoro::Task<void> KelvaneMacApp::insertDeveloperText(QString text)
{
    // The delegate can be destroyed during the wait below, so members are read only after this
    // pointer has been checked. The text is a by-value parameter, which the coroutine keeps across
    // the wait.
    QPointer<KelvaneMacApp> self(this);
    co_await QCoro::sleepFor(std::chrono::milliseconds(800));
    if (!self || !m_model) {
        co_return;
    }
    const bool inserted = co_await m_model->insertQAText(text);
    fprintf(stderr, "qa insertion=%s\n", inserted ? "true" : "false");
    fflush(stderr);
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
    // Only a notes recording holds the quit up; a dictation needs no question: its entry and
    // recording are already on disk.
    if (m_quitting) {
        return;
    }
    // Empty when there is no model, as in a panel preview; the quit then goes straight through.
    NotesModel* notes = m_model ? m_model->notes() : nullptr;
    if (notes && notes->recording() && canAsk) {
        QMessageBox box;
        box.setIcon(QMessageBox::Warning);
        box.setText(QStringLiteral("A recording is in progress. Stop and save it?"));
        box.setInformativeText(QStringLiteral("The audio is saved on this computer, and the note "
                                              "is written up the next time Ondrel opens."));
        QPushButton* stop = box.addButton(QStringLiteral("Stop and save"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("Keep recording"), QMessageBox::RejectRole);
        box.setDefaultButton(stop);
        box.exec();
        // Closing the box or pressing Escape counts as "Keep recording". Returning before
        // m_quitting is set lets a later request ask again.
        if (box.clickedButton() != stop) {
            return;
        }
    }
    // Stopped here too when the quit could not ask (a signal, another copy's request).
    if (notes && notes->recording()) {
        // The state is read afresh, since the recording may have ended by itself while the box was
        // open.
        notes->stopRecording();
    }
    // Set only once the quit is certain, so that further requests during shutdown return at the
    // top.
    m_quitting = true;
    QCoreApplication::quit();
}
