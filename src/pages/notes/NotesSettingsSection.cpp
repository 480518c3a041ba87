/*
 * Builds the settings row for the recording shortcut and keeps its recorder in step with the
 * application model in both directions.
 */
#include "pages/notes/NotesSettingsSection.h"

#include "app/AppModel.h"
#include "panels/ShortcutRecorder.h"

namespace {

ShortcutRecorder* makeRecorder(AppModel& model, KeyMonitor& keys)
{
    auto* recorder = new ShortcutRecorder(keys, model.notesShortcut(), QStringLiteral("recording"));
    recorder->setError(model.notesHotKeyError());
    // The recorder's callbacks hold the model by reference, so it must outlive the recorder.
    recorder->onSet = [&model](const DictationShortcut& shortcut) {
        return model.setNotesShortcut(shortcut);
    };
    recorder->onClearError = [&model] { model.clearNotesHotKeyError(); };
    return recorder;
}

} // namespace

NotesSettingsSection::NotesSettingsSection(AppModel& model, KeyMonitor& keys, QWidget* parent)
    : ThemeSection(QStringLiteral("Meetings"),
                   {new ThemeRow(QStringLiteral("New recording shortcut"),
                                 QStringLiteral("Asks what you are recording. Nothing is recorded "
                                                "until you press Start."),
                                 makeRecorder(model, keys))},
                   parent)
{
    // The recorder is created inside the base class's argument list, where no member can keep it,
    // so it is looked up afterwards among the children. This finds the right one as long as the
    // section holds a single ShortcutRecorder.
    m_recorder = findChild<ShortcutRecorder*>();
    connect(&model, &AppModel::notesShortcutChanged, this,
            [this, &model] { m_recorder->setShortcut(model.notesShortcut()); });
    connect(&model, &AppModel::notesHotKeyErrorChanged, this,
            [this, &model] { m_recorder->setError(model.notesHotKeyError()); });
}
