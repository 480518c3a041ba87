/*
 * Pins the JSON form of the stored records: key names, which keys may be absent, which input is
 * refused, and when two records are equal. Small helpers parse a literal into an object, decode it
 * into a record, or send a record through text and back. A fully filled entry serves as the base
 * that the tests compare with or alter. A table then runs many literals through the decoders of
 * different types, with Json::DecodeError as the sign of refusal.
 */
#include "platform/JsonCoding.h"
#include "records/DictationShortcut.h"
#include "records/PersonalDictionaryEntry.h"
#include "records/TranscriptEntry.h"
#include "records/TranscriptionResult.h"
#include "records/VoiceSnippet.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// QUuid takes the braced form here, while the JSON holds ids without braces and in capitals.
const QUuid entryId("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
const QUuid wordId("{0F8FAD5B-D9CB-469F-A165-70867728950E}");

// For expected values: a literal that is not an object would come out as an empty object rather
// than an error.
QJsonObject objectOf(const char* json)
{
    return Json::parse(QByteArray(json)).toObject();
}

// Lets Json::DecodeError through to the caller, which is what decodes relies on.
template <class T> T decoded(const char* json)
{
    return T::fromJson(Json::parse(QByteArray(json)));
}

// Goes through serialized bytes and not just the QJsonObject, so losses in writing or parsing
// numbers and text show up too.
template <class T> T roundTripped(const T& value)
{
    return T::fromJson(Json::parse(Json::serialize(value.toJson())));
}

// The same word as in the expected JSON of the full entry; its two spoken forms let a test swap
// them and check that order counts.
PersonalDictionaryEntry word()
{
    return {wordId, QStringLiteral("Kubernetes"), {"cooper netties", "kuber nettis"}};
}

// Sets every optional field, so a key lost in writing or reading breaks a comparison. Each call
// builds a new value, which tests may change freely.
TranscriptEntry fullEntry()
{
    // Filled by position, so a field added or moved in DictationSessionSettings shifts the values
    // here. The empty contextAfter and the false allowFallback are deliberate: both are present
    // values and must not be dropped as if absent.
    DictationSessionSettings settings{DictationStyle::clean, QStringLiteral("com.apple.mail"),
                                      QStringLiteral("en"),  true,
                                      std::vector{word()},   QStringLiteral("Dear Sam,"),
                                      QStringLiteral(""),    QStringLiteral("Sam: are we on?"),
                                      DictationModel::turbo, false};
    return {entryId,
            Timestamp{787654321.123456789},
            QStringLiteral("Yes, see you at noon."),
            QStringLiteral("Mail"),
            true,
            QStringLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA.wav"),
            QStringLiteral("The connection was lost."),
            settings,
            QStringLiteral("yes see you at noon")};
}

TEST(RecordsJson, FullEntryWritesEveryKeyUnderItsFieldName)
{
    // Written out by hand, because a round trip alone would not notice a key misspelt alike in
    // writer and reader.
    const QJsonObject expected = objectOf(R"({
        "id": "6B29FC40-CA47-1067-B31D-00DD010662DA",
        "createdAt": 787654321.123456789,
        "text": "Yes, see you at noon.",
        "source": "Mail",
        "polished": true,
        "recordingFileName": "6B29FC40-CA47-1067-B31D-00DD010662DA.wav",
        "transcriptionError": "The connection was lost.",
        "dictationSettings": {
            "style": "clean",
            "application": "com.apple.mail",
            "language": "en",
            "replyAssist": true,
            "dictionary": [{"id": "0F8FAD5B-D9CB-469F-A165-70867728950E",
                            "spelling": "Kubernetes",
                            "spokenForms": ["cooper netties", "kuber nettis"]}],
            "contextBefore": "Dear Sam,",
            "contextAfter": "",
            "conversationContext": "Sam: are we on?",
            "model": "whisper-large-v3-turbo",
            "allowFallback": false
        },
        "rawText": "yes see you at noon"
    })");
    // The literal is checked against the writer and the reader separately, then the two are run
    // together through text.
    EXPECT_EQ(fullEntry().toJson(), expected);
    EXPECT_EQ(TranscriptEntry::fromJson(expected), fullEntry());
    EXPECT_EQ(roundTripped(fullEntry()), fullEntry());
}

TEST(RecordsJson, ResultShortcutAndSnippetRoundTrip)
{
    // The second segment ends at 9007199254740993 = 2^53 + 1, which a double cannot hold; it
    // survives only if whole numbers stay 64-bit integers in both directions. One segment has a
    // speaker and the other none, and only one of the two remaining amounts is set.
    const TranscriptionResult result{
        QStringLiteral("um hello"),
        QStringLiteral("Hello."),
        QStringLiteral("hello"),
        {{0, 1250, QStringLiteral("um hello"), QStringLiteral("A")},
         {1250, 9007199254740993, QStringLiteral("again"), std::nullopt}},
        DictationModel::hosted,
        true,
        false,
        HostedRemaining{3600, std::nullopt}};
    EXPECT_EQ(roundTripped(result), result);
    // The unset notes amount is left out of the object, not written as null.
    EXPECT_EQ(result.toJson().value("remaining").toObject(),
              objectOf(R"({"dictationSeconds": 3600})"));
    EXPECT_EQ(result.toJson().value("model").toString(), "ondrel");

    TranscriptionResult plain = result;
    plain.remaining.reset();
    plain.segments.clear();
    // An absent remaining loses its key, whereas an empty segment list is still a list.
    EXPECT_FALSE(plain.toJson().contains("remaining"));
    EXPECT_EQ(plain.toJson().value("segments").toArray().size(), 0);
    // Decoding refuses a result without segments, so this passing shows that the empty list really
    // was written.
    EXPECT_EQ(roundTripped(plain), plain);
    EXPECT_NE(plain, result);

    // 4294967295 = 2^32 - 1 is the largest key code accepted; 0x1B00 is 6912 in the decimal form
    // JSON uses.
    const DictationShortcut shortcut{4294967295u, 0x1B00, QStringLiteral("K")};
    EXPECT_EQ(shortcut.toJson(),
              objectOf(R"({"keyCode": 4294967295, "carbonModifiers": 6912, "keyLabel": "K"})"));
    EXPECT_EQ(roundTripped(shortcut), shortcut);

    const VoiceSnippet snippet{wordId, QStringLiteral("my address"), QStringLiteral("1 Main St")};
    EXPECT_EQ(roundTripped(snippet), snippet);
}

TEST(RecordsJson, EntryWithoutOptionalKeysDecodesAndIsWrittenBackWithoutThem)
{
    // The id is in small letters and the date is a whole number; both are accepted on reading.
    const auto entry = decoded<TranscriptEntry>(R"({"id": "6b29fc40-ca47-1067-b31d-00dd010662da",
        "createdAt": 700000000, "text": "", "source": "Notes", "polished": false})");
    EXPECT_EQ(entry.id, entryId);
    EXPECT_FALSE(entry.recordingFileName || entry.transcriptionError || entry.dictationSettings ||
                 entry.rawText);
    const QJsonObject written = entry.toJson();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and not in field
    // order. An exact match also shows that no absent field was written as null.
    EXPECT_EQ(written.keys(), QStringList({"createdAt", "id", "polished", "source", "text"}));
    // Ids come back in capitals whatever case they were read in, so rewriting a record can change
    // its text without changing its id.
    EXPECT_EQ(written.value("id").toString(), "6B29FC40-CA47-1067-B31D-00DD010662DA");
}

TEST(RecordsJson, SettingsWithOnlyTheRequiredKeysLeaveTheRestAbsent)
{
    // allowFallback is null and "unknown" is no field of the type; the first reads as absent and
    // the second is ignored.
    const auto settings = decoded<DictationSessionSettings>(
        R"({"style": "exact", "application": "", "language": "auto", "replyAssist": false,
            "allowFallback": null, "unknown": [1, 2]})");
    EXPECT_EQ(settings, (DictationSessionSettings{DictationStyle::exact, "", "auto", false}));
    EXPECT_FALSE(settings.allowFallback.has_value());
    // Only style, application, language and replyAssist are written; neither the null nor the
    // unknown key comes back.
    EXPECT_EQ(settings.toJson().size(), 4);
}

// The decoder is held as a plain function pointer, so one table can mix record types by naming
// decodes<T> for each.
struct DecodeCase
{
    const char* what;
    bool (*decodes)(const char*);
    const char* json;
    bool ok;
};

// Only Json::DecodeError counts as a refusal. Any other exception escapes and fails the test, so a
// wrong kind of error is not taken for an expected one.
template <class T> bool decodes(const char* json)
{
    try {
        decoded<T>(json);
        return true;
    } catch (const Json::DecodeError&) {
        return false;
    }
}

// Builds on the joining of adjacent string literals, so extra must itself be a literal. It goes
// before the closing brace and needs its own leading comma; this minimal object holds just the
// four required keys.
#define SETTINGS(extra)                                                                            \
    R"({"style": "exact", "application": "a", "language": "en", "replyAssist": true)" extra "}"
// Works like SETTINGS, with the five required keys of an entry; ENTRY("") is the smallest entry
// that decodes. A SETTINGS object can be nested in extra.
#define ENTRY(extra)                                                                               \
    R"({"id": "6B29FC40-CA47-1067-B31D-00DD010662DA", "createdAt": 1.5, "text": "t",)"             \
    R"( "source": "s", "polished": false)" extra "}"
// The seven required keys of a result, with an empty segment list; remaining is added through
// extra.
#define RESULT(extra)                                                                              \
    R"({"rawTranscript": "r", "transcript": "t", "triggerTranscript": "g", "segments": [],)"       \
    R"( "model": "qwen3-asr-1.7b", "fallbackUsed": false, "formattingFallback": false)" extra "}"

// Null passes for an optional key, as with model, but not for a required one, as with keyLabel or
// polished. Types are not converted: "49" is no number and "true" no boolean. Whole-number fields
// refuse fractions, and a key code must fit 32 bits, so -1 and 4294967296 = 2^32 fail.
// Enumerations need the exact raw value, which rules out "ONDREL" and the style "light". A fault
// in a nested word, segment or settings object fails the record around it.
const DecodeCase decodeCases[] = {
    {"shortcut", decodes<DictationShortcut>,
     R"({"keyCode": 49, "carbonModifiers": 2048, "keyLabel": "Space", "x": {}})", true},
    {"shortcut keyCode -1", decodes<DictationShortcut>,
     R"({"keyCode": -1, "carbonModifiers": 0, "keyLabel": "A"})", false},
    {"shortcut keyCode 2^32", decodes<DictationShortcut>,
     R"({"keyCode": 4294967296, "carbonModifiers": 0, "keyLabel": "A"})", false},
    {"shortcut modifiers 5.5", decodes<DictationShortcut>,
     R"({"keyCode": 1, "carbonModifiers": 5.5, "keyLabel": "A"})", false},
    {"shortcut keyCode as text", decodes<DictationShortcut>,
     R"({"keyCode": "49", "carbonModifiers": 0, "keyLabel": "A"})", false},
    {"shortcut label null", decodes<DictationShortcut>,
     R"({"keyCode": 49, "carbonModifiers": 0, "keyLabel": null})", false},
    {"shortcut label missing", decodes<DictationShortcut>,
     R"({"keyCode": 49, "carbonModifiers": 0})", false},
    {"shortcut not an object", decodes<DictationShortcut>, R"([49, 0, "A"])", false},
    {"settings", decodes<DictationSessionSettings>, SETTINGS(R"(, "model": "whisper-large-v3")"),
     true},
    {"settings allowFallback as text", decodes<DictationSessionSettings>,
     SETTINGS(R"(, "allowFallback": "true")"), false},
    {"settings unknown model", decodes<DictationSessionSettings>,
     SETTINGS(R"(, "model": "whisper")"), false},
    {"settings model in capitals", decodes<DictationSessionSettings>,
     SETTINGS(R"(, "model": "ONDREL")"), false},
    {"settings model null", decodes<DictationSessionSettings>, SETTINGS(R"(, "model": null)"),
     true},
    {"settings style light", decodes<DictationSessionSettings>,
     R"({"style": "light", "application": "a", "language": "en", "replyAssist": true})", false},
    {"settings replyAssist missing", decodes<DictationSessionSettings>,
     R"({"style": "exact", "application": "a", "language": "en"})", false},
    {"settings bad dictionary word", decodes<DictationSessionSettings>,
     SETTINGS(
         R"(, "dictionary": [{"id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "spelling": "x"}])"),
     false},
    {"settings dictionary not a list", decodes<DictationSessionSettings>,
     SETTINGS(R"(, "dictionary": {})"), false},
    {"settings contextBefore as number", decodes<DictationSessionSettings>,
     SETTINGS(R"(, "contextBefore": 3)"), false},
    {"entry", decodes<TranscriptEntry>, ENTRY(""), true},
    {"entry with braced id", decodes<TranscriptEntry>,
     R"({"id": "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "createdAt": 1.5, "text": "t", "source": "s", "polished": false})",
     false},
    {"entry date as text", decodes<TranscriptEntry>,
     R"({"id": "6B29FC40-CA47-1067-B31D-00DD010662DA", "createdAt": "2024-01-01", "text": "t", "source": "s", "polished": false})",
     false},
    {"entry settings with unknown model", decodes<TranscriptEntry>,
     ENTRY(R"(, "dictationSettings": )" SETTINGS(R"(, "model": "gpt")")), false},
    {"entry polished null", decodes<TranscriptEntry>,
     R"({"id": "6B29FC40-CA47-1067-B31D-00DD010662DA", "createdAt": 1.5, "text": "t", "source": "s", "polished": null})",
     false},
    {"entry rawText as number", decodes<TranscriptEntry>, ENTRY(R"(, "rawText": 1)"), false},
    {"result", decodes<TranscriptionResult>,
     RESULT(R"(, "remaining": {"notesSeconds": 60, "dictationSeconds": null})"), true},
    {"result remaining 5.5", decodes<TranscriptionResult>,
     RESULT(R"(, "remaining": {"dictationSeconds": 5.5})"), false},
    {"result remaining as text", decodes<TranscriptionResult>,
     RESULT(R"(, "remaining": {"notesSeconds": "60"})"), false},
    {"result remaining not an object", decodes<TranscriptionResult>, RESULT(R"(, "remaining": 60)"),
     false},
    {"result segment startMs 5.5", decodes<TranscriptionResult>,
     R"({"rawTranscript": "r", "transcript": "t", "triggerTranscript": "g", "segments": [{"startMs": 5.5, "endMs": 6, "text": "x"}], "model": "ondrel", "fallbackUsed": false, "formattingFallback": false})",
     false},
    {"result segments missing", decodes<TranscriptionResult>,
     R"({"rawTranscript": "r", "transcript": "t", "triggerTranscript": "g", "model": "ondrel", "fallbackUsed": false, "formattingFallback": false})",
     false},
    {"word with no spoken forms", decodes<PersonalDictionaryEntry>,
     R"({"id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "spelling": "x", "spokenForms": []})", true},
    {"word with a number among spoken forms", decodes<PersonalDictionaryEntry>,
     R"({"id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "spelling": "x", "spokenForms": ["a", 2]})",
     false},
    {"snippet without expansion", decodes<VoiceSnippet>,
     R"({"id": "0F8FAD5B-D9CB-469F-A165-70867728950E", "trigger": "x"})", false},
};

TEST(RecordsJson, DecodeFailures)
{
    // EXPECT lets the loop go on, so one run names every case that disagrees.
    for (const auto& c : decodeCases)
        EXPECT_EQ(c.decodes(c.json), c.ok) << c.what;
}

TEST(RecordsJson, OneUndecodableEntryFailsTheWholeList)
{
    const QByteArray good = ENTRY("");
    // The fault lies two levels down, an unknown model inside the settings of an otherwise good
    // entry.
    const QByteArray bad = ENTRY(R"(, "dictationSettings": )" SETTINGS(R"(, "model": "gpt")"));
    EXPECT_EQ(Json::decodeList<TranscriptEntry>("[" + good + "," + good + "]").size(), 2u);
    // The bad entry is not skipped and the good one before it is not returned: a caller gets the
    // full list or an exception.
    EXPECT_THROW(Json::decodeList<TranscriptEntry>("[" + good + "," + bad + "]"),
                 Json::DecodeError);
}

TEST(RecordsEquality, TextComparesByCanonicalEquivalenceAndListsInOrder)
{
    // "é" precomposed and as e + combining acute are the same text.
    TranscriptEntry composed = fullEntry();
    composed.text = QString::fromUtf8("caf\u00e9");
    TranscriptEntry decomposed = fullEntry();
    decomposed.text = QString::fromUtf8("cafe\u0301");
    EXPECT_EQ(composed, decomposed);

    TranscriptEntry reordered = fullEntry();
    // Reaches through two optionals without checking them, which holds because fullEntry sets both
    // the settings and the dictionary.
    std::swap(reordered.dictationSettings->dictionary->front().spokenForms[0],
              reordered.dictationSettings->dictionary->front().spokenForms[1]);
    // The same spoken forms in another order make a different entry.
    EXPECT_NE(reordered, fullEntry());

    TranscriptEntry later = fullEntry();
    // Near 787654321 neighbouring doubles lie about 1.2e-7 apart, so adding 1e-6 does change the
    // value. Dates are thus compared without a tolerance of even a microsecond.
    later.createdAt = later.createdAt.addSeconds(1e-6);
    EXPECT_NE(later, fullEntry());

    TranscriptEntry emptyError = fullEntry();
    // The optional holds a null QString, so it has a value; that is not the same as the reset
    // optional below, although both would show as no text.
    emptyError.transcriptionError = QString();
    TranscriptEntry noError = fullEntry();
    noError.transcriptionError.reset();
    EXPECT_NE(emptyError, noError);

    // An optional key given as null and one left out decode to equal segments.
    EXPECT_EQ(decoded<TranscriptionSegment>(R"({"startMs": 1, "endMs": 2, "text": "a"})"),
              decoded<TranscriptionSegment>(
                  R"({"startMs": 1, "endMs": 2, "text": "a", "speaker": null})"));
}

} // namespace
