#pragma once

#include "notes/store/NoteHighlight.h"
#include "notes/store/NoteSection.h"
#include "notes/store/NoteSource.h"
#include "notes/store/NoteState.h"
#include "notes/store/NoteTurn.h"
#include "notes/store/SummaryGroup.h"
#include "platform/Timestamp.h"
#include "service/HostedSummary.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QUuid>

#include <map>
#include <optional>
#include <vector>

// A meeting note, stored as one "note.json" in the note's own folder. The same JSON form goes
// to workspace sync and the review archive. Reading is lenient key by key (a damaged value gives
// its key's default, a damaged element empties its whole list or map); only a missing or bad
// "id", a top level that is not an object and damaged "originalTurns" make a file unreadable.
struct Note
{
    QUuid id;
    QString title = QStringLiteral("New recording");
    bool titleEdited = false;
    Timestamp createdAt = Timestamp::fromUnixSeconds(0);
    qint64 durationMs = 0;
    NoteState state = NoteState::interrupted;
    NoteSource source = NoteSource::room;
    std::optional<QString> sourceApp;
    QString message;
    QString language = QStringLiteral("auto");
    qint64 limitMs = 7'200'000;
    std::vector<NoteSection> sections;
    std::vector<NoteTurn> turns;
    std::optional<HostedSummary> summary;
    std::map<QString, HostedSummary> summaryCache;
    std::vector<NoteHighlight> highlights;
    std::map<QString, QString> speakerNames;
    bool audioRemoved = false;
    std::optional<QString> audioFile;
    bool turnsFinal = false;
    qint64 revision = 0;
    // Revisions are read within this bound, so raising one never overflows (the largest integer
    // a JSON number keeps exactly). One beyond it reads as `restartRevision`, which leaves room
    // for every later change to read as newer; a change at the bound keeps it.
    static constexpr qint64 maxRevision = (qint64(1) << 53) - 1;
    static constexpr qint64 restartRevision = qint64(1) << 52;
    static constexpr qint64 nextRevision(qint64 revision)
    {
        return revision >= maxRevision ? maxRevision : (revision < 0 ? 0 : revision) + 1;
    }
    bool summaryRefreshRequested = false;
    QString processingStage;
    std::optional<std::vector<NoteTurn>> originalTurns;
    bool summaryNeedsRefresh = false;
    QStringList dismissedNameSuggestions;

    // Speaker keys.
    static inline const QString youSpeaker = QStringLiteral("you");
    static inline const QString themSpeaker = QStringLiteral("them");
    static inline const QString unclearSpeaker = QStringLiteral("unclear");
    static inline const QString roomSpeaker = QStringLiteral("room");
    // "named-" and the upper-case UUID text of a speaker the user named.
    static inline const QString namedSpeakerPrefix = QStringLiteral("named-");

    // The user's name for the speaker when it is not blank, else the built-in name of the key
    // ("You", "Computer audio", "Speaker unclear"), else empty.
    QString displayName(const QString& speakerKey) const;
    // "In person", "<app> call" or "Call on this computer".
    QString sourceDescription() const;
    // Whether the trimmed query occurs, without regard to case, in the title, a turn, the
    // summary's texts, a bookmark label or a speaker name. A blank query matches every note.
    bool matches(const QString& search) const;
    qsizetype completedSections() const;
    // The turns' texts joined by blank lines.
    QString transcriptText() const;
    // The one line shown in the notes list.
    QString preview() const;

    // A summary with a key point, decision, action, open question or overview (even an empty
    // one); topics alone do not count.
    bool hasSummaryPoints() const;
    // The summary's action items, decisions, key takeaways and open questions, each point placed
    // at its quote in the transcript; empty groups are left out.
    std::vector<SummaryGroup> summaryGroups() const;
    // "Today 9:05 AM · 12 min · In person": day and time in `zone`, duration when known, source.
    QString metaLine(Timestamp now, const QTimeZone& zone) const;
    // The bookmark's label, or "Bookmark at <clock>" when it has none.
    static QString highlightTitle(const NoteHighlight& highlight);

    QJsonObject toJson() const;
    // Throws Json::DecodeError when the note is unreadable.
    static Note fromJson(const QJsonValue& value);
    // The note file's bytes: compact JSON, UTF-8.
    QByteArray encoded() const;
    // None when the bytes are not a readable note.
    static std::optional<Note> decode(const QByteArray& bytes);

    friend bool operator==(const Note&, const Note&) = default;
};
