#include "app/AppModel.h"
#include "audio/LocalQwen.h"
#include "audio/OutsideSpeechService.h"
#include "audio/TranscriptionService.h"
#include "notes/controller/NotesModel.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NotesStore.h"
#include "pages/AccountRow.h"
#include "pages/HistoryView.h"
#include "pages/HomeView.h"
#include "pages/MacSettingsView.h"
#include "pages/MainAppView.h"
#include "pages/WordsView.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotesSectionView.h"
#include "pages/notes/NotesSettingsSection.h"
#include "pages/notes/NotesShellLink.h"
#include "pages/notes/RecorderPillController.h"
#include "panels/ModelPanels.h"
#include "panels/StatusBarController.h"
#include "platform/AccessibilityStatus.h"
#include "platform/AppFolders.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/Clipboard.h"
#include "platform/Defaults.h"
#include "platform/KeyMonitor.h"
#include "platform/LibavPulsePlayback.h"
#include "platform/LogFile.h"
#include "platform/LoginItem.h"
#include "platform/MicrophoneStatus.h"
#include "platform/PrivacySettings.h"
#include "platform/PrivateFiles.h"
#include "platform/PrivateFilesSupport.h"
#include "platform/PulseAudio.h"
#include "platform/SingleInstanceCoordinator.h"
#include "platform/SleepWatcher.h"
#include "platform/TerminationSignals.h"
#include "platform/X11HotKeys.h"
#include "platform/X11WindowSystem.h"
#include "service/AccountModel.h"
#include "service/ConnectionStore.h"
#include "service/CredentialBackend.h"
#include "service/HostedClient.h"
#include "service/HostedTokenStore.h"
#include "service/LocalService.h"
#include "service/SignInClock.h"
#include "shell/KelvaneMacApp.h"
#include "shell/MainWindowController.h"
#include "shell/PreviewNotes.h"
#include "shell/QAPreviewWindow.h"
#include "store/PendingRecordingStore.h"
#include "sync/ReviewArchive.h"
#include "sync/WorkspaceSync.h"
#include "ui/AccessibleControls.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>
#include <QSessionManager>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <optional>

namespace {

// Writes the autostart entry on the pool: it ends in an fsync. (A pointer: g++ 12 destroys a
// coroutine's class parameter passed by value twice.)
QCoro::Task<bool> switchLoginItem(const LoginItem* item, QThreadPool* pool, bool enabled)
{
    QFuture<bool> written = QtConcurrent::run(
        pool, [copy = *item, enabled]() mutable { return copy.setEnabled(enabled); });
    co_return co_await written;
}

// Reads the autostart entry on the pool: what stands there may be anything.
QCoro::Task<LoginItem::Status> readLoginItem(const LoginItem* item, QThreadPool* pool)
{
    QFuture<LoginItem::Status> read =
        QtConcurrent::run(pool, [copy = *item] { return copy.status(); });
    co_return co_await read;
}

} // namespace

int main(int argc, char* argv[])
{
    // Names of files others could have made reach the log: none of them may end a line.
    LogFile::boundMessages();
    AccessibleControls::exposePopups();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ondrel"));
    QApplication::setApplicationVersion(QStringLiteral(ONDREL_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    Theme::apply(app);
    const QStringList arguments = QCoreApplication::arguments();

    // Before any setting is read: an older copy's last write must land first.
    SingleInstanceCoordinator instance(SingleInstanceCoordinator::Settings::standard(arguments));
    if (!instance.shouldContinueLaunching()) {
        return 0;
    }

    const AppFolders folders = AppFolders::standard();
    // Every place others could change at once, the settings' folder with the service's, rather
    // than one per start; the home page shows it first until it is mended.
    const auto placesRefused = [folders]() -> std::optional<PrivateFiles::PlacesRefusal> {
        try {
            folders.ensureForStart(AppFolders::Needs::settingsToo);
        } catch (const PlacesRefused& e) {
            return e.refusal();
        } catch (const FileError&) {
            // Another cause: said where the folder is used.
        }
        return std::nullopt;
    };
    std::optional<QString> startRefusal;
    PrivateFiles::PlacesRefusal startPlaces;
    // A folder refused below for a place the start's refusal names is not said again.
    const auto sayRefused = [&startPlaces](const char* what, const FileError& e) {
        if (const auto* untrusted = dynamic_cast<const PrivateFiles::Untrusted*>(&e);
            untrusted && std::any_of(startPlaces.places.begin(), startPlaces.places.end(),
                                     [&](const PrivateFiles::RefusedPlace& place) {
                                         return place.path == untrusted->place().path;
                                     }))
            return;
        const LogFile::AsShown shown;
        qWarning().noquote() << what << e.message();
    };
    try {
        folders.ensureForStart(AppFolders::Needs::settingsToo);
    } catch (const PlacesRefused& e) {
        startRefusal = e.message();
        startPlaces = e.refusal();
        // Its commands as the window shows them.
        const LogFile::AsShown shown;
        qWarning().noquote() << "folders:" << e.message();
    } catch (const FileError& e) {
        const LogFile::AsShown shown;
        qWarning().noquote() << "folders:" << e.message();
    }
    const QString resources = AppFolders::resourceFolder();
    const std::unique_ptr<Defaults> settings = Defaults::standard();
    ConnectionStore connections;
    const auto pulse = std::make_shared<PulseAudio>();

    // The local speech engine: one worker for the whole process. Its folders are not needed to
    // start: each request makes and checks them again, and reports a refusal.
    LocalQwen::Options local;
    local.resourceFolder = resources;
    local.supportFolder = folders.dataPath();
    local.requestFolder = QDir(folders.cachePath()).filePath(LocalQwen::requestFolderName);
    try {
        folders.cacheFolder();
        PrivateFiles::ensureFolder(local.requestFolder);
    } catch (const FileError& e) {
        sayRefused("local speech worker folders:", e);
    }
    LocalQwen localQwen(local);

    // The one web-service client: the account, the transcription and later the notes use it.
    HostedTokenStore tokens(CredentialBackend::keychain(connections));
    // The web service of this build: our own on loopback, started when nothing answers. Its
    // announcement is looked for where the service keeps it; a runtime folder the service
    // refuses is said by the service's own start, where the account is shown.
    LocalService::Options serviceOptions = LocalService::standard(folders.runtimePath());
    serviceOptions.checkFolders = placesRefused;
    LocalService localService(std::move(serviceOptions));
    const std::unique_ptr<HostedClient> client =
        HostedClient::forBuild(tokens.credentialsProvider(), localService.endpointSource());
    AccountModel account(*client, tokens, *settings, SignInClock::live(),
                         [](const QUrl& url) { return QDesktopServices::openUrl(url); });
    account.setStartRefusal(startRefusal);
    // The site's pages are the local service's own, on its page port. It starts now, and a start
    // it refused is said where the account is shown.
    if (client->usesLocalService()) {
        account.setLocalService([&localService] { return localService.reach(); });
        account.startLocalService();
    }

    // The review archive: its own client of the service, its own worker thread.
    // Its folder is made and checked again by each capture, which reports a refusal.
    ReviewArchive::Options reviewOptions;
    reviewOptions.root = QDir(folders.dataPath()).filePath(AppFolders::reviewArchiveName);
    try {
        folders.reviewArchiveFolder();
    } catch (const FileError& e) {
        sayRefused("review archive folder:", e);
    }
    reviewOptions.defaults = settings.get();
    reviewOptions.service =
        HostedClient::forBuild(tokens.credentialsProvider(), localService.endpointSource());
    ReviewArchive reviewArchive(std::move(reviewOptions));
    QObject::connect(&account, &AccountModel::stateChanged, &reviewArchive,
                     &ReviewArchive::refresh);

    TranscriptionService::Options transcriptionOptions;
    transcriptionOptions.hosted = client.get();
    transcriptionOptions.resourceDirectory = resources;
    transcriptionOptions.credentialProvider = OutsideSpeechService::keyFromKeyring(connections);
    transcriptionOptions.outsideServiceURL = OutsideSpeechService::baseURL(*settings);
    transcriptionOptions.localTranscribe = [&localQwen](const QString& file,
                                                        const QString& language) {
        return localQwen.transcribe(file, language);
    };
    TranscriptionService transcription(transcriptionOptions);

    X11WindowSystem windows;
    AtSpiAccessibility accessibility;
    QtClipboard clipboard;
    X11HotKeys hotKeys;
    QtKeyMonitor keyMonitor;
    AccessibilityStatus accessibilityStatus;
    MicrophoneStatus microphoneStatus(pulse);
    SleepWatcher sleepWatcher;
    TerminationSignals terminationSignals;
    ModelPanels panels;
    const LoginItem loginItem = LoginItem::standard();
    const PrivacySettings privacySettings = PrivacySettings::standard();
    QThreadPool fileWork;
    fileWork.setMaxThreadCount(1);

    // Meeting notes: one lock for every store over the notes folder, and the controller that
    // the model holds (it outlives the model).
    const auto notesLock = std::make_shared<std::mutex>();
    AACNoteExporter noteExporter;
    // A preview window gets a controller that is not live, over a throw-away store.
    std::optional<PreviewNotes> previewNotes;
    if (QAPreviewWindow::mode(arguments)) {
        try {
            previewNotes.emplace(folders.runtimeFolder());
        } catch (const FileError& e) {
            const LogFile::AsShown shown;
            qCritical().noquote() << "preview notes folder:" << e.message();
            return 1;
        }
    }
    NotesEnvironment notesEnvironment =
        previewNotes
            ? previewNotes->environment(&noteExporter)
            : NotesEnvironment::live(
                  std::make_shared<NotesStore>(QString(), notesLock, reviewArchive.noteCapture()),
                  client.get(), &noteExporter, pulse);
    notesEnvironment.writeClipboard = [&clipboard](const QString& text) {
        clipboard.writeText(text);
    };
    notesEnvironment.openPlayback = LibavPulsePlayback::opener(*pulse);
    notesEnvironment.runtimeFolder = [folders] { return folders.runtimeFolder(); };
    NotesModel notes(std::move(notesEnvironment), !previewNotes);
    // The floating pill of a notes recording; the model shows, hides and wires it.
    RecorderPillController recorderPill;
    // The sidebar's recording badge follows the controller.
    NotesShellLink shellNotes(notes);

    KelvaneMacApp* delegateHandle = nullptr; // the quit guard, once the delegate exists
    const auto quit = [&delegateHandle] {
        if (delegateHandle) {
            delegateHandle->requestQuit(true);
        }
    };
    // The main window's content: the sidebar and one page per section that exists.
    const auto mainView = [&](AppModel& model) -> QWidget* {
        MainAppView::Parts parts;
        parts.pages[AppSection::home] = [](AppModel& m) -> QWidget* {
            return new HomeView(m, [&m] { m.copyLastTranscript(); });
        };
        parts.pages[AppSection::history] = [](AppModel& m) -> QWidget* {
            return new HistoryView(m);
        };
        parts.pages[AppSection::words] = [](AppModel& m) -> QWidget* { return new WordsView(m); };
        parts.pages[AppSection::settings] = [&keyMonitor, &reviewArchive,
                                             quit](AppModel& m) -> QWidget* {
            MacSettingsView::Components components;
            components.review = &reviewArchive;
            components.meetingsSection = [&m, &keyMonitor]() -> QWidget* {
                return new NotesSettingsSection(m, keyMonitor);
            };
            return new MacSettingsView(m, keyMonitor, quit, std::move(components));
        };
        // Meetings: the notes screen over the model's controller, with the page of one note.
        parts.pages[AppSection::notes] = [&clipboard](AppModel& m) -> QWidget* {
            return new NotesSectionView(m, *m.notes(), NoteDetailView::factory(&clipboard));
        };
        parts.notes = &shellNotes;
        parts.accountRow = [&model](std::function<void()> onAccount) -> QWidget* {
            auto* row = new AccountRow(model.account().state(), std::move(onAccount));
            QObject::connect(&model, &AppModel::accountChanged, row,
                             [row, &model] { row->setState(model.account().state()); });
            return row;
        };
        return new MainAppView(model, std::move(parts));
    };

    const auto makeModel = [&](const PendingRecordingStore& pending) {
        AppModel::Environment env;
        env.defaults = settings.get();
        env.account = &account;
        env.pendingRecordings = &pending;
        env.panels = &panels;
        env.windows = &windows;
        env.accessibility = &accessibility;
        env.clipboard = &clipboard;
        env.hotKeys = &hotKeys;
        env.keyMonitor = &keyMonitor;
        env.reviewArchive = &reviewArchive;
        env.recorder = AudioRecorder::systemEnvironment(pulse);
        env.transcribe = [&transcription](TranscriptionService::Request request,
                                          TranscriptionService::ProgressHandler progress,
                                          std::stop_token stop) {
            return transcription.transcribe(std::move(request), std::move(progress), stop);
        };
        env.permissions.microphoneGranted = [&microphoneStatus] {
            return microphoneStatus.isAvailable();
        };
        env.permissions.requestMicrophone = [pulse] {
            return AudioRecorder::requestPermission(pulse);
        };
        env.permissions.accessibilityTrusted = [&accessibilityStatus] {
            return accessibilityStatus.isEnabled();
        };
        env.permissions.accessibilityAnswered = [&accessibilityStatus] {
            return accessibilityStatus.waitUntilKnown();
        };
        env.permissions.promptAccessibility = [&accessibilityStatus] {
            accessibilityStatus.requestEnable();
        };
        env.shell.orderOutKeyWindow = [] {
            if (QWidget* window = QApplication::activePopupWidget()) {
                window->close();
            }
        };
        env.loginItem.status = [&loginItem, &fileWork] {
            return readLoginItem(&loginItem, &fileWork);
        };
        env.loginItem.setEnabled = [&loginItem, &fileWork](bool enabled) {
            return switchLoginItem(&loginItem, &fileWork, enabled);
        };
        env.privacySettings.canOpen = [&privacySettings](const QString& anchor) {
            return privacySettings.canOpen(anchor);
        };
        env.privacySettings.open = [&privacySettings](const QString& anchor) {
            return privacySettings.open(anchor);
        };
        env.shell.makeMainWindow = [&, settingsStore =
                                           settings.get()]() -> std::unique_ptr<MainWindowHost> {
            AppModel& model = *delegateHandle->model();
            auto window = std::make_unique<MainWindowController>(
                *settingsStore, [&model, &mainView] { return mainView(model); });
            window->onSelectSection = [&model](AppSection section) {
                model.setSelectedSection(section);
            };
            window->onVisibilityChanged = [&model] { model.updateRecorderPill(); };
            window->onSettings = [&model] { model.showMainWindow(AppSection::settings); };
            window->onQuit = quit;
            window->onHelp = [&account] { account.openSitePage(QStringLiteral("/support")); };
            window->onAbout = [w = window.get()] {
                QMessageBox::about(w->window(), QStringLiteral("About Ondrel"),
                                   QStringLiteral("Ondrel\nDictation at the cursor."));
            };
            return window;
        };
        env.shell.hideApplication = [] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (window->isWindow() && window->isVisible() &&
                    !window->testAttribute(Qt::WA_ShowWithoutActivating)) {
                    window->showMinimized();
                }
            }
        };
        env.arguments = arguments;
        env.notes = &notes;
        env.hasNotesRecorder = true;
        env.recorderPill = &recorderPill;
        env.shell.applicationActive = [] {
            return QGuiApplication::applicationState() == Qt::ApplicationActive;
        };
        return std::make_unique<AppModel>(std::move(env), true);
    };

    // Account saving: one workspace sync over the program's settings and notes folder, set on the
    // account before the launch refresh shows an account; its changes reload the model.
    const PendingRecordingStore syncRecordings;
    WorkspaceSync workspace(*settings, syncRecordings, NotesStore::defaultRoot(), notesLock,
                            client->usesLocalService() ? localService.endpointSource()
                                                       : WorkspaceSync::EndpointSource());
    account.setWorkspace(&workspace);
    QObject::connect(&workspace, &WorkspaceSync::changed, &app, [&delegateHandle] {
        if (delegateHandle && delegateHandle->model()) {
            delegateHandle->model()->reloadSavedData();
        }
    });

    KelvaneMacApp delegate(arguments, makeModel);
    delegateHandle = &delegate;
    delegate.applicationDidFinishLaunching();
    if (!delegate.model()) {
        return QApplication::exec(); // a panel preview
    }
    AppModel& model = *delegate.model();
    panels.overlay().keepClearOf = [&delegate]() -> std::optional<QRect> {
        const StatusBarController* bar = delegate.statusBarController();
        return bar ? bar->iconGeometry() : std::nullopt;
    };

    // A tray program is seldom the active application: permissions also follow the desktop.
    QObject::connect(&accessibilityStatus, &AccessibilityStatus::changed, &model,
                     &AppModel::refreshPermissions);
    QObject::connect(&microphoneStatus, &MicrophoneStatus::changed, &model,
                     &AppModel::refreshPermissions);
    QObject::connect(&sleepWatcher, &SleepWatcher::resumed, &model, &AppModel::systemWoke);
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &model,
                     [&model](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive) {
                             model.applicationBecameActive();
                         } else {
                             model.applicationResignedActive();
                         }
                     });
    instance.onActivate = [&delegate] { delegate.reopen(); };
    instance.onQuitRequested = [&delegate] {
        // Answered at once; the quit itself runs after the answer has gone out.
        QTimer::singleShot(0, &delegate, [&delegate] { delegate.requestQuit(false); });
        return true;
    };
    QObject::connect(&terminationSignals, &TerminationSignals::received, &delegate,
                     [&delegate] { delegate.requestQuit(false); });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate,
                     [&delegate](QSessionManager&) { delegate.requestQuit(false); });

    const int status = QApplication::exec();
    fileWork.waitForDone();
    // What is still waiting to be written goes now, while the event loop's objects exist.
    settings->flush();
    return status;
}
