#pragma once

#include "notes/store/Note.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/PlayerSnapshot.h"
#include "pages/notes/TranscriptEditSheet.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class Clipboard;
#include "pages/notes/NotePopover.h"
class PassageList;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QVBoxLayout;

// The transcript tab of a note's page: the find bar, proposed speaker names, and the passages,
// each with its time chip and actions, the one under the playback position highlighted.
class NoteTranscriptTab : public QWidget
{
    Q_OBJECT

public:
    // How far passages reach beyond the tab's column on each side: the page gives this tab a
    // column that much wider.
    static constexpr int passageOutset = 10;

    NoteTranscriptTab(const Note& note, bool isWorking, NotesActions actions, Clipboard* clipboard,
                      std::function<void(qint64)> play, QWidget* parent = nullptr);
    ~NoteTranscriptTab() override;

    // A new snapshot of the note: only what changed is drawn again.
    void setNote(const Note& note, bool isWorking);
    // The player published: moves the highlight of at most two passages.
    void setPlayback(const PlayerSnapshot& player);

    // Indices in the note's turns of the passages the find text lets through, in order.
    // `textKeys`, when given, are the passages' texts already folded for comparison.
    static std::vector<qsizetype> visibleTurns(const Note& note, const QString& search,
                                               const std::vector<QString>* textKeys = nullptr);
    // The passage under the playback position of this note, if any.
    static std::optional<qsizetype> playingIndex(const Note& note, const PlayerSnapshot& player);
    static QString resultCount(qsizetype count);
    // The empty transcript's text for a note's state.
    static QString emptyText(NoteState state);
    static QString speakerLabelsText(NoteSource source);

    QLineEdit* findField() const { return m_find; }
    QLabel* countLabel() const { return m_count; }
    QAbstractButton* clearButton() const { return m_clear; }
    QAbstractButton* detailsButton() const { return m_details; }
    NotePopover* detailsPopover() const { return m_popover; }
    PassageList* passages() const { return m_list; }
    TranscriptEditSheet* editSheet() const { return m_sheet; }
    const std::optional<TranscriptEditTarget>& editing() const { return m_editing; }
    const std::vector<qsizetype>& shownTurns() const { return m_visible; }

    // The passage's actions menu, opened at a place on the screen.
    void openPassageMenu(qsizetype index, const QPoint& at);
    // The menu's actions, as the passage at `index` offers them.
    void beginEdit(qsizetype index);
    void copyPassage(qsizetype index);
    void bookmarkPassage(qsizetype index);
    bool canEdit() const;
    void toggleDetails();

private:
    void rebuild();
    void refilter();
    void buildSuggestions();
    void closeSheet();
    QCoro::Task<bool> saveEdit(QUuid noteID, TranscriptEditTarget target, QString text,
                               QString speakerName);

    Note m_note;
    bool m_working;
    NotesActions m_actions;
    Clipboard* m_clipboard;
    std::function<void(qint64)> m_play;
    PlayerSnapshot m_player;
    std::optional<TranscriptEditTarget> m_editing;
    std::vector<qsizetype> m_visible;
    // The passages' folded texts, made at the first search of a snapshot.
    std::vector<QString> m_textKeys;

    QVBoxLayout* m_column;
    QWidget* m_findBar = nullptr;
    QLineEdit* m_find = nullptr;
    QLabel* m_count = nullptr;
    QAbstractButton* m_clear = nullptr;
    QAbstractButton* m_details = nullptr;
    QPointer<NotePopover> m_popover;
    QWidget* m_suggestions = nullptr;
    QWidget* m_editedLine = nullptr;
    QWidget* m_noMatch = nullptr;
    QWidget* m_empty = nullptr;
    PassageList* m_list = nullptr;
    QPointer<TranscriptEditSheet> m_sheet;
};
