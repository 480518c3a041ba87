#include "notes/controller/NotesModel.h"
#include "audio/NoteAudioSource.h"
#include "audio/NoteCaptureError.h"
#include "notes/processing/NoteProcessor.h"
#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NoteAudioExporting.h"
#include "notes/store/NoteExport.h"
#include "notes/store/NotePlayer.h"
#include "notes/store/NotesStore.h"
#include "platform/AppFolders.h"
#include "platform/OperationCancelled.h"
#include "service/HostedError.h"
#include "support/AudioFixtures.h"
#include "support/FakePlaybackBackend.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPromise>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Reaches the controller's private publication and scheduling steps.
struct NotesModelProbe
{
    static void apply(NotesModel& model, const Note& note) { model.apply(note); }
    static void work(NotesModel& model, const QUuid& id) { model.work(id); }
    static bool hasPending(const NotesModel& model, const QUuid& id)
    {
        return model.m_pendingWork.contains(id);
    }
    static bool isBlocked(const NotesModel& model, const QUuid& id)
    {
        return model.m_blocked.contains(id);
    }
};

namespace {

class FakeSource : public NoteAudioSource
{
public:
    // Stopping waits until `stopGate` opens (at most 3 s): a source whose stop takes its time.
    explicit FakeSource(bool failStart = false, std::shared_ptr<std::atomic<bool>> stopGate = {})
        : m_failStart(failStart)
        , m_stopGate(std::move(stopGate))
    {}
    QString displayName() const override { return QStringLiteral("Desk microphone"); }
    void start() override
    {
        if (m_failStart) {
            throw NoteCaptureError(NoteCaptureError::Kind::microphoneUnavailable);
        }
    }
    void stop() override
    {
        for (int i = 0; m_stopGate && !*m_stopGate && i < 3'000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    bool m_failStart;
    std::shared_ptr<std::atomic<bool>> m_stopGate;
};

// Answers from promises the test keeps, so it decides when and how each call ends.
class GatedNotesService : public HostedNotesService
{
public:
    std::vector<std::shared_ptr<QPromise<HostedNoteTranscript>>> transcriptions;
    std::vector<std::pair<QString, std::shared_ptr<QPromise<HostedAnswer>>>> questions;
    bool gateTranscriptions = false;

    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray, QString, std::stop_token) override
    {
        if (!gateTranscriptions) {
            co_return HostedNoteTranscript{QStringLiteral("Hello there."), {}, 1, std::nullopt};
        }
        auto promise = std::make_shared<QPromise<HostedNoteTranscript>>();
        promise->start();
        transcriptions.push_back(promise);
        co_return co_await promise->future();
    }
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart>, std::stop_token) override
    {
        co_return HostedSummary{};
    }
    QCoro::Task<HostedAnswer> ask(QString question, std::vector<HostedSummaryPart>,
                                  std::stop_token) override
    {
        auto promise = std::make_shared<QPromise<HostedAnswer>>();
        promise->start();
        questions.emplace_back(question, promise);
        co_return co_await promise->future();
    }
};

template <class T> void finish(QPromise<T>& promise, T value)
{
    promise.addResult(std::move(value));
    promise.finish();
}

template <class T> void fail(QPromise<T>& promise, const QException& error)
{
    promise.setException(error);
    promise.finish();
}

class FileExporter : public NoteAudioExporting
{
public:
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) override
    {
        exportAudio(pieces, target, {});
    }
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target,
                     std::stop_token stop) override
    {
        if (during) {
            during();
        }
        if (real) {
            real->exportAudio(pieces, target, stop);
            return;
        }
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly)) {
            throw std::runtime_error("cannot write");
        }
        file.write("audio");
    }

    // Runs on the processor's worker at the start of each export.
    std::function<void()> during;
    // Does the joining when set, in place of writing a stand-in.
    NoteAudioExporting* real = nullptr;
};

NoteTurn turn(qint64 startMs, qint64 endMs, const QString& text)
{
    return {Note::youSpeaker, startMs, endMs, text};
}

class NotesModelTest : public ::testing::Test
{
protected:
    explicit NotesModelTest(bool live = true)
    {
        store = std::make_shared<NotesStore>(folder.path());
        NotesEnvironment env;
        env.store = store;
        env.service = &service;
        env.exporter = &exporter;
        env.clock = {[] { return QDateTime::fromSecsSinceEpoch(0); },
                     [](double, std::stop_token stop) -> QCoro::Task<void> {
                         if (stop.stop_requested()) {
                             throw OperationCancelled();
                         }
                         co_return;
                     }};
        env.makeMicrophone = [this](bool voiceProcessing) {
            voiceProcessingAsked.push_back(voiceProcessing);
            return std::make_shared<FakeSource>(microphoneFails, microphoneStopGate);
        };
        env.makeSystemAudio = [this]() -> std::shared_ptr<NoteAudioSource> {
            return systemAudioStarts ? std::make_shared<FakeSource>()
                                     : std::make_shared<FakeSource>(true);
        };
        env.systemAudioSupported = [this] { return systemAudioSupported; };
        env.requestMicrophone = [this]() -> QCoro::Task<bool> {
            if (microphoneGate) {
                co_return co_await microphoneGate->future();
            }
            co_return microphoneAllowed;
        };
        env.freeBytes = [this] { return free; };
        env.detectCall = [this] { return hint; };
        env.now = [] { return Timestamp::fromUnixSeconds(1'700'000'000); };
        env.openPlayback = playback.opener();
        env.writeClipboard = [this](const QString& text) { clipboard.push_back(text); };
        env.runProgram = &NotesEnvironment::runProcess;
        env.runtimeFolder = [this] {
            return AppFolders(folder.path(), folder.path(), runtime.path(), folder.path(),
                              folder.path())
                .runtimeFolder();
        };
        env.beginActivity = [this](const QString& reason) -> NotesEnvironment::Activity {
            activities.push_back(reason);
            return std::make_shared<int>(0);
        };
        model = std::make_unique<NotesModel>(std::move(env), live);
    }

    // A note stored on disk (and so readable by the store), not yet listed by the controller.
    Note stored(NoteState state, double createdAtUnix = 1'600'000'000,
                std::vector<NoteTurn> turns = {})
    {
        Note note;
        note.id = QUuid::createUuid();
        note.state = state;
        note.createdAt = Timestamp::fromUnixSeconds(createdAtUnix);
        note.durationMs = 60'000;
        note.turns = std::move(turns);
        note.turnsFinal = state == NoteState::ready;
        store->create(note);
        return note;
    }

    // Stores the notes and loads them into the controller.
    void loadWith(const std::vector<Note>& notes)
    {
        Q_UNUSED(notes);
        TaskRunner::run(model->load());
    }

    std::optional<Note> listed(const QUuid& id) const
    {
        for (const Note& note : model->notes()) {
            if (note.id == id) {
                return note;
            }
        }
        return std::nullopt;
    }

    // Waits for the listed note to have at least this revision.
    bool waitForRevision(const QUuid& id, qint64 revision)
    {
        return waitUntil([&] {
            const auto note = listed(id);
            return note && note->revision >= revision;
        });
    }

    QString noteFolder(const QUuid& id) const
    {
        return folder.path() + u'/' + id.toString(QUuid::WithoutBraces).toUpper();
    }

    QTemporaryDir folder;
    QTemporaryDir runtime;
    std::shared_ptr<NotesStore> store;
    GatedNotesService service;
    FileExporter exporter;
    FakePlaybackOpener playback;
    std::optional<qint64> free = 50'000'000'000;
    bool microphoneAllowed = true;
    std::shared_ptr<QPromise<bool>> microphoneGate;
    bool microphoneFails = false;
    std::shared_ptr<std::atomic<bool>> microphoneStopGate;
    bool systemAudioStarts = true;
    bool systemAudioSupported = true;
    CallHint hint;
    std::vector<bool> voiceProcessingAsked;
    std::vector<QString> clipboard;
    std::vector<QString> activities;
    std::unique_ptr<NotesModel> model;
};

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
    Note older = note;
    older.revision = 4;
    older.title = QStringLiteral("Four");
    NotesModelProbe::apply(*model, older);
    EXPECT_EQ(listed(note.id)->title, QStringLiteral("Five"));
    Note equal = newer;
    equal.title = QStringLiteral("Five again");
    NotesModelProbe::apply(*model, equal);
    EXPECT_EQ(listed(note.id)->title, QStringLiteral("Five again"));

    // A processor update that arrives after the delete.
    model->deleteNote(note.id);
    ASSERT_TRUE(waitUntil([&] { return model->notes().empty(); }));
    NotesModelProbe::apply(*model, newer);
    ASSERT_FALSE(waitUntil([&] { return !model->notes().empty(); }, 300));
}

TEST_F(NotesModelTest, ANoteNewToTheListGoesInCreationOrder)
{
    const Note newest = stored(NoteState::ready, 3000);
    const Note oldest = stored(NoteState::ready, 1000);
    TaskRunner::run(model->load());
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
    EXPECT_TRUE(model->workingIDs().contains(finishing.id));
    EXPECT_FALSE(model->workingIDs().contains(recording.id));
    EXPECT_FALSE(model->workingIDs().contains(ready.id));
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
    EXPECT_EQ(listed(recording.id)->state, NoteState::interrupted);
}

// Selection

TEST_F(NotesModelTest, SelectionPicksTheTabAndKeepsThePlayerInStep)
{
    Note summarized = stored(NoteState::ready, 2000);
    HostedSummary summary;
    summary.keyPoints = {{QStringLiteral("We ship"), QStringLiteral("ship"), 0, 0}};
    summarized = *store->update(summarized.id, [&](Note& n) {
        n.summary = summary;
        n.audioFile = QStringLiteral("audio.m4a");
    });
    const QString audio = noteFolder(summarized.id) + QStringLiteral("/audio.m4a");
    AudioFixtures::writeWave(audio, 100);
    playback.addFile(audio, 60);
    const Note plain = stored(NoteState::ready, 1000);
    TaskRunner::run(model->load());

    model->select(summarized.id);
    EXPECT_EQ(model->tab(), NoteTab::summary);
    EXPECT_EQ(model->player().noteID(), summarized.id);
    EXPECT_TRUE(model->player().hasAudio());

    // Selecting it again changes nothing: the tab stays and playback goes on.
    model->setTab(NoteTab::highlights);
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
    ASSERT_TRUE(waitUntil([&] { return model->workingIDs().isEmpty(); }));
    model->select(note.id);
    EXPECT_FALSE(model->player().hasAudio());

    const QString audio = noteFolder(note.id) + QStringLiteral("/audio.m4a");
    AudioFixtures::writeWave(audio, 100);
    playback.addFile(audio, 60);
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
    ASSERT_TRUE(QFile::rename(noteFolder(note.id) + QStringLiteral("/note.json"),
                              elsewhere.filePath(QStringLiteral("note.json"))));
    AudioFixtures::writeWave(audio, 100);
    ASSERT_TRUE(QDir(noteFolder(note.id)).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere.path(), noteFolder(note.id)));
    TaskRunner::run(model->load());
    ASSERT_TRUE(listed(note.id));

    const std::pair<const char*, std::function<void()>> actions[] = {
        {"remove audio", [&] { model->removeAudio(note.id); }},
        {"delete", [&] { model->deleteNote(note.id); }},
    };
    for (const auto& [why, act] : actions) {
        ASSERT_TRUE(waitUntil([&] { return !model->toast(); })) << why;
        act();
        ASSERT_TRUE(waitUntil([&] { return model->toast() == NotesStore::linkedFolderProblem; }))
            << why;
        ASSERT_TRUE(listed(note.id)) << why;
        EXPECT_FALSE(listed(note.id)->audioRemoved) << why;
        EXPECT_FALSE(store->load(note.id)->audioRemoved) << why;
        EXPECT_TRUE(QFileInfo::exists(audio)) << why;
    }
}

TEST_F(NotesModelTest, AnEmptySearchShowsEveryNoteAndATitleFiltersThem)
{
    Note a = stored(NoteState::ready, 2000);
    store->update(a.id, [](Note& n) { n.title = QStringLiteral("Budget review"); });
    stored(NoteState::ready, 1000);
    TaskRunner::run(model->load());
    EXPECT_EQ(model->visibleNotes().size(), 2u);
    model->setSearch(QStringLiteral("budget"));
    ASSERT_EQ(model->visibleNotes().size(), 1u);
    EXPECT_EQ(model->visibleNotes()[0].id, a.id);
}

// Recording

TEST_F(NotesModelTest, TheStartSheetProposesACallOnlyWhereTheComputersAudioCanBeRecorded)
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

TEST_F(NotesModelTest, FreeSpaceAndMicrophoneAccessDecideWhetherAStartProceeds)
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

TEST_F(NotesModelTest, ASecondStartWhileTheFirstWaitsForPermissionIsRefusedSilently)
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

TEST_F(NotesModelTest, AMicrophoneThatCannotStartLeavesNoNoteBehind)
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

TEST_F(NotesModelTest, ACallWithoutTheComputersAudioSaysWhy)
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
TEST_F(NotesModelTest, StoppingStoresTheNoteFinishingWithItsSectionsClosedAndProcessesIt)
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

TEST_F(NotesModelTest, TheLimitWarningNamesTheLimit)
{
    EXPECT_EQ(NotesModel::limitWarningText(7'200'000),
              QStringLiteral("This recording stops and saves itself in one minute, at its 2 h "
                             "limit."));
}

// Processing

TEST_F(NotesModelTest, RequestsDuringAPassGiveExactlyOneMorePass)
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
TEST_F(NotesModelTest, ReleasingTheControllerWaitsForTheStepOnItsWorker)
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
TEST_F(NotesModelTest, QuittingDuringALongExportStopsItAtOnce)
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

TEST_F(NotesModelTest, AnAccountErrorBlocksPassesUntilTheUserRetries)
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

// Edits

TEST_F(NotesModelTest, BookmarksAreClampedOrderedAndLimited)
{
    Note note = stored(NoteState::ready);
    TaskRunner::run(model->load());
    qint64 revision = 0;
    const auto bookmarkAt = [&](qint64 atMs) {
        model->bookmark(note.id, atMs);
        EXPECT_TRUE(waitForRevision(note.id, ++revision));
    };
    bookmarkAt(30'000);
    bookmarkAt(10'000);
    bookmarkAt(-500);
    bookmarkAt(90'000);
    bookmarkAt(10'000); // already one there
    std::vector<qint64> times;
    const Note bookmarked = *listed(note.id);
    for (const NoteHighlight& h : bookmarked.highlights) {
        times.push_back(h.atMs);
    }
    EXPECT_EQ(times, (std::vector<qint64>{0, 10'000, 30'000, 60'000}));

    store->update(note.id, [](Note& n) {
        n.highlights.clear();
        for (int i = 0; i < 200; ++i) {
            n.highlights.push_back({QUuid::createUuid(), i, QString()});
        }
    });
    revision = store->load(note.id)->revision;
    model->select(note.id);
    model->setTab(NoteTab::summary);
    model->addHighlight();
    ASSERT_TRUE(waitForRevision(note.id, revision + 1)) << "the file is written all the same";
    EXPECT_EQ(listed(note.id)->highlights.size(), 200u);
    EXPECT_EQ(model->tab(), NoteTab::highlights);
}

TEST_F(NotesModelTest, TitlesAndNamesAreBoundedAndBlankOnesFallBack)
{
    Note note = stored(NoteState::ready);
    HostedSummary summary;
    summary.title = QStringLiteral("  Launch   plan ");
    store->update(note.id, [&](Note& n) { n.summary = summary; });
    TaskRunner::run(model->load());
    qint64 revision = listed(note.id)->revision;

    model->rename(note.id, QString(200, u'a'));
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    EXPECT_EQ(listed(note.id)->title, QString(120, u'a'));
    EXPECT_TRUE(listed(note.id)->titleEdited);
    model->rename(note.id, QStringLiteral(" \n "));
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    EXPECT_EQ(listed(note.id)->title, QStringLiteral("Launch plan"));
    EXPECT_FALSE(listed(note.id)->titleEdited);

    model->setSpeakerNames(note.id, QStringLiteral("Ana"), QStringLiteral("Ben"));
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    model->setSpeakerNames(note.id, QStringLiteral("Ana"), QString());
    ASSERT_TRUE(waitForRevision(note.id, ++revision));
    EXPECT_EQ(listed(note.id)->speakerNames,
              (std::map<QString, QString>{{QStringLiteral("you"), QStringLiteral("Ana")}}));

    model->dismissNameSuggestion(note.id, {Note::themSpeaker, QStringLiteral("Carla"), {}, 0});
    model->dismissNameSuggestion(note.id, {Note::themSpeaker, QStringLiteral("CARLA"), {}, 0});
    model->acceptNameSuggestion(note.id, {Note::roomSpeaker, QStringLiteral("Dora"), {}, 0});
    ASSERT_TRUE(waitForRevision(note.id, revision + 2));
    EXPECT_EQ(listed(note.id)->dismissedNameSuggestions, QStringList{QStringLiteral("them|carla")});
    EXPECT_FALSE(waitForRevision(note.id, revision + 3));
}

TEST_F(NotesModelTest, AnEditGoesOnlyToThePassageTheUserEdited)
{
    const NoteTurn first = turn(0, 10'000, QStringLiteral("First passage."));
    const NoteTurn second = turn(10'000, 20'000, QStringLiteral("Second passage."));
    Note note = stored(NoteState::ready, 1000, {first, second});
    TaskRunner::run(model->load());

    // Sync replaced the turns while the sheet was open: index 1 now holds another passage.
    store->update(note.id, [&](Note& n) {
        n.turns = {turn(0, 5'000, QStringLiteral("Inserted.")), first, second};
    });
    EXPECT_FALSE(TaskRunner::run(
        model->editTurn(note.id, 1, second, QStringLiteral("Changed."), QStringLiteral("You"))));
    EXPECT_EQ(store->load(note.id)->turns[1], first);
    EXPECT_FALSE(store->load(note.id)->originalTurns);

    EXPECT_TRUE(TaskRunner::run(
        model->editTurn(note.id, 2, second, QStringLiteral("Changed."), QStringLiteral("You"))));
    EXPECT_EQ(store->load(note.id)->turns[2].text, QStringLiteral("Changed."));
    EXPECT_EQ(listed(note.id)->turns[2].text, QStringLiteral("Changed."));
}

// Makes one file of a note's folder impossible to remove: a read-only folder, or for root (who
// ignores that) an immutable file. Undone by the returned function.
std::function<void()> pinFile(const QString& folder, const QString& file)
{
    if (::geteuid() != 0) {
        ::chmod(QFile::encodeName(folder).constData(), 0500);
        return [folder] { ::chmod(QFile::encodeName(folder).constData(), 0700); };
    }
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), file}) != 0) {
        return nullptr;
    }
    return [file] { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), file}); };
}

TEST_F(NotesModelTest, ANoteWhoseFolderCannotBeRemovedStaysListed)
{
    Note kept = stored(NoteState::ready, 2000);
    Note gone = stored(NoteState::ready, 1000);
    const QString audio = noteFolder(kept.id) + QStringLiteral("/audio.m4a");
    AudioFixtures::writeWave(audio, 100);
    TaskRunner::run(model->load());
    model->select(gone.id);

    const std::function<void()> unpin = pinFile(noteFolder(kept.id), audio);
    ASSERT_TRUE(unpin) << "this file system cannot pin a file";
    model->deleteNote(kept.id);
    model->deleteNote(gone.id);
    ASSERT_TRUE(waitUntil([&] { return !listed(gone.id); }));
    EXPECT_EQ(model->selectedID(), std::nullopt);
    EXPECT_TRUE(listed(kept.id)) << "its note and audio are still on disk";
    EXPECT_TRUE(store->load(kept.id));
    unpin();
    EXPECT_FALSE(QFileInfo::exists(noteFolder(gone.id)));
}

TEST_F(NotesModelTest, RestoringPutsBackTheTurnsBeforeTheFirstEdit)
{
    const NoteTurn original = turn(0, 10'000, QStringLiteral("As it was said."));
    Note note = stored(NoteState::ready, 1000, {original});
    TaskRunner::run(model->load());
    ASSERT_TRUE(TaskRunner::run(
        model->editTurn(note.id, 0, original, QStringLiteral("Edited."), QStringLiteral("You"))));
    const qint64 revision = listed(note.id)->revision;
    model->restoreTranscript(note.id);
    ASSERT_TRUE(waitForRevision(note.id, revision + 1));
    EXPECT_EQ(listed(note.id)->turns, std::vector<NoteTurn>{original});
    EXPECT_FALSE(listed(note.id)->originalTurns);
    EXPECT_TRUE(listed(note.id)->summaryNeedsRefresh);
}

TEST_F(NotesModelTest, ACopyShowsItsNoticeUntilTwoSecondsAfterTheLastCopy)
{
    model->copy(QString(), QStringLiteral("Nothing"));
    EXPECT_TRUE(clipboard.empty());
    EXPECT_FALSE(model->toast());
    model->copy(QStringLiteral("one"), QStringLiteral("Summary copied"));
    EXPECT_EQ(clipboard, std::vector<QString>{QStringLiteral("one")});
    EXPECT_EQ(model->toast(), QStringLiteral("Summary copied"));
    QTest::qWait(1000);
    model->copy(QStringLiteral("two"), QStringLiteral("Transcript copied"));
    QTest::qWait(1500);
    EXPECT_EQ(model->toast(), QStringLiteral("Transcript copied"));
    ASSERT_TRUE(waitUntil([&] { return !model->toast(); }));
}

// Sharing

// The share document saved as a file, and handed to the mail program found on PATH: in the body
// while short, as a private attachment with the summary as body once long.
TEST_F(NotesModelTest, TheShareDocumentIsSavedAsWrittenAndMailedInTheBodyOrAttached)
{
    Note note = stored(NoteState::ready, 1'600'000'000,
                       {turn(0, 4'000, QStringLiteral("We ship on Friday."))});
    note.title = QStringLiteral("Release / plan");
    const QString document = NotesModel::shareDocument(note);
    ASSERT_TRUE(document.contains(QStringLiteral("We ship on Friday.")));

    const QString saved = folder.filePath(QStringLiteral("shared.txt"));
    EXPECT_TRUE(TaskRunner::run(model->saveShare(note, saved)));
    QFile file(saved);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), document);

    // A stand-in mail program that writes each argument on a line of its own.
    QTemporaryDir bin;
    const QString argumentsFile = bin.filePath(QStringLiteral("arguments"));
    QFile script(bin.filePath(QStringLiteral("xdg-email")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" +
                 argumentsFile.toUtf8() + "'\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    const auto arguments = [&] {
        QFile f(argumentsFile);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QStringList list = QString::fromUtf8(f.readAll()).split(QStringLiteral("\n--\n"));
        list.removeLast();
        return list;
    };

    EXPECT_TRUE(TaskRunner::run(model->emailShare(note)));
    EXPECT_EQ(arguments(), (QStringList{QStringLiteral("--subject"), note.title,
                                        QStringLiteral("--body"), document}));

    // Past 16 KiB of UTF-8 the document goes as a file only this user can read.
    note.turns.push_back(turn(5'000, 9'000, QString(17 * 1024, u'x')));
    const QString longDocument = NotesModel::shareDocument(note);
    EXPECT_TRUE(TaskRunner::run(model->emailShare(note)));
    const QStringList sent = arguments();
    ASSERT_EQ(sent.size(), 6);
    EXPECT_EQ(sent.mid(0, 3),
              (QStringList{QStringLiteral("--subject"), note.title, QStringLiteral("--body")}));
    EXPECT_EQ(sent[3], NoteExport::summary(note));
    EXPECT_EQ(sent[4], QStringLiteral("--attach"));
    const QString attachments = runtime.filePath(QStringLiteral("Kelvane"));
    EXPECT_EQ(QFileInfo(sent[5]).absolutePath(), attachments);
    EXPECT_EQ(QFileInfo(attachments).permissions() &
                  ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile attached(sent[5]);
    ASSERT_TRUE(attached.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(attached.readAll()), longDocument);
    EXPECT_EQ(attached.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ASSERT_TRUE(QFile::remove(sent[5]));

    // A runtime folder that cannot be made private sends nothing.
    ASSERT_TRUE(QDir(attachments).removeRecursively());
    ASSERT_TRUE(QFile::link(folder.path(), attachments));
    QFile::remove(argumentsFile);
    EXPECT_FALSE(TaskRunner::run(model->emailShare(note)));
    EXPECT_FALSE(QFile::exists(argumentsFile));
    qputenv("PATH", path);
}

// Questions

TEST_F(NotesModelTest, QuestionsAreAskedOneAtATimePerNoteAndKeptFiveDeep)
{
    const std::vector<NoteTurn> turns{
        turn(0, 10'000, QStringLiteral("We agreed to ship the release on Friday after review."))};
    Note a = stored(NoteState::ready, 2000, turns);
    Note b = stored(NoteState::ready, 1000, turns);
    TaskRunner::run(model->load());

    model->ask(a.id, QStringLiteral("  When   do\n\nwe ship? "));
    model->ask(a.id, QStringLiteral("Ignored while the first is asked"));
    model->ask(b.id, QStringLiteral("Sent for another note"));
    model->ask(a.id, QStringLiteral("x"));
    ASSERT_EQ(service.questions.size(), 2u);
    EXPECT_EQ(service.questions[0].first, QStringLiteral("When do we ship?"));
    EXPECT_EQ(model->questions(a.id).size(), 1u);

    std::shared_ptr<QPromise<HostedAnswer>> pending = service.questions[0].second;
    for (int i = 0; i < 5; ++i) {
        fail(*pending, HostedError::offline());
        ASSERT_TRUE(waitUntil([&] {
            return model->questions(a.id).front().state.kind == NoteQuestion::State::Kind::failed;
        }));
        model->ask(a.id, QStringLiteral("Question %1").arg(i));
        pending = service.questions.back().second;
    }
    const std::vector<NoteQuestion> kept = model->questions(a.id);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept.front().question, QStringLiteral("Question 4"));
    EXPECT_EQ(kept.back().question, QStringLiteral("Question 0"));
    EXPECT_EQ(kept[1].state, NoteQuestion::State::failed(QStringLiteral(
                                 "Couldn’t reach Ondrel. Check your connection and try again.")));
}

TEST_F(NotesModelTest, ARetriedQuestionShowsOnlyItsOwnAnswer)
{
    const std::vector<NoteTurn> turns{
        turn(0, 10'000, QStringLiteral("We agreed to ship the release on Friday after review."))};
    Note note = stored(NoteState::ready, 1000, turns);
    std::vector<HostedError> accountErrors;
    model->onAccountError = [&](const HostedError& e) { accountErrors.push_back(e); };
    TaskRunner::run(model->load());

    model->ask(note.id, QStringLiteral("When do we ship?"));
    fail(*service.questions[0].second, HostedError::sessionExpired());
    ASSERT_TRUE(waitUntil([&] { return !accountErrors.empty(); }));
    ASSERT_TRUE(waitUntil([&] {
        return model->questions(note.id).front().state.kind == NoteQuestion::State::Kind::failed;
    }));
    EXPECT_EQ(model->questions(note.id).front().state.message,
              QStringLiteral("Sign in to Ondrel again to ask about this recording."));

    const QUuid failed = model->questions(note.id).front().id;
    model->retryQuestion(note.id, failed);
    ASSERT_EQ(model->questions(note.id).size(), 1u);
    EXPECT_NE(model->questions(note.id).front().id, failed);
    EXPECT_EQ(model->questions(note.id).front().state, NoteQuestion::State::asking());
    ASSERT_EQ(service.questions.size(), 2u);
    HostedAnswer answer;
    answer.found = true;
    answer.sentences = {
        {QStringLiteral("On Friday."), {{QStringLiteral("ship the release on Friday"), 1, 0}}}};
    finish(*service.questions[1].second, answer);
    ASSERT_TRUE(waitUntil([&] {
        return model->questions(note.id).front().state.kind == NoteQuestion::State::Kind::answered;
    }));
    EXPECT_EQ(model->questions(note.id).front().state.sentences.front().text,
              QStringLiteral("On Friday."));
}

class PreviewNotesModelTest : public NotesModelTest
{
protected:
    PreviewNotesModelTest()
        : NotesModelTest(false)
    {}
};

TEST_F(PreviewNotesModelTest, APreviewTouchesNoFileMicrophoneOrService)
{
    Note note;
    note.id = QUuid::createUuid();
    note.state = NoteState::ready;
    note.durationMs = 60'000;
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
    QTest::qWait(100);
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_EQ(model->notes().size(), 1u);
    EXPECT_EQ(model->notes()[0].title, note.title);
    EXPECT_TRUE(voiceProcessingAsked.empty());
    EXPECT_TRUE(clipboard.empty());
    EXPECT_TRUE(service.questions.empty());
}

} // namespace
