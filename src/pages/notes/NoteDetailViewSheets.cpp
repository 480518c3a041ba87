// The page's Share menu and the sheets it opens: the confirmations, the speaker names and
// "Save as text file".
#include "pages/notes/NoteDetailView.h"

#include "notes/controller/NotesModel.h"
#include "notes/store/NotePlayer.h"
#include "pages/notes/NoteHighlightsTab.h"
#include "pages/notes/NoteSharing.h"
#include "pages/notes/NoteSummaryTab.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/PlayerBar.h"
#include "pages/notes/SpeakerNamesSheet.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Sheets.h"
#include "ui/Spinner.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <algorithm>

// Builds a fresh menu from the current snapshot, and the caller owns it. The entries call the
// action record, and one whose action is empty does nothing when chosen.
std::unique_ptr<QMenu> NoteDetailView::makeShareMenu()
{
    auto menu = std::make_unique<QMenu>(this);
    // Copied, and captured by value in each entry, so a snapshot handed over while the menu or the
    // save dialog is open cannot change which note is shared.
    const Note note = m_snapshot.note;
    menu->addAction(QStringLiteral("Copy as text"), this, [this, note] {
        if (m_actions.copyShare)
            m_actions.copyShare(note);
    });
    menu->addAction(QStringLiteral("Save as text file…"), this, [this, note] {
        // A missing Documents folder would leave the dialog in the program's working folder.
        const QString folder = QFileInfo(m_services.documentsFolder).isDir()
                                   ? m_services.documentsFolder
                                   : m_services.homeFolder;
        const QString name = NoteSharing::fileName(note);
        // Both ways of choosing a file end here. An empty path means the choice was cancelled. The
        // save is asynchronous and its result is dropped; the page is only the context of that
        // empty callback.
        const auto save = [this, note](const QString& path) {
            if (!path.isEmpty() && m_actions.saveShare)
                QCoro::connect(m_actions.saveShare(note, path), this, [](bool) {});
        };
        // With a replacement chooser the path comes back at once, so no dialog is made and
        // m_saveDialog stays as it was.
        if (m_services.chooseFile) {
            save(m_services.chooseFile(window(), QDir(folder).filePath(name)));
            return;
        }
        // The pointer clears itself when the dialog is destroyed, so a second request is ignored
        // only while the first dialog exists.
        if (m_saveDialog)
            return;
        // A window-modal sheet opened without a loop: the page may go while it is open, and takes
        // the sheet along once the dialog's own questions (replace, delete) have returned.
        auto* dialog = new QFileDialog(window(), QStringLiteral("Save as text file"), folder,
                                       QStringLiteral("Text (*.txt)"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->selectFile(name);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The connection keeps its own copy of the lambda and its note, which therefore outlive
        // the menu. Cancelling does not emit fileSelected, so nothing is saved then.
        connect(dialog, &QFileDialog::fileSelected, this, save);
        m_saveDialog = dialog;
        dialog->open();
    });
    // Decided when the menu is built: without both a way to send e-mail and an action for it, the
    // entry is left out instead of shown disabled.
    if (NoteSharing::canEmail() && m_actions.emailShare)
        menu->addAction(QStringLiteral("Send by e-mail…"), this, [this, note] {
            QCoro::connect(m_actions.emailShare(note), this, [](bool) {});
        });
    return menu;
}

// Asks before one of the three irreversible actions. It returns while the question is still open,
// so the action runs later from the button's signal, and a second request during that time is
// ignored.
void NoteDetailView::confirm(Confirm which)
{
    if (m_confirmation)
        return;
    struct Text
    {
        QString title;
        QString button;
        QString message;
        std::function<void(const QUuid&)> action;
    };
    // Called on the spot to pick the wording and the action together. The restore case leaves the
    // switch for the final return, so there is a result on every path without a default label.
    const Text text = [&]() -> Text {
        switch (which) {
        case Confirm::deleteNote:
            return {QStringLiteral("Delete this note?"), QStringLiteral("Delete note"),
                    QStringLiteral("This removes the note, its transcript and its audio from this "
                                   "computer. It cannot be undone."),
                    m_actions.deleteNote};
        case Confirm::removeAudio:
            return {QStringLiteral("Remove the audio?"), QStringLiteral("Remove audio"),
                    QStringLiteral("The transcript and summary stay. The recording is deleted "
                                   "from this computer and cannot be played again."),
                    m_actions.removeAudio};
        case Confirm::restore:
            break;
        }
        return {QStringLiteral("Restore the original transcript?"),
                QStringLiteral("Restore original"),
                QStringLiteral("This replaces your transcript edits with the original "
                               "transcription. Refresh the summary afterward."),
                m_actions.restoreTranscript};
    }();
    auto* box = new QMessageBox(window());
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(text.title);
    box->setText(text.title);
    box->setInformativeText(text.message);
    QPushButton* confirmButton = box->addButton(text.button, QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter and Escape both land on Cancel, so the destructive button needs a deliberate choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Taken now, so the answer applies to the note the question was asked about even if the page
    // has since been handed another snapshot.
    const QUuid id = m_snapshot.note.id;
    // The action is copied into the handler because the local text is gone by the time a button is
    // clicked. Clicking Cancel also arrives here and falls through the comparison.
    connect(box, &QMessageBox::buttonClicked, this,
            [confirmButton, id, action = text.action](QAbstractButton* clicked) {
                if (clicked == confirmButton && action)
                    action(id);
            });
    m_confirmation = box;
    box->open();
}

void NoteDetailView::renameSpeakers()
{
    if (m_speakerSheet)
        return;
    // Looks the name up with find because indexing the map would add an entry to the snapshot. A
    // speaker without a name gives an empty string.
    const auto name = [this](const QString& key) {
        const auto found = m_snapshot.note.speakerNames.find(key);
        return found == m_snapshot.note.speakerNames.end() ? QString() : found->second;
    };
    const QUuid id = m_snapshot.note.id;
    auto* sheet = new SpeakerNamesSheet(
        name(Note::youSpeaker), name(Note::themSpeaker), nullptr,
        [this, id](const QString& you, const QString& them) {
            if (m_actions.setSpeakerNames)
                m_actions.setSpeakerNames(id, you, them);
            // Closing also deletes the sheet, which clears the pointer and lets the next request
            // open a new one. The pointer is checked after the action has run, in case the sheet
            // is already gone.
            if (m_speakerSheet)
                m_speakerSheet->close();
        },
        window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_speakerSheet = sheet;
    sheet->open();
}
