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
#include "ui/Theme.h"

#include <QGuiApplication>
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
const QString mainPrefix = QStringLiteral("--qa-main=");

} // namespace

std::optional<QString> mode(const QStringList& arguments)
{
    for (const QString& argument : arguments) {
        if (windowSwitches.contains(argument) || argument.startsWith(mainPrefix)) {
            return argument;
        }
    }
    return std::nullopt;
}

Content content(const QString& mode, const QStringList& arguments, AppModel& model,
                const std::function<QWidget*(AppModel&)>& mainView)
{
    Content c;
    if (mode == QLatin1String("--qa-settings") || mode == QLatin1String("--qa-main") ||
        mode.startsWith(mainPrefix)) {
        AppSection section = AppSection::settings;
        if (mode != QLatin1String("--qa-settings")) {
            section =
                fromRaw<AppSection>(QString(mode).remove(mainPrefix)).value_or(AppSection::home);
        }
        model.setSelectedSection(section);
        c.widget = mainView ? mainView(model) : nullptr;
        c.size =
            arguments.contains(QStringLiteral("--qa-compact")) ? QSize(940, 600) : QSize(1120, 720);
    } else if (mode == QLatin1String("--qa-hud") || mode == QLatin1String("--qa-hud-no-target")) {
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
        c.transparent = true;
    } else if (mode == QLatin1String("--qa-placement")) {
        auto* state = new PlacementState;
        c.widget = new PlacementPrompt(state, Theme::accent());
        state->setParent(c.widget);
        c.size = QSize(370, 58);
    } else {
        AppModel* m = &model;
        MenuPopoverActions actions;
        actions.dictate = [m] { m->dictateFromPopover(); };
        actions.openApp = [m] { m->showMainWindow(AppSection::home); };
        c.widget = new MenuPopoverView([m] { return m->popoverState(); }, actions);
        c.size = QSize(300, 160);
    }
    return c;
}

void show(const QString& mode, const QStringList& arguments, AppModel& model,
          const std::function<QWidget*(AppModel&)>& mainView)
{
    Content c = content(mode, arguments, model, mainView);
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
        window->setAttribute(Qt::WA_TranslucentBackground);
    }
    window->resize(c.size);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace QAPreviewWindow
