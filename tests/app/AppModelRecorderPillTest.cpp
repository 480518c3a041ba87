/*
 * Checks when the recorder pill is on show, what its clock reads and where its actions lead.
 * Control runs both ways: the model sets the clock and shows or hides the pill, and the callbacks
 * it hands over in setActions() lead back to the notes controller or the main window. The Pill
 * tests place a recording in a non-live NotesModel and steer the window through flags, while the
 * LivePill tests start recordings on a live one. The last test watches a note's folder with
 * inotify, so it needs Linux.
 */
#include "app/AppModelFixture.h"
#include "app/RecorderPillHost.h"
#include "app/SilentNotes.h"
#include "notes/controller/NotesModel.h"
#include "notes/store/NotesStore.h"
#include "platform/JsonCoding.h"
#include "support/TaskRunner.h"

#include <sys/inotify.h>
#include <unistd.h>

using namespace AppModelTest;

namespace {

// The pill as calls.
struct FakePill final : RecorderPillHost
{
    QString clock = QStringLiteral("0:00");
    bool shown = false;
    int hides = 0;
    std::function<void()> onStop, onHighlight, onOpen;

    void setClock(const QString& text) override { clock = text; }
    void show() override { shown = true; }
    // Counts the calls as well, since shown alone cannot tell a pill that was hidden from one that
    // was never touched.
    void hide() override
    {
        shown = false;
        ++hides;
    }
    void setActions(std::function<void()> stop, std::function<void()> highlight,
                    std::function<void()> open) override
    {
        onStop = std::move(stop);
        onHighlight = std::move(highlight);
        onOpen = std::move(open);
    }
};

// The model owns the window it asks for, so the state lives in the test and is reached through
// these pointers. They have no defaults; makeMainWindow sets all three before handing the window
// over.
struct FakeMainWindow final : MainWindowHost
{
    bool* visible;
    bool* miniaturized;
    std::vector<AppSection>* shownSections;
    void show(AppSection section) override
    {
        *visible = true;
        shownSections->push_back(section);
    }
    void orderOut() override { *visible = false; }
    bool isVisible() const override { return *visible; }
    bool isMiniaturized() const override { return *miniaturized; }
};

struct Pill : Fixture
{
    QTemporaryDir notesFolder;
    // Not live: record() gives it a recording as plain state, with no audio behind it. Its
    // initializer reads the path of notesFolder, which therefore has to be declared above it.
    NotesModel notes{[this] {
                         NotesEnvironment env;
                         env.store = std::make_shared<NotesStore>(notesFolder.path());
                         return env;
                     }(),
                     false};
    FakePill pill;
    bool active = true;
    bool windowVisible = false;
    bool windowMiniaturized = false;
    std::vector<AppSection> sections;

    AppModel& makeWithPill(bool live = true)
    {
        return make(live, [this](AppModel::Environment& env) {
            env.notes = &notes;
            env.recorderPill = &pill;
            env.shell.applicationActive = [this] { return active; };
            env.shell.makeMainWindow = [this]() -> std::unique_ptr<MainWindowHost> {
                auto window = std::make_unique<FakeMainWindow>();
                window->visible = &windowVisible;
                window->miniaturized = &windowMiniaturized;
                window->shownSections = &sections;
                return window;
            };
        });
    }

    // Each call makes a new note ID, so calling it twice shows another recording with a different
    // time, not the same one growing.
    void record(qint64 elapsedMs)
    {
        NotesModel::Recording recording;
        recording.noteID = QUuid::createUuid();
        recording.elapsedMs = elapsedMs;
        notes.setPreviewState({}, std::nullopt, recording, std::nullopt, {});
    }
};

TEST_F(Pill, ShownWhileRecordingUnlessTheMainWindowIsInFront)
{
    AppModel& m = makeWithPill();
    m.showMainWindow(AppSection::home);
    struct Case
    {
        const char* name;
        bool active;
        bool visible;
        bool miniaturized;
        bool shown;
    };
    // The pill stays away only if the application is active and its window is both visible and not
    // miniaturised. The first row meets all three conditions, and each later row breaks one of
    // them.
    const Case cases[] = {
        {"active with the window in front", true, true, false, false},
        {"active with the window miniaturised", true, true, true, true},
        {"active with the window put away", true, false, false, true},
        {"another application in front", false, true, false, true},
    };
    // 3,599,000 ms is 3599 seconds, or 59:59, the last value without an hours part; the 3,600,000
    // used further down gives 1:00:00.
    record(3'599'000);
    for (const Case& c : cases) {
        active = c.active;
        windowVisible = c.visible;
        windowMiniaturized = c.miniaturized;
        // The flags change without the model being told, so it has to be asked to look again.
        m.updateRecorderPill();
        EXPECT_EQ(pill.shown, c.shown) << c.name;
        EXPECT_EQ(pill.clock, "59:59") << c.name;
    }
    // The clock follows the recording; its end hides the pill.
    active = false;
    // No updateRecorderPill() this time: the change in the notes controller has to reach the pill
    // by itself.
    record(3'600'000);
    EXPECT_EQ(pill.clock, "1:00:00");
    EXPECT_TRUE(pill.shown);
    notes.setPreviewState({}, std::nullopt, std::nullopt, std::nullopt, {});
    EXPECT_FALSE(pill.shown);
}

TEST_F(Pill, ItsOpenButtonShowsTheNotesPage)
{
    makeWithPill();
    ASSERT_TRUE(pill.onOpen);
    active = false;
    record(5'000);
    EXPECT_TRUE(pill.shown);
    pill.onOpen();
    // Comparing the whole list also proves that the window was shown once and on no other page
    // before.
    EXPECT_EQ(sections, std::vector<AppSection>{AppSection::notes});
    active = true; // the window came forward
    // Setting active tells the model nothing; this call does. The pill can then go because showing
    // the window has already set windowVisible.
    model->applicationBecameActive();
    EXPECT_FALSE(pill.shown);
}

TEST_F(Pill, APreviewModelLeavesThePillAlone)
{
    AppModel& m = makeWithPill(false);
    active = false;
    record(5'000);
    m.updateRecorderPill();
    EXPECT_FALSE(pill.shown);
    // Together with shown being false, this proves that the pill was left alone, not shown and
    // hidden again.
    EXPECT_EQ(pill.hides, 0);
}

using LivePill = Fixture;

// The pill's buttons reach a live recording: Bookmark marks it and leaves it running, Stop ends it.
TEST_F(LivePill, StopAndBookmarkReachTheRecording)
{
    QTemporaryDir notesFolder;
    SilentNotes silent;
    NotesEnvironment env = silent.environment(std::make_shared<NotesStore>(notesFolder.path()));
    auto notes = std::make_unique<NotesModel>(std::move(env), true);
    FakePill pill;
    make(true, [&](AppModel::Environment& appEnv) {
        appEnv.notes = notes.get();
        appEnv.recorderPill = &pill;
        appEnv.hasNotesRecorder = true;
    });
    // Both have to be filled in by make(), as calling an empty std::function throws.
    ASSERT_TRUE(pill.onStop && pill.onHighlight);
    notes->requestRecording();
    ASSERT_TRUE(TaskRunner::run(notes->startRecording(NoteSource::room)));
    // Kept now because recording() is empty once the recording has stopped.
    const QUuid id = notes->recording()->noteID;

    pill.onHighlight();
    // Polls the stored note, not the controller, so the bookmark has to have been saved.
    ASSERT_TRUE(waitUntil([&] {
        const auto note = notes->store().load(id);
        return note && note->highlights.size() == 1;
    }));
    EXPECT_TRUE(notes->recording());
    pill.onStop();
    EXPECT_FALSE(notes->recording());
    // notes and pill are locals that die before the fixture's destructor runs, so the model that
    // points at them is released here, ahead of notes.
    model.reset();
    notes.reset();
}

// A workspace pass during a recording reads no note (the store's one worker is the recording's
// too); the first pass after it reads them.
TEST_F(LivePill, APassDuringARecordingReadsNoNote)
{
    QTemporaryDir notesFolder;
    auto store = std::make_shared<NotesStore>(notesFolder.path());
    Note other;
    other.id = QUuid::createUuid();
    other.state = NoteState::ready;
    other.createdAt = Timestamp::fromUnixSeconds(1'600'000'000);
    store->create(other);
    SilentNotes silent;
    auto notes = std::make_unique<NotesModel>(silent.environment(store), true);
    AppModel& m = make(true, [&](AppModel::Environment& appEnv) {
        appEnv.notes = notes.get();
        appEnv.hasNotesRecorder = true;
    });
    // Reads made while the notes load must be over before the watch begins, or they would be taken
    // for reads by the pass.
    ASSERT_TRUE(waitUntil([&] { return notes->isLoaded(); }));
    notes->requestRecording();
    ASSERT_TRUE(TaskRunner::run(notes->startRecording(NoteSource::room)));
    const QUuid id = notes->recording()->noteID;

    // Any read of the other note opens its file.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const QString otherFolder = store->root() + u'/' + Json::uuidText(other.id);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(otherFolder).constData(), IN_OPEN), 0);
    // The descriptor does not block: with no event queued, read() returns -1 and the answer is
    // false at once. A successful read takes the events it returns off the queue, so a later call
    // reports newer ones.
    const auto opened = [watch] {
        char events[4096];
        return ::read(watch, events, sizeof events) > 0;
    };

    m.reloadSavedData();
    // Queued behind whatever the pass asked of the store.
    notes->addHighlight();
    ASSERT_TRUE(waitUntil([&] {
        const auto note = store->load(id);
        return note && note->highlights.size() == 1;
    }));
    // This says something only because of the wait above: one worker serves the store in turn, so
    // once the highlight is saved, a read queued by the pass would already have opened the file.
    EXPECT_FALSE(opened());

    notes->stopRecording();
    ASSERT_FALSE(notes->recording());
    // The same call with no recording running. That it does trigger the watch also shows that the
    // earlier silence was not due to a watch that sees nothing.
    m.reloadSavedData();
    EXPECT_TRUE(waitUntil(opened));
    ::close(watch);
    model.reset();
    notes.reset();
}

} // namespace
