/*
 * Shows a note's passages with a find field, name suggestions and a menu on each passage. m_note
 * is the tab's own snapshot, and the rows, the search and the menus work with indices into its
 * turns. setNote() either keeps the rows or goes through rebuild(), which ends in refilter();
 * typing in the find field calls refilter() alone. refilter() picks the visible indices, gives
 * them to the list and then marks the playing passage. Changes to the note leave through
 * NotesActions, an edit by way of beginEdit(), the sheet and saveEdit().
 */
#include "pages/notes/NoteTranscriptTab.h"

#include "notes/processing/NoteLocator.h"
#include "notes/processing/SpeakerNameSuggester.h"
#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/NoteExport.h"
#include "notes/store/NoteFormat.h"
#include "pages/notes/NotePageParts.h"
#include "pages/notes/NotePopover.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/PassageList.h"
#include "pages/notes/TimeChip.h"
#include "pages/notes/TurnView.h"
#include "platform/Clipboard.h"
#include "platform/Text.h"
#include "ui/AccessibleControls.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A borderless button showing one symbol.
QToolButton* symbolButton(const QString& symbol, int size, const QColor& color,
                          const QString& accessibleName)
{
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(Symbols::icon(symbol, size, color));
    button->setIconSize(QSize(size, size));
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                         "QToolButton::menu-indicator { image: none; }"));
    return button;
}

// The passage's actions button, drawn by hand: a transcript has one per passage, and a button
// with a style sheet and an icon of its own takes milliseconds to make and polish.
class PassageMenuButton : public QAbstractButton
{
public:
    explicit PassageMenuButton(const QString& accessibleName)
    {
        setAccessibleName(accessibleName);
        setToolTip(accessibleName);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(28, 28);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Symbols::paint(p, QStringLiteral("ellipsis"),
                       QRectF(QRectF(rect()).center() - QPointF(8, 8), QSizeF(16, 16)),
                       Theme::muted());
    }
};

QColor speakerColor(const QString& key)
{
    return key == Note::themSpeaker ? Theme::them() : Theme::you();
}

// Both sides of a match have to go through this key, the typed words and the text alike; a raw
// string on one side would miss matches that differ in case.
QString searchKey(const QString& text)
{
    return Text::caseInsensitiveKey(text);
}

} // namespace

// Lays out the parts that stay for the tab's life, in the order find bar, suggestions, edited
// line, no-match line and list. rebuild() runs last because it works on all of them.
NoteTranscriptTab::NoteTranscriptTab(const Note& note, bool isWorking, NotesActions actions,
                                     Clipboard* clipboard, std::function<void(qint64)> play,
                                     QWidget* parent)
    : QWidget(parent)
    , m_note(note)
    , m_working(isWorking)
    , m_actions(std::move(actions))
    , m_clipboard(clipboard)
    , m_play(std::move(play))
    , m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(0, 6, 0, 0);
    m_column->setSpacing(0);

    // Find bar.
    auto* findCard = new SurfaceCard(8);
    auto* find = new QHBoxLayout(findCard);
    find->setContentsMargins(10, 10, 10, 10);
    find->setSpacing(10);
    find->addWidget(new SymbolView(QStringLiteral("magnifyingglass"), 14, Theme::quiet()));
    m_find = new QLineEdit;
    m_find->setFrame(false);
    m_find->setFont(Theme::secondary());
    m_find->setPlaceholderText(QStringLiteral("Find in transcript"));
    m_find->setAccessibleName(QStringLiteral("Find in transcript"));
    m_find->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                              .arg(Theme::ink().name()));
    find->addWidget(m_find, 1);
    m_count = Theme::plainLabel(QString(), Theme::meta(), Theme::muted(), false);
    find->addWidget(m_count);
    auto* clear = symbolButton(QStringLiteral("xmark.circle.fill"), 14, Theme::quiet(),
                               QStringLiteral("Clear transcript search"));
    m_clear = clear;
    find->addWidget(clear);
    auto* details = symbolButton(QStringLiteral("info.circle"), 14, Theme::quiet(),
                                 QStringLiteral("About speaker labels"));
    m_details = details;
    find->addWidget(details);
    m_findBar = new QWidget;
    auto* findColumn = new QVBoxLayout(m_findBar);
    findColumn->setContentsMargins(0, 0, 0, 10);
    findColumn->addWidget(findCard);
    // Passages reach 10 beyond the column on each side (a playing one's ground shows there);
    // everything else keeps to the column.
    m_findBar->setContentsMargins(passageOutset, 0, passageOutset, 0);
    m_column->addWidget(m_findBar);
    connect(m_find, &QLineEdit::textChanged, this, &NoteTranscriptTab::refilter);
    // Clearing the field sends textChanged, so the filter follows without a call of its own.
    connect(clear, &QAbstractButton::clicked, m_find, &QLineEdit::clear);
    connect(details, &QAbstractButton::clicked, this, &NoteTranscriptTab::toggleDetails);

    m_suggestions = new QWidget;
    m_suggestions->setContentsMargins(passageOutset, 0, passageOutset, 0);
    auto* suggestions = new QVBoxLayout(m_suggestions);
    suggestions->setContentsMargins(0, 0, 0, 0);
    suggestions->setSpacing(0);
    m_column->addWidget(m_suggestions);

    m_editedLine = Theme::plainLabel(
        QStringLiteral("Edited transcript · Split-paragraph times are approximate"), Theme::meta(),
        Theme::quiet());
    m_editedLine->setContentsMargins(passageOutset, 0, passageOutset, 6);
    m_column->addWidget(m_editedLine);

    m_noMatch = new InlineEmptyState(QStringLiteral("magnifyingglass"),
                                     QStringLiteral("No matching passages."));
    m_noMatch->setContentsMargins(passageOutset, 0, passageOutset, 0);
    m_column->addWidget(m_noMatch);

    // Builds the row for one passage when the list asks for it. It reads m_note at that moment, so
    // an index is good only for the turns the list was last given; rebuild() resets the list for
    // this reason.
    m_list = new PassageList([this](qsizetype index) {
        const NoteTurn& turn = m_note.turns[size_t(index)];
        const QString name = m_note.displayName(turn.speaker);
        auto* row = new QWidget;
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* body = new QVBoxLayout;
        body->setContentsMargins(0, 6, 0, 6);
        body->setSpacing(0);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(passageOutset, 0, passageOutset, 0);
        header->setSpacing(10);
        // A speaker without a display name gets no label, and the time chip moves to the front.
        if (!name.isEmpty()) {
            QFont font = Theme::meta();
            font.setWeight(QFont::DemiBold);
            header->addWidget(Theme::plainLabel(name, font, speakerColor(turn.speaker), false));
        }
        const bool playable = m_note.audioFile && !m_note.audioRemoved;
        // Copied out because `turn` refers into m_note, which setNote() can replace while the row
        // stays.
        const qint64 start = turn.startMs;
        header->addWidget(new TimeChip(start, playable, [this, start] {
            if (m_play)
                m_play(start);
        }));
        header->addStretch(1);
        auto* menuButton = new PassageMenuButton(QStringLiteral("Actions for passage at ") +
                                                 NoteFormat::clock(start));
        // The menu is made when opened: its enabling follows the note at that moment.
        connect(menuButton, &QAbstractButton::clicked, this, [this, menuButton, index] {
            openPassageMenu(index, menuButton->mapToGlobal(QPoint(0, menuButton->height())));
        });
        header->addWidget(menuButton);
        body->addLayout(header);
        auto* view = new TurnView(turn, name, TurnView::Emphasis::normal, false);
        body->addWidget(view);
        column->addLayout(body);
        auto* rule = new QHBoxLayout;
        rule->setContentsMargins(passageOutset, 0, passageOutset, 0);
        rule->addWidget(new Hairline);
        column->addLayout(rule);
        return PassageList::Row{row, view};
    });
    m_list->setTexts([this](qsizetype index) { return m_note.turns[size_t(index)].text; },
                     [this](const std::vector<PassageList::Part>& parts) {
                         // One passage gives its text; several, each with speaker and time.
                         if (parts.size() == 1)
                             return parts.front().text;
                         std::vector<NoteTurn> turns;
                         turns.reserve(parts.size());
                         for (const PassageList::Part& part : parts) {
                             // The copy brings the speaker and the time along; just the text is
                             // replaced by the part's own.
                             NoteTurn turn = m_note.turns[size_t(part.index)];
                             turn.text = part.text;
                             turns.push_back(std::move(turn));
                         }
                         return NoteExport::transcript(m_note, turns);
                     });
    m_column->addWidget(m_list);
    m_column->addStretch(1);
    rebuild();
}

NoteTranscriptTab::~NoteTranscriptTab()
{
    // The sheet's parent is the window, not this tab, so it could outlive the tab with callbacks
    // that hold `this`.
    if (m_sheet)
        delete m_sheet;
}

QString NoteTranscriptTab::emptyText(NoteState state)
{
    switch (state) {
    case NoteState::recording:
    case NoteState::finishing:
        return QStringLiteral("The transcript is being written.");
    case NoteState::retry:
    case NoteState::interrupted:
        return QStringLiteral(
            "The transcript isn’t written yet. Your recording is kept on this computer.");
    case NoteState::ready:
        break;
    }
    return QStringLiteral("Nothing was said in this recording.");
}

QString NoteTranscriptTab::speakerLabelsText(NoteSource source)
{
    if (source == NoteSource::call)
        return QStringLiteral("You and Computer audio identify audio sources, not individual "
                              "people. Several participants can share one source. Edit a "
                              "paragraph to correct its speaker.");
    return QStringLiteral("This recording uses one microphone. Speakers have not been "
                          "automatically separated on this computer. Edit a paragraph to add a "
                          "name or separate turns.");
}

QString NoteTranscriptTab::resultCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 result") : QStringLiteral("%1 results").arg(count);
}

// Gives the indices of the passages to list, in note order. A passage matches by its text or by
// its speaker's display name, so searching for a name lists all passages of that speaker.
// `textKeys`, when given, must hold one searchKey() per turn in the same order; without it the
// keys are made here.
std::vector<qsizetype> NoteTranscriptTab::visibleTurns(const Note& note, const QString& search,
                                                       const std::vector<QString>* textKeys)
{
    std::vector<qsizetype> result;
    const QString query = Text::trimmed(search);
    result.reserve(note.turns.size());
    if (query.isEmpty()) {
        for (qsizetype i = 0; i < qsizetype(note.turns.size()); ++i)
            result.push_back(i);
        return result;
    }
    const QString key = searchKey(query);
    // One name lookup per speaker instead of one per passage: 500 passages by 2 speakers need 2
    // name keys.
    std::map<QString, bool> nameMatches;
    for (qsizetype i = 0; i < qsizetype(note.turns.size()); ++i) {
        const NoteTurn& turn = note.turns[size_t(i)];
        auto name = nameMatches.find(turn.speaker);
        if (name == nameMatches.end())
            name =
                nameMatches
                    .emplace(turn.speaker, searchKey(note.displayName(turn.speaker)).contains(key))
                    .first;
        const bool textMatches =
            textKeys ? (*textKeys)[size_t(i)].contains(key) : searchKey(turn.text).contains(key);
        if (name->second || textMatches)
            result.push_back(i);
    }
    return result;
}

// Finds the passage to mark as playing. There is none if the player holds another note or no
// audio, or if it stands still at the very start; paused at 5000 ms, the passage there stays
// marked.
std::optional<qsizetype> NoteTranscriptTab::playingIndex(const Note& note,
                                                         const PlayerSnapshot& player)
{
    if (player.noteID != note.id || !player.hasAudio)
        return std::nullopt;
    if (!player.isPlaying && player.positionMs < 1)
        return std::nullopt;
    return NoteLocator::turnIndex(player.positionMs, note.turns);
}

// The passage menu uses this to enable its edit item, and beginEdit() tests it again, as the note
// can change between opening the menu and choosing the item.
bool NoteTranscriptTab::canEdit() const
{
    return !m_working && m_note.turnsFinal && m_note.state == NoteState::ready;
}

// Takes a new snapshot and redoes as little as it can: everything when the rows would differ, the
// suggestions alone when just their inputs changed, and otherwise only the edited line. The
// comparisons come first, as they need the old m_note and m_working.
void NoteTranscriptTab::setNote(const Note& note, bool isWorking)
{
    // Without passages the empty text says where the note stands, so it follows the state.
    const bool sameEmptyText =
        !note.turns.empty() || emptyText(note.state) == emptyText(m_note.state);
    // Compares what the rows are made from. Without passages, going from recording to finishing
    // keeps the text and so the widgets, while going from finishing to ready changes it and
    // rebuilds.
    const bool sameRows = note.turns == m_note.turns && note.speakerNames == m_note.speakerNames &&
                          note.audioFile == m_note.audioFile &&
                          note.audioRemoved == m_note.audioRemoved && sameEmptyText;
    const bool sameSuggestions =
        sameRows && note.state == m_note.state && note.source == m_note.source &&
        note.dismissedNameSuggestions == m_note.dismissedNameSuggestions && isWorking == m_working;
    m_working = isWorking;
    if (sameRows) {
        // m_textKeys stays as it is: the turns are equal, so the keys still fit them.
        m_note = note;
        if (!sameSuggestions)
            buildSuggestions();
        m_editedLine->setVisible(!m_note.turns.empty() && m_note.originalTurns.has_value());
        return;
    }
    m_note = note;
    // Needed even if the number of passages is the same: refilter() compares sizes alone, and
    // after an edit of one passage among 40 it would search the old words.
    m_textKeys.clear();
    rebuild();
}

void NoteTranscriptTab::rebuild()
{
    const bool hasTurns = !m_note.turns.empty();
    m_findBar->setVisible(hasTurns);
    m_editedLine->setVisible(hasTurns && m_note.originalTurns.has_value());
    // Deleting a widget also takes it out of its layout. A fresh one is made below because its
    // text depends on the note's state.
    delete m_empty;
    m_empty = nullptr;
    if (!hasTurns) {
        m_empty = new QWidget;
        auto* box = new QVBoxLayout(m_empty);
        box->setContentsMargins(passageOutset, 8, passageOutset, 0);
        box->addWidget(new InlineEmptyState(QStringLiteral("text.quote"), emptyText(m_note.state)));
        m_column->insertWidget(m_column->indexOf(m_list), m_empty);
    }
    buildSuggestions();
    // The rows show the old passages.
    m_list->reset({});
    // Gives the emptied list its new indices; a search typed earlier stays in force for the new
    // snapshot.
    refilter();
}

void NoteTranscriptTab::buildSuggestions()
{
    auto* layout = static_cast<QVBoxLayout*>(m_suggestions->layout());
    // A click on one of the cards may lead back here through the actions, so the old cards are
    // hidden now and deleted later.
    clearLayout(layout);
    if (m_note.turns.empty() || m_note.state != NoteState::ready || m_working)
        return;
    // Once per snapshot: the suggester reads every passage.
    for (const SpeakerNameSuggestion& suggestion : SpeakerNameSuggester::suggestions(m_note)) {
        const QString current = m_note.displayName(suggestion.speaker);
        auto* card = new SurfaceCard(10);
        auto* rows = new QVBoxLayout(card);
        rows->setContentsMargins(12, 12, 12, 12);
        rows->setSpacing(6);
        auto* first = new QHBoxLayout;
        first->setSpacing(10);
        auto* title = new QLabel;
        title->setFont(Theme::label());
        title->setTextFormat(Qt::RichText);
        // All four values go in with one arg() call, so a "%1" in a name is not taken for a place
        // marker. The names are escaped because the label reads HTML.
        title->setText(QStringLiteral("<span style=\"color:%1\">%2</span>"
                                      "<span style=\"color:%3\"> may be %4</span>")
                           .arg(speakerColor(suggestion.speaker).name(), current.toHtmlEscaped(),
                                Theme::ink().name(), suggestion.name.toHtmlEscaped()));
        first->addWidget(title);
        first->addStretch(1);
        auto* notNow = new LinkButton(QStringLiteral("Not now"), Theme::muted());
        first->addWidget(notNow);
        auto* use =
            new ThemedButton(QStringLiteral("Use ") + suggestion.name, ThemedButtonKind::quiet);
        use->setAccessibleName(QStringLiteral("Rename ") + current + QStringLiteral(" to ") +
                               suggestion.name + QStringLiteral(" in every passage"));
        first->addWidget(use);
        rows->addLayout(first);
        auto* second = new QHBoxLayout;
        second->setSpacing(8);
        second->addWidget(
            Theme::plainLabel(QStringLiteral("“") + suggestion.quote + QStringLiteral("”"),
                              Theme::secondary(), Theme::muted()),
            1);
        const qint64 at = suggestion.startMs;
        second->addWidget(new TimeChip(at, m_note.audioFile && !m_note.audioRemoved, [this, at] {
            if (m_play)
                m_play(at);
        }));
        rows->addLayout(second);
        // The callbacks keep the id and the suggestion by value: the loop's `suggestion` is gone
        // when a button is clicked, and m_note may be a newer snapshot by then.
        const QUuid id = m_note.id;
        connect(notNow, &QAbstractButton::clicked, this, [this, id, suggestion] {
            if (m_actions.dismissNameSuggestion)
                m_actions.dismissNameSuggestion(id, suggestion);
        });
        connect(use, &QAbstractButton::clicked, this, [this, id, suggestion] {
            if (m_actions.acceptNameSuggestion)
                m_actions.acceptNameSuggestion(id, suggestion);
        });
        // The gap of 10 under each card belongs to the card's wrapper, so it disappears along with
        // the card and what follows moves up.
        auto* spaced = new QWidget;
        auto* spacing = new QVBoxLayout(spaced);
        spacing->setContentsMargins(0, 0, 0, 10);
        spacing->addWidget(card);
        layout->addWidget(spaced);
    }
}

void NoteTranscriptTab::refilter()
{
    const QString typed = m_find->text();
    // The keys are made at the first real search and kept until the passages change, so later
    // keystrokes make keys for just the query and the speakers' names.
    if (!Text::trimmed(typed).isEmpty() && m_textKeys.size() != m_note.turns.size()) {
        m_textKeys.clear();
        m_textKeys.reserve(m_note.turns.size());
        for (const NoteTurn& turn : m_note.turns)
            m_textKeys.push_back(searchKey(turn.text));
    }
    m_visible = visibleTurns(m_note, typed,
                             m_textKeys.size() == m_note.turns.size() ? &m_textKeys : nullptr);
    // Spaces alone count as searching here, though they filter nothing: with 12 passages the count
    // reads "12 results" and the clear button shows.
    const bool searching = !typed.isEmpty();
    m_count->setVisible(searching);
    m_clear->setVisible(searching);
    m_count->setText(resultCount(qsizetype(m_visible.size())));
    m_noMatch->setVisible(!m_note.turns.empty() && searching && m_visible.empty());
    m_list->show(m_visible);
    // The player has not moved, but the rows have changed, so the mark is set again from the kept
    // m_player.
    m_list->setPlaying(playingIndex(m_note, m_player));
}

void NoteTranscriptTab::setPlayback(const PlayerSnapshot& player)
{
    m_player = player;
    m_list->setPlaying(playingIndex(m_note, m_player));
}

void NoteTranscriptTab::toggleDetails()
{
    if (m_popover) {
        m_popover->close();
        return;
    }
    auto* popover = new NotePopover(340, this);
    popover->column()->addWidget(
        Theme::plainLabel(speakerLabelsText(m_note.source), Theme::body(), Theme::ink()));
    m_popover = popover;
    popover->showBelow(m_details);
}

void NoteTranscriptTab::openPassageMenu(qsizetype index, const QPoint& at)
{
    if (index < 0 || index >= qsizetype(m_note.turns.size()))
        return;
    // The tab owns the menu, not the passage's button: a new snapshot rebuilds the passages
    // while the menu is open. It runs without a loop of its own, so whatever goes while it is
    // open takes it along instead of returning into freed memory. Its items act on the passage
    // as it was when the menu opened.
    auto* menu = new QMenu(this);
    const NoteTurn turn = m_note.turns[size_t(index)];
    const QUuid id = m_note.id;
    menu->addAction(QStringLiteral("Edit text or speaker…"), this,
                    [this, index, turn] {
                        // The passage may have moved or changed since: edit it where it is now, if
                        // it is.
                        const auto& turns = m_note.turns;
                        // The old index is tried first, which also settles the case of two equal
                        // passages. If another was inserted before it, passage 4 is found again at
                        // 5; if its own text has changed, no sheet opens.
                        if (index < qsizetype(turns.size()) && turns[size_t(index)] == turn) {
                            beginEdit(index);
                            return;
                        }
                        const auto found = std::find(turns.begin(), turns.end(), turn);
                        if (found != turns.end())
                            beginEdit(found - turns.begin());
                    })
        ->setEnabled(canEdit());
    // Bookmarking and copying need no check against the current turns: they use the time and text
    // copied when the menu opened.
    menu->addAction(QStringLiteral("Bookmark this moment"), this, [this, id, turn] {
        if (m_actions.bookmark)
            m_actions.bookmark(id, turn.startMs);
    });
    menu->addAction(QStringLiteral("Copy passage"), this, [this, turn] {
        if (m_clipboard)
            m_clipboard->writeText(turn.text);
    });
    AccessibleControls::popUpMenu(menu, at);
}

// Does the menu item's work without a menu, on a passage of the current snapshot; an index out of
// range or a missing action does nothing.
void NoteTranscriptTab::bookmarkPassage(qsizetype index)
{
    if (index < 0 || index >= qsizetype(m_note.turns.size()) || !m_actions.bookmark)
        return;
    m_actions.bookmark(m_note.id, m_note.turns[size_t(index)].startMs);
}

// Like bookmarkPassage(), but it needs the clipboard instead of an action. The whole passage is
// written, without speaker or time.
void NoteTranscriptTab::copyPassage(qsizetype index)
{
    if (index < 0 || index >= qsizetype(m_note.turns.size()) || !m_clipboard)
        return;
    m_clipboard->writeText(m_note.turns[size_t(index)].text);
}

void NoteTranscriptTab::beginEdit(qsizetype index)
{
    if (!canEdit() || index < 0 || index >= qsizetype(m_note.turns.size()))
        return;
    // One edit at a time: an open sheet is put away first. closeSheet() also resets m_editing, so
    // it has to run before the new target is set.
    closeSheet();
    // Pairs the index with a copy of the turn, so the edit action is told both where the passage
    // was and what it said when the sheet opened.
    const TranscriptEditTarget target{index, m_note.turns[size_t(index)]};
    m_editing = target;
    const QString name = m_note.displayName(target.turn.speaker);
    const QUuid id = m_note.id;
    // The save callback is a plain lambda that returns the task of saveEdit(). Were the lambda
    // itself a coroutine, its captures would be lost if the sheet were deleted during the wait.
    auto* sheet = new TranscriptEditSheet(
        target.turn.text, name, [this] { closeSheet(); },
        [this, id, target](const QString& text, const QString& speaker) {
            return saveEdit(id, target, text, speaker);
        },
        window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    sheet->open();
}

// Stores an edit and closes its sheet on success. The arguments are taken by value so that they
// live in the coroutine's frame while it waits; references to the caller's strings could dangle by
// then.
QCoro::Task<bool> NoteTranscriptTab::saveEdit(QUuid noteID, TranscriptEditTarget target,
                                              QString text, QString speakerName)
{
    if (!m_actions.editTurn)
        co_return false;
    // Made before the wait: afterwards `this` may be gone, so the code reaches the tab through
    // `self` alone.
    QPointer<NoteTranscriptTab> self(this);
    // During the wait the sheet may be closed and another passage opened; comparing m_editing with
    // this target afterwards then leaves the new sheet open.
    const bool stored =
        co_await m_actions.editTurn(noteID, target.index, target.turn, text, speakerName);
    // A refused edit keeps the sheet; the tab may have gone while the store worked.
    if (stored && self && self->m_editing == target)
        self->closeSheet();
    co_return stored;
}

// Ends the edit, whether it was cancelled, stored or replaced by a new one. With no sheet open it
// just clears m_editing.
void NoteTranscriptTab::closeSheet()
{
    m_editing.reset();
    if (m_sheet) {
        TranscriptEditSheet* sheet = m_sheet;
        // Cleared before hide(), so a nested call finds no sheet. The deletion waits for the event
        // loop because this can run inside a callback of the sheet itself.
        m_sheet = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }
}
