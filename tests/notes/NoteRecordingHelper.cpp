// Records a call note into a notes folder with the real microphone and computer audio, as the
// application does, with 6 s sections, until it is killed. Every 100 ms it prints
// "elapsed <ms> cpu <ms>": the recorded length and the process's CPU time so far.
//
//   notes_recording_helper <notes folder>
// prints "note <UUID>" first.

#include "audio/EngineMicrophoneSource.h"
#include "audio/SystemAudioTapSource.h"
#include "notes/store/NoteRecorder.h"
#include "notes/store/NotesStore.h"
#include "platform/JsonCoding.h"
#include "platform/PulseAudio.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: notes_recording_helper <notes folder>\n");
        return 2;
    }
    const SectionWriterConfiguration configuration{16000, 6, 2, 50, 0.3, 1.0};
    NotesStore store(QString::fromLocal8Bit(argv[1]));
    Note note;
    note.id = QUuid::createUuid();
    note.state = NoteState::recording;
    note.source = NoteSource::call;
    note.createdAt = Timestamp::now();
    store.create(note);
    std::printf("note %s\n", qPrintable(Json::uuidText(note.id)));
    std::fflush(stdout);

    auto pulse = std::make_shared<PulseAudio>();
    NoteRecorder recorder(store.root() + u'/' + Json::uuidText(note.id),
                          std::make_shared<EngineMicrophoneSource>(pulse, false),
                          std::make_shared<SystemAudioTapSource>(pulse), note.limitMs,
                          configuration);
    // Section events reach the note from the main thread, as the notes controller records them.
    recorder.onEvent = [&app, &store, id = note.id](const NoteRecorder::Event& event) {
        QMetaObject::invokeMethod(&app, [&store, id, event] {
            store.update(id, [&event](Note& n) {
                if (event.kind == NoteRecorder::Event::Kind::sectionOpened) {
                    n.sections.push_back({event.index, event.ms, event.ms, false, false, {}, {}});
                } else if (event.kind == NoteRecorder::Event::Kind::sectionClosed) {
                    for (auto& section : n.sections) {
                        if (section.index == event.index) {
                            section.endMs = std::max(event.ms, section.startMs);
                            section.closed = true;
                        }
                    }
                }
            });
        });
    };
    recorder.start();
    if (!recorder.systemActive()) {
        std::fprintf(stderr, "the computer's audio is not recorded\n");
        return 1;
    }
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&recorder] {
        timespec cpu{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        std::printf("elapsed %lld cpu %lld\n", static_cast<long long>(recorder.elapsed()),
                    static_cast<long long>(cpu.tv_sec * 1000 + cpu.tv_nsec / 1'000'000));
        std::fflush(stdout);
    });
    ticker.start(100);
    return app.exec();
}
