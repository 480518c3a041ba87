// The notes controller: which notes it lists and shows.
#include "NotesModelFixture.h"

namespace {

using namespace NotesModelTesting;

// TEST_F names the suite after its fixture class, so a type of its own keeps these tests apart
// from the other suites built on the same fixture.
class NotesModelTest : public NotesModelFixture
{};

// Publication

TEST_F(NotesModelTest, AppliedCopiesKeepTheNewestRevisionAndNeverBringADeletedNoteBack)
{
    Note note = stored(NoteState::ready);
    TaskRunner::run(model->load());
    ASSERT_EQ(model->notes().size(), 1u);

    Note newer = note;
    newer.revision = 5;
    newer.title = QStringLiteral("Five");
    NotesModelProbe::apply(*model, newer);
    // Revision 4 arrives after 5, as a slow step's copy could, and must be dropped.
    Note older = note;
    older.revision = 4;
    older.title = QStringLiteral("Four");
    NotesModelProbe::apply(*model, older);
    EXPECT_EQ(listed(note.id)->title, QStringLiteral("Five"));
    // An equal revision does replace the listed copy: the rule is "not older", not "strictly
    // newer".
    Note equal = newer;
    equal.title = QStringLiteral("Five again");
    NotesModelProbe::apply(*model, equal);
    EXPECT_EQ(listed(note.id)->title, QStringLiteral("Five again"));

    // A processor update that arrives after the delete.
    model->deleteNote(note.id);
    // Deleting finishes later, so the list is polled and not read straight after the call.
    ASSERT_TRUE(waitUntil([&] { return model->notes().empty(); }));
    NotesModelProbe::apply(*model, newer);
    // With no listed copy left to compare revisions with, the controller has to remember the
    // delete. The 300 ms watch also catches a note that would come back a little later.
    ASSERT_FALSE(waitUntil([&] { return !model->notes().empty(); }, 300));
}

TEST_F(NotesModelTest, ANoteNewToTheListGoesInCreationOrder)
{
    const Note newest = stored(NoteState::ready, 3000);
    const Note oldest = stored(NoteState::ready, 1000);
    TaskRunner::run(model->load());
    // Created after the load, so only apply() can bring it into the list. The times 3000, 2000,
    // 1000 then give the expected order, newest first.
    const Note middle = stored(NoteState::ready, 2000);
    NotesModelProbe::apply(*model, middle);
    ASSERT_TRUE(waitUntil([&] { return model->notes().size() == 3; }));
    EXPECT_EQ(model->notes()[0].id, newest.id);
    EXPECT_EQ(model->notes()[1].id, middle.id);
    EXPECT_EQ(model->notes()[2].id, oldest.id);
}

TEST_F(NotesModelTest, LoadRepairsInterruptedRecordingsAndProcessesOnlyFinishingNotes)
{
    const Note recording = stored(NoteState::recording, 1000);
    const Note finishing = stored(NoteState::finishing, 2000);
    const Note ready = stored(NoteState::ready, 3000);
    TaskRunner::run(model->load());

    ASSERT_EQ(model->notes().size(), 3u);
    EXPECT_EQ(listed(recording.id)->state, NoteState::interrupted);
    // The pass that load() began is still registered when load() returns, which is why this can be
    // checked without waiting.
    EXPECT_TRUE(model->workingIDs().contains(finishing.id));
    EXPECT_FALSE(model->workingIDs().contains(recording.id));
    EXPECT_FALSE(model->workingIDs().contains(ready.id));
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
    // Checked again once the passes are over, since a pass wrongly run on the interrupted note
    // would have changed its state only by now.
    EXPECT_EQ(listed(recording.id)->state, NoteState::interrupted);
}

// Selection

TEST_F(NotesModelTest, SelectionPicksTheTabAndKeepsThePlayerInStep)
{
    Note summarized = stored(NoteState::ready, 2000);
    HostedSummary summary;
    summary.keyPoints = {{QStringLiteral("We ship"), QStringLiteral("ship"), 0, 0}};
    // The summary decides which tab opens and the audio file whether the player has something to
    // play; both are stored before the load that reads them.
    summarized = *store->update(summarized.id, [&](Note& n) {
        n.summary = summary;
        n.audioFile = QStringLiteral("audio.m4a");
    });
    const QString audio = noteFolder(summarized.id) + QStringLiteral("/audio.m4a");
    AudioFixtures::writeWave(audio, 100);
    // The fake playback only knows files it has been told about, so the path here must equal the
    // one the player derives from the note.
    playback.addFile(audio, 60);
    const Note plain = stored(NoteState::ready, 1000);
    TaskRunner::run(model->load());

    model->select(summarized.id);
    EXPECT_EQ(model->tab(), NoteTab::summary);
    EXPECT_EQ(model->player().noteID(), summarized.id);
    EXPECT_TRUE(model->player().hasAudio());

    // Selecting it again changes nothing: the tab stays and playback goes on.
    model->setTab(NoteTab::highlights);
    // A tab other than the default and running playback are the two things a needless second
    // selection would reset.
    model->player().toggle();
    ASSERT_TRUE(model->player().isPlaying());
    model->select(summarized.id);
    EXPECT_EQ(model->tab(), NoteTab::highlights);
    EXPECT_TRUE(model->player().isPlaying());

    // Another note pauses the audio of the previous one.
    model->select(plain.id);
    EXPECT_EQ(model->tab(), NoteTab::transcript);
    EXPECT_FALSE(model->player().isPlaying());
    EXPECT_EQ(model->player().noteID(), plain.id);

    model->select(std::nullopt);
    EXPECT_EQ(model->player().noteID(), std::nullopt);
}

TEST_F(NotesModelTest, TheSelectedNotesNewAudioReloadsThePlayer)
{
    const Note note = stored(NoteState::finishing);
    TaskRunner::run(model->load());
    // Lets the pass started by load() end first, so that its own updates can't mix with the ones
    // made below.
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
    model->select(note.id);
    EXPECT_FALSE(model->player().hasAudio());

    const QString audio = noteFolder(note.id) + QStringLiteral("/audio.m4a");
    AudioFixtures::writeWave(audio, 100);
    playback.addFile(audio, 60);
    // Writes to the store only; the controller learns of the new audio through apply(), and the
    // player must pick it up without a new selection.
    Note joined =
        *store->update(note.id, [](Note& n) { n.audioFile = QStringLiteral("audio.m4a"); });
    NotesModelProbe::apply(*model, joined);
    EXPECT_TRUE(model->player().hasAudio());

    model->removeAudio(note.id);
    ASSERT_TRUE(waitUntil([&] { return listed(note.id)->audioRemoved; }));
    EXPECT_FALSE(model->player().hasAudio());
}

// A note whose folder is a link keeps its files and stays listed on Delete and "Remove audio",
// and the window says why: its audio is never called removed while it is still there.
TEST_F(NotesModelTest, ANoteWhoseFolderIsALinkIsLeftWholeAndSaysWhy)
{
    const Note note = stored(NoteState::ready);
    QTemporaryDir elsewhere;
    const QString audio = elsewhere.filePath(QStringLiteral("part-0.wav"));
    // The note's file is moved out before its folder is removed, and the folder must be gone
    // before a link can take its name.
    ASSERT_TRUE(QFile::rename(noteFolder(note.id) + QStringLiteral("/note.json"),
                              elsewhere.filePath(QStringLiteral("note.json"))));
    AudioFixtures::writeWave(audio, 100);
    ASSERT_TRUE(QDir(noteFolder(note.id)).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere.path(), noteFolder(note.id)));
    TaskRunner::run(model->load());
    // The note is read through the link, so a linked folder blocks removal but not listing.
    ASSERT_TRUE(listed(note.id));

    const std::pair<const char*, std::function<void()>> actions[] = {
        {"remove audio", [&] { model->removeAudio(note.id); }},
        {"delete", [&] { model->deleteNote(note.id); }},
    };
    for (const auto& [why, act] : actions) {
        // Waits for the previous message to go, or the second action could pass on the toast left
        // by the first.
        ASSERT_TRUE(waitUntil([&] { return !model->toast(); })) << why;
        act();
        ASSERT_TRUE(waitUntil([&] { return model->toast() == NotesStore::linkedFolderProblem; }))
            << why;
        ASSERT_TRUE(listed(note.id)) << why;
        EXPECT_FALSE(listed(note.id)->audioRemoved) << why;
        // The list and the stored note are checked separately, since either one could claim the
        // removal alone.
        EXPECT_FALSE(store->load(note.id)->audioRemoved) << why;
        EXPECT_TRUE(QFileInfo::exists(audio)) << why;
    }
}

TEST_F(NotesModelTest, AnEmptySearchShowsEveryNoteAndATitleFiltersThem)
{
    Note a = stored(NoteState::ready, 2000);
    // The title is set before the load. The local copy keeps its old title, so only its id is used
    // below.
    store->update(a.id, [](Note& n) { n.title = QStringLiteral("Budget review"); });
    // A second note without the word, so that the filter has something to leave out.
    stored(NoteState::ready, 1000);
    TaskRunner::run(model->load());
    EXPECT_EQ(model->visibleNotes().size(), 2u);
    // Lower case on purpose: "budget" has to find "Budget review", so the search ignores case and
    // matches part of a title.
    model->setSearch(QStringLiteral("budget"));
    ASSERT_EQ(model->visibleNotes().size(), 1u);
    EXPECT_EQ(model->visibleNotes()[0].id, a.id);
}

} // namespace
