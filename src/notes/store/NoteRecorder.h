#pragma once

#include "audio/SectionWriterConfiguration.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class NoteAudioSource;
class QThreadPool;

// One running meeting-note recording: the microphone and, for a call, the computer's audio,
// mixed by a SectionWriter into overlapping section files in the note's folder, with level
// meters, the elapsed time and the recording limit. It reports what happens as events and never
// stops itself.
//
// Threads: the owner calls start(), stop() and the getters. The sources' capture threads only
// hand their blocks to the recorder's serial queue (a one-thread pool it owns), where every
// writer call, flag and event runs. start() and stop() wait for that queue and must never be
// called from it (so not from onEvent).
class NoteRecorder
{
public:
    struct Levels
    {
        double microphone = 0;
        double system = 0;
        friend bool operator==(const Levels&, const Levels&) = default;
    };

    struct RecordedSection
    {
        qint64 index = 0;
        qint64 startMs = 0;
        qint64 endMs = 0;
        bool closed = false;
        friend bool operator==(const RecordedSection&, const RecordedSection&) = default;
    };

    struct Event
    {
        enum class Kind
        {
            sectionOpened,   // index, ms = start
            sectionClosed,   // index, ms = end
            systemAudioLost, // message; recording goes on with the microphone
            failed,          // message; the recording has ended
            limitWarning,    // one minute before the limit
            limitReached,
        };
        Kind kind = Kind::failed;
        qint64 index = 0;
        qint64 ms = 0;
        QString message;

        static Event sectionOpened(qint64 index, qint64 startMs)
        {
            return {Kind::sectionOpened, index, startMs, {}};
        }
        static Event sectionClosed(qint64 index, qint64 endMs)
        {
            return {Kind::sectionClosed, index, endMs, {}};
        }
        static Event systemAudioLost(QString message)
        {
            return {Kind::systemAudioLost, 0, 0, std::move(message)};
        }
        static Event failed(QString message) { return {Kind::failed, 0, 0, std::move(message)}; }
        static Event limitWarning() { return {Kind::limitWarning, 0, 0, {}}; }
        static Event limitReached() { return {Kind::limitReached, 0, 0, {}}; }
        friend bool operator==(const Event&, const Event&) = default;
    };

    static inline const QString writeFailedMessage = QStringLiteral(
        "The recording could not be written to disk. The audio captured so far is saved.");

    // `system` null for an in-person note. Nothing starts.
    NoteRecorder(QString directory, std::shared_ptr<NoteAudioSource> microphone,
                 std::shared_ptr<NoteAudioSource> system, qint64 limitMs,
                 SectionWriterConfiguration configuration = {});
    // The owner stops first; a recorder released while running leaves its sources running,
    // their callbacks doing nothing.
    ~NoteRecorder();
    NoteRecorder(const NoteRecorder&) = delete;
    NoteRecorder& operator=(const NoteRecorder&) = delete;

    // Called on the recorder's queue. Set before start().
    std::function<void(const Event&)> onEvent;

    // Opens the first section and starts the sources. Throws the writer's FileError before any
    // source starts, or the microphone's NoteCaptureError after closing what was written. The
    // computer's audio failing to start is silent: systemActive() stays false.
    void start();
    // Stops the sources, closes the last section and returns the recorded length in ms. A
    // source's failure is reported before the stop begins or not at all.
    qint64 stop();

    Levels levels() const;
    qint64 elapsed() const;
    bool systemActive() const;
    std::vector<RecordedSection> recorded() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::shared_ptr<QThreadPool> m_queue;
};
