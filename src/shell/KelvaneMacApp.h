#pragma once

#include "platform/LoginItem.h"
#include "store/PendingRecordingStore.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AppModel;
class OverlayController;
class QWidget;
class RecordingAlertController;
class StatusBarController;

// The application delegate: builds the long-lived objects at launch in a fixed order, opens the
// main window when the user started the program, and guards every way of quitting.
class KelvaneMacApp : public QObject
{
    Q_OBJECT

public:
    // Makes the model over the waiting-recordings folder the delegate made.
    using ModelFactory = std::function<std::unique_ptr<AppModel>(const PendingRecordingStore&)>;

    KelvaneMacApp(QStringList arguments, ModelFactory makeModel,
                  std::optional<QString> pendingFolder = std::nullopt, QObject* parent = nullptr);
    ~KelvaneMacApp() override;

    // Builds everything, or only a panel preview ("--qa-recording-alert", "--qa-floating-hud"),
    // after which model() stays empty.
    void applicationDidFinishLaunching();
    // The one quit guard: tray, menu, signals and the session's end all come here. A signal or
    // the session ending cannot ask a question: `canAsk` false takes the "Stop and save" road.
    void requestQuit(bool canAsk);
    // Another start of the program asked this one to come forward.
    void reopen();

    AppModel* model() const { return m_model.get(); }
    StatusBarController* statusBarController() const { return m_statusBarController.get(); }

private:
    void openOnFirstActivation();
    void showAlertPreview();
    void showPanelPreview();
    QCoro::Task<void> insertDeveloperText(QString text);

    QStringList m_arguments;
    ModelFactory m_makeModel;
    std::unique_ptr<RecordingAlertController> m_qaRecordingAlert;
    std::unique_ptr<OverlayController> m_qaOverlay;
    std::optional<QString> m_pendingFolder;
    std::unique_ptr<PendingRecordingStore> m_pendingRecordings;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<StatusBarController> m_statusBarController;
    bool m_quitting = false;
};
