// Cutting a 60-minute dictation WAV into its 61 upload parts and keying them: the work a
// transcription does before anything is sent, and again on every retry.
#include "audio/AudioChunks.h"
#include "audio/TranscriptionService.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// 16,000 samples a second of 2 bytes each are 32,000 bytes a second, so the hour holds 115,200,000
// bytes without the header.
constexpr qint64 hourBytes = 3600LL * 32'000;

// Writes the hour of sound into a temporary folder that goes with the object. The folder is
// declared first because both paths are derived from it.
struct Recording
{
    QTemporaryDir dir;
    QString wave = dir.filePath(QStringLiteral("hour.wav"));
    QString parts = dir.filePath(QStringLiteral("parts"));

    Recording()
    {
        QDir().mkpath(parts);
        QFile file(wave);
        file.open(QIODevice::WriteOnly);
        // Only the RIFF mark, the channel count (offset 22), the sample rate (24) and the bits per
        // sample (34) are filled in; the other fields stay zero.
        QByteArray header(44, '\0');
        std::memcpy(header.data(), "RIFF", 4);
        qToLittleEndian<quint16>(1, header.data() + 22);
        qToLittleEndian<quint32>(16000, header.data() + 24);
        qToLittleEndian<quint16>(16, header.data() + 34);
        file.write(header);
        // 60 seconds of 32,000 bytes. It can start uninitialized because the loop below sets each
        // byte.
        QByteArray minute(1'920'000, Qt::Uninitialized);
        for (qsizetype i = 0; i < minute.size(); ++i)
            minute[i] = char((i * 7919) >> 3);
        for (int m = 0; m < 60; ++m) {
            minute[0] = char(m); // every minute differs
            file.write(minute);
        }
    }
};

// Made on the first call and shared after that, so the file is written once. The benchmarks call
// this before their loops, which keeps the writing out of their times.
Recording& recording()
{
    static Recording r;
    return r;
}

void BM_CutHourIntoParts(benchmark::State& state)
{
    Recording& r = recording();
    for (auto _ : state) {
        const AudioChunks chunks = AudioChunks::prepare(r.wave, false, r.parts);
        benchmark::DoNotOptimize(chunks.files.size());
        // Deleting the parts is not timed, and the next pass does not find the parts of this one.
        state.PauseTiming();
        chunks.removeTemporaryFiles();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * hourBytes);
}

void BM_KeyHourOfParts(benchmark::State& state)
{
    Recording& r = recording();
    const AudioChunks chunks = AudioChunks::prepare(r.wave, false, r.parts);
    for (auto _ : state) {
        // Reading each part from disk is inside the timed loop, so this measures reading and
        // keying together.
        for (const QString& part : chunks.files) {
            QFile file(part);
            file.open(QIODevice::ReadOnly);
            benchmark::DoNotOptimize(TranscriptionService::sectionKey(
                DictationStyle::polished, DictationModel::hosted, file.readAll()));
        }
    }
    state.SetBytesProcessed(state.iterations() * hourBytes);
    chunks.removeTemporaryFiles();
}

void BM_KeyInMemory115MB(benchmark::State& state)
{
    // Slightly more than the hour of sound, but in one block and already in memory, so the time
    // holds no file reading.
    const QByteArray bytes(115'520'000, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(
            TranscriptionService::sectionKey(DictationStyle::clean, DictationModel::hosted, bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK(BM_CutHourIntoParts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KeyHourOfParts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KeyInMemory115MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
