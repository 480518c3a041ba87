/*
 * Picks a preview from the command line and puts it on screen. The first matching argument becomes
 * the mode, which either names a section of the model's real main window or selects a single panel
 * widget filled with sample state. For a panel, the content step hands over a widget, a size and a
 * transparency flag, and the show step turns that widget into a centred top-level window. The menu
 * preview acts on the real model, not on sample data.
 */
#include "shell/QAPreviewWindow.h"

#include "app/AppModel.h"
#include "desktop/FieldMicrophoneState.h"
#include "desktop/HUDState.h"
#include "desktop/PlacementState.h"
#include "panels/FieldMicrophoneController.h"
#include "panels/FieldMicrophoneGallery.h"
#include "panels/MenuPopoverView.h"
#include "panels/PlacementPrompt.h"
#include "panels/RecordingHUD.h"
#include "shell/MainWindowController.h"
#include "ui/Theme.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QWidget>

namespace QAPreviewWindow {

namespace {

const QStringList windowSwitches = {QStringLiteral("--qa-menu"),
                                    QStringLiteral("--qa-settings"),
                                    QStringLiteral("--qa-hud"),
                                    QStringLiteral("--qa-hud-no-target"),
                                    QStringLiteral("--qa-field-mic"),
                                    QStringLiteral("--qa-field-mic-recording"),
                                    QStringLiteral("--qa-field-mic-gallery"),
                                    QStringLiteral("--qa-placement"),
                                    QStringLiteral("--qa-main")};
// The value form is matched by prefix, apart from the plain "--qa-main" in the list above.
const QString mainPrefix = QStringLiteral("--qa-main=");

} // namespace

std::optional<QString> mode(const QStringList& arguments)
{
    // The whole argument is returned, so a section given after "=" travels with the mode. When
    // several switches are given, the first on the command line wins.
    for (const QString& argument : arguments) {
        if (windowSwitches.contains(argument) || argument.startsWith(mainPrefix)) {
            return argument;
        }
    }
    return std::nullopt;
}

std::optional<AppSection> mainSection(const QString& mode)
{
    if (mode == QLatin1String("--qa-settings"))
        return AppSection::settings;
    if (mode == QLatin1String("--qa-main"))
        return AppSection::home;
    // The text after "=" is looked up as a section's raw value; one that matches no section opens
    // home.
    if (mode.startsWith(mainPrefix))
        return fromRaw<AppSection>(QString(mode).remove(mainPrefix)).value_or(AppSection::home);
    return std::nullopt;
}

Content content(const QString& mode, AppModel& model)
{
    Content c;
    if (mode == QLatin1String("--qa-hud") || mode == QLatin1String("--qa-hud-no-target")) {
        // The widget needs its state at construction, so the state starts without a parent and is
        // given to the widget afterwards, which then deletes it. The other panel branches follow
        // the same order.
        auto* state = new HUDState;
        state->setElapsed(QStringLiteral("0:03"));
        state->setLevel(0.72);
        state->setShortcut(model.shortcut().displayName());
        state->setDestination(mode == QLatin1String("--qa-hud")
                                  ? QStringLiteral("Inserts into Notes")
                                  : QStringLiteral("Choose a field after dictation"));
        c.widget = new RecordingHUD(state, Theme::accent());
        state->setParent(c.widget);
        c.size = QSize(360, 58);
    } else if (mode == QLatin1String("--qa-field-mic-gallery")) {
        auto* idle = new FieldMicrophoneState;
        auto* recording = new FieldMicrophoneState;
        recording->setIsRecording(true);
        // Each button flips its own state, so the idle and recording samples change independently
        // when clicked.
        for (FieldMicrophoneState* state : {idle, recording}) {
            state->onToggle = [state] { state->setIsRecording(!state->isRecording()); };
        }
        c.widget = new FieldMicrophoneGallery(idle, recording);
        idle->setParent(c.widget);
        recording->setParent(c.widget);
        c.size = QSize(420, 170);
    } else if (mode == QLatin1String("--qa-field-mic") ||
               mode == QLatin1String("--qa-field-mic-recording")) {
        auto* state = new FieldMicrophoneState;
        state->setIsRecording(mode == QLatin1String("--qa-field-mic-recording"));
        c.widget = new FieldMicrophoneButton(state, Theme::accent(), Theme::recording());
        state->setParent(c.widget);
        c.size = QSize(44, 44);
        // Makes the window frameless with a see-through background, leaving only what the button
        // paints.
        c.transparent = true;
    } else if (mode == QLatin1String("--qa-placement")) {
        auto* state = new PlacementState;
        c.widget = new PlacementPrompt(state, Theme::accent());
        state->setParent(c.widget);
        c.size = QSize(370, 58);
    } else {
        // This branch takes "--qa-menu" and also any mode not matched above, so a new switch
        // without its own branch would show the menu. The callbacks keep the model's address, so
        // the model must outlive the widget.
        AppModel* m = &model;
        MenuPopoverActions actions;
        actions.dictate = [m] { m->dictateFromPopover(); };
        actions.openApp = [m] { m->showMainWindow(AppSection::home); };
        c.widget = new MenuPopoverView([m] { return m->popoverState(); }, actions);
        c.size = QSize(300, 160);
    }
    return c;
}

void show(const QString& mode, const QStringList& arguments, AppModel& model)
{
    if (const std::optional<AppSection> section = mainSection(mode)) {
        // The model's own window: a preview window beside it would be a second main window as
        // soon as anything shows the main window (the notes shortcut, the pill's clock, an
        // alert's button), and the pill would not know the preview as the window in front.
        model.showMainWindow(*section);
        // Comes after showMainWindow, because the controller has no window until one is shown.
        // Another kind of window host gives null here, and the compact switch is then ignored.
        auto* controller = dynamic_cast<MainWindowController*>(model.mainWindowController());
        if (controller && arguments.contains(QStringLiteral("--qa-compact"))) {
            QMainWindow* window = controller->window();
            // The menu bar takes its height from inside the window, so it is added to the content
            // minimum: with a 25 pixel bar, 940 by 600 becomes 940 by 625.
            window->resize(MainWindowController::minimumContentSize +
                           QSize(0, window->menuBar()->sizeHint().height()));
        }
        return;
    }
    Content c = content(mode, model);
    if (!c.widget) {
        fprintf(stderr, "qa preview unavailable: %s\n", qPrintable(mode));
        return;
    }
    QWidget* window = c.widget;
    // A window of its own, whatever the content was made for (panels are frameless tools).
    window->setParent(nullptr,
                      Qt::Window | (c.transparent ? Qt::FramelessWindowHint : Qt::WindowFlags()));
    window->setWindowTitle(QStringLiteral("Ondrel"));
    if (c.transparent) {
        // Set before the window is first shown, since the native window needs its transparency
        // when it is created.
        window->setAttribute(Qt::WA_TranslucentBackground);
    }
    window->resize(c.size);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Needs the size set just above. A 300 by 160 widget has its centre at (149, 79), so on a
        // free area of 1920 by 1080 at the origin, centred on (959, 539), it moves to (810, 460).
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace QAPreviewWindow
