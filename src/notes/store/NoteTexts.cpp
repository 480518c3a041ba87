// The note's texts for its page and exports: summary points placed in time, the line under its
// title and bookmark titles.
#include "notes/store/Note.h"

#include "notes/processing/TranscriptIndex.h"
#include "notes/store/NoteFormat.h"
#include "platform/Text.h"
#include "service/AccountFormat.h"

// An overview alone counts here, although summaryGroups() makes no group of it, so this can be
// true while the groups are empty.
bool Note::hasSummaryPoints() const
{
    if (!summary) {
        return false;
    }
    return !summary->keyPoints.empty() || !summary->decisions.empty() ||
           !summary->actions.empty() || !summary->openQuestions.empty() ||
           summary->overview.has_value();
}

std::vector<SummaryGroup> Note::summaryGroups() const
{
    if (!summary) {
        return {};
    }
    const TranscriptIndex index(turns);
    // The order here is the order of the groups in the result. The entries are pointers, so no
    // list is copied and the action list can be told apart by its address.
    const std::pair<QString, const std::vector<HostedSummaryEntry>*> lists[] = {
        {QStringLiteral("Action items"), &summary->actions},
        {QStringLiteral("Decisions"), &summary->decisions},
        {QStringLiteral("Key takeaways"), &summary->keyPoints},
        {QStringLiteral("Open questions"), &summary->openQuestions},
    };
    std::vector<SummaryGroup> groups;
    for (const auto& [title, entries] : lists) {
        SummaryGroup group{title, entries == &summary->actions, {}};
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const HostedSummaryEntry& entry = (*entries)[i];
            const QString text = Text::trimmed(entry.text);
            if (text.isEmpty()) {
                continue;
            }
            const qint64 at = index.placed(entry.quote, entry.startMs, durationMs);
            // The number in the id is the entry's place in the unfiltered list: decisions "A", " "
            // and "B" give "Decisions-0" and "Decisions-2", so a skipped blank does not renumber
            // the points after it.
            group.points.push_back(
                {title + QLatin1Char('-') + QString::number(i), text, at, entry.quote});
        }
        if (!group.points.empty()) {
            groups.push_back(std::move(group));
        }
    }
    return groups;
}

QString Note::metaLine(Timestamp now, const QTimeZone& zone) const
{
    QStringList parts{NoteFormat::day(createdAt, now, zone) + QLatin1Char(' ') +
                      NoteFormat::time(createdAt, zone)};
    // A note without a duration gets no duration part. The division drops the fraction of a
    // second: 90,500 ms is shown as 90 s.
    if (durationMs > 0) {
        parts.append(AccountFormat::duration(durationMs / 1000));
    }
    parts.append(sourceDescription());
    return parts.join(QStringLiteral(" · "));
}

QString Note::highlightTitle(const NoteHighlight& highlight)
{
    // A label of nothing but white space counts as none and gets the title made from its time.
    const QString label = Text::trimmed(highlight.label);
    if (!label.isEmpty()) {
        return label;
    }
    return QStringLiteral("Bookmark at ") + NoteFormat::clock(highlight.atMs);
}
