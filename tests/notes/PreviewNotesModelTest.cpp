// The notes controller in a preview, which shows a state and changes nothing.
#include "NotesModelFixture.h"

namespace {

using namespace NotesModelTesting;

class PreviewNotesModelTest : public NotesModelFixture
{
protected:
    PreviewNotesModelTest()
        : NotesModelFixture(false)
    {}
};

TEST_F(PreviewNotesModelTest, APreviewTouchesNoFileMicrophoneOrService)
{
    Note note;
    // The note gets no title, so the title check at the end compares with the default, and a
    // rename that went through would show up as a difference.
    note.id = QUuid::createUuid();
    note.state = NoteState::ready;
    note.durationMs = 60'000;
    // Set before the load, which runs with this state in place: finding one note at the end also
    // shows that loading did not replace it.
    model->setPreviewState({note}, note.id, std::nullopt, std::nullopt, {});
    TaskRunner::run(model->load());
    model->requestRecording();
    EXPECT_FALSE(TaskRunner::run(model->startRecording(NoteSource::room)));
    model->bookmark(note.id, 1000);
    model->rename(note.id, QStringLiteral("Renamed"));
    model->deleteNote(note.id);
    model->copy(QStringLiteral("text"), QStringLiteral("Copied"));
    model->ask(note.id, QStringLiteral("Anything?"));
    model->setTab(NoteTab::summary);
    model->addHighlight();
    EXPECT_EQ(model->tab(), NoteTab::highlights);
    // Runs the event loop for 100 ms, so that work a call above merely queued has time to leave
    // its trace before the checks.
    QTest::qWait(100);
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_EQ(model->notes().size(), 1u);
    EXPECT_EQ(model->notes()[0].title, note.title);
    EXPECT_TRUE(voiceProcessingAsked.empty());
    EXPECT_TRUE(clipboard.empty());
    EXPECT_TRUE(service.questions.empty());
}

} // namespace
