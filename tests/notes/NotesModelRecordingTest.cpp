// The notes controller: recording a note and processing it.
#include "NotesModelFixture.h"

namespace {

using namespace NotesModelTesting;

class NotesModelRecordingTest : public NotesModelFixture
{};

// Recording

TEST_F(NotesModelRecordingTest, TheStartSheetProposesACallOnlyWhereTheComputersAudioCanBeRecorded)
{
    struct Case
    {
        bool microphoneInUse;
        bool supported;
        NoteSource proposed;
    };
    for (const Case& c : {Case{true, true, NoteSource::call}, Case{true, false, NoteSource::room},
                          Case{false, true, NoteSource::room}}) {
        hint = {c.microphoneInUse, QStringLiteral("Zoom")};
        systemAudioSupported = c.supported;
        model->requestRecording();
        ASSERT_TRUE(model->startSheet());
        EXPECT_EQ(model->startSheet()->source, c.proposed);
        EXPECT_EQ(model->startSheet()->callApp, QStringLiteral("Zoom"));
        EXPECT_EQ(model->startSheet()->systemAudioSupported, c.supported);
        model->dismissStartSheet();
        EXPECT_FALSE(model->startSheet());
    }
}

TEST_F(NotesModelRecordingTest, FreeSpaceAndMicrophoneAccessDecideWhetherAStartProceeds)
{
    struct Case
    {
        std::optional<qint64> free;
        bool microphone;
        std::optional<QString> problem;
    };
    const std::vector<Case> cases{
        {999'999'999, true,
         QStringLiteral("There is less than 1 GB free on this computer. Free up some space, "
                        "then record.")},
        {1'000'000'000, true, std::nullopt},
        {std::nullopt, true, std::nullopt},
        {1'000'000'000, false,
         QStringLiteral("Allow microphone access in the system settings, then try again.")},
    };
    for (const Case& c : cases) {
        free = c.free;
        microphoneAllowed = c.microphone;
        const std::size_t before =
            QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
        model->requestRecording();
        const bool started = TaskRunner::run(model->startRecording(NoteSource::room));
        EXPECT_EQ(started, !c.problem);
        EXPECT_EQ(model->startProblem(), c.problem);
        EXPECT_FALSE(model->isStarting());
        if (started) {
            EXPECT_FALSE(model->startSheet());
            model->stopRecording();
        } else {
            EXPECT_TRUE(model->startSheet()) << "a failed start keeps the sheet";
            // A refused start touches no file.
            EXPECT_EQ(QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
                      before);
        }
    }
}

TEST_F(NotesModelRecordingTest, ASecondStartWhileTheFirstWaitsForPermissionIsRefusedSilently)
{
    microphoneGate = std::make_shared<QPromise<bool>>();
    microphoneGate->start();
    model->requestRecording();
    bool first = false;
    bool firstDone = false;
    auto firstStart = [&]() -> QCoro::Task<void> {
        first = co_await model->startRecording(NoteSource::room);
        firstDone = true;
    };
    firstStart();
    ASSERT_TRUE(waitUntil([&] { return model->isStarting(); }));
    model->dismissStartSheet();
    EXPECT_TRUE(model->startSheet()) << "the sheet stays while a start runs";
    EXPECT_FALSE(TaskRunner::run(model->startRecording(NoteSource::room)));
    EXPECT_FALSE(model->startProblem());
    finish(*microphoneGate, true);
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_TRUE(first);
    EXPECT_EQ(model->notes().size(), 1u);
    EXPECT_FALSE(model->startSheet());

    // While recording, asking to record selects the live note and shows no sheet.
    model->select(std::nullopt);
    model->requestRecording();
    EXPECT_FALSE(model->startSheet());
    EXPECT_EQ(model->selectedID(), model->recording()->noteID);
    model->stopRecording();
}

TEST_F(NotesModelRecordingTest, AMicrophoneThatCannotStartLeavesNoNoteBehind)
{
    microphoneFails = true;
    model->requestRecording();
    EXPECT_FALSE(TaskRunner::run(model->startRecording(NoteSource::room)));
    EXPECT_EQ(model->startProblem(),
              NoteCaptureError(NoteCaptureError::Kind::microphoneUnavailable).errorDescription());
    EXPECT_TRUE(model->notes().empty());
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_FALSE(model->recording());
}

TEST_F(NotesModelRecordingTest, ACallWithoutTheComputersAudioSaysWhy)
{
    struct Case
    {
        NoteSource source;
        bool supported;
        std::optional<QString> note;
    };
    systemAudioStarts = false;
    const std::vector<Case> cases{
        {NoteSource::call, true,
         QStringLiteral("This computer’s audio couldn’t be captured, so only your microphone is "
                        "recorded.")},
        {NoteSource::call, false,
         QStringLiteral("Recording this computer’s audio needs a sound output device, so only "
                        "your microphone is recorded.")},
        {NoteSource::room, true, std::nullopt},
    };
    for (const Case& c : cases) {
        systemAudioSupported = c.supported;
        hint = {true, QStringLiteral("Zoom")};
        model->requestRecording();
        ASSERT_TRUE(TaskRunner::run(model->startRecording(c.source)));
        EXPECT_EQ(model->recording()->systemAudioNote, c.note);
        EXPECT_FALSE(model->recording()->capturesSystemAudio);
        EXPECT_EQ(model->recording()->microphoneName, QStringLiteral("Desk microphone"));
        EXPECT_EQ(model->recording()->callApp, c.source == NoteSource::call
                                                   ? std::optional(QStringLiteral("Zoom"))
                                                   : std::nullopt);
        EXPECT_EQ(voiceProcessingAsked.back(), c.source == NoteSource::call);
        model->stopRecording();
    }
}

// The window's Stop ends the recording at once; closing the last section (a microphone that
// takes its time to stop, a disk that takes its time to sync) and writing the note follow.
TEST_F(NotesModelRecordingTest, StoppingStoresTheNoteFinishingWithItsSectionsClosedAndProcessesIt)
{
    microphoneStopGate = std::make_shared<std::atomic<bool>>(false);
    model->requestRecording();
    ASSERT_TRUE(TaskRunner::run(model->startRecording(NoteSource::room)));
    const QUuid id = model->recording()->noteID;
    EXPECT_EQ(model->selectedID(), id);
    EXPECT_EQ(model->tab(), NoteTab::transcript);
    EXPECT_EQ(activities,
              std::vector<QString>{QStringLiteral("Recording a note the person started")});
    EXPECT_EQ(listed(id)->title, QStringLiteral("New recording"));
    EXPECT_EQ(listed(id)->limitMs, 7'200'000);

    // Stopped before the recorder's first event reached the controller: the section is known
    // only to the recorder.
    QElapsedTimer stopping;
    stopping.start();
    model->stopRecording();
    EXPECT_LT(stopping.elapsed(), 1'000) << "the stop waited for the microphone";
    EXPECT_FALSE(model->recording());
    EXPECT_EQ(model->meters().microphone(), 0);
    *microphoneStopGate = true;
    ASSERT_TRUE(waitUntil([&] { return listed(id)->state == NoteState::finishing; }));
    const std::optional<Note> note = store->load(id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->state, NoteState::finishing);
    ASSERT_EQ(note->sections.size(), 1u);
    EXPECT_TRUE(note->sections[0].closed);
    EXPECT_TRUE(model->workingIDs().contains(id));
    // The late section events are applied to the finishing note.
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
    EXPECT_NE(listed(id)->state, NoteState::recording);
}

TEST_F(NotesModelRecordingTest, TheLimitWarningNamesTheLimit)
{
    EXPECT_EQ(NotesModel::limitWarningText(7'200'000),
              QStringLiteral("This recording stops and saves itself in one minute, at its 2 h "
                             "limit."));
}

// Processing

TEST_F(NotesModelRecordingTest, RequestsDuringAPassGiveExactlyOneMorePass)
{
    service.gateTranscriptions = true;
    Note note = stored(NoteState::finishing);
    store->update(note.id, [](Note& n) {
        n.sections.push_back({0, 0, 30'000, true, false, {}, {}});
    });
    AudioFixtures::writeWave(store->sectionAudioURL(note.id, 0), 32'000);
    QSignalSpy working(model.get(), &NotesModel::workingIDsChanged);
    TaskRunner::run(model->load());
    ASSERT_TRUE(waitUntil([&] { return service.transcriptions.size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        NotesModelProbe::work(*model, note.id);
    }
    EXPECT_TRUE(NotesModelProbe::hasPending(*model, note.id));
    finish(*service.transcriptions[0], HostedNoteTranscript{QStringLiteral("Hi."), {}, 1, {}});
    // on, off for the first pass; on, off for the one more.
    ASSERT_TRUE(waitUntil([&] { return working.size() == 4; }));
    EXPECT_FALSE(waitUntil([&] { return working.size() > 4; }, 300));
}

// The exporter and the service belong to the controller's owner: once the controller is gone,
// no step of a pass may still be using them.
TEST_F(NotesModelRecordingTest, ReleasingTheControllerWaitsForTheStepOnItsWorker)
{
    std::atomic<bool> exporting = false, released = false, ownerGone = false, usedAfter = false;
    exporter.during = [&] {
        exporting = true;
        while (!released) {
            std::this_thread::yield();
        }
        usedAfter = ownerGone.load();
    };
    Note note = stored(NoteState::finishing);
    store->update(note.id, [](Note& n) {
        n.sections.push_back({0, 0, 30'000, true, true, QStringLiteral("Hello there."), {}});
    });
    AudioFixtures::writeWave(store->sectionAudioURL(note.id, 0), 32'000);
    TaskRunner::run(model->load());
    ASSERT_TRUE(waitUntil([&] { return exporting.load(); }));

    // Lets the export go on once the controller is gone, or after a while if releasing it waits.
    std::thread releaser([&] {
        for (int i = 0; i < 300 && !ownerGone; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        released = true;
    });
    model.reset();
    ownerGone = true;
    releaser.join();
    EXPECT_FALSE(usedAfter);
}

// Quitting while a long recording's audio is joined stops the joining at once: nothing partial
// is left beside the note, and the note stays finishing, to be joined at the next launch.
TEST_F(NotesModelRecordingTest, QuittingDuringALongExportStopsItAtOnce)
{
    AACNoteExporter aac;
    exporter.real = &aac;
    // Three hours in 30 s sections that overlap by 2 s, all one file linked under each name.
    constexpr qint64 sections = 386;
    Note note = stored(NoteState::finishing);
    note = *store->update(note.id, [&](Note& n) {
        n.durationMs = sections * 28'000 + 2'000;
        for (qint64 i = 0; i < sections; ++i) {
            n.sections.push_back({i, i * 28'000, i * 28'000 + 30'000, true, true, {}, {}});
        }
    });
    const QString first = store->sectionAudioURL(note.id, 0);
    AudioFixtures::writeWave(first, 30 * 32'000);
    for (qint64 i = 1; i < sections; ++i) {
        ASSERT_EQ(::link(QFile::encodeName(first).constData(),
                         QFile::encodeName(store->sectionAudioURL(note.id, i)).constData()),
                  0);
    }
    const QDir folder(noteFolder(note.id));
    const auto leftovers = [&] {
        return folder.entryList({QStringLiteral("export-*"), QStringLiteral("audio.m4a")},
                                QDir::Files);
    };
    TaskRunner::run(model->load());
    // Under way: the joined audio has begun to grow.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QStringList growing = folder.entryList({QStringLiteral("export-*")}, QDir::Files);
            return !growing.isEmpty() && QFileInfo(folder.filePath(growing[0])).size() > 0;
        },
        20'000));

    QElapsedTimer quitting;
    quitting.start();
    model.reset();
    const qint64 quitMs = quitting.elapsed();
    std::printf("quit during a three-hour export: %lld ms\n", static_cast<long long>(quitMs));
    // The goal is 100 ms (bench_notes_model's BM_QuitDuringAThreeHourExport, Release). Here the
    // bound leaves room for deleting the partial file, which a loaded disk takes up to half a
    // second to do; an export that no longer looks at its stop token holds the quit for the
    // whole three hours' encoding, tens of seconds.
    EXPECT_LT(quitMs, 1'000);
    EXPECT_EQ(leftovers(), QStringList());
    const std::optional<Note> after = store->load(note.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, NoteState::finishing);
    EXPECT_FALSE(after->turnsFinal);
    EXPECT_EQ(after->audioFile, std::nullopt);
}

TEST_F(NotesModelRecordingTest, AnAccountErrorBlocksPassesUntilTheUserRetries)
{
    service.gateTranscriptions = true;
    Note note = stored(NoteState::finishing);
    store->update(note.id, [](Note& n) {
        n.sections.push_back({0, 0, 30'000, true, false, {}, {}});
    });
    AudioFixtures::writeWave(store->sectionAudioURL(note.id, 0), 32'000);
    std::vector<HostedError> accountErrors;
    model->onAccountError = [&](const HostedError& e) { accountErrors.push_back(e); };
    TaskRunner::run(model->load());
    ASSERT_TRUE(waitUntil([&] { return service.transcriptions.size() == 1; }));
    fail(*service.transcriptions[0], HostedError::sessionExpired());
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
    EXPECT_TRUE(NotesModelProbe::isBlocked(*model, note.id));
    EXPECT_EQ(accountErrors.size(), 1u);
    NotesModelProbe::work(*model, note.id);
    EXPECT_TRUE(model->workingIDs().isEmpty());

    model->retry(note.id);
    ASSERT_TRUE(waitUntil([&] { return service.transcriptions.size() == 2; }));
    EXPECT_FALSE(NotesModelProbe::isBlocked(*model, note.id));
    finish(*service.transcriptions[1], HostedNoteTranscript{QStringLiteral("Hi."), {}, 1, {}});
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
}

} // namespace
