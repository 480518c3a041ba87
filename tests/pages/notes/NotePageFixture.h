/*
 * Shared pieces for the note page tests: a finished note with known content, a set of actions that
 * log instead of acting, a player over a fake backend, and helpers that read labels, reach into
 * menus and find a point in a passage. A test usually passes readyNote() and
 * RecordedActions::actions() to a view, drives the view, then compares `calls` with the strings it
 * expects. The fixtures agree on one recording, `audio.m4a`, a minute long, so a note and the
 * player can be used together.
 */
#pragma once

#include "notes/processing/NoteQuestion.h"
#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/Note.h"
#include "notes/store/NotePlayer.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/PassageList.h"
#include "pages/notes/TurnView.h"
#include "support/FakePlaybackBackend.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QStringList>
#include <QTextDocumentFragment>
#include <QTimer>

#include <functional>
#include <memory>

namespace NotePageTest {

// Every turn lasts four seconds, whatever its text: one that starts at 8'000 ends at 12'000.
inline NoteTurn turn(const QString& speaker, qint64 startMs, const QString& text)
{
    return {speaker, startMs, startMs + 4'000, text};
}

// A finished call note with a transcript, a summary, two bookmarks and its audio.
inline Note readyNote()
{
    Note note;
    // A fresh id on each call, so two ready notes are different notes to the player and the
    // actions.
    note.id = QUuid::createUuid();
    note.title = QStringLiteral("Weekly planning");
    note.titleEdited = true;
    note.createdAt = Timestamp::fromUnixSeconds(1'765'000'000);
    note.durationMs = 60'000;
    note.state = NoteState::ready;
    note.source = NoteSource::call;
    note.turnsFinal = true;
    note.audioFile = QStringLiteral("audio.m4a");
    note.turns = {turn(Note::themSpeaker, 2'000, QStringLiteral("Hi, I'm Maria from sales.")),
                  turn(Note::youSpeaker, 8'000,
                       QStringLiteral("Thanks. We ship the release on Friday, after review.")),
                  turn(Note::themSpeaker, 12'000, QStringLiteral("Then the budget needs a look.")),
                  turn(Note::youSpeaker, 30'000, QStringLiteral("I will write it up."))};
    HostedSummary summary;
    HostedSummaryOverview overview;
    overview.text = QStringLiteral("The team agreed to ship on Friday and look at the budget.");
    overview.evidence = {{QStringLiteral("We ship the release on Friday"), 1, 8'000}};
    summary.overview = overview;
    // Evidence is a quote, the turn it comes from counted from 1, and that turn's start: 4 and
    // 30'000 point at the last turn above.
    summary.actions = {{QStringLiteral("Write up the release notes"),
                        QStringLiteral("I will write it up"), 4, 30'000}};
    summary.decisions = {{QStringLiteral("Ship on Friday"),
                          QStringLiteral("We ship the release on Friday"), 2, 8'000}};
    summary.topics = {{QStringLiteral("Budget"),
                       QStringLiteral("The budget needs a second look."),
                       {{QStringLiteral("Then the budget needs a look"), 3, 12'000}}}};
    note.summary = summary;
    // Tests rely on these places: the first bookmark has a label, the second has none and is the
    // earlier in time.
    note.highlights = {{QUuid::createUuid(), 12'000, QStringLiteral("Budget")},
                       {QUuid::createUuid(), 5'000, QString()}};
    return note;
}

// A record of actions that writes down what the views asked for.
struct RecordedActions
{
    QStringList calls;
    // What editTurn answers. It is read when the action runs, so a test can change it after
    // calling actions().
    bool editAccepted = true;

    // The returned actions hold a pointer to this object, so it must outlive them and stay where
    // it is. Most entries leave out the ids they were given.
    NotesActions actions()
    {
        NotesActions a;
        const auto log = [this](const QString& call) { calls << call; };
        a.retry = [log](const QUuid&) { log("retry"); };
        a.refreshSummary = [log](const QUuid&) { log("refreshSummary"); };
        a.rename = [log](const QUuid&, const QString& title) { log("rename:" + title); };
        a.setSpeakerNames = [log](const QUuid&, const QString& you, const QString& them) {
            log("setSpeakerNames:" + you + "|" + them);
        };
        a.copySummary = [log](const Note&) { log("copySummary"); };
        a.copyFollowUp = [log](const Note&) { log("copyFollowUp"); };
        a.copyTranscript = [log](const Note&) { log("copyTranscript"); };
        a.copyShare = [log](const Note&) { log("copyShare"); };
        // The body never awaits, so it has logged and finished by the time the call returns. With
        // a co_await added, the coroutine would still read `log` from the lambda object, which
        // would then have to outlive it.
        a.saveShare = [log](const Note&, const QString& path) -> QCoro::Task<bool> {
            log("saveShare:" + path);
            co_return true;
        };
        a.emailShare = [log](const Note&) -> QCoro::Task<bool> {
            log("emailShare");
            co_return true;
        };
        a.removeAudio = [log](const QUuid&) { log("removeAudio"); };
        a.deleteNote = [log](const QUuid&) { log("deleteNote"); };
        a.restoreTranscript = [log](const QUuid&) { log("restoreTranscript"); };
        a.renameHighlight = [log](const QUuid&, const QUuid&, const QString& label) {
            log("renameHighlight:" + label);
        };
        a.deleteHighlight = [log](const QUuid&, const QUuid&) { log("deleteHighlight"); };
        a.highlight = [log] { log("highlight"); };
        a.bookmark = [log](const QUuid&, qint64 atMs) {
            log(QStringLiteral("bookmark:%1").arg(atMs));
        };
        a.ask = [log](const QUuid&, const QString& q) { log("ask:" + q); };
        a.retryQuestion = [log](const QUuid&, const QUuid&) { log("retryQuestion"); };
        a.acceptNameSuggestion = [log](const QUuid&, const SpeakerNameSuggestion& s) {
            log("accept:" + s.name);
        };
        a.dismissNameSuggestion = [log](const QUuid&, const SpeakerNameSuggestion& s) {
            log("dismiss:" + s.name);
        };
        a.editTurn = [this](const QUuid&, qsizetype index, const NoteTurn&, const QString& text,
                            const QString& name) -> QCoro::Task<bool> {
            // Text and name go in through one arg() call, so a "%3" inside the text is not
            // replaced by the name. Index 2 gives "editTurn:2:text|name".
            calls << QStringLiteral("editTurn:%1:%2|%3").arg(index).arg(text, name);
            co_return editAccepted;
        };
        return a;
    }
};

// The shared player over a stand-in backend: `audio.m4a` plays a minute.
struct PlayerFixture
{
    // Declared before the player, so it is destroyed after it.
    FakePlaybackOpener files;
    std::unique_ptr<NotePlayer> player;

    PlayerFixture()
    {
        files.addFile(QStringLiteral("/notes/audio.m4a"), 60.0);
        player = std::make_unique<NotePlayer>(files.opener());
    }

    void load(const Note& note)
    {
        // Loads the same file whatever the note's audioFile says; the id and the duration are what
        // come from the note.
        player->load(note.id, QStringLiteral("/notes/audio.m4a"), note.durationMs);
    }
};

// The texts of the labels under `root` that are shown, as read (rich text as plain text).
inline QStringList shownTexts(const QWidget* root)
{
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root))
            texts << (label->textFormat() == Qt::RichText
                          ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                          : label->text());
    return texts;
}

// Calls `step` with the pop-up menu once one is open. A timer of the event loop calls it, so it
// runs also while a menu holds an event loop of its own.
inline void onceMenuOpens(std::function<void(QMenu*)> step)
{
    // Call this before opening the menu, since a menu's exec() does not return until it closes.
    // The timer has no parent and frees itself once a menu has been found.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, step = std::move(step)] {
        // Another kind of popup, such as a combo box's list, gives null here and the polling goes
        // on.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible())
            return;
        // Stopped before the step runs: a step that spins an event loop would otherwise be called
        // again from inside itself.
        timer->stop();
        timer->deleteLater();
        step(menu);
    });
    timer->start();
}

// The item of a menu with this text; null when there is none.
inline QAction* menuItem(QMenu* menu, const QString& text)
{
    // The match is exact, including any '&' that marks a shortcut key, and does not look into
    // submenus.
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// A point of `window` on the first line of a shown passage's text, after `before`.
inline QPoint passagePoint(const NoteTranscriptTab* tab, qsizetype index, const QString& before,
                           const QWidget* window)
{
    const TurnView* view = tab->passages()->turnAt(index);
    const QRectF area = TurnView::textRect(view->content(), view->size());
    const QFontMetricsF metrics(Theme::body());
    // Moves right by the width of `before` and down half a line, to the middle of the first line;
    // an empty `before` gives the left edge. `before` must fit on that line, because wrapping is
    // not taken into account.
    const QPointF at =
        area.topLeft() + QPointF(metrics.horizontalAdvance(before), metrics.height() / 2);
    // mapTo() needs `window` to be an ancestor of the passage's view.
    return view->mapTo(window, at.toPoint());
}

inline NoteQuestion question(const QString& text, NoteQuestion::State state)
{
    return {QUuid::createUuid(), text, std::move(state)};
}

} // namespace NotePageTest
