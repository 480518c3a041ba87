#pragma once

#include "ui/PageFrame.h"

class AppModel;
class KeyMonitor;
class ShortcutRecorder;

// The settings section of the shortcut that opens the start sheet of a meeting recording. On
// the settings page below the dictation shortcut, so a shortcut the window manager already
// holds can be changed.
class NotesSettingsSection : public ThemeSection
{
    Q_OBJECT

public:
    NotesSettingsSection(AppModel& model, KeyMonitor& keys, QWidget* parent = nullptr);
    ShortcutRecorder* recorder() const { return m_recorder; }

private:
    ShortcutRecorder* m_recorder;
};
