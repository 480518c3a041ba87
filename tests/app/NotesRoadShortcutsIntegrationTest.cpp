// The notes shortcut and a quit taking pages, sheets and dialogs away in the real program while a
// recording runs.
#include "NotesRoad.h"

namespace {

// The road's fixture under a name of this file's own: a test suite is one fixture class, and the
// header gives each file a class of its own.
class NotesShortcutRoad : public NotesRoad
{};

// The notes shortcut takes the window to Meetings while a words sheet is open: the sheet goes with
// the words page, and nothing it holds acts on the page afterwards.
TEST_F(NotesShortcutRoad, the_notes_shortcut_takes_an_open_words_sheet_away_with_its_page)
{
    // A dictation in the history that proposes "GitHub".
    ASSERT_TRUE(home.addDictation(QStringLiteral("Push it to GitHub now.")));
    // Started as the person starts it (a preview would run the notes of a preview); the window
    // comes up with the notes shortcut, whose start sheet is cancelled, and goes to Words.
    const QString window = openMeetings(programEnvironment(home, fake));
    ASSERT_FALSE(window.isEmpty());
    const QString call = QStringLiteral("A call on this computer");
    ASSERT_TRUE(waitFor(call)) << "no start sheet";
    keyboard.tap({XK_Escape});
    ASSERT_TRUE(waitUntil([&] { return all(call).isEmpty(); }, 10000)) << "the start sheet stayed";
    ASSERT_TRUE(click(waitFor(QStringLiteral("Words"))));

    // The review sheet, a spelling typed into it.
    const QString review = QStringLiteral("Review spellings for GitHub");
    ASSERT_TRUE(click(waitFor(review)));
    ASSERT_TRUE(waitFor(QStringLiteral("Save spelling"))) << "no review sheet";
    // The sheet opens with its spelling field focused; the keys arrive in order before the
    // shortcut's.
    xdotool({"type", "--delay", "20", "Octocat"});
    grabScreen(QStringLiteral("words-review-open"));

    // The notes shortcut: Meetings and its start sheet, which the user cancels.
    keyboard.tap({XK_Alt_L, XK_Shift_L, XK_r});
    ASSERT_TRUE(waitFor(call)) << "no start sheet";
    grabScreen(QStringLiteral("words-shortcut-start-sheet"));
    keyboard.tap({XK_Escape});
    ASSERT_TRUE(waitUntil([&] { return all(call).isEmpty(); }, 10000)) << "the start sheet stayed";

    // The words page is gone and its sheet with it. Were it left, its Save is what a user would
    // press next.
    const bool sheetGone =
        waitUntil([&] { return all(QStringLiteral("Save spelling")).isEmpty(); }, 5000);
    grabScreen(QStringLiteral("words-shortcut-after"));
    if (!sheetGone)
        click(waitFor(QStringLiteral("Save spelling")));
    EXPECT_TRUE(sheetGone) << "the review sheet outlived its page";
    ASSERT_TRUE(click(waitFor(QStringLiteral("Words")))) << "the program is gone";
    EXPECT_TRUE(waitFor(review)) << "the suggestion is not offered again";
    EXPECT_TRUE(all(QStringLiteral("Edit Octocat")).isEmpty())
        << "the cancelled spelling was saved";
    EXPECT_TRUE(all(QStringLiteral("Save spelling")).isEmpty());
    grabWindow(window, QStringLiteral("words-after-notes-shortcut"));
}

// The notes shortcut while another note's save dialog asks whether to replace a file, with a
// "This room" recording running: the shortcut selects the recording and drops the note page under
// the question. The program goes on, the question goes with the page unanswered (the file stays
// as it was), and the recording runs on to its Stop.
TEST_F(NotesShortcutRoad, the_notes_shortcut_drops_a_note_page_under_its_replace_question)
{
    NotesStore persons(home.data() + QStringLiteral("/Kelvane/Notes"));
    const Note other = budgetReview();
    ASSERT_NO_THROW(persons.create(other));
    ASSERT_TRUE(QDir(home.dir.path()).mkpath(QStringLiteral("Documents")));
    const QString existing = home.dir.filePath(QStringLiteral("Documents/Budget review.txt"));
    ASSERT_TRUE(FileChecks::writeFile(existing, "kept"));

    const QString window = openMeetings(programEnvironment(home, fake));
    ASSERT_FALSE(window.isEmpty());
    const SpeechPlayback::Background room(silence, QString::fromLatin1(CallSinks::voiceSink));
    ASSERT_TRUE(click(waitFor(QStringLiteral("This room")))) << "no start sheet";
    ASSERT_TRUE(click(waitFor(QStringLiteral("Start recording"))));
    ASSERT_TRUE(waitFor(QStringLiteral("Stop recording"))) << "the recording did not start";

    // The other note's page, and its Share → Save as text file… over the file that exists.
    ASSERT_TRUE(click(waitFor(QStringLiteral("Meetings"))));
    ASSERT_TRUE(click(waitFor(QStringLiteral("Budget review"))));
    // The menu is a window of its own, its second item the file.
    const qsizetype windowsBefore = programWindows().size();
    ASSERT_TRUE(click(waitFor(QStringLiteral("Share"))));
    ASSERT_TRUE(waitUntil([&] { return programWindows().size() > windowsBefore; }))
        << "no share menu";
    keyboard.tap({XK_Down});
    keyboard.tap({XK_Down});
    keyboard.tap({XK_Return});
    ASSERT_TRUE(waitFor(QStringLiteral("Save"))) << "no save dialog";
    keyboard.tap({XK_Return});
    const auto question = [](const Element& e) {
        return e.name.contains(QStringLiteral("already exists.")) &&
               e.name.contains(QStringLiteral("Do you want to replace it?"));
    };
    ASSERT_TRUE(waitFor(question)) << "no replace question";

    keyboard.tap({XK_Alt_L, XK_Shift_L, XK_r});
    // The recording's live view; the question went with the page.
    EXPECT_TRUE(waitUntil(
        [&] {
            const QList<Element> shown = all(QString());
            return std::none_of(shown.begin(), shown.end(), question) &&
                   !all(QStringLiteral("Stop recording")).isEmpty();
        },
        15000))
        << "the question stayed or the live view did not come";
    grabScreen(QStringLiteral("replace-question-after-shortcut"));
    ASSERT_FALSE(program->waitFinished(0)) << "the program is gone";
    EXPECT_EQ(FileChecks::contents(existing), "kept");

    // The recording runs on: its clock moves, and its Stop ends it as a note to write up.
    const std::optional<Element> clockNow = waitForPrefix(QStringLiteral("Recording time "));
    ASSERT_TRUE(clockNow);
    EXPECT_TRUE(waitFor([&](const Element& e) {
        return e.name.startsWith(QStringLiteral("Recording time ")) && e.name != clockNow->name;
    })) << "the recording's clock stopped at "
        << qPrintable(clockNow->name);
    ASSERT_TRUE(click(waitFor(QStringLiteral("Stop recording"))));
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<Note> notes = persons.loadAll();
        return std::any_of(notes.begin(), notes.end(), [&](const Note& n) {
            return n.id != other.id && n.state != NoteState::recording;
        });
    })) << "the recording did not end as a note";
}

// Quitting while a room recording runs and the sound server has stopped answering: the whole
// process ends at once, its recording stopped and saved, nothing waiting for the server.
TEST_F(NotesShortcutRoad, quitting_while_the_sound_server_hangs_ends_the_program_at_once)
{
    // Its files in memory: the bound is for waits on the server, not on a busy disk.
    const Home home(TestEnvironment::memoryFolderTemplate());
    ASSERT_TRUE(home.dir.isValid()) << "no temporary folder";
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    const QString window = openMeetings(programEnvironment(home, fake, server.address()));
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(click(waitFor(QStringLiteral("This room")))) << "no start sheet";
    keyboard.tap({XK_Return});
    ASSERT_TRUE(waitFor(QStringLiteral("Stop recording"))) << "the recording did not start";
    NotesStore store(home.data() + QStringLiteral("/Kelvane/Notes"));
    // Under way: its first section has audio.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto notes = store.loadAll();
            return notes.size() == 1 && !notes[0].sections.empty() &&
                   QFileInfo(store.sectionAudioURL(notes[0].id, 0)).size() > 44 + 32'000;
        },
        15000));

    server.freeze();
    QElapsedTimer quitting;
    quitting.start();
    const bool ended = program->terminate();
    const qint64 quitMs = quitting.elapsed();
    server.thaw();
    std::printf("quit with the sound server frozen, to the process's exit: %lld ms\n",
                static_cast<long long>(quitMs));
    RecordProperty("frozen_server_quit_ms", int(quitMs));
    ASSERT_TRUE(ended) << "the program did not end by itself";
    // Its files synced and the note written on the way out. What this guards is a wait for the
    // frozen server on the way out: any such wait runs to the server's timeout, so the quit then
    // takes at least that long, whatever the load. The quit itself took up to 2.4 s in the Debug
    // build at a load of 30-74 on eight cores; its time as a goal is the Release benchmark's
    // (bench/notes/ServerStallBench.cpp, RoomFrozenQuit).
    EXPECT_LT(quitMs, PulseAudio::defaultTimeout.count())
        << "the quit waited for the frozen server";
    const auto notes = store.loadAll();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].state, NoteState::recording) << "the recording was not stopped";
}

} // namespace
