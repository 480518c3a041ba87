/*
 * Shows one note with a toolbar, a title that can be renamed, a status banner, three tabs and a
 * player bar, all drawn from a Snapshot value. follow() takes the snapshot from NotesModel and
 * connects the model's signals; setSnapshot stores each new one and refresh() brings the parts up
 * to date, keeping widgets that still fit. Edits go out through callbacks, and their effect comes
 * back as a new snapshot. Player changes take a shorter path through playerChanged. The summary's
 * groups and the permission to ask are worked out on a worker thread and used only while they
 * match the present note.
 */
#include "pages/notes/NoteDetailView.h"

#include "notes/controller/NotesModel.h"
#include "notes/store/NotePlayer.h"
#include "pages/notes/NoteHighlightsTab.h"
#include "pages/notes/NotePageParts.h"
#include "pages/notes/NoteSharing.h"
#include "pages/notes/NoteSummaryTab.h"
#include "pages/notes/NoteTitleLabel.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/PlayerBar.h"
#include "pages/notes/SpeakerNamesSheet.h"
#include "ui/AccessibleControls.h"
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
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>

namespace {

// beginRename compares the title with this text to tell a title nobody has chosen from a real one.
const QString newRecordingTitle = QStringLiteral("New recording");

// Wraps a widget in a box so that it gets margins of its own inside a column without spacing. The
// box has no parent until the caller adds it to a layout.
QWidget* padded(QWidget* content, int left, int top, int right, int bottom)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(content);
    return box;
}

// A note can still name its file after the audio was removed, so both are tested. The player bar
// and the menu's removal entry depend on this.
bool audioAvailable(const Note& note)
{
    return note.audioFile && !note.audioRemoved;
}

} // namespace

NoteDetailView::NoteDetailView(Snapshot snapshot, NotesActions actions, Services services,
                               std::function<void()> onBack, std::function<void(NoteTab)> setTab,
                               QWidget* parent)
    : QWidget(parent)
    , m_snapshot(std::move(snapshot))
    , m_actions(std::move(actions))
    , m_services(std::move(services))
    , m_onBack(std::move(onBack))
    , m_setTab(std::move(setTab))
{
    paintOnCanvas(this);
    // One thread is enough, as m_deriving lets only one computation run at a time.
    m_pool.setMaxThreadCount(1);
    // Read before the final refresh(), which builds the first tab and the player bar from
    // m_player.
    m_player = readPlayer();
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    buildToolbar(page);

    // Header.
    auto* header = new QWidget;
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(40, 0, 40, 0);
    column->setSpacing(0);
    auto* title = new NoteTitleLabel;
    title->setFont(Theme::screenTitle());
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy titlePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // A wrapped title needs more height in a narrow window, so the layout must ask for the height
    // at the given width.
    titlePolicy.setHeightForWidth(true);
    title->setSizePolicy(titlePolicy);
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, Theme::ink());
    title->setPalette(palette);
    title->setToolTip(QStringLiteral("Click to rename"));
    title->setAccessibleDescription(QStringLiteral("Click to rename"));
    title->setCursor(Qt::IBeamCursor);
    title->onClick = [this] { beginRename(); };
    m_title = title;
    // The label and the field sit one after the other in the column; refreshHeader shows exactly
    // one of them, depending on m_editingTitle.
    m_titleField = new QLineEdit;
    m_titleField->setFrame(false);
    m_titleField->setFont(Theme::screenTitle());
    m_titleField->setPlaceholderText(QStringLiteral("Title"));
    m_titleField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                                    .arg(Theme::ink().name()));
    // The filter catches Escape, which QLineEdit has no signal for.
    m_titleField->installEventFilter(this);
    connect(m_titleField, &QLineEdit::returnPressed, this, &NoteDetailView::commitRename);
    // textEdited reports typing only, not the setText call in beginRename.
    connect(m_titleField, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_titleDraft = text; });
    column->addWidget(m_title);
    column->addWidget(m_titleField);
    m_meta = Theme::plainLabel(QString(), Theme::secondary(), Theme::quiet());
    column->addWidget(padded(m_meta, 0, 8, 0, 0));
    auto* bannerBox = new QWidget;
    m_bannerBox = new QVBoxLayout(bannerBox);
    m_bannerBox->setContentsMargins(0, 12, 0, 0);
    m_bannerBox->setSpacing(0);
    column->addWidget(bannerBox);
    auto* tabs = new QWidget;
    auto* tabColumn = new QVBoxLayout(tabs);
    tabColumn->setContentsMargins(0, 16, 0, 0);
    tabColumn->setSpacing(0);
    auto* tabRow = new QHBoxLayout;
    tabRow->setSpacing(20);
    // The order must match the array in refreshTabs, which finds the buttons by index.
    for (NoteTab tab : {NoteTab::summary, NoteTab::transcript, NoteTab::highlights}) {
        auto* button = new NoteTabButton;
        tabRow->addWidget(button, 0, Qt::AlignVCenter);
        m_tabButtons << button;
        // A click only reports the wanted tab through m_setTab. The page itself switches when a
        // snapshot with that tab arrives.
        choosesOnToggle(
            button, [this, tab] { return tab == m_snapshot.tab; },
            [this, tab] {
                if (m_setTab)
                    m_setTab(tab);
            });
    }
    tabRow->addStretch(1);
    tabColumn->addLayout(tabRow);
    tabColumn->addWidget(new Hairline);
    column->addWidget(tabs);
    page->addWidget(header);

    m_content = new QWidget;
    // showTab casts this layout back to QVBoxLayout, so its type must not change without changing
    // that cast.
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(40, 6, 40, 24);
    content->setSpacing(0);
    m_scroll = new PageScroll(m_content);
    page->addWidget(m_scroll, 1);

    // The callbacks look at m_services.player on each call, so the bar also works without a
    // player: the controls then do nothing and the position is 0.
    m_playerBar = new PlayerBar(m_snapshot.note,
                                PlayerBar::Controls{[this] {
                                                        if (m_services.player)
                                                            m_services.player->toggle();
                                                    },
                                                    [this](qint64 ms) {
                                                        if (m_services.player)
                                                            m_services.player->seek(ms);
                                                    },
                                                    [this] {
                                                        if (m_services.player)
                                                            m_services.player->cycleSpeed();
                                                    },
                                                    [this] {
                                                        return m_services.player
                                                                   ? m_services.player->positionMs()
                                                                   : 0;
                                                    }});
    page->addWidget(m_playerBar);
    if (NotePlayer* player = m_services.player) {
        // The signals can share one loop only while they have the same type. playerChanged reads
        // the whole player state, so it does not matter which one fired.
        for (auto signal : {&NotePlayer::noteIDChanged, &NotePlayer::isPlayingChanged,
                            &NotePlayer::positionMsChanged, &NotePlayer::durationMsChanged,
                            &NotePlayer::speedChanged, &NotePlayer::hasAudioChanged})
            connect(player, signal, this, &NoteDetailView::playerChanged);
    }
    refresh();
}

NoteDetailView::~NoteDetailView()
{
    // Drops a computation that has not started. A running one works on its own copy of the note,
    // and the pool waits for it when it is destroyed.
    m_pool.clear();
    // Window-modal sheets belong to the window, which outlives the page; the notes shortcut can
    // drop the page while a sheet's own question runs its loop.
    discardSheet(m_confirmation);
    discardSheet(m_speakerSheet);
    discardSheet(m_saveDialog);
}

void NoteDetailView::buildToolbar(QVBoxLayout* page)
{
    auto* toolbar = new QWidget;
    toolbar->setFixedHeight(52);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);
    auto* back = new ThemedButton(QStringLiteral("Meetings"), ThemedButtonKind::quiet);
    back->setSymbol(QStringLiteral("chevron.left"));
    back->setAccessibleName(QStringLiteral("Back to meetings"));
    m_back = back;
    row->addWidget(back);
    row->addStretch(1);
    m_toast = Theme::plainLabel(QString(), Theme::secondary(), Theme::muted(), false);
    row->addWidget(m_toast);
    auto* copy = new ThemedButton(QString(), ThemedButtonKind::quiet);
    copy->setSymbol(QStringLiteral("doc.on.doc"));
    m_copy = copy;
    row->addWidget(copy);
    auto* share = new ThemedButton(QStringLiteral("Share"), ThemedButtonKind::quiet);
    share->setSymbol(QStringLiteral("square.and.arrow.up"));
    m_share = share;
    row->addWidget(share);
    auto* more = new QToolButton;
    more->setFixedSize(30, 30);
    more->setAutoRaise(true);
    more->setIcon(Symbols::icon(QStringLiteral("ellipsis"), 14, Theme::muted()));
    more->setIconSize(QSize(14, 14));
    more->setAccessibleName(QStringLiteral("More actions for this note"));
    more->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"
                                       "QToolButton::menu-indicator { image: none; }"));
    more->setCursor(Qt::PointingHandCursor);
    m_more = more;
    row->addWidget(more);
    page->addWidget(toolbar);

    connect(back, &QAbstractButton::clicked, this, [this] {
        if (m_onBack)
            m_onBack();
    });
    // Which copy action runs is decided at the click from the tab shown then. The bookmarks tab
    // matches neither branch, and refreshToolbar hides the button there.
    connect(copy, &QAbstractButton::clicked, this, [this] {
        const Note& note = m_snapshot.note;
        if (m_snapshot.tab == NoteTab::summary && m_actions.copySummary)
            m_actions.copySummary(note);
        else if (m_snapshot.tab == NoteTab::transcript && m_actions.copyTranscript)
            m_actions.copyTranscript(note);
    });
    // Both menus are made anew at each click, so their entries reflect the snapshot of that
    // moment.
    connect(share, &QAbstractButton::clicked, this, [this] { popUp(makeShareMenu(), m_share); });
    connect(more, &QAbstractButton::clicked, this, [this] { popUp(makeMenu(), m_more); });
}

void NoteDetailView::popUp(std::unique_ptr<QMenu> menu, QWidget* anchor)
{
    // The page owns the menu and it runs without a loop of its own: a new snapshot, or the
    // note going, may delete the page while it is open, and the menu then goes with it instead
    // of returning into a deleted page.
    AccessibleControls::popUpMenu(menu.release(), anchor->mapToGlobal(QPoint(0, anchor->height())));
}

std::unique_ptr<QMenu> NoteDetailView::makeMenu()
{
    // The menu has the page as its parent as well as the unique_ptr. Until popUp releases it the
    // pointer deletes it; after that the page does at the latest.
    auto menu = std::make_unique<QMenu>(this);
    const Note& note = m_snapshot.note;
    const bool hasTurns = !note.turns.empty();
    const bool working = m_snapshot.isWorking;
    menu->addAction(QStringLiteral("Rename"), this, &NoteDetailView::beginRename);
    // Entries are enabled by the note as it was when the menu was made, but the handlers read
    // m_snapshot when chosen, so a snapshot that arrives while the menu is open is the one copied.
    menu->addAction(QStringLiteral("Copy follow-up email"), this,
                    [this] {
                        if (m_actions.copyFollowUp)
                            m_actions.copyFollowUp(m_snapshot.note);
                    })
        ->setEnabled(note.hasSummaryPoints());
    if (note.source == NoteSource::call)
        menu->addAction(QStringLiteral("Rename speakers…"), this, &NoteDetailView::renameSpeakers);
    // Needs a transcript that is no longer being recorded or finished, and no other work under way
    // on the note.
    menu->addAction(QStringLiteral("Refresh summary"), this,
                    [this] {
                        if (m_actions.refreshSummary)
                            m_actions.refreshSummary(m_snapshot.note.id);
                    })
        ->setEnabled(hasTurns && note.state != NoteState::recording &&
                     note.state != NoteState::finishing && !working);
    menu->addAction(QStringLiteral("Copy transcript"), this,
                    [this] {
                        if (m_actions.copyTranscript)
                            m_actions.copyTranscript(m_snapshot.note);
                    })
        ->setEnabled(hasTurns);
    // The entry exists only when an original was kept, and can be chosen only once the turns are
    // final, the note is ready and nothing is working on it.
    if (note.originalTurns)
        menu->addAction(QStringLiteral("Restore original transcript…"), this,
                        [this] { confirm(Confirm::restore); })
            ->setEnabled(!working && note.turnsFinal && note.state == NoteState::ready);
    menu->addSeparator();
    if (audioAvailable(note))
        menu->addAction(QStringLiteral("Remove audio…"), this,
                        [this] { confirm(Confirm::removeAudio); });
    menu->addAction(QStringLiteral("Delete…"), this, [this] { confirm(Confirm::deleteNote); });
    return menu;
}

// Copies the note and the model state around it into one value, so the page holds no reference
// into the model. An id the model does not have gives nullopt.
std::optional<NoteDetailView::Snapshot>
NoteDetailView::snapshotOf(const NotesModel& notes, const QUuid& noteID, Timestamp now)
{
    const auto& all = notes.notes();
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const Note& note) { return note.id == noteID; });
    if (found == all.end())
        return std::nullopt;
    // Filled by position, so the values must stay in the order of Snapshot's fields.
    return Snapshot{*found,        notes.tab(), notes.workingIDs().contains(noteID),
                    notes.toast(), now,         notes.questions(noteID)};
}

// Makes a page that keeps itself current from the model, or returns null when the note is not
// there. The page has no parent yet, so the caller must take it over.
NoteDetailView* NoteDetailView::follow(NotesModel& notes, const QUuid& noteID,
                                       const NotesActions& actions, std::function<Timestamp()> now,
                                       Services services)
{
    // An empty now falls back to the system time; each refresh asks again, so the date texts are
    // based on the time of that refresh.
    const auto clock = [now] { return now ? now() : Timestamp::now(); };
    std::optional<Snapshot> first = snapshotOf(notes, noteID, clock());
    if (!first)
        return nullptr;
    if (!services.player)
        services.player = &notes.player();
    // The callbacks below can outlive the model, so they hold a pointer that becomes null with it
    // and then do nothing.
    QPointer<NotesModel> model(&notes);
    auto* page = new NoteDetailView(
        std::move(*first), actions, std::move(services),
        [model] {
            if (model)
                model->select(std::nullopt);
        },
        [model](NoteTab tab) {
            if (model)
                model->setTab(tab);
        });
    // Captures the page as a plain pointer. This holds because the page is the context object of
    // every connection below, and Qt drops those when it is destroyed.
    const auto refresh = [page, model, noteID, clock] {
        if (!model)
            return;
        // A note that is gone keeps its last snapshot until the screen drops the page.
        if (std::optional<Snapshot> next = snapshotOf(*model, noteID, clock()))
            page->setSnapshot(std::move(*next));
    };
    // These two signals carry the id of the note concerned, so changes to other notes do not cost
    // a refresh here.
    const auto forThisNote = [noteID, refresh](const QUuid& id) {
        if (id == noteID)
            refresh();
    };
    connect(&notes, &NotesModel::noteChanged, page, forThisNote);
    connect(&notes, &NotesModel::questionsChanged, page, forThisNote);
    // These signals are not filtered by note: the tab and the toast belong to the model as a
    // whole, and the list signals may concern this note.
    for (auto signal : {&NotesModel::notesChanged, &NotesModel::tabChanged,
                        &NotesModel::workingIDsChanged, &NotesModel::toastChanged})
        connect(&notes, signal, page, refresh);
    return page;
}

std::function<QWidget*(NotesModel&, const QUuid&, const NotesActions&, std::function<Timestamp()>)>
NoteDetailView::factory(Clipboard* clipboard)
{
    // The clipboard is captured as a pointer and must outlive both the returned function and the
    // pages it makes.
    return [clipboard](NotesModel& notes, const QUuid& noteID, const NotesActions& actions,
                       std::function<Timestamp()> now) -> QWidget* {
        Services services;
        services.clipboard = clipboard;
        services.documentsFolder =
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // No player is set here; follow() takes the model's own when the pointer is null.
        return follow(notes, noteID, actions, std::move(now), std::move(services));
    };
}

QString NoteDetailView::progressText(const Note& note)
{
    const qsizetype total = qsizetype(note.sections.size());
    const qsizetype done = note.completedSections();
    // With 2 of 5 sections complete this gives "2 of 5 parts". At 5 of 5, or without any sections,
    // the text depends on whether a summary exists already.
    if (total > 0 && done < total)
        return QStringLiteral("Writing the transcript… %1 of %2 parts").arg(done).arg(total);
    if (note.summary)
        return QStringLiteral("Finishing…");
    return QStringLiteral("Writing the summary…");
}

QString NoteDetailView::tabTitle(NoteTab tab, const Note& note)
{
    switch (tab) {
    case NoteTab::summary:
        return QStringLiteral("Summary");
    case NoteTab::transcript:
        return QStringLiteral("Transcript");
    case NoteTab::highlights:
        // Leaves the switch for the bookmark titles below, where the count appears only when there
        // is one: 3 highlights give "Bookmarks · 3".
        break;
    }
    if (note.highlights.empty())
        return QStringLiteral("Bookmarks");
    return QStringLiteral("Bookmarks · %1").arg(note.highlights.size());
}

void NoteDetailView::setSnapshot(Snapshot snapshot)
{
    m_snapshot = std::move(snapshot);
    refresh();
}

// Runs for each snapshot, however small the change, so every step must be repeatable. The rename
// state is kept outside the snapshot, and the steps never write the title field's text, so a
// snapshot arriving during a rename does not disturb the typing.
void NoteDetailView::refresh()
{
    refreshToolbar();
    refreshHeader();
    refreshBanner();
    refreshTabs();
    showTab();
    refreshPlayerBar();
}

void NoteDetailView::refreshToolbar()
{
    const Note& note = m_snapshot.note;
    const bool hasTurns = !note.turns.empty();
    const bool points = note.hasSummaryPoints();
    m_toast->setVisible(m_snapshot.toast.has_value());
    m_toast->setText(m_snapshot.toast.value_or(QString()));
    // There is nothing to copy on the bookmarks tab; the summary wording chosen below for that
    // case is never seen.
    m_copy->setVisible(m_snapshot.tab != NoteTab::highlights);
    const QString copyTitle = m_snapshot.tab == NoteTab::transcript
                                  ? QStringLiteral("Copy transcript")
                                  : QStringLiteral("Copy summary");
    // The width is worked out again only when the wording really changed, which spares the toolbar
    // a new layout on every snapshot.
    if (m_copy->text() != copyTitle) {
        m_copy->setText(copyTitle);
        m_copy->updateGeometry();
    }
    m_copy->setEnabled(m_snapshot.tab == NoteTab::transcript ? hasTurns : points);
    // Sharing needs either a transcript or summary points, while copying needs the one that
    // belongs to the open tab.
    m_share->setEnabled(hasTurns || points);
}

void NoteDetailView::refreshHeader()
{
    // The constructor always puts a NoteTitleLabel into m_title, which is what this cast relies
    // on.
    static_cast<NoteTitleLabel*>(m_title)->setTitle(m_snapshot.note.title);
    m_title->setVisible(!m_editingTitle);
    m_titleField->setVisible(m_editingTitle);
    m_meta->setText(m_snapshot.note.metaLine(m_snapshot.now, QTimeZone::systemTimeZone()));
}

// Shows at most one banner, chosen in the order problem, progress, outdated summary. Each kind
// gets a key made from what it displays, stored on the widget as a property. An equal key keeps
// the widget, so a spinner goes on turning and a button is not replaced on every snapshot.
void NoteDetailView::refreshBanner()
{
    const Note& note = m_snapshot.note;
    QWidget* banner = nullptr;
    // A note in retry or interrupted state always counts as a problem, with a standard text if it
    // has no message; a ready note does so only when it carries a message.
    const bool problem = note.state == NoteState::retry || note.state == NoteState::interrupted ||
                         (note.state == NoteState::ready && !note.message.isEmpty());
    QString key;
    if (problem) {
        const QString message =
            note.message.isEmpty()
                ? QStringLiteral(
                      "This note isn’t finished. Your recording is kept on this computer.")
                : note.message;
        const QString action = note.state == NoteState::interrupted
                                   ? QStringLiteral("Finish transcript")
                                   : QStringLiteral("Retry");
        key = QStringLiteral("issue|") + message + '|' + action;
        if (!m_banner || m_banner->property("key").toString() != key) {
            // Copied into the handler, since note refers into m_snapshot, which later snapshots
            // overwrite.
            const QUuid id = note.id;
            banner = new InlineIssue(message, action, [this, id] {
                if (m_actions.retry)
                    m_actions.retry(id);
            });
        }
    } else if (note.state == NoteState::finishing || m_snapshot.isWorking) {
        const QString text = progressText(note);
        // The text is part of the key, so going from "2 of 5 parts" to "3 of 5 parts" makes a new
        // banner, while the same count keeps the old one.
        key = QStringLiteral("progress|") + text;
        if (!m_banner || m_banner->property("key").toString() != key) {
            banner = new QWidget;
            auto* row = new QHBoxLayout(banner);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            row->addWidget(new Spinner(Theme::muted(), 14));
            row->addWidget(Theme::plainLabel(text, Theme::secondary(), Theme::muted(), false), 1);
        }
    } else if (note.summaryNeedsRefresh) {
        key = QStringLiteral("stale");
        if (!m_banner || m_banner->property("key").toString() != key) {
            const QUuid id = note.id;
            banner = new InlineIssue(
                QStringLiteral(
                    "The transcript has changed. This summary is from the previous version."),
                QStringLiteral("Refresh summary"), [this, id] {
                    if (m_actions.refreshSummary)
                        m_actions.refreshSummary(id);
                });
        }
    }
    // Three outcomes: no key means no banner is wanted, a new widget replaces the old one, and a
    // key without a new widget means the present banner still fits.
    if (key.isEmpty()) {
        delete m_banner;
        m_banner = nullptr;
    } else if (banner) {
        delete m_banner;
        banner->setProperty("key", key);
        m_banner = banner;
        m_bannerBox->addWidget(banner);
    }
    // Hides the whole box and not just the banner, so its top margin of 12 goes too.
    m_bannerBox->parentWidget()->setVisible(m_banner != nullptr);
}

void NoteDetailView::refreshTabs()
{
    // Same order as the buttons were made in by the constructor.
    const NoteTab tabs[] = {NoteTab::summary, NoteTab::transcript, NoteTab::highlights};
    for (int i = 0; i < 3; ++i) {
        QAbstractButton* button = m_tabButtons[i];
        const QString title = tabTitle(tabs[i], m_snapshot.note);
        if (button->text() != title) {
            button->setText(title);
            button->updateGeometry();
        }
        // The checked button always follows the snapshot, so a click that the model does not act
        // on is undone at the next refresh.
        button->setChecked(tabs[i] == m_snapshot.tab);
    }
}

// Updates the open tab in place, or replaces it when the snapshot names another. Keeping the
// widget for the same tab preserves whatever state it holds between snapshots.
void NoteDetailView::showTab()
{
    const Note& note = m_snapshot.note;
    const NoteTab tab = m_snapshot.tab;
    // Only the summary tab uses the derived values, so the work is not started for the other two.
    // Until it is done the tab gets no groups and asking is off.
    if (tab == NoteTab::summary)
        derive();
    if (m_shownTab == tab) {
        // The same tab follows the new snapshot in place.
        if (m_summary)
            m_summary->setNote(note, m_snapshot.questions, canAsk(), groups());
        if (m_transcript)
            m_transcript->setNote(note, m_snapshot.isWorking);
        if (m_highlights)
            m_highlights->setNote(note);
        return;
    }
    m_shownTab = tab;
    auto* layout = static_cast<QVBoxLayout*>(m_content->layout());
    // takeAt hands over the item, which must be deleted here. The widget goes through deleteLater
    // because the switch may come from a click inside that tab, whose handler is still running.
    // The trailing stretch is an item without a widget.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    const auto play = [this](qint64 ms) {
        if (m_services.player)
            m_services.player->play(ms);
    };
    QWidget* shown = nullptr;
    switch (tab) {
    case NoteTab::summary: {
        // The callbacks keep the id by value, as note is a reference into m_snapshot and changes
        // with it.
        const QUuid id = note.id;
        m_summary = new NoteSummaryTab(
            note, m_snapshot.questions, canAsk(), groups(), play,
            [this, id](const QString& text) {
                if (m_actions.ask)
                    m_actions.ask(id, text);
            },
            [this, id](const QUuid& question) {
                if (m_actions.retryQuestion)
                    m_actions.retryQuestion(id, question);
            });
        shown = m_summary;
        break;
    }
    case NoteTab::transcript:
        m_transcript = new NoteTranscriptTab(note, m_snapshot.isWorking, m_actions,
                                             m_services.clipboard, play);
        // A new tab would otherwise show no playback position until the player's next change.
        m_transcript->setPlayback(m_player);
        shown = m_transcript;
        break;
    case NoteTab::highlights:
        m_highlights = new NoteHighlightsTab(note, m_actions, play);
        m_highlights->setPlayback(m_player);
        shown = m_highlights;
        break;
    }
    // Passages reach passageOutset beyond their text, so the transcript's margin is that much
    // smaller and its text still starts at 40 like the other tabs.
    const int side = tab == NoteTab::transcript ? 40 - NoteTranscriptTab::passageOutset : 40;
    layout->setContentsMargins(side, 6, side, 24);
    layout->addWidget(shown);
    // Keeps a short tab at the top instead of spreading it over the height.
    layout->addStretch(1);
}

// Compares the present note with the inputs stored beside the result. A change to something not
// listed here, such as the title or the highlights, keeps the result valid. The two small fields
// come first, so a difference there saves comparing the turns.
bool NoteDetailView::derivedCurrent() const
{
    const Note& note = m_snapshot.note;
    return m_derived && m_derived->state == note.state &&
           m_derived->durationMs == note.durationMs && m_derived->summary == note.summary &&
           m_derived->turns == note.turns;
}

// nullopt says that the groups are not worked out for this note yet, so results of an earlier
// version are never shown with newer text.
NoteSummaryTab::Groups NoteDetailView::groups() const
{
    if (!derivedCurrent())
        return std::nullopt;
    return m_derived->groups;
}

// Stays false while the note is being worked on and until a matching result has arrived, even if
// the previous version allowed questions.
bool NoteDetailView::canAsk() const
{
    return !m_snapshot.isWorking && derivedCurrent() && m_derived->canAsk;
}

// Starts the computation unless one is running or the result already fits. Snapshots that arrive
// during a run do not queue further ones: if three come in, the finished handler notices the
// mismatch and starts a single run for the newest.
void NoteDetailView::derive()
{
    if (m_deriving || derivedCurrent())
        return;
    m_deriving = true;
    // The worker gets its own copy, because m_snapshot may be replaced on the page's thread while
    // it runs.
    const Note note = m_snapshot.note;
    // The watcher belongs to the page, so a result that comes after the page is gone is delivered
    // to nobody.
    auto* watcher = new QFutureWatcher<Derived>(this);
    connect(watcher, &QFutureWatcher<Derived>::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Must be cleared before the derive() call below, which would otherwise return at once and
        // leave the summary without groups.
        m_deriving = false;
        m_derived = watcher->result();
        if (!derivedCurrent()) {
            // The note changed while this ran: work it out again.
            derive();
            return;
        }
        // The tab may have been switched in the meantime; the result is then kept in m_derived for
        // the next time the summary opens.
        if (m_summary)
            m_summary->setNote(m_snapshot.note, m_snapshot.questions, canAsk(), groups());
    });
    // Set only after connecting, so that a quick computation cannot finish unnoticed. The inputs
    // travel back with the result for derivedCurrent to compare.
    watcher->setFuture(QtConcurrent::run(&m_pool, [note] {
        return Derived{note.turns, note.summary,         note.durationMs,
                       note.state, note.summaryGroups(), NoteQuestion::canAsk(note)};
    }));
}

// Copies the player's state into a value that the bar and the tabs can share. Without a player the
// snapshot keeps its default values.
PlayerSnapshot NoteDetailView::readPlayer() const
{
    PlayerSnapshot snapshot;
    if (NotePlayer* player = m_services.player) {
        snapshot.noteID = player->noteID();
        snapshot.hasAudio = player->hasAudio();
        snapshot.isPlaying = player->isPlaying();
        snapshot.positionMs = player->positionMs();
        snapshot.durationMs = player->durationMs();
        snapshot.speedLabel = player->speedLabel();
    }
    return snapshot;
}

void NoteDetailView::playerChanged()
{
    // A tick moves the highlight, the scrubber and the clocks only.
    m_player = readPlayer();
    // The bar is updated whichever tab is open; the summary takes no playback state and is left
    // out.
    m_playerBar->setPlayer(m_player);
    if (m_transcript)
        m_transcript->setPlayback(m_player);
    if (m_highlights)
        m_highlights->setPlayback(m_player);
}

void NoteDetailView::refreshPlayerBar()
{
    // The bar is hidden without audio but still gets the note and the player state, so it is up to
    // date as soon as audio becomes available.
    m_playerBar->setVisible(audioAvailable(m_snapshot.note));
    m_playerBar->setNote(m_snapshot.note);
    m_playerBar->setPlayer(m_player);
}

void NoteDetailView::beginRename()
{
    const Note& note = m_snapshot.note;
    // An untouched "New recording" opens as an empty field, so the user need not delete it first.
    // The same words typed by the user set titleEdited and are offered for editing like any other
    // title.
    m_titleDraft = (!note.titleEdited && note.title == newRecordingTitle) ? QString() : note.title;
    m_titleField->setText(m_titleDraft);
    m_editingTitle = true;
    refreshHeader();
    // The field takes the focus once it is shown.
    QTimer::singleShot(0, m_titleField, [field = m_titleField] { field->setFocus(); });
}

void NoteDetailView::commitRename()
{
    // Return can only rename while the field is in use, so a second call after a commit or a
    // cancel does nothing.
    if (!m_editingTitle)
        return;
    m_titleDraft = m_titleField->text();
    // Editing ends before the action is called, so a snapshot it triggers straight away already
    // finds the label showing. Until such a snapshot arrives, the label has the old title.
    m_editingTitle = false;
    refreshHeader();
    // The text is handed on exactly as typed, even when empty; nothing is trimmed or rejected
    // here.
    if (m_actions.rename)
        m_actions.rename(m_snapshot.note.id, m_titleDraft);
}

// The typed text is simply left in the hidden field, since beginRename fills it anew from the
// note.
void NoteDetailView::cancelRename()
{
    m_editingTitle = false;
    refreshHeader();
}

bool NoteDetailView::eventFilter(QObject* watched, QEvent* event)
{
    // Escape is consumed here, so it ends the rename without also reaching a shortcut or handler
    // further up. All other keys go on to the field.
    if (watched == m_titleField && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelRename();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
