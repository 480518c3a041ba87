// A synthetic three-hour call note (386 sections of 30 s every 28 s, about 27,000 words, level
// envelopes) processed against a service that answers at once: the pass that transcribes the
// last section (time, and the longest the store's lock was held meanwhile), the finishing with
// the real AAC exporter (time, peak memory), and the summary shaping of the whole transcript.
#include "audio/EnvelopeFile.h"
#include "notes/processing/NoteProcessor.h"
#include "notes/processing/NoteSummarizer.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NotesStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace {

// The last section starts at 385 * 28,000 = 10,780,000 ms and ends at 10,810,000 ms, just over
// three hours.
constexpr int sectionCount = 386;
constexpr qint64 sectionMs = 30'000;
// Shorter than a section, so neighbours overlap by 2 s and the words spoken there occur in both.
constexpr qint64 stepMs = 28'000;
// One word every 400 ms gives 75 words to a section and 27,025 over the whole call.
constexpr qint64 wordMs = 400;

const QStringList vocabulary = {"we",      "should", "ship",   "the",  "release", "on",
                                "Friday,", "and",    "then",   "look", "at",      "numbers.",
                                "Anna",    "owns",   "launch", "plan", "okay?",   "right"};

// The word depends on its place in the call, not in the section, so two overlapping sections hold
// the same words for the time they share. The list of 18 words repeats every 7.2 s. n must not be
// negative.
QString wordAt(qint64 n)
{
    return vocabulary[n % vocabulary.size()];
}

// The section's words as the service would time them: every word whose middle falls inside.
NoteSection section(int index, bool done)
{
    NoteSection s{index, index * stepMs, index * stepMs + sectionMs, true, done, {}, {}};
    QStringList texts;
    // n counts words from the start of the call. Section 1 covers 28,000 to 58,000 ms, so n runs
    // from 70 to 144.
    for (qint64 n = s.startMs / wordMs; n * wordMs < s.endMs; ++n) {
        const qint64 mid = n * wordMs + wordMs / 2;
        if (mid < s.startMs || mid >= s.endMs)
            continue;
        // Word times count from the section's start, cut to its bounds. A word lasts 300 ms,
        // leaving a gap of 100 ms: word 144 in section 1 runs from 29,600 to 29,900 ms.
        const qint64 start = std::max<qint64>(n * wordMs - s.startMs, 0);
        s.words.push_back({wordAt(n), start, std::min(start + 300, sectionMs)});
        texts.append(wordAt(n));
    }
    s.transcript = texts.join(u' ');
    return s;
}

// 10 s of the user, then 10 s of the far side, and so on.
QByteArray envelopeBytes(int index)
{
    QByteArray bytes;
    // One value pair for each 50 ms, so 600 for a section.
    for (qint64 f = 0; f < sectionMs / 50; ++f) {
        // The side is chosen by the time in the call, so overlapping sections agree about who
        // speaks. Section 1 starts at 28,000 ms in the user's turn (28,000 / 10,000 = 2, even) and
        // changes sides at f = 40, which is 30,000 ms.
        const bool you = ((index * stepMs + f * 50) / 10'000) % 2 == 0;
        bytes += EnvelopeFile::encode(you ? 0.08f : 0.01f, you ? 0.0f : 0.06f);
    }
    return bytes;
}

QByteArray speechLikePcm(qint64 ms)
{
    // 16 samples a millisecond, two bytes each: 30 s takes 960,000 bytes. The buffer may start
    // uninitialized because the loop writes every sample.
    QByteArray pcm(qsizetype(ms * 16 * 2), Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(pcm.data());
    for (qint64 i = 0; i < ms * 16; ++i) {
        const double t = double(i) / 16000.0;
        // A 220 Hz tone that swells and fades three times a second. The second factor stays
        // between 0 and 1, so the peak is 6,000 and fits 16 bits.
        out[i] = qint16(6000 * std::sin(2 * std::numbers::pi * 220 * t) *
                        (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)));
    }
    return pcm;
}

QByteArray waveHeader(qint64 dataBytes)
{
    QByteArray h;
    // Numbers are appended in the machine's own byte order, which is what a WAVE file needs on a
    // little-endian machine.
    auto u32 = [&](quint32 v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](quint16 v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    h += "RIFF";
    // The RIFF size leaves out its own first eight bytes: the 44-byte header counts as 36, so
    // 960,000 bytes of audio give 960,036.
    u32(quint32(36 + dataBytes));
    h += "WAVEfmt ";
    u32(16);
    // From here the format fields: PCM, one channel, 16,000 samples and 32,000 bytes a second, 2
    // bytes a frame, 16 bits a sample. They must match what speechLikePcm produces.
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h += "data";
    u32(quint32(dataBytes));
    return h;
}

class InstantService : public HostedNotesService
{
public:
    // The answer to every transcription, whichever audio is sent. It has to be set before
    // processing starts, and fits a pass that has one section left to transcribe.
    HostedNoteTranscript last;
    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray, QString, std::stop_token) override
    {
        co_return last;
    }
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart> parts,
                                         std::stop_token) override
    {
        HostedSummary s;
        s.title = QStringLiteral("Release planning");
        // The key point is taken from the first part, so the list of parts must not be empty.
        s.keyPoints = {
            {"point", parts.front().text.left(40), parts.front().id, parts.front().startMs}};
        co_return s;
    }
    QCoro::Task<HostedAnswer> ask(QString, std::vector<HostedSummaryPart>, std::stop_token) override
    {
        co_return {};
    }
};

// Measures the real exporter's time.
class TimedExporter : public NoteAudioExporting
{
public:
    // Each export overwrites this, so it holds the time of the latest one that returned.
    double seconds = 0;
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) override
    {
        const auto start = std::chrono::steady_clock::now();
        m_exporter.exportAudio(pieces, target);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    AACNoteExporter m_exporter;
};

// Waits on the store's lock over and over from another thread; the longest wait is about the
// longest time the lock was held.
class LockProbe
{
public:
    explicit LockProbe(std::shared_ptr<std::mutex> lock)
        : m_lock(std::move(lock))
        , m_thread([this] {
            // The guard is released before the clock is read, so the figure covers getting the
            // lock and letting it go at once.
            while (!m_done) {
                const auto start = std::chrono::steady_clock::now();
                {
                    std::lock_guard hold(*m_lock);
                }
                const double waited = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
                // Only this thread writes the maximum, so a separate load and store lose nothing.
                // It is atomic because the benchmark reads it while the probe still runs.
                m_longestMs = std::max(m_longestMs.load(), waited);
                // The pause keeps the probe from crowding out the code it watches. The price is
                // precision: a hold that begins during the pause is measured short, and a brief
                // one can be missed.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        })
    {}
    ~LockProbe()
    {
        // The flag must be set before joining, or the thread would loop on and the join would not
        // return.
        m_done = true;
        m_thread.join();
    }
    double longestMs() const { return m_longestMs; }

private:
    std::shared_ptr<std::mutex> m_lock;
    std::atomic<bool> m_done = false;
    std::atomic<double> m_longestMs = 0;
    // Declared last so that the lock, the flag and the maximum are initialized before the thread
    // starts using them.
    std::thread m_thread;
};

struct CallNote
{
    QTemporaryDir dir;
    // Shared between the store and LockProbe; the probe's waits mean something only because both
    // use this same mutex.
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    // Declared after the folder and the lock it is built from, and therefore destroyed before
    // them.
    NotesStore store{dir.path(), lock};
    Note note;

    // All sections done but the last, which is closed with its audio on disk.
    explicit CallNote(bool withAudio)
    {
        note.id = QUuid::createUuid();
        note.source = NoteSource::call;
        note.state = NoteState::recording;
        store.create(note);
        const QByteArray pcm = speechLikePcm(sectionMs);
        const QByteArray header = waveHeader(pcm.size());
        for (int i = 0; i < sectionCount; ++i) {
            // Done for indexes 0 to 384, not done for 385.
            note.sections.push_back(section(i, i + 1 < sectionCount));
            QFile env(store.sectionEnvelopeURL(note.id, i));
            env.open(QIODevice::WriteOnly);
            env.write(envelopeBytes(i));
            // With audio for every section the folder takes about 371 MB (386 files of 960,044
            // bytes); without it, one file.
            if (withAudio || i + 1 == sectionCount) {
                QFile wav(store.sectionAudioURL(note.id, i));
                wav.open(QIODevice::WriteOnly);
                wav.write(header);
                wav.write(pcm);
            }
        }
        // The sections are stored in a single update after the loop, when their files have been
        // written, instead of rewriting the note 386 times.
        store.update(note.id, [&](Note& n) { n.sections = note.sections; });
    }
};

qint64 wordCount(const Note& note)
{
    qint64 words = 0;
    // Counts spaces and adds one, which relies on single spaces between words; a turn with empty
    // text counts as one word.
    for (const NoteTurn& t : note.turns)
        words += t.text.count(u' ') + 1;
    return words;
}

void BM_PassAfterTheLastSection(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // A new note for each iteration, because the pass marks the last section done and leaves
        // nothing to transcribe a second time.
        CallNote call(false);
        InstantService service;
        const NoteSection last = section(sectionCount - 1, true);
        service.last = {last.transcript, last.words, {}, {}};
        AACNoteExporter exporter;
        NoteProcessor processor(call.store, service, exporter, SignInClock::live());
        // Held in an optional so that its thread can be stopped before the plain update below is
        // timed.
        std::optional<LockProbe> probe;
        probe.emplace(call.lock);
        state.ResumeTiming();
        const NoteProcessOutcome outcome = QCoro::waitFor(processor.process(call.note.id));
        state.PauseTiming();
        const double longest = probe->longestMs();
        probe.reset();
        const Note after = *call.store.load(call.note.id);
        // What any change of this note holds the lock for: reading and writing its file.
        const auto plainStart = std::chrono::steady_clock::now();
        call.store.update(call.note.id, [](Note&) {});
        // Counters are assigned, not summed, so the report shows the last iteration's figures.
        state.counters["plain_update_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - plainStart)
                .count();
        // The note is still in the recording state, so a good pass ends by waiting for more
        // instead of finishing.
        if (outcome != NoteProcessOutcome::waiting || !after.sections.back().done)
            state.SkipWithError("the pass did not transcribe the last section");
        state.counters["words"] = double(wordCount(after));
        state.counters["turns"] = double(after.turns.size());
        state.counters["lock_held_longest_ms"] = longest;
        state.counters["note_file_kb"] =
            double(QFile(QFileInfo(call.store.sectionAudioURL(call.note.id, 0))
                             .dir()
                             .filePath("note.json"))
                       .size()) /
            1024.0;
        state.ResumeTiming();
    }
}

void BM_FinishWithTheRealExporter(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        CallNote call(true);
        // Puts the note where only the finishing is left: every section is done, the last one now
        // with its transcript.
        call.store.update(call.note.id, [](Note& n) {
            n.state = NoteState::finishing;
            n.sections.back() = section(sectionCount - 1, true);
        });
        InstantService service;
        TimedExporter exporter;
        NoteProcessor processor(call.store, service, exporter, SignInClock::live());
        // ru_maxrss is the highest memory use of the process so far, in kilobytes on Linux, and
        // does not fall. Earlier benchmarks count in the first reading; equal readings mean the
        // export stayed below the earlier peak.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        state.ResumeTiming();
        const NoteProcessOutcome outcome = QCoro::waitFor(processor.process(call.note.id));
        state.PauseTiming();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        if (outcome != NoteProcessOutcome::finished)
            state.SkipWithError("the note was not finished");
        state.counters["export_s"] = exporter.seconds;
        state.counters["peak_rss_mb_before"] = double(before.ru_maxrss) / 1024.0;
        state.counters["peak_rss_mb_after"] = double(after.ru_maxrss) / 1024.0;
        state.counters["audio_mb"] =
            double(QFileInfo(QFileInfo(call.store.sectionAudioURL(call.note.id, 0))
                                 .dir()
                                 .filePath("audio.m4a"))
                       .size()) /
            1e6;
        state.ResumeTiming();
    }
}

std::vector<NoteTurn> wholeTranscript()
{
    CallNote call(false);
    call.store.update(call.note.id, [](Note& n) { n.sections.back().done = true; });
    const Note note = *call.store.load(call.note.id);
    std::vector<NoteTurn> turns;
    // One turn for each section, 386 in all. The words in the 2 s overlaps are kept twice, which
    // makes the text slightly longer than the call itself.
    for (const NoteSection& s : note.sections)
        turns.push_back({"you", s.startMs, s.endMs, s.transcript});
    return turns;
}

void BM_SummaryShaping(benchmark::State& state)
{
    const std::vector<NoteTurn> turns = wholeTranscript();
    size_t partCount = 0, batchCount = 0;
    for (auto _ : state) {
        const auto parts = NoteSummarizer::parts(turns);
        const auto batches = NoteSummarizer::batches(parts);
        benchmark::DoNotOptimize(NoteSummarizer::cacheKey(parts));
        partCount = parts.size();
        batchCount = batches.size();
    }
    state.counters["parts"] = double(partCount);
    state.counters["batches"] = double(batchCount);
}

} // namespace

// Wall-clock time, so that waiting and work on other threads count too. The fixed number of
// iterations bounds the costly setup.
BENCHMARK(BM_PassAfterTheLastSection)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SummaryShaping)->Unit(benchmark::kMillisecond)->Iterations(5);
// Registered last and run once, so its first memory reading already includes the peaks of the
// benchmarks above.
BENCHMARK(BM_FinishWithTheRealExporter)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, since QCoro::waitFor spins a Qt event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
