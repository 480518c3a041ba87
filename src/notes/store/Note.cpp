/*
 * Turns a note into JSON and back, and derives from its fields the texts that lists, search and
 * exports use. encoded() runs toJson and serializes the result; decode() parses bytes and runs
 * fromJson, which starts from a default note and fills it key by key. Most keys are read inside
 * orDefault, so a damaged value stays local to its key, while id and originalTurns are read
 * outside it and let their error end the whole read. Writing and reading must be changed together,
 * since a key known to one side alone is lost on the next round trip.
 */
#include "notes/store/Note.h"

#include "notes/store/LenientJson.h"
#include "platform/JsonCoding.h"
#include "platform/Text.h"
#include "service/NoteTime.h"

#include <algorithm>
#include <cmath>

namespace {

// These names are the stored format, used by both toJson and fromJson. After a rename, the value
// in an existing note file is no longer found and its key reads as the default; for the id, the
// whole note becomes unreadable.
const QString idKey = QStringLiteral("id");
const QString titleKey = QStringLiteral("title");
const QString titleEditedKey = QStringLiteral("titleEdited");
const QString createdAtKey = QStringLiteral("createdAt");
const QString durationMsKey = QStringLiteral("durationMs");
const QString stateKey = QStringLiteral("state");
const QString sourceKey = QStringLiteral("source");
const QString sourceAppKey = QStringLiteral("sourceApp");
const QString messageKey = QStringLiteral("message");
const QString languageKey = QStringLiteral("language");
const QString limitMsKey = QStringLiteral("limitMs");
const QString sectionsKey = QStringLiteral("sections");
const QString turnsKey = QStringLiteral("turns");
const QString summaryKey = QStringLiteral("summary");
const QString summaryCacheKey = QStringLiteral("summaryCache");
const QString highlightsKey = QStringLiteral("highlights");
const QString speakerNamesKey = QStringLiteral("speakerNames");
const QString audioRemovedKey = QStringLiteral("audioRemoved");
const QString audioFileKey = QStringLiteral("audioFile");
const QString turnsFinalKey = QStringLiteral("turnsFinal");
const QString revisionKey = QStringLiteral("revision");
const QString summaryRefreshRequestedKey = QStringLiteral("summaryRefreshRequested");
const QString processingStageKey = QStringLiteral("processingStage");
const QString originalTurnsKey = QStringLiteral("originalTurns");
const QString summaryNeedsRefreshKey = QStringLiteral("summaryNeedsRefresh");
const QString dismissedNameSuggestionsKey = QStringLiteral("dismissedNameSuggestions");

// Folds only the text. The query must already have gone through Text::caseInsensitiveKey, or a
// query with capitals could miss its own text.
bool containsIgnoringCase(const QString& text, const QString& queryKey)
{
    return Text::caseInsensitiveKey(text).contains(queryKey);
}

bool entriesContain(const std::vector<HostedSummaryEntry>& entries, const QString& queryKey)
{
    for (const auto& entry : entries) {
        if (containsIgnoringCase(entry.text, queryKey)) {
            return true;
        }
    }
    return false;
}

} // namespace

QString Note::displayName(const QString& speakerKey) const
{
    // The user's name wins even over a built-in key, so "you" can be shown under another name. A
    // stored name of only spaces falls through to the built-in names below.
    if (const auto custom = speakerNames.find(speakerKey); custom != speakerNames.end()) {
        const QString name = Text::trimmed(custom->second);
        if (!name.isEmpty()) {
            return name;
        }
    }
    if (speakerKey == youSpeaker) {
        return QStringLiteral("You");
    }
    if (speakerKey == themSpeaker) {
        return QStringLiteral("Computer audio");
    }
    if (speakerKey == unclearSpeaker) {
        return QStringLiteral("Speaker unclear");
    }
    // Reached by the room speaker and by a "named-" key without a usable stored name. Callers must
    // expect the empty result; the transcript export then leaves out the name and its colon.
    return {};
}

QString Note::sourceDescription() const
{
    // A room note ignores sourceApp, even when one is set.
    if (source == NoteSource::room) {
        return QStringLiteral("In person");
    }
    return sourceApp ? *sourceApp + QStringLiteral(" call")
                     : QStringLiteral("Call on this computer");
}

bool Note::matches(const QString& search) const
{
    const QString query = Text::trimmed(search);
    if (query.isEmpty()) {
        return true;
    }
    // The query is folded once here and reused for every comparison below, which matters because a
    // long note can hold very many turns.
    const QString key = Text::caseInsensitiveKey(query);
    if (containsIgnoringCase(title, key)) {
        return true;
    }
    for (const auto& turn : turns) {
        if (containsIgnoringCase(turn.text, key)) {
            return true;
        }
    }
    if (summary) {
        if (entriesContain(summary->keyPoints, key) || entriesContain(summary->decisions, key) ||
            entriesContain(summary->actions, key) || entriesContain(summary->openQuestions, key)) {
            return true;
        }
        // The overview is optional on its own, so it needs its own check inside a summary that
        // exists.
        if (summary->overview && containsIgnoringCase(summary->overview->text, key)) {
            return true;
        }
        for (const auto& topic : summary->topics) {
            if (containsIgnoringCase(topic.title, key) || containsIgnoringCase(topic.text, key)) {
                return true;
            }
        }
    }
    for (const auto& highlight : highlights) {
        if (containsIgnoringCase(highlight.label, key)) {
            return true;
        }
    }
    // Only names the user stored are searched. Built-in ones come from displayName, so "Computer
    // audio" does not find a note merely because it has such a speaker.
    for (const auto& [speaker, name] : speakerNames) {
        if (containsIgnoringCase(name, key)) {
            return true;
        }
    }
    return false;
}

qsizetype Note::completedSections() const
{
    // Counts done sections wherever they stand, not just an unbroken run from the start, so the
    // result is no index of the next section to process.
    return std::count_if(sections.begin(), sections.end(),
                         [](const NoteSection& section) { return section.done; });
}

QString Note::transcriptText() const
{
    // A turn with empty text still takes its place in the join: "a", "" and "b" come out with four
    // line breaks between a and b.
    QStringList texts;
    for (const auto& turn : turns) {
        texts.append(turn.text);
    }
    return texts.join(QStringLiteral("\n\n"));
}

QString Note::preview() const
{
    // The message goes first only in these two states. In the others it is passed over even when
    // it is set, so a leftover message cannot hide the content of a ready note.
    if ((state == NoteState::retry || state == NoteState::interrupted) && !message.isEmpty()) {
        return message;
    }
    // Only the first key point is looked at. When its text is empty the choice moves on to the
    // first turn, not to the second key point.
    if (summary && !summary->keyPoints.empty() && !summary->keyPoints.front().text.isEmpty()) {
        return summary->keyPoints.front().text;
    }
    if (!turns.empty() && !turns.front().text.isEmpty()) {
        return turns.front().text;
    }
    // Reached when neither the summary nor the first turn gave a text. The switch has no default
    // branch, which lets compilers warn when a new state is added without a text; retry and
    // interrupted leave it for the sentence below.
    switch (state) {
    case NoteState::recording:
        return QStringLiteral("Recording\u2026");
    case NoteState::finishing:
        return QStringLiteral("Writing the transcript\u2026");
    case NoteState::ready:
        return QStringLiteral("Nothing was said in this recording.");
    case NoteState::retry:
    case NoteState::interrupted:
        break;
    }
    return QStringLiteral("Audio is saved. Open to finish the transcript.");
}

QJsonObject Note::toJson() const
{
    QJsonObject cache;
    for (const auto& [key, cached] : summaryCache) {
        cache.insert(key, cached.toJson());
    }
    QJsonObject names;
    for (const auto& [key, name] : speakerNames) {
        names.insert(key, name);
    }
    // These fields are written even at their default values. The optional ones are added
    // afterwards, because they may hold no value to put in this list.
    QJsonObject o{
        {idKey, Json::uuid(id)},
        {titleKey, title},
        {titleEditedKey, titleEdited},
        // Milliseconds since 1970 with the fraction kept.
        {createdAtKey, createdAt.unixSeconds() * 1000.0},
        {durationMsKey, durationMs},
        {stateKey, rawValue(state)},
        {sourceKey, rawValue(source)},
        {messageKey, message},
        {languageKey, language},
        {limitMsKey, limitMs},
        {sectionsKey, Json::encodeArray(sections)},
        {turnsKey, Json::encodeArray(turns)},
        {summaryCacheKey, cache},
        {highlightsKey, Json::encodeArray(highlights)},
        {speakerNamesKey, names},
        {audioRemovedKey, audioRemoved},
        {turnsFinalKey, turnsFinal},
        {revisionKey, revision},
        {summaryRefreshRequestedKey, summaryRefreshRequested},
        {processingStageKey, processingStage},
        {summaryNeedsRefreshKey, summaryNeedsRefresh},
        {dismissedNameSuggestionsKey, Json::stringArray(dismissedNameSuggestions)},
    };
    Json::insertOptional(o, sourceAppKey, sourceApp);
    Json::insertOptional(o, summaryKey, summary, [](const HostedSummary& s) { return s.toJson(); });
    Json::insertOptional(o, audioFileKey, audioFile);
    Json::insertOptional(o, originalTurnsKey, originalTurns,
                         [](const std::vector<NoteTurn>& t) { return Json::encodeArray(t); });
    return o;
}

Note Note::fromJson(const QJsonValue& value)
{
    using LenientJson::orDefault;
    const Json::Reader r(value);
    // The member defaults of this fresh note double as fallbacks below, for instance for the
    // title, the language and limitMs. Changing a default in the struct therefore also changes how
    // older files without that key read.
    Note note;
    // Read outside orDefault so that its error reaches the caller, and read early because the
    // bookmarks below are built with note.id.
    note.id = r.uuid(idKey);
    // Present and not null, it must be a whole list of turns: it is the only copy of the
    // transcript before the user's edits.
    note.originalTurns = r.optRecords<NoteTurn>(originalTurnsKey);

    // The fallback is needed twice: value_or covers a key without a value, orDefault a value of
    // the wrong type, which throws. The flag and integer helpers work the same way.
    const auto text = [&](const QString& key, const QString& fallback) {
        return orDefault([&] { return r.optString(key).value_or(fallback); }, fallback);
    };
    const auto flag = [&](const QString& key) {
        return orDefault([&] { return r.optBoolean(key).value_or(false); }, false);
    };
    const auto integer = [&](const QString& key, qint64 fallback) {
        return orDefault([&] { return r.optInt64(key).value_or(fallback); }, fallback);
    };

    note.title = text(titleKey, note.title);
    note.titleEdited = flag(titleEditedKey);
    // Undoes the scaling in toJson: a stored 1500 reads as 1.5 seconds after 1970. The fraction
    // survives because the value is read as a number, not as an integer.
    note.createdAt = orDefault(
        [&] {
            const auto ms = r.optNumber(createdAtKey);
            return ms ? Timestamp::fromUnixSeconds(*ms / 1000.0) : note.createdAt;
        },
        note.createdAt);
    note.durationMs = NoteTime::clamped(integer(durationMsKey, 0));
    // A state name that is not known reads as interrupted, so a damaged value never passes for a
    // ready note or a running recording. An unknown source likewise reads as room.
    note.state = fromRaw<NoteState>(text(stateKey, QString())).value_or(NoteState::interrupted);
    note.source = fromRaw<NoteSource>(text(sourceKey, QString())).value_or(NoteSource::room);
    // No value_or here, since an empty optional is itself a valid result: the note has no known
    // app.
    note.sourceApp = orDefault([&] { return r.optString(sourceAppKey); }, std::optional<QString>());
    note.message = text(messageKey, QString());
    note.language = text(languageKey, note.language);
    note.limitMs = integer(limitMsKey, note.limitMs);
    note.sections = orDefault(
        [&] { return r.optRecords<NoteSection>(sectionsKey).value_or(std::vector<NoteSection>{}); },
        std::vector<NoteSection>{});
    note.turns = orDefault(
        [&] { return r.optRecords<NoteTurn>(turnsKey).value_or(std::vector<NoteTurn>{}); },
        std::vector<NoteTurn>{});
    note.summary = orDefault([&] { return r.optRecord<HostedSummary>(summaryKey); },
                             std::optional<HostedSummary>());
    // The map is built in a local and returned only when every entry was read. If one entry
    // throws, the local is dropped, so a half-filled map never reaches the note; the bookmarks and
    // speaker names below rely on the same pattern.
    note.summaryCache = orDefault(
        [&] {
            std::map<QString, HostedSummary> cache;
            const QJsonObject object = r.optObject(summaryCacheKey).value_or(QJsonObject());
            for (auto it = object.begin(); it != object.end(); ++it) {
                cache.emplace(it.key(), HostedSummary::fromJson(it.value()));
            }
            return cache;
        },
        std::map<QString, HostedSummary>{});
    note.highlights = orDefault(
        [&] {
            std::vector<NoteHighlight> highlights;
            const QJsonArray array = r.optArray(highlightsKey).value_or(QJsonArray());
            // The loop counts because each bookmark is read with its position in the array as well
            // as the note's id.
            for (qsizetype i = 0; i < array.size(); ++i) {
                highlights.push_back(NoteHighlight::fromJson(array.at(i), note.id, i));
            }
            return highlights;
        },
        std::vector<NoteHighlight>{});
    note.speakerNames = orDefault(
        [&] {
            std::map<QString, QString> names;
            const QJsonObject object = r.optObject(speakerNamesKey).value_or(QJsonObject());
            for (auto it = object.begin(); it != object.end(); ++it) {
                // QJsonValue::toString gives an empty string for anything that is not a string, so
                // without this check a damaged name would pass as a blank one. The throw ends in
                // orDefault, which empties the whole map.
                if (!it.value().isString()) {
                    throw Json::DecodeError(QStringLiteral("expected a name"), it.key());
                }
                names.emplace(it.key(), it.value().toString());
            }
            return names;
        },
        std::map<QString, QString>{});
    note.audioRemoved = flag(audioRemovedKey);
    note.audioFile = orDefault([&] { return r.optString(audioFileKey); }, std::optional<QString>());
    // A missing or damaged flag reads as false, and NoteEditing::replaceTurn then refuses to edit
    // the note.
    note.turnsFinal = flag(turnsFinalKey);
    const qint64 revision = integer(revisionKey, 0);
    // Brings any stored number into 0 to maxRevision: -5 becomes 0, 2^53 - 1 stays, and 2^53
    // becomes 2^52. Dropping to 2^52 instead of the bound matters because nextRevision cannot
    // raise a revision that is already at the bound.
    note.revision = revision > maxRevision ? restartRevision : std::max<qint64>(revision, 0);
    note.summaryRefreshRequested = flag(summaryRefreshRequestedKey);
    note.processingStage = text(processingStageKey, QString());
    note.summaryNeedsRefresh = flag(summaryNeedsRefreshKey);
    note.dismissedNameSuggestions = orDefault(
        [&] {
            // An absent key and a damaged list both end as an empty list.
            return r.has(dismissedNameSuggestionsKey) ? r.stringList(dismissedNameSuggestionsKey)
                                                      : QStringList();
        },
        QStringList());
    return note;
}

QByteArray Note::encoded() const
{
    return Json::serialize(toJson());
}

std::optional<Note> Note::decode(const QByteArray& bytes)
{
    // Only DecodeError becomes an empty result; any other exception passes through to the caller.
    try {
        return fromJson(Json::parse(bytes));
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}
