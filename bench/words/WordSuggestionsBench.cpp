// Discovery over the largest input it reads: 60 dictations of 2,000 characters (the whole
// 120,000-character budget) full of names and near-spellings, with a dictionary of 240 forms,
// and with the fullest dictionary (120 spellings of 8 heard forms each: 1,080 anchors).
// Run with --benchmark_repetitions=20 for the median.
#include "words/WordSuggestions.h"

#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace {

QString pseudoWord(QRandomGenerator& random)
{
    static const QString consonants = QStringLiteral("bcdfghjklmnprstvwz");
    static const QString vowels = QStringLiteral("aeiou");
    QString word;
    const int syllables = 2 + random.bounded(3);
    for (int s = 0; s < syllables; ++s) {
        word += consonants[random.bounded(int(consonants.size()))];
        word += vowels[random.bounded(int(vowels.size()))];
    }
    return word;
}

QString capitalised(QString word)
{
    word[0] = word[0].toUpper();
    return word;
}

// Names and their near-spellings, a few mixed-case words and common words.
QStringList worstCaseTexts()
{
    QRandomGenerator random(42);
    QStringList names;
    for (int n = 0; n < 300; ++n) {
        QString name = capitalised(pseudoWord(random));
        if (n % 10 == 0)
            name.insert(3, QChar(name[3]).toUpper()); // mixed case
        names << name;
    }
    const QStringList common =
        QStringLiteral("the and we it to of in is that for with was on as").split(QLatin1Char(' '));
    QStringList texts;
    for (int d = 0; d < 60; ++d) {
        QString text;
        while (text.size() < 2000) {
            const int kind = random.bounded(10);
            QString word;
            if (kind < 3) {
                word = names[random.bounded(int(names.size()))];
                if (random.bounded(3) == 0) // heard differently: one letter changed
                    word[word.size() - 2] = QLatin1Char('y');
            } else if (kind < 6) {
                word = common[random.bounded(int(common.size()))];
            } else {
                word = pseudoWord(random);
            }
            text += word;
            text += random.bounded(12) == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
        }
        texts << text.left(2000);
    }
    return texts;
}

std::vector<PersonalDictionaryEntry> dictionaryOf(int spellings, int heardForms)
{
    QRandomGenerator random(7);
    std::vector<PersonalDictionaryEntry> entries;
    for (int e = 0; e < spellings; ++e) {
        PersonalDictionaryEntry entry{QUuid::createUuid(), capitalised(pseudoWord(random)), {}};
        for (int f = 0; f < heardForms; ++f)
            entry.spokenForms << pseudoWord(random);
        entries.push_back(entry);
    }
    return entries;
}

// The argument is the number of dictionary spellings, each with 8 forms in all or 9.
void discoverWorstCase(benchmark::State& state)
{
    const QStringList texts = worstCaseTexts();
    const int spellings = int(state.range(0));
    const auto dictionary = dictionaryOf(spellings, spellings == 30 ? 7 : 8);
    std::size_t found = 0;
    for (auto _ : state) {
        found = WordSuggestions::discover(texts, dictionary, {}).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["suggestions"] = double(found);
    state.counters["anchors"] = double(spellings * (spellings == 30 ? 8 : 9));
}

// How long a running discovery over the fullest dictionary takes to end once asked to stop at a
// point part way through (the argument, in milliseconds): what quitting waits for.
void discoverStopped(benchmark::State& state)
{
    const QStringList texts = worstCaseTexts();
    const auto dictionary = dictionaryOf(120, 8);
    for (auto _ : state) {
        std::stop_source stop;
        std::thread worker(
            [&] { WordSuggestions::discover(texts, dictionary, {}, stop.get_token()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        const auto asked = std::chrono::steady_clock::now();
        stop.request_stop();
        worker.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    }
}

} // namespace

BENCHMARK(discoverWorstCase)->Arg(30)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(discoverStopped)
    ->Arg(50)
    ->Arg(150)
    ->Arg(300)
    ->Arg(450)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
