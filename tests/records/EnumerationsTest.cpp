/*
 * Pins the stored raw values, titles and order of the record enumerations, and the equality of the
 * phase types. Two templates walk allCases for an enumeration: one collects its raw values in
 * order, the other reads each value back through fromRaw. The raw values act as a storage format,
 * so a renamed or reordered case shows up here. The phase tests then check that equality looks at
 * both the case and its text.
 */
#include "records/AppSection.h"
#include "records/DictationLanguage.h"
#include "records/DictationModel.h"
#include "records/DictationPhase.h"
#include "records/DictationStyle.h"
#include "records/DictionaryTestPhase.h"
#include "records/RecordingDuration.h"
#include "records/TranscriptionCheckPhase.h"
#include "records/WritingSurface.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The result is a list of QString, so this suits enumerations with text raw values;
// RecordingDuration, read from an int, is checked by the read-back below instead.
template <class E> std::vector<QString> rawValues()
{
    std::vector<QString> out;
    for (E e : allCases<E>())
        out.push_back(rawValue(e));
    return out;
}

// Also proves that raw values are unique within an enumeration: if two cases shared one, fromRaw
// could return only one of them and the other would fail.
template <class E> void expectEveryRawValueReadsBack()
{
    for (E e : allCases<E>())
        EXPECT_EQ(fromRaw<E>(rawValue(e)), e) << int(e);
}

TEST(Enumerations, CasesInDeclarationOrderAndTheirRawValuesReadBack)
{
    // Vectors compare element by element, so a changed order fails just as a changed spelling
    // does.
    EXPECT_EQ(rawValues<DictationStyle>(),
              (std::vector<QString>{"exact", "clean", "polished", "excited", "casual", "prompt"}));
    EXPECT_EQ(rawValues<DictationModel>(),
              (std::vector<QString>{"ondrel", "qwen3-asr-1.7b", "whisper-large-v3",
                                    "whisper-large-v3-turbo"}));
    EXPECT_EQ(rawValues<WritingSurface>(),
              (std::vector<QString>{"email", "messaging", "slack", "ai"}));
    EXPECT_EQ(rawValues<AppSection>(),
              (std::vector<QString>{"home", "notes", "words", "history", "settings"}));

    const auto languages = allCases<DictationLanguage>();
    // Must stop the test on a mismatch, since front and back on an empty list are undefined.
    ASSERT_EQ(languages.size(), 20u);
    EXPECT_EQ(languages.front(), DictationLanguage::automatic);
    EXPECT_EQ(languages.back(), DictationLanguage::thai);
    EXPECT_EQ(rawValue(DictationLanguage::ukrainian), "uk");
    EXPECT_EQ(title(DictationLanguage::indonesian), "Indonesian");

    expectEveryRawValueReadsBack<DictationStyle>();
    expectEveryRawValueReadsBack<DictationLanguage>();
    expectEveryRawValueReadsBack<DictationModel>();
    expectEveryRawValueReadsBack<WritingSurface>();
    expectEveryRawValueReadsBack<AppSection>();
    expectEveryRawValueReadsBack<RecordingDuration>();
}

TEST(Enumerations, RawValuesMatchOnlyInFull)
{
    // No trimming and no case folding. "light" is refused because it is the value sent for clean,
    // not the one stored.
    for (const char* raw : {"Clean", " clean", "clean ", "light", "EXACT", ""})
        EXPECT_EQ(fromRaw<DictationStyle>(QString::fromLatin1(raw)), std::nullopt) << raw;
    // "automatic" is the enumerator's name; its raw value is "auto". Region suffixes such as
    // "en-US" are not cut down to "en".
    for (const char* raw : {"EN", "en-US", "en_GB", "Auto", "automatic"})
        EXPECT_EQ(fromRaw<DictationLanguage>(QString::fromLatin1(raw)), std::nullopt) << raw;
    for (const char* raw : {"generic", "", "Email"})
        EXPECT_EQ(fromRaw<WritingSurface>(QString::fromLatin1(raw)), std::nullopt) << raw;
    // Raw durations are minutes: 3600 is the sixty case in seconds, and 15 is simply not on offer.
    for (int raw : {15, 0, -5, 3600})
        EXPECT_EQ(fromRaw<RecordingDuration>(raw), std::nullopt) << raw;

    EXPECT_EQ(fromRaw<DictationLanguage>(QStringLiteral("auto")), DictationLanguage::automatic);
    EXPECT_EQ(fromRaw<DictationModel>(QStringLiteral("whisper-large-v3-turbo")),
              DictationModel::turbo);
    EXPECT_EQ(fromRaw<DictationModel>(QStringLiteral("whisper-large-v3")), DictationModel::largeV3);
    // Starts with one model's full value and is itself the start of another's, yet matches
    // neither, so prefixes do not count.
    EXPECT_EQ(fromRaw<DictationModel>(QStringLiteral("whisper-large-v3-")), std::nullopt);
}

TEST(Enumerations, CleanIsStoredAsCleanButSentAsLight)
{
    EXPECT_EQ(fromRaw<DictationStyle>(QStringLiteral("clean")), DictationStyle::clean);
    EXPECT_EQ(rawValue(DictationStyle::clean), "clean");
    EXPECT_EQ(apiValue(DictationStyle::clean), "light");
    // The stored and the sent value part ways for clean alone; a new style that needs a different
    // sent value must be added to this exception.
    for (DictationStyle style : allCases<DictationStyle>()) {
        if (style != DictationStyle::clean) {
            EXPECT_EQ(apiValue(style), rawValue(style));
        }
    }

    EXPECT_EQ(title(DictationStyle::prompt), "AI Prompt");
    EXPECT_EQ(example(DictationStyle::exact),
              QString::fromUtf8("Literal speech + your saved Words. “Um, hello” → “Um, hello”"));
    EXPECT_TRUE(example(DictationStyle::prompt).endsWith("separate task and constraints"));
}

TEST(Enumerations, DurationsAndPrimarySections)
{
    // 60 minutes × 60 = 3600 seconds, returned as a floating-point number.
    EXPECT_EQ(seconds(RecordingDuration::sixty), 3600.0);
    EXPECT_EQ(seconds(RecordingDuration::five), 300.0);
    EXPECT_EQ(fromRaw<RecordingDuration>(20), RecordingDuration::twenty);

    // Settings is an AppSection too, but is left out of the primary ones.
    const auto primary = primaryAppSections();
    EXPECT_EQ(
        std::vector(primary.begin(), primary.end()),
        (std::vector{AppSection::home, AppSection::notes, AppSection::words, AppSection::history}));
}

TEST(Phases, EqualOnlyForTheSameCaseWithEqualText)
{
    // A default-constructed phase is the ready one, whereas TranscriptionCheckPhase below starts
    // as idle.
    EXPECT_EQ(DictationPhase::ready(), DictationPhase());
    EXPECT_EQ(DictationPhase::failed("No microphone."), DictationPhase::failed("No microphone."));
    EXPECT_NE(DictationPhase::failed("No microphone."), DictationPhase::failed("Offline."));
    // The same text under a different case must still compare unequal.
    EXPECT_NE(DictationPhase::failed("Copied."), DictationPhase::copied("Copied."));
    EXPECT_NE(DictationPhase::recording(), DictationPhase::transcribing());
    // One é is a single code point, the other an e with a combining accent; the texts are
    // canonically equivalent and so count as equal, though their code units differ.
    EXPECT_EQ(DictationPhase::copied(QString::fromUtf8("Caf\u00e9")),
              DictationPhase::copied(QString::fromUtf8("Cafe\u0301")));
    EXPECT_EQ(DictationPhase::copied("Copied.").message(), "Copied.");

    EXPECT_EQ(TranscriptionCheckPhase(), TranscriptionCheckPhase::idle());
    EXPECT_NE(TranscriptionCheckPhase::ready("Ready."), TranscriptionCheckPhase::failed("Ready."));
    EXPECT_EQ(DictionaryTestPhase::result("Kubernetes").text(), "Kubernetes");
    EXPECT_NE(DictionaryTestPhase::result("a"), DictionaryTestPhase::result("b"));
    EXPECT_NE(DictionaryTestPhase::recording(), DictionaryTestPhase::idle());
}

} // namespace
