#pragma once

#include "notes/store/Note.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/PlayerSnapshot.h"

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

// The bookmarks tab of a note's page: the bookmarks in time order, each with its time chip, its
// title or name field, and links to rename or delete it; below them the button that adds a
// bookmark at the playback position while the player holds this note.
class NoteHighlightsTab : public QWidget
{
    Q_OBJECT

public:
    NoteHighlightsTab(const Note& note, NotesActions actions, std::function<void(qint64)> play,
                      QWidget* parent = nullptr);

    void setNote(const Note& note);
    void setPlayback(const PlayerSnapshot& player);

    // The rows' order: by time, bookmarks at the same time in stored order.
    static std::vector<NoteHighlight> ordered(const Note& note);

    const std::optional<QUuid>& editingID() const { return m_editingID; }
    // The name field of the bookmark being renamed; null when none is.
    QLineEdit* nameField() const { return m_field; }
    // The add button; null while adding is not offered.
    QAbstractButton* addButton() const { return m_add; }
    // The button of a row: "Rename", "Delete" or "Save".
    QAbstractButton* rowButton(const QUuid& id, const QString& title) const;

    void beginRename(const QUuid& id);
    void commit();

private:
    void rebuild();
    void refreshAdd();

    Note m_note;
    NotesActions m_actions;
    std::function<void(qint64)> m_play;
    PlayerSnapshot m_player;
    std::optional<QUuid> m_editingID;
    QString m_draft;
    QVBoxLayout* m_rows;
    QLineEdit* m_field = nullptr;
    QAbstractButton* m_add = nullptr;
    QWidget* m_addRow;
};
