/*
 * Connects the notes model to the account, the alerts and the recorder pill. configureNotes()
 * installs the callbacks and then loads the notes; from there recordings report back through them.
 * The callbacks hold a QPointer, so one that fires after this model is gone does nothing, or
 * answers "auto" for the language.
 */
#include "app/AppModel.h"
#include "app/DictationPanels.h"
#include "app/RecorderPillHost.h"
#include "notes/controller/NotesModel.h"
#include "service/AccountModel.h"
#include "service/HostedError.h"

#include <QPointer>

// False also when the app runs without a notes model.
bool AppModel::isNotesRecording() const
{
    return m_env.notes && m_env.notes->recording().has_value();
}

void AppModel::configureNotes()
{
    NotesModel* notes = m_env.notes;
    if (!notes) {
        return;
    }
    QPointer<AppModel> self(this);
    notes->language = [self] { return self ? rawValue(self->language()) : QStringLiteral("auto"); };
    notes->onRemaining = [self](const HostedRemaining& remaining) {
        if (self) {
            self->account().applyRemaining(remaining);
        }
    };
    notes->onAccountError = [self](const HostedError& error) {
        if (self) {
            self->account().handle(error);
        }
    };
    notes->onRecordingEnded = [self](const QString& title, const QString& detail) {
        if (self) {
            self->showNotesAlert(title, detail);
        }
    };
    notes->onLimitWarning = [self](const QString& detail) {
        if (self) {
            self->showNotesAlert(QStringLiteral("One minute of recording left"), detail);
        }
    };
    if (m_env.recorderPill) {
        // The order of the three actions matters: stop, add a highlight, open the notes section.
        m_env.recorderPill->setActions(
            [self] {
                if (self && self->m_env.notes)
                    self->m_env.notes->stopRecording();
            },
            [self] {
                if (self && self->m_env.notes)
                    self->m_env.notes->addHighlight();
            },
            [self] {
                if (self)
                    self->showMainWindow(AppSection::notes);
            });
    }
    // The pill follows the recording; views that read the model redraw with it.
    connect(notes, &NotesModel::recordingChanged, this, &AppModel::updateRecorderPill);
    // Comes last, so that anything reported while loading finds the callbacks and the pill
    // connection in place.
    notes->load();
}

// Shared by the end of a recording and the one-minute warning; the button leads to the notes in
// both cases.
void AppModel::showNotesAlert(const QString& title, const QString& detail)
{
    QPointer<AppModel> self(this);
    DictationPanels::Alert alert;
    alert.title = title;
    alert.detail = detail;
    alert.playSound = true;
    alert.actionTitle = QStringLiteral("Open Notes");
    alert.action = [self] {
        if (self) {
            self->showMainWindow(AppSection::notes);
        }
    };
    m_panels->showAlert(std::move(alert));
}
