// The record side of workspace sync: the local library as records, their content hash, and
// writing a received record into the local library.

#include "notes/processing/NoteSummarizer.h"
#include "platform/JsonCoding.h"
#include "platform/Sha256.h"
#include "platform/Text.h"
#include "records/DictationStyle.h"
#include "records/RawValue.h"
#include "service/NoteTime.h"
#include "sync/WorkspaceSync.h"

#include <QJsonArray>

#include <cmath>

namespace {

// Turns notes, dictionary words, snippets, dictation history and writing settings into flat JSON
// records, and writes received records back into the same stores. Going out, the builders share
// makeRecord, and portable and hash reduce a record to the content that two sides compare. Coming
// in, apply sends notes through applyNote and mergedNote, and other kinds through importData.
// madeHere runs a received record in and out again on scratch data, so that its result compares
// with a local record. The two directions have to mirror each other: a field that one writes and
// the other drops changes the hash.
constexpr qsizetype dictationTitleLimit = 80;
// Dates beyond this many milliseconds from 1970 cannot be dates (JavaScript's own bound).
constexpr double latestMs = 8.64e15;

// Lower case is the form canonicalId gives, so ids made here match the keys of a pass.
QString idText(const QUuid& id)
{
    return Json::uuidText(id).toLower();
}

// Words, snippets and settings pass 0 for createdAt, so no time enters their hash. A record built
// here has no "deleted" member.
WorkspaceSync::Record makeRecord(const QString& id, const QString& kind, const QString& title,
                                 const QString& text, double createdAt, const QJsonObject& data)
{
    return {{QStringLiteral("id"), id},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("title"), title},
            {QStringLiteral("text"), text},
            {QStringLiteral("createdAt"), createdAt},
            {QStringLiteral("data"), data}};
}

double unixMilliseconds(Timestamp t)
{
    return t.unixSeconds() * 1000.0;
}

} // namespace

// A missing, non-numeric or out-of-range time becomes 0, the start of 1970: 1e16 exceeds the bound
// and gives 0, while 8.64e15 itself is kept.
double WorkspaceSync::createdAtMs(const Record& record)
{
    const QJsonValue v = record.value(QStringLiteral("createdAt"));
    if (!v.isDouble())
        return 0;
    const double ms = v.toDouble();
    return std::isfinite(ms) && std::fabs(ms) <= latestMs ? ms : 0;
}

namespace {

// A value of another type counts as missing, but an empty string that is present is returned as it
// is, without the fallback.
QString stringOr(const QJsonObject& object, const QString& key, const QString& fallback = {})
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : fallback;
}

// The stored form of a settings record's "mode", when it names a style.
std::optional<QString> styleOf(const QJsonObject& fields)
{
    // Records say "light" where the local setting says "clean"; settingsRecordOf makes the
    // opposite change.
    QString mode = stringOr(fields, QStringLiteral("mode"));
    if (mode == QLatin1String("light"))
        mode = QStringLiteral("clean");
    // With no result for an unknown mode, callers leave the stored style alone.
    if (!fromRaw<DictationStyle>(mode))
        return std::nullopt;
    return mode;
}

// The text of a note's record. mergedNote joins received turns with this same function to see
// whether they still belong to the text, so both uses need the same separator.
QString joinedText(const std::vector<NoteTurn>& turns)
{
    QStringList texts;
    for (const auto& turn : turns)
        texts.append(turn.text);
    return texts.join(QStringLiteral("\n\n"));
}

} // namespace

std::optional<WorkspaceSync::Record> WorkspaceSync::noteRecord(const Note& note)
{
    // A note in any other state has no record and therefore no hash; applyNote and mergedNote rely
    // on the same two states.
    if (note.state != NoteState::ready && note.state != NoteState::retry)
        return std::nullopt;
    std::vector<NoteTurn> turns = note.turns;
    if (turns.empty()) {
        // Without turns, the finished sections stand in for them, each as one turn of the room
        // speaker. Unfinished sections are left out.
        for (const auto& section : note.sections) {
            if (section.done)
                turns.push_back(
                    {Note::roomSpeaker, section.startMs, section.endMs, section.transcript});
        }
    }
    QJsonObject names;
    for (const auto& [speaker, name] : note.speakerNames)
        names.insert(speaker, name);
    // "parts" is derived from the turns and is not read back by mergedNote; the other members are.
    QJsonObject data{
        {QStringLiteral("parts"), Json::encodeArray(NoteSummarizer::parts(turns))},
        {QStringLiteral("turns"), Json::encodeArray(turns)},
        {QStringLiteral("highlights"), Json::encodeArray(note.highlights)},
        {QStringLiteral("speakerNames"), names},
        {QStringLiteral("durationMs"), note.durationMs},
        {QStringLiteral("summaryNeedsRefresh"), note.summaryNeedsRefresh},
    };
    // Without a summary the key is left out rather than set to null, as either form would hash
    // differently.
    if (note.summary)
        data.insert(QStringLiteral("summary"), note.summary->toJson());
    return makeRecord(idText(note.id), QStringLiteral("note"),
                      Text::graphemePrefix(note.title, titleLimit), joinedText(turns),
                      unixMilliseconds(note.createdAt), data);
}

bool WorkspaceSync::isSettingsId(const QString& id)
{
    return id.compare(settingsId, Qt::CaseInsensitive) == 0;
}

WorkspaceSync::Record WorkspaceSync::settingsRecordOf(Defaults& defaults)
{
    // An unset style or language is sent as a default, so the record is complete even before the
    // user has chosen. adoptUnchosenSettings tells the two cases apart by asking the defaults
    // directly.
    QString mode = defaults.string(styleKey).value_or(rawValue(DictationStyle::exact));
    if (mode == QLatin1String("clean"))
        mode = QStringLiteral("light");
    const QJsonObject data{
        {QStringLiteral("mode"), mode},
        {QStringLiteral("language"), defaults.string(languageKey).value_or(QStringLiteral("auto"))},
        {QStringLiteral("writingSurface"), QStringLiteral("generic")}};
    return makeRecord(settingsId, QStringLiteral("settings"), QStringLiteral("Writing settings"),
                      QString(), 0, data);
}

std::vector<WorkspaceSync::Record> WorkspaceSync::dataRecordsOf(const AppDataStore& data)
{
    std::vector<Record> out;
    for (const auto& word : data.dictionaryEntries()) {
        out.push_back(
            makeRecord(idText(word.id), QStringLiteral("word"),
                       Text::graphemePrefix(word.spelling, titleLimit), QString(), 0,
                       {{QStringLiteral("spokenForms"), Json::stringArray(word.spokenForms)}}));
    }
    for (const auto& snippet : data.snippets()) {
        out.push_back(makeRecord(idText(snippet.id), QStringLiteral("snippet"),
                                 Text::graphemePrefix(snippet.trigger, titleLimit),
                                 snippet.expansion, 0,
                                 {{QStringLiteral("trigger"), snippet.trigger}}));
    }
    for (const auto& entry : data.history()) {
        // A dictation that names a recording file makes no record. Entries made by importData name
        // none, so they do.
        if (entry.recordingFileName && !entry.recordingFileName->isEmpty())
            continue;
        // The title is cut from the text at 80 graphemes, and a received dictation title is
        // ignored. With rawText falling back to the text, an entry "hi" without raw text sends
        // "hi" as both, and comes back from an import as the same record.
        out.push_back(makeRecord(idText(entry.id), QStringLiteral("dictation"),
                                 Text::graphemePrefix(entry.text, dictationTitleLimit), entry.text,
                                 unixMilliseconds(entry.createdAt),
                                 {{QStringLiteral("rawText"), entry.rawText.value_or(entry.text)},
                                  {QStringLiteral("source"), entry.source}}));
    }
    return out;
}

// Notes without a record are skipped, and the settings record is always present, as the last one.
std::vector<WorkspaceSync::Record> WorkspaceSync::records() const
{
    std::vector<Record> out = dataRecords();
    for (const Note& note : notes.loadAll()) {
        if (auto record = noteRecord(note))
            out.push_back(std::move(*record));
    }
    out.push_back(settingsRecord());
    return out;
}

// Keeps only the members that count as content, so that a new version number alone does not change
// the hash. Absent members stay absent.
WorkspaceSync::Record WorkspaceSync::portable(const Record& record)
{
    static const QStringList keys{QStringLiteral("id"),        QStringLiteral("kind"),
                                  QStringLiteral("title"),     QStringLiteral("text"),
                                  QStringLiteral("createdAt"), QStringLiteral("data"),
                                  QStringLiteral("deleted")};
    Record out;
    for (const QString& key : keys) {
        if (record.contains(key))
            out.insert(key, record.value(key));
    }
    return out;
}

// Covers whatever members it is given, so a received record goes through portable or madeHere
// first.
QString WorkspaceSync::hash(const Record& record)
{
    return QString::fromLatin1(Sha256::hash(Json::canonical(record)).toHex());
}

// All or nothing: one malformed turn discards the list. No result means unusable input, while an
// empty array gives an empty list.
std::optional<std::vector<NoteTurn>> WorkspaceSync::decodeTurns(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    try {
        return Json::decodeArray<NoteTurn>(value.toArray());
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

std::optional<std::vector<NoteHighlight>> WorkspaceSync::decodeHighlights(const QJsonValue& value,
                                                                          const QUuid& noteId)
{
    if (!value.isArray())
        return std::nullopt;
    std::vector<NoteHighlight> out;
    try {
        const QJsonArray array = value.toArray();
        // Each highlight is decoded with its note's id and its position in the array; one that
        // fails discards them all.
        for (qsizetype i = 0; i < array.size(); ++i)
            out.push_back(NoteHighlight::fromJson(array.at(i), noteId, i));
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
    return out;
}

std::optional<HostedSummary> WorkspaceSync::decodeSummary(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    try {
        return HostedSummary::fromJson(value);
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

void WorkspaceSync::apply(const Record& record)
{
    if (record.value(QStringLiteral("kind")).toString() == QLatin1String("note"))
        applyNote(notes, record);
    else
        applyData(record);
}

// Real imports report through m_altered; the trial import in madeHere passes null and leaves it
// alone.
bool WorkspaceSync::applyData(const Record& record)
{
    return importData(data, defaults, record, &m_altered);
}

// Gives the record as this library would send it after taking it. Cut titles and discarded
// malformed fields then do not look like edits made here.
WorkspaceSync::Record WorkspaceSync::madeHere(const Record& received) const
{
    const QString kind = received.value(QStringLiteral("kind")).toString();
    const QJsonValue id = received.value(QStringLiteral("id"));
    const Record as = portable(received);
    if (received.value(QStringLiteral("deleted")).toBool(false) || !id.isString())
        return as;
    if (kind == QLatin1String("note"))
        return madeHereNote(received);
    // Applied to an empty library of its own; the settings start from the choice here.
    const auto scratch = Defaults::inMemory();
    // A record with an unknown mode or no language leaves the choice here in place, so the scratch
    // defaults need that choice to give the same result as a real import.
    for (const QString& key : {styleKey, languageKey}) {
        if (const auto value = defaults.string(key))
            scratch->setString(key, *value);
    }
    AppDataStore store(*scratch, m_recordings);
    importData(store, *scratch, received, nullptr);
    if (kind == QLatin1String("settings"))
        return isSettingsId(id.toString()) ? settingsRecordOf(*scratch) : as;
    // The scratch library started empty, so a record of this kind can only come from the one just
    // imported.
    for (Record& r : dataRecordsOf(store)) {
        if (r.value(QStringLiteral("kind")).toString() == kind) {
            // The received spelling of the id goes back in, because idText would have put it in
            // lower case.
            r.insert(QStringLiteral("id"), id);
            return r;
        }
    }
    // The import took nothing, for example a dictation with blank text or an id that is not a
    // UUID, so the received content stands for itself.
    return as;
}

WorkspaceSync::Record WorkspaceSync::madeHereNote(const Record& received)
{
    const QJsonValue id = received.value(QStringLiteral("id"));
    const Record as = portable(received);
    if (received.value(QStringLiteral("deleted")).toBool(false) || !id.isString())
        return as;
    const auto uuid = Json::parseUuid(id.toString());
    // Merging into no stored note reads nothing from the notes store, so the result depends on the
    // received record alone.
    const auto note = uuid ? mergedNote(std::nullopt, *uuid, received) : std::nullopt;
    const auto made = note ? noteRecord(*note) : std::nullopt;
    if (!made)
        return as;
    Record record = *made;
    record.insert(QStringLiteral("id"), id);
    return record;
}

// False comes only from the word and snippet stores. Records that are skipped, such as those with
// a malformed id or an unknown kind, return true like those that were written.
bool WorkspaceSync::importData(AppDataStore& data, Defaults& defaults, const Record& record,
                               bool* altered)
{
    const QJsonValue idValue = record.value(QStringLiteral("id"));
    const QJsonValue kindValue = record.value(QStringLiteral("kind"));
    if (record.isEmpty() || !idValue.isString() || !kindValue.isString())
        return true;
    const QString kind = kindValue.toString();
    const bool deleted = record.value(QStringLiteral("deleted")).toBool(false);
    const auto uuid = Json::parseUuid(idValue.toString());
    const QString text = stringOr(record, QStringLiteral("text"));
    const QString title = stringOr(record, QStringLiteral("title"));
    const QJsonObject fields = record.value(QStringLiteral("data")).toObject();

    if (kind == QLatin1String("word")) {
        if (!uuid)
            return true;
        if (deleted)
            return data.importWord(std::nullopt, *uuid);
        QStringList forms;
        const QJsonValue spoken = fields.value(QStringLiteral("spokenForms"));
        // One entry that is not text discards all the spoken forms, but the word is still
        // imported: ["a", 3] gives a word with no forms.
        bool allText = spoken.isArray();
        for (const QJsonValue& form : spoken.toArray()) {
            allText = allText && form.isString();
            forms.append(form.toString());
        }
        return data.importWord(
            PersonalDictionaryEntry{*uuid, title, allText ? forms : QStringList()}, *uuid, altered);
    }
    if (kind == QLatin1String("snippet")) {
        if (!uuid)
            return true;
        if (deleted)
            return data.importSnippet(std::nullopt, *uuid);
        return data.importSnippet(
            VoiceSnippet{*uuid, stringOr(fields, QStringLiteral("trigger"), title), text}, *uuid,
            altered);
    }
    if (kind == QLatin1String("dictation")) {
        // A deletion elsewhere does not remove a dictation from the history here. Trimming serves
        // only this test; the text is stored as received.
        if (deleted || Text::trimmed(text).isEmpty() || !uuid)
            return true;
        TranscriptEntry entry;
        entry.id = *uuid;
        entry.createdAt = Timestamp::fromUnixSeconds(createdAtMs(record) / 1000.0);
        entry.text = text;
        entry.source = stringOr(fields, QStringLiteral("source"), QStringLiteral("Ondrel web"));
        // When this is not text, rawText stays unset and dataRecordsOf sends the text in its
        // place.
        const QJsonValue raw = fields.value(QStringLiteral("rawText"));
        if (raw.isString())
            entry.rawText = raw.toString();
        data.importHistory(entry);
    } else if (kind == QLatin1String("settings")) {
        // Only the one settings record is this computer's; a saved copy of another computer's
        // choice stays in the web library.
        if (deleted || !isSettingsId(idValue.toString()))
            return true;
        // Style and language are taken independently, so an unknown mode does not hold back a
        // valid language.
        if (const auto style = styleOf(fields))
            defaults.setString(styleKey, *style);
        const QJsonValue language = fields.value(QStringLiteral("language"));
        if (language.isString())
            defaults.setString(languageKey, language.toString());
    }
    return true;
}

// Fills in only what was never stored here and returns whether it stored anything. With a style
// chosen but no language, only the language is taken. Unlike importData, it does not look at the
// record's id.
bool WorkspaceSync::adoptUnchosenSettings(const Record& record)
{
    if (record.value(QStringLiteral("kind")).toString() != QLatin1String("settings") ||
        record.value(QStringLiteral("deleted")).toBool(false))
        return false;
    const QJsonObject fields = record.value(QStringLiteral("data")).toObject();
    bool adopted = false;
    const auto style = styleOf(fields);
    if (!defaults.contains(styleKey) && style) {
        defaults.setString(styleKey, *style);
        adopted = true;
    }
    const QJsonValue language = fields.value(QStringLiteral("language"));
    if (!defaults.contains(languageKey) && language.isString()) {
        defaults.setString(languageKey, language.toString());
        adopted = true;
    }
    return adopted;
}

// Returns false only when the stored note no longer matches readAs, in which case nothing is
// written. An id that is not a UUID returns true. The written result is set on the merge path
// only, not by a deletion or an early return.
bool WorkspaceSync::applyNote(NotesStore& notes, const Record& record,
                              const std::optional<ReadAs>& readAs, std::optional<Note>* written)
{
    const QJsonValue idValue = record.value(QStringLiteral("id"));
    if (!idValue.isString())
        return true;
    const auto uuid = Json::parseUuid(idValue.toString());
    if (!uuid)
        return true;
    // Checked under the store's lock, with the write: nothing can change the note in between.
    bool asRead = true;
    const auto stillAsRead = [&](const std::optional<Note>& stored) {
        if (!readAs)
            return true;
        // An absent note and one still being made both count as having no hash. If the pass knew
        // of no note and a finished one is there now, the hashes differ and that note is kept.
        const auto now = stored ? noteRecord(*stored) : std::nullopt;
        asRead = (now ? std::optional(hash(*now)) : std::nullopt) == readAs->hash;
        return asRead;
    };
    if (record.value(QStringLiteral("deleted")).toBool(false)) {
        // A note still being made here, or one whose recording is on this computer (joined or
        // only in sections), is never removed by a deletion elsewhere.
        notes.deleteUnless(*uuid, [&](const Note& note) {
            // The predicate returns true to keep the note.
            const bool finished = note.state == NoteState::ready || note.state == NoteState::retry;
            return !stillAsRead(note) || !finished || notes.hasAudio(note);
        });
        // Still true when the note was kept for being unfinished or having audio; only a changed
        // note gives false.
        return asRead;
    }
    // Returning no note from the callback leaves the stored one as it is.
    auto note = notes.merge(*uuid, [&](std::optional<Note> stored) -> std::optional<Note> {
        if (!stillAsRead(stored))
            return std::nullopt;
        return mergedNote(std::move(stored), *uuid, record);
    });
    if (written)
        *written = std::move(note);
    return asRead;
}

// Builds the merged note without touching a store, which lets madeHereNote use it for a trial.
// What the record does not carry, such as originalTurns, stays from the stored note.
std::optional<Note> WorkspaceSync::mergedNote(std::optional<Note> stored, const QUuid& id,
                                              const Record& record)
{
    const QString text = stringOr(record, QStringLiteral("text"));
    const QString title = stringOr(record, QStringLiteral("title"));
    const QJsonObject data = record.value(QStringLiteral("data")).toObject();
    const double createdAt = createdAtMs(record);
    Note note;
    if (stored) {
        note = std::move(*stored);
    } else {
        note.id = id;
        note.createdAt = Timestamp::fromUnixSeconds(createdAt / 1000.0);
        note.state = NoteState::ready;
        // A record brings no recording, so a note first made from one is marked as having none.
        note.audioRemoved = true;
    }
    // A note still being made is not overwritten by a received version.
    if (note.state != NoteState::ready && note.state != NoteState::retry)
        return std::nullopt;
    // The version that won carries its own creation time: every computer shows the same one.
    if (record.value(QStringLiteral("createdAt")).isDouble())
        note.createdAt = Timestamp::fromUnixSeconds(createdAt / 1000.0);
    // Has to run before the turns are replaced below. The first change of text saves the existing
    // turns as originalTurns; later changes leave that first copy alone.
    if (note.transcriptText() != text) {
        if (!note.originalTurns && !note.turns.empty())
            note.originalTurns = note.turns;
        note.summaryCache.clear();
    }
    note.turnsFinal = true;
    note.title = title;
    note.titleEdited = true;
    // A missing or fractional duration keeps the one the note has. This comes before the turns
    // because the fallback turn ends at durationMs.
    if (const auto duration = Json::wholeInt64(data.value(QStringLiteral("durationMs"))))
        note.durationMs = NoteTime::clamped(*duration);
    const auto turns = decodeTurns(data.value(QStringLiteral("turns")));
    // The text decides. If it was edited to "a b" while the turns still join as "a", a blank line
    // and "b", the turns are dropped for one room speaker turn over the whole duration.
    if (turns && joinedText(*turns) == text)
        note.turns = *turns;
    else
        note.turns = {NoteTurn{Note::roomSpeaker, 0, note.durationMs, text}};
    // Summary, highlights and speaker names are replaced, not merged: missing or malformed ones
    // clear what the stored note had.
    note.summary = decodeSummary(data.value(QStringLiteral("summary")));
    note.highlights = decodeHighlights(data.value(QStringLiteral("highlights")), note.id)
                          .value_or(std::vector<NoteHighlight>());
    note.speakerNames.clear();
    const QJsonObject names = data.value(QStringLiteral("speakerNames")).toObject();
    bool allText = true;
    for (auto it = names.begin(); it != names.end(); ++it) {
        allText = allText && it.value().isString();
        note.speakerNames[it.key()] = it.value().toString();
    }
    // One name that is not text discards them all, including those already copied.
    if (!allText)
        note.speakerNames.clear();
    const QJsonValue refresh = data.value(QStringLiteral("summaryNeedsRefresh"));
    note.summaryNeedsRefresh = refresh.isBool() && refresh.toBool();
    return note;
}
