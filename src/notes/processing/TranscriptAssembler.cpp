/*
 * Each section's transcript is split into tokens that get times, the sections are joined in index
 * order, and the joined words are cut into turns. joinedWords drives the first two steps: it calls
 * words for a section and, where that section starts before the previous one ended, removeOverlap
 * before appending. Times relative to a section become note times in words, so all later steps
 * compare on one clock. No state is kept between calls; turns matches labels to words by position,
 * so labels must follow the order of the joined list.
 */
#include "notes/processing/TranscriptAssembler.h"

#include "notes/processing/TextKey.h"
#include "notes/store/Note.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdlib>

namespace TranscriptAssembler {

namespace {

// How far apart (ms) two copies of a word may be heard and still count as the same word, and
// how close to the seam a word must start to be compared at all.
constexpr qint64 seamToleranceMs = 500;
constexpr qsizetype seamWords = 30;
// How many timed words, counted from the next unused one, a token may search for its match. A far
// match would skip the words between, and their tokens could no longer find them.
constexpr qsizetype alignmentLookahead = 6;
constexpr qint64 turnGapMs = 1500;
constexpr qsizetype turnWordsAtSentenceEnd = 70;
constexpr qsizetype turnWordsMost = 160;

qint64 midpoint(const TimedWord& w)
{
    return (w.startMs + w.endMs) / 2;
}

// Removes the words that the previous section and this one both heard in their shared stretch
// from..to: a run of equal words close in time is dropped from the later side; without one the
// seam is cut at the middle of the stretch.
void removeOverlap(std::vector<TimedWord>& earlier, std::vector<TimedWord>& later, qint64 from,
                   qint64 to, qint64 previousSection)
{
    if (earlier.empty() || later.empty())
        return;
    if (!(earlier.back().endMs > from && later.front().startMs < to))
        return;

    qsizetype tail = 0;
    // Counts back from the end of `earlier`; the section test keeps words of older sections out of
    // the comparison.
    while (tail < seamWords && tail < qsizetype(earlier.size())) {
        const TimedWord& w = earlier[earlier.size() - 1 - size_t(tail)];
        if (w.section != previousSection || w.startMs < from - seamToleranceMs)
            break;
        ++tail;
    }
    qsizetype head = 0;
    while (head < seamWords && head < qsizetype(later.size()) &&
           later[size_t(head)].startMs < to + seamToleranceMs)
        ++head;

    const size_t tailStart = earlier.size() - size_t(tail);
    QStringList tailKeys, headKeys;
    for (size_t i = tailStart; i < earlier.size(); ++i)
        tailKeys.append(TextKey::normalized(earlier[i].text));
    for (qsizetype i = 0; i < head; ++i)
        headKeys.append(TextKey::normalized(later[size_t(i)].text));

    // Longest run first, so a shared phrase is dropped whole. The run must be the last k words of
    // `earlier` and the first k of `later`: for "we can meet on" and "meet on Monday", k = 2
    // matches and `later` keeps "Monday".
    for (qsizetype k = std::min(tail, head); k >= 1; --k) {
        bool usable = true;
        for (qsizetype p = 0; p < k && usable; ++p) {
            const QString& key = tailKeys[tail - k + p];
            // A token of punctuation alone has an empty key and never matches, so two dashes do
            // not pass for a shared word.
            usable = !key.isEmpty() && key == headKeys[p];
        }
        if (!usable)
            continue;
        // One short common word ("okay", "the") is too likely to be a coincidence.
        if (k == 1 && Text::graphemeCount(headKeys[0]) <= 4)
            break;
        // A phrase said twice has equal text but distant times. One pair too far apart rejects
        // this run, and a shorter one is tried.
        bool close = true;
        for (qsizetype p = 0; p < k && close; ++p) {
            const TimedWord& a = earlier[earlier.size() - size_t(k) + size_t(p)];
            const TimedWord& b = later[size_t(p)];
            close = std::abs(midpoint(a) - midpoint(b)) <= seamToleranceMs;
        }
        if (!close)
            continue;
        later.erase(later.begin(), later.begin() + k);
        return;
    }

    // With from = 28000 and to = 30000 the cut is at 29000. A word centred exactly there is
    // removed from `earlier` and kept in `later`, so the two sides do not overlap.
    const qint64 mid = (from + to) / 2;
    while (!earlier.empty() && earlier.back().section == previousSection &&
           midpoint(earlier.back()) >= mid)
        earlier.pop_back();
    auto firstKept = std::find_if(later.begin(), later.end(),
                                  [mid](const TimedWord& w) { return midpoint(w) >= mid; });
    later.erase(later.begin(), firstKept);
}

// Looks at the last user-perceived character only: a full stop followed by a closing quotation
// mark does not count.
bool endsSentence(const QString& word)
{
    const QString last = Text::graphemeSuffix(word, 1);
    return last == u"." || last == u"?" || last == u"!";
}

} // namespace

std::vector<TimedWord> words(const NoteSection& section)
{
    const QStringList tokens = TextKey::tokens(section.transcript);
    const qsizetype n = tokens.size();
    std::vector<TimedWord> result;
    if (n == 0)
        return result;
    result.reserve(size_t(n));
    const qint64 duration = std::max<qint64>(section.endMs - section.startMs, 1);
    // Takes times relative to the section, clamps them to 0..duration with the end not before the
    // start, then shifts them into note time.
    auto add = [&](qsizetype i, qint64 start, qint64 end) {
        const qint64 s = std::min(std::max<qint64>(start, 0), duration);
        const qint64 e = std::min(std::max(end, s), duration);
        result.push_back({tokens[i], section.startMs + s, section.startMs + e, section.index});
    };

    const std::vector<HostedNoteWord>& timed = section.words;
    const qsizetype m = qsizetype(timed.size());
    if (m == 0) {
        // Each end uses the same formula as the next start, so no gaps arise: 3 tokens over 1000
        // ms get 0-333, 333-666 and 666-1000.
        for (qsizetype i = 0; i < n; ++i)
            add(i, duration * i / n, duration * (i + 1) / n);
        return result;
    }

    QStringList timedKeys;
    timedKeys.reserve(m);
    for (const HostedNoteWord& w : timed)
        timedKeys.append(TextKey::normalized(w.text));

    // Equal counts and equal keys pair the words by position. This also gives a token with an
    // empty key its own time, which the search below cannot do.
    if (m == n) {
        bool same = true;
        for (qsizetype i = 0; i < n && same; ++i)
            same = TextKey::normalized(tokens[i]) == timedKeys[i];
        if (same) {
            for (qsizetype i = 0; i < n; ++i)
                add(i, timed[size_t(i)].startMs, timed[size_t(i)].endMs);
            return result;
        }
    }

    // `j` is the next timed word not yet used and never moves back, so matches keep the order of
    // the transcript.
    qsizetype j = 0;
    qint64 running = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QString key = TextKey::normalized(tokens[i]);
        qsizetype hit = -1;
        if (!key.isEmpty()) {
            for (qsizetype k = j; k < std::min(j + alignmentLookahead, m); ++k) {
                if (timedKeys[k] == key) {
                    hit = k;
                    break;
                }
            }
        }
        qint64 start = 0, end = 0;
        if (hit >= 0) {
            start = timed[size_t(hit)].startMs;
            end = timed[size_t(hit)].endMs;
            j = hit + 1;
        } else {
            // A token without a match borrows the time of the word at `j`, or of the last one once
            // all are used. `j` advances only when more timed words than tokens are left: with 3
            // tokens and 5 timed words it moves, with 3 and 3 it stays, so the next token can
            // still match that word.
            const HostedNoteWord& w = timed[size_t(std::min(j, m - 1))];
            start = w.startMs;
            end = w.endMs;
            if (n - i < m - j)
                ++j;
        }
        // Keeps starts from going backwards when timed words are out of order or a borrowed time
        // is earlier.
        start = std::max(start, running);
        end = std::max(end, start);
        running = start;
        add(i, start, end);
    }
    return result;
}

// The pointers refer into `sections`, so the result must not outlive it.
std::vector<const NoteSection*> byIndex(const std::vector<NoteSection>& sections)
{
    std::vector<const NoteSection*> sorted;
    sorted.reserve(sections.size());
    for (const NoteSection& s : sections)
        sorted.push_back(&s);
    std::stable_sort(sorted.begin(), sorted.end(), [](const NoteSection* a, const NoteSection* b) {
        return a->index < b->index;
    });
    return sorted;
}

std::vector<TimedWord> joinedWords(const std::vector<NoteSection>& sections)
{
    std::vector<TimedWord> collected;
    const NoteSection* previous = nullptr;
    for (const NoteSection* section : byIndex(sections)) {
        if (!section->done)
            break;
        std::vector<TimedWord> next = words(*section);
        // Must come before the append: removeOverlap expects the previous section's words at the
        // end of `collected`.
        if (previous && section->startMs < previous->endMs && !next.empty() && !collected.empty())
            removeOverlap(collected, next, section->startMs, previous->endMs, previous->index);
        collected.insert(collected.end(), std::make_move_iterator(next.begin()),
                         std::make_move_iterator(next.end()));
        previous = section;
    }
    return collected;
}

std::vector<NoteTurn> turns(const std::vector<TimedWord>& words, const QStringList& speakers)
{
    std::vector<NoteTurn> result;
    QString speaker;
    QStringList texts;
    qint64 firstStart = 0, lastEnd = 0;
    auto close = [&] {
        if (texts.isEmpty())
            return;
        result.push_back({speaker, firstStart, std::max(firstStart, lastEnd), texts.join(u' ')});
        texts.clear();
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const TimedWord& w = words[i];
        const QString& label =
            qsizetype(i) < speakers.size() ? speakers[qsizetype(i)] : Note::roomSpeaker;
        // Tested before the word is added, so a turn never exceeds 160 words. After a word ending
        // at 10000, one starting at 11500 stays in the turn and one at 11501 opens a new one.
        if (!texts.isEmpty() &&
            (label != speaker || w.startMs - lastEnd > turnGapMs || texts.size() >= turnWordsMost ||
             (texts.size() >= turnWordsAtSentenceEnd && endsSentence(texts.back()))))
            close();
        if (texts.isEmpty()) {
            speaker = label;
            firstStart = w.startMs;
        }
        texts.append(w.text);
        lastEnd = w.endMs;
    }
    close();
    return result;
}

} // namespace TranscriptAssembler
