/*
 * Checks what passes between the notes controller and the AppModel: the language that notes ask
 * for, the alerts raised from the controller's callbacks, and the ways to the start sheet. Each
 * test lends a live NotesModel to a model through makeWithNotes(), acts on one side and looks at
 * the other. The controller is built first and outlives the model, which also lets a test see what
 * it does once the model has gone.
 */
#include "AppModelFixture.h"

#include "notes/controller/NotesModel.h"
#include "notes/store/NoteAudioExporting.h"
#include "notes/store/NotesStore.h"
#include "service/UnreachableNotesService.h"

using namespace AppModelTest;

namespace {

class NoExporter : public NoteAudioExporting
{
public:
    void exportAudio(const std::vector<NoteAudioPiece>&, const QString&) override {}
};

// A model with a live notes controller over a temporary folder.
class Notes : public Fixture
{
protected:
    Notes()
    {
        NotesEnvironment env;
        env.store = std::make_shared<NotesStore>(folder.path() + QStringLiteral("/notes"));
        env.service = &service;
        env.exporter = &exporter;
        env.clock = SignInClock::live();
        env.systemAudioSupported = [] { return true; };
        env.detectCall = [] { return CallHint{true, QStringLiteral("Zoom")}; };
        env.now = &Timestamp::now;
        notes = std::make_unique<NotesModel>(std::move(env), true);
    }

    ~Notes() override
    {
        // This class's members are destroyed before the Fixture destructor runs, so the model,
        // which points at notes, is released here while notes still exists.
        model.reset();
        notes.reset();
    }

    AppModel& makeWithNotes()
    {
        return make(true, [this](AppModel::Environment& env) {
            env.notes = notes.get();
            env.hasNotesRecorder = true;
        });
    }

    UnreachableNotesService service;
    NoExporter exporter;
    std::unique_ptr<NotesModel> notes;
};

TEST_F(Notes, notes_ask_for_the_dictation_language_of_the_moment)
{
    AppModel& m = makeWithNotes();
    EXPECT_EQ(notes->language(), QStringLiteral("auto"));
    m.setLanguage(DictationLanguage::german);
    EXPECT_EQ(notes->language(), rawValue(DictationLanguage::german));
    // With the model gone the controller has to fall back to its default instead of reaching into
    // a destroyed object.
    model.reset();
    EXPECT_EQ(notes->language(), QStringLiteral("auto"));
}

TEST_F(Notes, a_recording_that_ends_or_nears_its_limit_raises_the_alert_with_open_notes)
{
    AppModel& m = makeWithNotes();
    // The callbacks are invoked by hand, so no recording has to run up to its limit.
    notes->onLimitWarning(QStringLiteral("This recording stops and saves itself in one minute."));
    notes->onRecordingEnded(QStringLiteral("Recording limit reached"),
                            QStringLiteral("Your note is saved and is being written up."));
    ASSERT_EQ(panels.alerts.size(), 2u);
    const auto& warning = panels.alerts[0];
    EXPECT_EQ(warning.title, QStringLiteral("One minute of recording left"));
    EXPECT_EQ(warning.detail,
              QStringLiteral("This recording stops and saves itself in one minute."));
    const auto& ended = panels.alerts[1];
    EXPECT_EQ(ended.title, QStringLiteral("Recording limit reached"));
    EXPECT_EQ(ended.detail, QStringLiteral("Your note is saved and is being written up."));
    for (const auto& alert : panels.alerts) {
        EXPECT_TRUE(alert.playSound);
        EXPECT_EQ(alert.actionTitle, QStringLiteral("Open Notes"));
        EXPECT_FALSE(alert.entryID);
        EXPECT_FALSE(alert.isWorking);
        EXPECT_FALSE(alert.isSuccess);
    }
    // Moves away from Notes first; otherwise the check after the action could pass without the
    // action doing anything.
    m.setSelectedSection(AppSection::home);
    ended.action();
    EXPECT_EQ(m.selectedSection(), AppSection::notes);
    // The dictation is untouched.
    EXPECT_EQ(m.phase().kind(), DictationPhase::Kind::ready);
}

TEST_F(Notes, the_notes_shortcut_and_the_popover_open_the_start_sheet)
{
    AppModel& m = makeWithNotes();
    // Shortcuts may be registered after make() returns, hence the wait. The notes shortcut is
    // taken to be the second one registered.
    ASSERT_TRUE(waitUntil([&] { return hotKeys.registrations.size() == 2; }));
    const auto notesKey = hotKeys.registrations[1];
    EXPECT_TRUE(hotKeys.press(notesKey.keyCode, notesKey.modifiers));
    ASSERT_TRUE(waitUntil([&] { return notes->startSheet().has_value(); }));
    EXPECT_EQ(m.selectedSection(), AppSection::notes);
    EXPECT_EQ(notes->startSheet()->source, NoteSource::call);

    // Clears what the shortcut left behind, so that the sheet and section checked below can only
    // come from the popover.
    notes->dismissStartSheet();
    m.setSelectedSection(AppSection::home);
    m.toggleNotesRecordingFromPopover();
    EXPECT_TRUE(notes->startSheet());
    EXPECT_EQ(m.selectedSection(), AppSection::notes);
}

} // namespace
