/*
 * Converts the records of meeting notes to and from JSON, with the same keys in both directions.
 * Nested records are handled by their own toJson and fromJson. Most readers let a decoding error
 * pass to their caller; HostedSummary::fromJson stops it section by section, so one unreadable
 * section does not cost the user the whole summary.
 */
#include "service/HostedSummary.h"

#include "platform/JsonCoding.h"
#include "service/NoteTime.h"

#include <QJsonArray>

namespace {

// A list read on its own: missing, null or any invalid element gives an empty list.
template <class T> std::vector<T> lenientList(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    if (!v.isArray())
        return {};
    // Only a decoding error is turned into an empty list; any other exception passes through.
    try {
        return Json::decodeArray<T>(v.toArray());
    } catch (const Json::DecodeError&) {
        return {};
    }
}

} // namespace

QJsonObject HostedSummaryPart::toJson() const
{
    return {{"id", id}, {"text", text}, {"startMs", startMs}};
}

HostedSummaryPart HostedSummaryPart::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // The braces fill the record by position, so the values must keep the order the record
    // expects. The same holds for the short readers below.
    return {r.int64("id"), r.string("text"), NoteTime::read(r, "startMs")};
}

QJsonObject HostedSummaryEvidence::toJson() const
{
    return {{"quote", quote}, {"partId", partId}, {"startMs", startMs}};
}

HostedSummaryEvidence HostedSummaryEvidence::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    return {r.string("quote"), r.int64("partId"), NoteTime::read(r, "startMs")};
}

QJsonObject HostedSummaryEntry::toJson() const
{
    return {{"text", text}, {"quote", quote}, {"partId", partId}, {"startMs", startMs}};
}

HostedSummaryEntry HostedSummaryEntry::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // text and quote are read the same way, so swapping them would compile and silently mix them
    // up.
    return {r.string("text"), r.string("quote"), r.int64("partId"), NoteTime::read(r, "startMs")};
}

QJsonObject HostedSummaryTopic::toJson() const
{
    return {{"title", title}, {"text", text}, {"evidence", Json::encodeArray(evidence)}};
}

HostedSummaryTopic HostedSummaryTopic::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // A decoding error in a topic's evidence is not caught here. For a summary it reaches
    // lenientList, which then drops all topics, not just this one.
    return {r.string("title"), r.string("text"), r.records<HostedSummaryEvidence>("evidence")};
}

QJsonObject HostedSummaryOverview::toJson() const
{
    return {{"text", text}, {"evidence", Json::encodeArray(evidence)}};
}

HostedSummaryOverview HostedSummaryOverview::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    return {r.string("text"), r.records<HostedSummaryEvidence>("evidence")};
}

QJsonObject HostedSummary::toJson() const
{
    // The five lists are written even when empty; title and overview are optional and are added
    // separately.
    QJsonObject o{{"keyPoints", Json::encodeArray(keyPoints)},
                  {"decisions", Json::encodeArray(decisions)},
                  {"actions", Json::encodeArray(actions)},
                  {"openQuestions", Json::encodeArray(openQuestions)},
                  {"topics", Json::encodeArray(topics)}};
    Json::insertOptional(o, "title", title);
    Json::insertOptional(o, "overview", overview,
                         [](const HostedSummaryOverview& v) { return v.toJson(); });
    return o;
}

HostedSummary HostedSummary::fromJson(const QJsonValue& value)
{
    // Without this check toObject() would turn a wrong value into an empty object, and the result
    // would pass for a valid summary with nothing in it.
    if (!value.isObject())
        throw Json::DecodeError(QStringLiteral("expected an object"));
    const QJsonObject o = value.toObject();
    HostedSummary s;
    s.keyPoints = lenientList<HostedSummaryEntry>(o, "keyPoints");
    s.decisions = lenientList<HostedSummaryEntry>(o, "decisions");
    s.actions = lenientList<HostedSummaryEntry>(o, "actions");
    s.openQuestions = lenientList<HostedSummaryEntry>(o, "openQuestions");
    s.topics = lenientList<HostedSummaryTopic>(o, "topics");
    // A title of another type, null included, is treated as missing.
    if (o.value("title").isString())
        s.title = o.value("title").toString();
    if (o.contains("overview")) {
        try {
            // The assignment happens only after the overview has been read in full, so an error
            // leaves it unset, never half filled.
            s.overview = HostedSummaryOverview::fromJson(o.value("overview"));
        } catch (const Json::DecodeError&) {
        }
    }
    return s;
}

QJsonObject HostedAnswerSentence::toJson() const
{
    return {{"text", text}, {"evidence", Json::encodeArray(evidence)}};
}

HostedAnswerSentence HostedAnswerSentence::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    return {r.string("text"), r.records<HostedSummaryEvidence>("evidence")};
}

QJsonObject HostedAnswer::toJson() const
{
    return {{"found", found}, {"sentences", Json::encodeArray(sentences)}};
}

HostedAnswer HostedAnswer::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Nothing is caught here, unlike in the summary: a decoding error in one sentence fails the
    // whole answer.
    return {r.boolean("found"), r.records<HostedAnswerSentence>("sentences")};
}

QJsonObject HostedNoteWord::toJson() const
{
    return {{"text", text}, {"startMs", startMs}, {"endMs", endMs}};
}

HostedNoteWord HostedNoteWord::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // Both times are read through NoteTime, like startMs in the other records, so a change there
    // applies to all of them.
    return {r.string("text"), NoteTime::read(r, "startMs"), NoteTime::read(r, "endMs")};
}
