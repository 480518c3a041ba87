#pragma once

#include "audio/CallHint.h"
#include "platform/PlaybackBackend.h"
#include "platform/Timestamp.h"
#include "service/SignInClock.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class HostedNotesService;
class NoteAudioExporting;
class NoteAudioSource;
class NotesStore;
class PulseAudio;

// The services of the notes controller, so that tests and previews can replace each one.
struct NotesEnvironment
{
    // Held for as long as a recording the person started runs (keeps the session awake).
    using Activity = std::shared_ptr<void>;

    std::shared_ptr<NotesStore> store;
    HostedNotesService* service = nullptr;
    NoteAudioExporting* exporter = nullptr;
    SignInClock clock;
    // The flag switches voice processing on (a call).
    std::function<std::shared_ptr<NoteAudioSource>(bool voiceProcessing)> makeMicrophone;
    // Null when the computer's audio cannot be recorded here.
    std::function<std::shared_ptr<NoteAudioSource>()> makeSystemAudio;
    std::function<bool()> systemAudioSupported;
    std::function<QCoro::Task<bool>()> requestMicrophone;
    // Empty: the store's own free-space reading.
    std::function<std::optional<qint64>()> freeBytes;
    std::function<CallHint()> detectCall;
    std::function<Timestamp()> now;
    // Opens the selected note's audio for the player.
    PlaybackOpener openPlayback;
    // The program's one clipboard writer.
    std::function<void(const QString&)> writeClipboard;
    std::function<Activity(const QString& reason)> beginActivity;
    // The program's private folder for small temporary files (a long share document for the mail
    // program); made on first use, so it throws FileError.
    std::function<QString()> runtimeFolder;
    // Runs a program with an argument list (no shell); true when it started and exited with 0.
    std::function<QCoro::Task<bool>(QString program, QStringList arguments)> runProgram;
    // Runs a program found on PATH, without a shell; true when it exits with 0.
    static QCoro::Task<bool> runProcess(QString program, QStringList arguments);

    // This desktop: the default microphone and the default output's monitor through the sound
    // server, supported = a default output exists, microphone allowed = a capture source exists,
    // the call hint from the other programs recording, a logind idle inhibitor, the real clock.
    // `openPlayback`, `writeClipboard` and `runtimeFolder` stay for the composition root to fill.
    static NotesEnvironment live(std::shared_ptr<NotesStore> store, HostedNotesService* service,
                                 NoteAudioExporting* exporter, std::shared_ptr<PulseAudio> pulse);
};
