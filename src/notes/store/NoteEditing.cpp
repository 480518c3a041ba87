/*
 * Replaces one transcript turn by the paragraphs of its edited text. replaceTurn runs its checks
 * first, works out the paragraphs and the speaker key, and only then writes to the note, so each
 * false return comes before the first change.
 */
#include "notes/store/NoteEditing.h"

#include "platform/Text.h"
#include "records/TextNormalization.h"

#include <QUuid>

namespace NoteEditing {

namespace {

QStringList paragraphs(const QString& text)
{
    // Line ends are unified first, or a blank line typed as "\r\n\r\n" would not split. Single
    // line breaks stay inside a paragraph, and extra blank lines vanish through the trim and the
    // empty check.
    QString unified = text;
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList result;
    for (const QString& piece : unified.split(QStringLiteral("\n\n"))) {
        const QString paragraph = Text::trimmed(piece);
        if (!paragraph.isEmpty()) {
            result.append(paragraph);
        }
    }
    return result;
}

QString speakerKey(const Note& note, const QString& oldKey, const QString& name)
{
    if (name.isEmpty()) {
        return Note::roomSpeaker;
    }
    // Compared before the stored names, so leaving "You" in the field keeps the built-in key
    // instead of creating a named speaker.
    if (name == note.displayName(oldKey)) {
        return oldKey;
    }
    // The map is ordered, so the first match is the lowest key.
    for (const auto& [key, stored] : note.speakerNames) {
        if (stored == name) {
            return key;
        }
    }
    // The new key is not stored here, because replaceTurn may still return without a change.
    return Note::namedSpeakerPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

bool replaceTurn(Note& note, qsizetype index, const QString& text, const QString& speakerName)
{
    if (!note.turnsFinal || note.state != NoteState::ready) {
        return false;
    }
    if (index < 0 || index >= qsizetype(note.turns.size())) {
        return false;
    }
    if (Text::graphemeCount(text) > longestText) {
        return false;
    }
    const QStringList pieces = paragraphs(text);
    if (pieces.isEmpty() || pieces.size() > mostParagraphs) {
        return false;
    }
    const QString name = TextNormalization::bounded(speakerName, longestName);
    // A copy, not a reference: the erase below would invalidate a reference while its times are
    // still needed.
    const NoteTurn old = note.turns[std::size_t(index)];
    const QString key = speakerKey(note, old.speaker, name);
    if (pieces.size() == 1 && pieces.front() == old.text && key == old.speaker) {
        return false;
    }

    // Must run before the turns change. Later edits find the copy set and leave it alone.
    if (!note.originalTurns) {
        note.originalTurns = note.turns;
    }
    if (!name.isEmpty() && key.startsWith(Note::namedSpeakerPrefix)) {
        note.speakerNames[key] = name;
    }

    // Products in 64 bits: three hours of milliseconds times 12,000 characters overflow 32.
    const qint64 span = std::max<qint64>(old.endMs - old.startMs, 0);
    std::vector<qint64> counts;
    qint64 total = 0;
    for (const QString& piece : pieces) {
        counts.push_back(Text::graphemeCount(piece));
        total += counts.back();
    }
    total = std::max<qint64>(total, 1);

    std::vector<NoteTurn> replacement;
    qint64 before = 0;
    // Borders come from the running count. For a turn of 10,000 ms with paragraphs of 30 and 10
    // characters, the first takes 0 to 7,500 and the second 7,500 to 10,000. Neighbours share a
    // border, so rounding leaves no gap and the last one ends with the span.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const qint64 after = before + counts[std::size_t(i)];
        replacement.push_back({key, old.startMs + span * before / total,
                               old.startMs + span * after / total, pieces[i]});
        before = after;
    }
    const auto at = note.turns.begin() + index;
    // erase returns the position after the removed turn, which is where the replacements belong.
    note.turns.insert(note.turns.erase(at), replacement.begin(), replacement.end());

    note.summaryNeedsRefresh = true;
    note.summaryCache.clear();
    return true;
}

} // namespace NoteEditing
