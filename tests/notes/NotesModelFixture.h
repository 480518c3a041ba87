/*
 * Runs a NotesModel against a NotesEnvironment whose callbacks mostly return or record members of
 * the fixture. Those callbacks read the members when the controller calls them, so a test sets a
 * member and then acts, without building the controller again. The gated service and the exporter
 * decide when background work ends: a call stays open until the test finishes its promise or lets
 * its hook return. Results come back through the listed notes, which tests poll, and the probe
 * covers the steps the public interface doesn't offer.
 */
#pragma once

// The notes controller with fakes around it, shared by its tests: a store in a temporary folder,
// sources, a service and an exporter the test drives.
#include "audio/NoteAudioSource.h"
#include "audio/NoteCaptureError.h"
#include "notes/controller/NotesModel.h"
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
    // NotesModel has to grant access to this struct by name, so renaming it or moving it into the
    // namespace below breaks the build.
    static void apply(NotesModel& model, const Note& note) { model.apply(note); }
    static void work(NotesModel& model, const QUuid& id) { model.work(id); }
    // True once a pass has been asked for while another pass on the same note is still running.
    static bool hasPending(const NotesModel& model, const QUuid& id)
    {
        return model.m_pendingWork.contains(id);
    }
    // True after an account error ended a pass; retry() clears it, while a plain work() does not.
    static bool isBlocked(const NotesModel& model, const QUuid& id)
    {
        return model.m_blocked.contains(id);
    }
};

namespace NotesModelTesting {

// Delivers no audio: start() either returns or throws, and stop() can be held open, which is all
// the recording tests need.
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
        // The kind stays microphoneUnavailable even when this stands in for the computer's audio.
        if (m_failStart) {
            throw NoteCaptureError(NoteCaptureError::Kind::microphoneUnavailable);
        }
    }
    void stop() override
    {
        // Without a gate the loop ends at once. With one it polls each millisecond, and the bound
        // of 3'000 rounds keeps a gate nobody opens from hanging the test.
        for (int i = 0; m_stopGate && !*m_stopGate && i < 3'000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    bool m_failStart;
    // Shared with the test, so the flag outlives whichever side lets go first; atomic because the
    // test opens it while stop() may be waiting on another thread.
    std::shared_ptr<std::atomic<bool>> m_stopGate;
};

// Answers from promises the test keeps, so it decides when and how each call ends.
class GatedNotesService : public HostedNotesService
{
public:
    // Holds gated calls in the order they arrived, so size() tells a test how many have been made;
    // ungated calls leave no entry.
    std::vector<std::shared_ptr<QPromise<HostedNoteTranscript>>> transcriptions;
    std::vector<std::pair<QString, std::shared_ptr<QPromise<HostedAnswer>>>> questions;
    bool gateTranscriptions = false;

    // The stop token is ignored: a gated call ends only through its promise, even after a stop was
    // requested.
    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray, QString, std::stop_token) override
    {
        if (!gateTranscriptions) {
            co_return HostedNoteTranscript{QStringLiteral("Hello there."), {}, 1, std::nullopt};
        }
        auto promise = std::make_shared<QPromise<HostedNoteTranscript>>();
        promise->start();
        // Stored before the coroutine suspends, or the test would have no promise to finish.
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
        // Questions are gated whatever gateTranscriptions says, so a test that asks one must also
        // end it.
        auto promise = std::make_shared<QPromise<HostedAnswer>>();
        promise->start();
        questions.emplace_back(question, promise);
        co_return co_await promise->future();
    }
};

template <class T> void finish(QPromise<T>& promise, T value)
{
    // The result goes in first, because finishing is what wakes the waiting coroutine and a
    // finished promise takes no more results.
    promise.addResult(std::move(value));
    promise.finish();
}

template <class T> void fail(QPromise<T>& promise, const QException& error)
{
    // Qt keeps a clone of the exception and raises that in the awaiting coroutine, so a
    // HostedError is still caught as a HostedError.
    promise.setException(error);
    promise.finish();
}

class FileExporter : public NoteAudioExporting
{
public:
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) override
    {
        // An empty stop token never reports a stop, so an export through this overload runs to its
        // end.
        exportAudio(pieces, target, {});
    }
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target,
                     std::stop_token stop) override
    {
        // Comes before any file is opened, so a hook that blocks holds the export with nothing
        // written yet.
        if (during) {
            during();
        }
        if (real) {
            // The stop token is passed on, which lets a quit end a real export midway.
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

inline NoteTurn turn(qint64 startMs, qint64 endMs, const QString& text)
{
    return {Note::youSpeaker, startMs, endMs, text};
}

class NotesModelFixture : public ::testing::Test
{
protected:
    explicit NotesModelFixture(bool live = true)
    {
        store = std::make_shared<NotesStore>(folder.path());
        NotesEnvironment env;
        env.store = store;
        env.service = &service;
        env.exporter = &exporter;
        // The clock stands still at the epoch and its wait returns at once, so delays cost no test
        // time; a stop requested beforehand still ends the wait with OperationCancelled.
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
            // A gate, when set, takes precedence: the answer is then the promise's result and
            // microphoneAllowed is not looked at.
            if (microphoneGate) {
                co_return co_await microphoneGate->future();
            }
            co_return microphoneAllowed;
        };
        env.freeBytes = [this] { return free; };
        env.detectCall = [this] { return hint; };
        // Fixed, and later than the default creation time in stored(), 1'600'000'000.
        env.now = [] { return Timestamp::fromUnixSeconds(1'700'000'000); };
        env.openPlayback = playback.opener();
        env.writeClipboard = [this](const QString& text) { clipboard.push_back(text); };
        env.runProgram = &NotesEnvironment::runProcess;
        // Built anew on each call, so a test may change runtimeHome after the controller exists.
        env.runtimeFolder = [this] {
            return AppFolders(folder.path(), folder.path(), runtimeHome, folder.path(),
                              folder.path())
                .runtimeFolder();
        };
        // Only the start of an activity is recorded; the returned token is non-null but letting go
        // of it leaves no trace.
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
        // Only a ready note has final turns; any other state is stored as still open to
        // processing.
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

    // Returns a copy, which doesn't follow later changes, so polling code must call this again
    // each time. It is empty for a note not in the list.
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
        // A note not listed yet counts as not there yet, and a later revision also satisfies the
        // wait: asking for 3 succeeds on 5.
        return waitUntil([&] {
            const auto note = listed(id);
            return note && note->revision >= revision;
        });
    }

    QString noteFolder(const QUuid& id) const
    {
        // Qt prints a UUID in lower case within braces, while the folder name has neither:
        // {ab12...} becomes AB12... . It must match the store's own naming, since tests place
        // files here directly.
        return folder.path() + u'/' + id.toString(QUuid::WithoutBraces).toUpper();
    }

    // Declared ahead of the store and the controller, so it is destroyed after them and the files
    // go last.
    QTemporaryDir folder;
    // Must stay above runtimeHome, whose initializer reads its path.
    QTemporaryDir runtime;
    // The runtime folder's home, as XDG_RUNTIME_DIR names it.
    QString runtimeHome = runtime.path();
    std::shared_ptr<NotesStore> store;
    GatedNotesService service;
    FileExporter exporter;
    FakePlaybackOpener playback;
    // Far above the 1 GB a start asks for; an empty value means the free space is unknown, which
    // doesn't refuse a start.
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
    // Declared last so that it is destroyed first: the environment holds plain pointers to service
    // and exporter, and its callbacks use the members above.
    std::unique_ptr<NotesModel> model;
};

} // namespace NotesModelTesting
