/*
 * Renders a note as plain text in four forms: the transcript, the summary, a follow-up message and
 * a full document to share. Each builds a list of blocks or lines and joins them at the end. The
 * summary forms take their points from Note::summaryGroups and differ in headings and in whether
 * times are shown. When the summary is out of date, they put the stale sentence ahead of its
 * content.
 */
#include "notes/store/NoteExport.h"

#include "notes/store/NoteFormat.h"
#include "platform/Text.h"
#include "service/AccountFormat.h"

#include <QLocale>

#include <algorithm>

namespace NoteExport {

namespace {

const QString blockBreak = QStringLiteral("\n\n");
const QString middleDot = QStringLiteral(" · ");

QString pointLine(const SummaryMoment& point)
{
    return QStringLiteral("- ") + point.text;
}

QString timedPointLine(const SummaryMoment& point)
{
    return pointLine(point) + QStringLiteral(" (") + NoteFormat::clock(point.atMs) +
           QLatin1Char(')');
}

// The group's first line, then one line per point.
QString groupBlock(const QString& heading, const SummaryGroup& group,
                   QString (*line)(const SummaryMoment&))
{
    // The heading is passed apart from the group so that share can put "## " before it, and the
    // line function decides whether points carry their time.
    QStringList lines{heading};
    for (const SummaryMoment& point : group.points) {
        lines.append(line(point));
    }
    return lines.join(QLatin1Char('\n'));
}

QStringList nonEmpty(const QStringList& blocks)
{
    // join puts a separator around empty strings too, so an empty block left in the list would
    // show as a doubled gap.
    QStringList result;
    for (const QString& block : blocks) {
        if (!block.isEmpty()) {
            result.append(block);
        }
    }
    return result;
}

QString staleLine(const Note& note)
{
    return note.summaryNeedsRefresh ? staleSentence : QString();
}

QString overviewText(const Note& note)
{
    return note.summary && note.summary->overview ? note.summary->overview->text : QString();
}

} // namespace

QString transcript(const Note& note)
{
    // The other overload takes the turns as an argument, so a different list can be rendered with
    // this note's speaker names.
    return transcript(note, note.turns);
}

QString transcript(const Note& note, const std::vector<NoteTurn>& turns)
{
    QStringList lines;
    for (const NoteTurn& turn : turns) {
        const QString text = Text::trimmed(turn.text);
        if (text.isEmpty()) {
            continue;
        }
        // A speaker without a name, such as an unnamed room speaker, gives only the time and the
        // text, without a stray colon.
        const QString name = note.displayName(turn.speaker);
        lines.append(QLatin1Char('[') + NoteFormat::clock(turn.startMs) + QStringLiteral("] ") +
                     (name.isEmpty() ? QString() : name + QStringLiteral(": ")) + text);
    }
    return lines.join(QLatin1Char('\n'));
}

QString summary(const Note& note)
{
    QStringList groups;
    for (const SummaryGroup& group : note.summaryGroups()) {
        groups.append(groupBlock(group.title, group, timedPointLine));
    }
    QStringList topics;
    if (note.summary) {
        for (const HostedSummaryTopic& topic : note.summary->topics) {
            topics.append(topic.title + QLatin1Char('\n') + topic.text);
        }
    }
    // Groups and topics are each joined into one block first. With none of them the join is an
    // empty string, which nonEmpty drops together with an absent stale line or overview.
    return nonEmpty({staleLine(note), overviewText(note), groups.join(blockBreak),
                     topics.join(blockBreak)})
        .join(blockBreak);
}

QString followUp(const Note& note)
{
    // Topics alone do not count as points, so a note that has only topics gives an empty text
    // here, not a bare subject line.
    if (!note.hasSummaryPoints()) {
        return {};
    }
    const QString overview = overviewText(note);
    QStringList blocks{QStringLiteral("Subject: ") + note.title, staleLine(note), overview};
    // The skipped group is found by its title text, so the literal must stay equal to the title
    // summaryGroups gives the key takeaways.
    for (const SummaryGroup& group : note.summaryGroups()) {
        // The overview already says what the key takeaways would.
        if (!overview.isEmpty() && group.title == QLatin1String("Key takeaways")) {
            continue;
        }
        // Points go out without their times here, unlike in summary and share.
        blocks.append(groupBlock(group.title, group, pointLine));
    }
    return nonEmpty(blocks).join(blockBreak);
}

QString share(const Note& note, const QTimeZone& zone)
{
    // A fixed locale keeps the month name in English whatever the system language is.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The day is taken after the move to the zone, because one instant can fall on different dates
    // in two zones.
    QStringList header{english.toString(note.createdAt.toDateTime().toTimeZone(zone).date(),
                                        QStringLiteral("MMM d, yyyy")),
                       NoteFormat::time(note.createdAt, zone)};
    // A duration of 0 is left out of the header. The division drops the fraction: 90,500 ms is
    // passed on as 90 seconds.
    if (note.durationMs > 0) {
        header.append(AccountFormat::duration(note.durationMs / 1000));
    }
    header.append(note.sourceDescription());

    // Title and header line form one block, parted by a single line break, so the blank line comes
    // only after both.
    QStringList blocks{QStringLiteral("# ") + note.title + QLatin1Char('\n') +
                       header.join(middleDot)};
    if (note.summaryNeedsRefresh) {
        blocks.append(staleSentence);
    }
    if (const QString overview = overviewText(note); !overview.isEmpty()) {
        blocks.append(overview);
    }
    for (const SummaryGroup& group : note.summaryGroups()) {
        blocks.append(groupBlock(QStringLiteral("## ") + group.title, group, timedPointLine));
    }
    if (note.summary) {
        for (const HostedSummaryTopic& topic : note.summary->topics) {
            blocks.append(QStringLiteral("## ") + topic.title + QLatin1Char('\n') + topic.text);
        }
    }
    if (!note.highlights.empty()) {
        // Sorts a copy, since the note is const and its stored order must stay. The stable sort
        // keeps bookmarks at the same time in their stored order.
        std::vector<NoteHighlight> sorted = note.highlights;
        std::stable_sort(
            sorted.begin(), sorted.end(),
            [](const NoteHighlight& a, const NoteHighlight& b) { return a.atMs < b.atMs; });
        QStringList lines{QStringLiteral("## Bookmarks")};
        for (const NoteHighlight& highlight : sorted) {
            lines.append(QStringLiteral("- ") + Note::highlightTitle(highlight) +
                         QStringLiteral(" (") + NoteFormat::clock(highlight.atMs) +
                         QLatin1Char(')'));
        }
        blocks.append(lines.join(QLatin1Char('\n')));
    }
    // Tests the rendered text, not the turn list, so a note whose turns are all blank gets no
    // empty transcript heading.
    if (const QString text = transcript(note); !text.isEmpty()) {
        blocks.append(QStringLiteral("## Transcript\n") + text);
    }
    return blocks.join(blockBreak) + QLatin1Char('\n');
}

} // namespace NoteExport
