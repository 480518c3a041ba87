/*
 * Lists a note's bookmarks in time order, with a time chip to play from each, and offers to add
 * one at the player's position. The note comes in through setNote and the position through
 * setPlayback; both refresh the add button, but only a change in the bookmarks or the audio fields
 * rebuilds the rows. Edits leave through the action record and m_note is not altered here, so a
 * rename or deletion shows once a new note is handed in. A rename in progress lives in m_editingID
 * and m_draft, outside the row widgets, so it survives a rebuild.
 */
#include "pages/notes/NoteHighlightsTab.h"

#include "notes/store/NoteFormat.h"
#include "pages/notes/NotePageParts.h"
#include "pages/notes/TimeChip.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

NoteHighlightsTab::NoteHighlightsTab(const Note& note, NotesActions actions,
                                     std::function<void(qint64)> play, QWidget* parent)
    : QWidget(parent)
    , m_note(note)
    , m_actions(std::move(actions))
    , m_play(std::move(play))
    , m_addRow(new QWidget)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(0);
    // The rows get a container of their own, so a rebuild can empty m_rows without touching the
    // add button below.
    auto* rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    column->addWidget(rows);
    auto* add = new QVBoxLayout(m_addRow);
    add->setContentsMargins(0, 14, 0, 0);
    auto* button = new ThemedButton(QString(), ThemedButtonKind::quiet);
    button->setSymbol(QStringLiteral("flag"));
    add->addWidget(button, 0, Qt::AlignLeft);
    m_add = button;
    // The note shown and the moment the label names: a recording in progress must not get it.
    connect(button, &QAbstractButton::clicked, this, [this] {
        if (m_actions.bookmark && m_player.noteID == m_note.id)
            m_actions.bookmark(m_note.id, m_player.positionMs);
    });
    column->addWidget(m_addRow);
    column->addStretch(1);
    // These come last because they use m_rows, m_addRow and m_add, which must exist by then.
    rebuild();
    refreshAdd();
}

std::vector<NoteHighlight> NoteHighlightsTab::ordered(const Note& note)
{
    std::vector<NoteHighlight> rows = note.highlights;
    // Stable, so bookmarks at the same moment keep their stored order: A at 9000, B at 3000 and C
    // at 3000 come out as B, C, A.
    std::stable_sort(rows.begin(), rows.end(), [](const NoteHighlight& a, const NoteHighlight& b) {
        return a.atMs < b.atMs;
    });
    return rows;
}

void NoteHighlightsTab::setNote(const Note& note)
{
    // Compared before m_note is replaced. A note that differs elsewhere, say in its title, leaves
    // the rows alone, and with them the field being typed in.
    const bool same = note.highlights == m_note.highlights && note.audioFile == m_note.audioFile &&
                      note.audioRemoved == m_note.audioRemoved;
    m_note = note;
    if (!same)
        rebuild();
    refreshAdd();
}

// Leaves the rows alone, since nothing in them depends on the player; a moving position costs one
// label update at most.
void NoteHighlightsTab::setPlayback(const PlayerSnapshot& player)
{
    m_player = player;
    refreshAdd();
}

void NoteHighlightsTab::refreshAdd()
{
    // The button needs audio that still exists and a player holding this very note, because the
    // position it offers is the player's.
    const bool offered = m_note.audioFile && !m_note.audioRemoved && m_player.noteID == m_note.id;
    m_addRow->setVisible(offered);
    const QString label =
        QStringLiteral("Add bookmark at ") + NoteFormat::clock(m_player.positionMs);
    // Updates that give the same text skip the new size calculation.
    if (m_add->text() != label) {
        m_add->setText(label);
        m_add->updateGeometry();
    }
}

QAbstractButton* NoteHighlightsTab::rowButton(const QUuid& id, const QString& title) const
{
    // Matches the id stored on the button as well as its text, since the texts repeat from row to
    // row. A row being renamed has Save in place of Rename and Delete, so asking for those gives
    // null.
    for (auto* button : findChildren<QAbstractButton*>())
        if (button->property("bookmark").toUuid() == id && button->text() == title)
            return button;
    return nullptr;
}

void NoteHighlightsTab::beginRename(const QUuid& id)
{
    const auto found = std::find_if(m_note.highlights.begin(), m_note.highlights.end(),
                                    [&](const NoteHighlight& h) { return h.id == id; });
    if (found == m_note.highlights.end())
        return;
    // The stored label, not the title: an unnamed bookmark starts empty.
    m_draft = found->label;
    // Both the draft and the id must be set before the rebuild, which creates the field from them.
    m_editingID = id;
    rebuild();
}

// Reached from Return in the field and from the Save button. With no rename in progress it does
// nothing, so a repeated call is harmless.
void NoteHighlightsTab::commit()
{
    if (!m_editingID)
        return;
    const QUuid id = *m_editingID;
    // Read before the rebuild, which discards the field. The text is passed on even when empty.
    const QString draft = m_field ? m_field->text() : m_draft;
    m_editingID.reset();
    m_draft.clear();
    rebuild();
    // Called last, when the editing state is already cleared, so a new note handed in from within
    // the action finds the tab at rest.
    if (m_actions.renameHighlight)
        m_actions.renameHighlight(m_note.id, id, draft);
}

void NoteHighlightsTab::rebuild()
{
    setUpdatesEnabled(false);
    // Cleared before the rows are removed, so it does not go on pointing at a field from the old
    // rows.
    m_field = nullptr;
    clearLayout(m_rows);
    if (m_note.highlights.empty()) {
        auto* empty = new QWidget;
        auto* box = new QVBoxLayout(empty);
        box->setContentsMargins(0, 8, 0, 0);
        box->addWidget(new InlineEmptyState(
            QStringLiteral("flag"),
            QStringLiteral(
                "Mark a moment while recording, or while you listen, and it is kept here.")));
        m_rows->addWidget(empty);
    }
    // Unlike the add button, the chips do not require the player to hold this note.
    const bool playable = m_note.audioFile && !m_note.audioRemoved;
    for (const NoteHighlight& highlight : ordered(m_note)) {
        auto* row = new QWidget;
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 9, 0, 9);
        line->setSpacing(10);
        // The time and the id are copied for the handlers, because the sorted list is a temporary
        // that ends with the loop.
        const qint64 at = highlight.atMs;
        line->addWidget(new TimeChip(at, playable, [this, at] {
            if (m_play)
                m_play(at);
        }));
        const QUuid id = highlight.id;
        // An empty m_editingID equals no id, so without a rename every row shows its title.
        const bool editing = m_editingID == id;
        if (editing) {
            m_field = new QLineEdit(m_draft);
            m_field->setPlaceholderText(QStringLiteral("Name this bookmark"));
            applyThemeFieldBackground(m_field);
            // Each keystroke is mirrored into the draft, so a rebuild caused by a new note refills
            // the field with what was typed so far.
            connect(m_field, &QLineEdit::textChanged, this,
                    [this](const QString& t) { m_draft = t; });
            connect(m_field, &QLineEdit::returnPressed, this, &NoteHighlightsTab::commit);
            line->addWidget(m_field, 1);
        } else {
            line->addWidget(
                new ClampedText(Note::highlightTitle(highlight), Theme::body(), Theme::ink(), 2),
                1);
        }
        line->addSpacing(8);
        const auto link = [&](const QString& title) {
            auto* button = new LinkButton(title, Theme::muted());
            button->setProperty("bookmark", id);
            line->addWidget(button);
            return button;
        };
        if (editing) {
            auto* save = new ThemedButton(QStringLiteral("Save"), ThemedButtonKind::quiet);
            save->setProperty("bookmark", id);
            line->addWidget(save);
            connect(save, &QAbstractButton::clicked, this, &NoteHighlightsTab::commit);
        } else {
            connect(link(QStringLiteral("Rename")), &QAbstractButton::clicked, this,
                    [this, id] { beginRename(id); });
            // Only asks for the deletion; the row stays until setNote brings a note without this
            // bookmark.
            connect(link(QStringLiteral("Delete")), &QAbstractButton::clicked, this, [this, id] {
                if (m_actions.deleteHighlight)
                    m_actions.deleteHighlight(m_note.id, id);
            });
        }
        column->addLayout(line);
        column->addWidget(new Hairline);
        m_rows->addWidget(row);
    }
    setUpdatesEnabled(true);
}
