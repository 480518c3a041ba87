/*
 * Wires the notes controller to this desktop. live() fills a NotesEnvironment with closures over
 * one shared sound server handle, and runProcess() serves as its program runner. The audio sources
 * and the idle inhibitor are made only when their closure is called.
 */
#include "notes/controller/NotesEnvironment.h"

#include "audio/AudioDevices.h"
#include "audio/AudioRecorder.h"
#include "audio/EngineMicrophoneSource.h"
#include "audio/SystemAudioTapSource.h"
#include "platform/ChildProcess.h"
#include "platform/IdleInhibitor.h"
#include "platform/PulseAudio.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

NotesEnvironment NotesEnvironment::live(std::shared_ptr<NotesStore> store,
                                        HostedNotesService* service, NoteAudioExporting* exporter,
                                        std::shared_ptr<PulseAudio> pulse)
{
    NotesEnvironment env;
    env.store = std::move(store);
    env.service = service;
    env.exporter = exporter;
    env.clock = SignInClock::live();
    // Captured by value, so the closure holds its own share of the handle and still works after
    // live() has returned.
    env.makeMicrophone = [pulse](bool voiceProcessing) -> std::shared_ptr<NoteAudioSource> {
        return std::make_shared<EngineMicrophoneSource>(pulse, voiceProcessing);
    };
    env.makeSystemAudio = [pulse]() -> std::shared_ptr<NoteAudioSource> {
        // Asked at each call and not once in live(), so the answer is not fixed at launch.
        if (!SystemAudioTapSource::systemAudioSupported(*pulse)) {
            return nullptr;
        }
        return std::make_shared<SystemAudioTapSource>(pulse);
    };
    env.systemAudioSupported = [pulse] {
        return SystemAudioTapSource::systemAudioSupported(*pulse);
    };
    env.requestMicrophone = [pulse] { return AudioRecorder::requestPermission(pulse); };
    env.detectCall = [pulse] {
        return CallHint::from(AudioDevices::bundleIDsRecordingInput(*pulse),
                              AudioDevices::defaultInputRunning(*pulse));
    };
    env.now = &Timestamp::now;
    // A shared_ptr<void> remembers how to destroy the IdleInhibitor, so dropping the last Activity
    // ends it without its type being known.
    env.beginActivity = [](const QString& reason) -> Activity {
        return std::make_shared<IdleInhibitor>(QStringLiteral("Ondrel"), reason);
    };
    env.runProgram = &NotesEnvironment::runProcess;
    return env;
}

QCoro::Task<bool> NotesEnvironment::runProcess(QString program, QStringList arguments)
{
    // Its arguments as their bytes (an attachment's path may be no UTF-8), off the main thread.
    QFuture<bool> running = QtConcurrent::run([program, arguments] {
        // The worker reads its own copies, not the coroutine's parameters. A result other than 0
        // becomes false.
        return ChildProcess::run(program, arguments, std::chrono::minutes(2)) == 0;
    });
    co_return co_await running;
}
