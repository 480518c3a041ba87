#include "audio/EngineMicrophoneSource.h"
#include "audio/SystemAudioTapSource.h"
#include "notes/processing/NoteProcessor.h"
#include "notes/processing/TextKey.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NoteRecorder.h"
#include "notes/store/NotesStore.h"
#include "platform/Media.h"
#include "platform/PulseAudio.h"
#include "support/CallSinks.h"
#include "support/FileChecks.h"
#include "support/SpeechPlayback.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QDir>
#include <QMap>
#include <QSet>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// 6 s sections with 2 s of overlap: a new section every 4 s.
const SectionWriterConfiguration shortSections{16000, 6, 2, 50, 0.3, 1.0};
constexpr qint64 sectionStepMs = 4'000;

struct Phrase
{
    QString speaker; // who plays it: "you" into the microphone, "them" into the speakers
    QString text;
    qint64 lengthMs = 0;   // of its speech
    qint64 playedAtMs = 0; // recording time at which its speech began, about
};

// The notes calls of the web service for a scripted call: each section's words are the script's
// words whose speech it holds, timed from the speech it finds in the WAV it is sent.
class ScriptService : public HostedNotesService
{
public:
    explicit ScriptService(std::vector<Phrase> script)
        : m_script(std::move(script))
    {}
    int calls = 0;

    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray wav, QString,
                                                     std::stop_token) override
    {
        const qint64 sectionStart = calls++ * sectionStepMs;
        const QByteArray pcm = wav.mid(44);
        const qint64 lengthMs = pcm.size() / 32;
        HostedNoteTranscript answer;
        QStringList texts;
        QSet<QPair<qsizetype, qsizetype>> given; // (phrase, word) already in this answer
        for (const auto& [from, to] : SpeechPlayback::stretches(pcm)) {
            // The phrase played nearest to this stretch; a stretch cut by the section's start
            // began one phrase length before its end.
            const Phrase* phrase = nullptr;
            for (const Phrase& p : m_script)
                if (!phrase || std::abs(p.playedAtMs - (sectionStart + from)) <
                                   std::abs(phrase->playedAtMs - (sectionStart + from)))
                    phrase = &p;
            // A phrase heard before (in the section before, or in an earlier stretch of this
            // one, where a pause split it) keeps the onset heard then, as a service that times
            // words by the audio would give the same times twice; a section may begin in such a
            // pause, so its first stretch need not start at its first sample.
            const qsizetype which = phrase - m_script.data();
            const bool cut = from <= 40 && sectionStart > 0;
            qint64 onset = from;
            if (m_onsets.contains(which))
                onset = m_onsets[which] - sectionStart;
            else if (cut)
                onset = to - phrase->lengthMs;
            else
                m_onsets[which] = sectionStart + from;
            const QStringList words = TextKey::tokens(phrase->text);
            const qint64 each = phrase->lengthMs / words.size();
            for (qsizetype i = 0; i < words.size(); ++i) {
                const qint64 start = onset + i * each;
                const qint64 middle = start + each / 2;
                if (middle < 0 || middle >= lengthMs || given.contains({which, i}))
                    continue;
                given.insert({which, i});
                answer.words.push_back({words[i], start, start + each - 20});
                texts.append(words[i]);
            }
        }
        answer.transcript = texts.join(u' ');
        co_return answer;
    }
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart>, std::stop_token) override
    {
        HostedSummary s;
        s.title = QStringLiteral("Release call");
        co_return s;
    }
    QCoro::Task<HostedAnswer> ask(QString, std::vector<HostedSummaryPart>, std::stop_token) override
    {
        co_return {};
    }

private:
    std::vector<Phrase> m_script;
    QMap<qsizetype, qint64> m_onsets; // note time at which each phrase's speech began
};

using NotesProcessingTest = CallSinksTest;

} // namespace

TEST_F(NotesProcessingTest, ARecordedCallBecomesTurnsOfBothSidesAndOneAudioFile)
{
    std::vector<Phrase> script = {
        {"you", "Hello everyone thanks for joining today", 0, 0},
        {"them", "Happy to be here with the whole team", 0, 0},
        {"you", "Then let us ship the release on Friday", 0, 0},
    };
    QStringList files;
    for (Phrase& p : script) {
        files.append(SpeechPlayback::speechFile(p.text, dir.path()));
        ASSERT_FALSE(files.back().isEmpty());
        const auto stretches = SpeechPlayback::stretches(Media::decodePcm16kMono(files.back()));
        ASSERT_EQ(stretches.size(), 1u) << p.text.toStdString();
        p.lengthMs = stretches[0].second - stretches[0].first;
    }

    NotesStore store(dir.filePath("notes"));
    Note note;
    note.id = QUuid::createUuid();
    note.state = NoteState::recording;
    note.source = NoteSource::call;
    store.create(note);
    const QString folder = QFileInfo(store.sectionAudioURL(note.id, 0)).absolutePath();

    {
        // Null sinks render only while something plays: silence keeps both sides flowing.
        const QString silence = SpeechPlayback::silenceFile(40, dir.path());
        const SpeechPlayback::Background voiceRoom(silence, "voice");
        const SpeechPlayback::Background farRoom(silence, "speakers");
        NoteRecorder recorder(folder, std::make_shared<EngineMicrophoneSource>(pulse, false),
                              std::make_shared<SystemAudioTapSource>(pulse), note.limitMs,
                              shortSections);
        recorder.start();
        ASSERT_TRUE(recorder.systemActive());
        for (size_t i = 0; i < script.size(); ++i) {
            script[i].playedAtMs = recorder.elapsed() + 500; // the speech file's lead-in
            ASSERT_TRUE(SpeechPlayback::play(files[qsizetype(i)],
                                             script[i].speaker == "you" ? "voice" : "speakers"));
        }
        recorder.stop();
        store.update(note.id, [&](Note& n) {
            for (const NoteRecorder::RecordedSection& s : recorder.recorded())
                n.sections.push_back({s.index, s.startMs, s.endMs, true, false, {}, {}});
            n.state = NoteState::finishing;
        });
    }

    ScriptService service(script);
    AACNoteExporter exporter;
    NoteProcessor processor(store, service, exporter, SignInClock::live());
    ASSERT_EQ(TaskRunner::run(processor.process(note.id)), NoteProcessOutcome::finished);

    const Note done = *store.load(note.id);
    EXPECT_EQ(service.calls, qsizetype(done.sections.size()));
    QStringList speakers, words, expected;
    QString turns;
    for (const NoteTurn& t : done.turns)
        turns +=
            QStringLiteral("%1 %2-%3: %4\n").arg(t.speaker).arg(t.startMs).arg(t.endMs).arg(t.text);
    SCOPED_TRACE(turns.toStdString());
    for (const NoteTurn& t : done.turns) {
        speakers.append(t.speaker);
        words.append(TextKey::tokens(t.text));
    }
    for (const Phrase& p : script)
        expected.append(TextKey::tokens(p.text));
    EXPECT_EQ(speakers.join(u' ').toStdString(), "you them you");
    EXPECT_EQ(words.join(u' ').toStdString(), expected.join(u' ').toStdString());

    // One audio file holds the whole call; the section files are gone.
    EXPECT_EQ(done.audioFile, "audio.m4a");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList({"audio.m4a", "note.json"}));
    const qint64 decoded = Media::decodePcm16kMono(folder + "/audio.m4a").size() / 2;
    EXPECT_NEAR(double(decoded), double(done.sections.back().endMs * 16), 1024.0);
    EXPECT_EQ(done.title, "Release call");
}
