#pragma once

#include "notes/store/Note.h"

#include <QStringList>

// The notes folder of a heavy user, for figures: 100 notes, every tenth a three-hour call as
// stored (386 sections of timed words, 2,000 passages: a note file of megabytes), the others
// ten-minute talks. Header only: its users link the notes library.
namespace LongNotes {

inline constexpr int noteCount = 100;
inline constexpr int longNoteCount = 10;
inline constexpr int sectionCount = 386;
inline constexpr int turnCount = 2'000;
inline constexpr qint64 turnMs = 5'400;

// Note `i` of the folder, newest first.
inline Note note(int i)
{
    static const QStringList vocabulary = {
        "we",   "should", "ship",     "the",  "release", "on",     "Friday,", "and",   "then",
        "look", "at",     "numbers.", "Anna", "owns",    "launch", "plan",    "okay?", "right"};
    Note n;
    n.id = QUuid::createUuid();
    n.title = QStringLiteral("Weekly sync %1").arg(i);
    n.state = NoteState::ready;
    n.turnsFinal = true;
    n.source = NoteSource::call;
    n.createdAt = Timestamp::fromUnixSeconds(1'700'000'000 - i * 3600);
    if (i % (noteCount / longNoteCount) != 0) {
        n.durationMs = 600'000;
        n.turns = {{Note::youSpeaker, 0, 600'000, QStringLiteral("A short talk about lunch.")}};
        return n;
    }
    n.durationMs = turnCount * turnMs;
    qint64 word = 0;
    for (int s = 0; s < sectionCount; ++s) {
        NoteSection section{s, s * 28'000, s * 28'000 + 30'000, true, true, {}, {}};
        QStringList text;
        for (int w = 0; w < 70; ++w, ++word) {
            const QString t = vocabulary[word % vocabulary.size()];
            section.words.push_back({t, w * 400, w * 400 + 350});
            text.append(t);
        }
        section.transcript = text.join(u' ');
        n.sections.push_back(std::move(section));
    }
    for (int t = 0; t < turnCount; ++t) {
        QStringList words;
        for (int w = 0; w < 13; ++w, ++word)
            words.append(vocabulary[word % vocabulary.size()]);
        n.turns.push_back({t % 2 ? Note::themSpeaker : Note::youSpeaker, t * turnMs,
                           (t + 1) * turnMs, words.join(u' ')});
    }
    return n;
}

} // namespace LongNotes
