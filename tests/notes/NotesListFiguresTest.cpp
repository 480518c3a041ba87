#include "notes/controller/NotesModel.h"
#include "support/LongNotes.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// The notes list's search over 100 notes, ten of them three-hour calls: each keystroke filters
// the notes and hands the list its rows.
TEST(NotesListFigures, SearchKeystrokeOverTenThreeHourNotes)
{
    std::vector<Note> notes;
    for (int i = 0; i < LongNotes::noteCount; ++i)
        notes.push_back(LongNotes::note(i));
    NotesModel model(NotesEnvironment{}, false);
    model.setPreviewState(notes, std::nullopt, std::nullopt, std::nullopt, {});

    const QString typed = QStringLiteral("numbers");
    std::vector<double> keystrokes;
    std::vector<ListedNote> rows;
    for (int round = 0; round < 5; ++round) {
        for (qsizetype k = 1; k <= typed.size(); ++k) {
            QElapsedTimer timer;
            timer.start();
            model.setSearch(typed.left(k));
            rows = model.visibleNotes();
            keystrokes.push_back(timer.nsecsElapsed() / 1e6);
        }
        model.setSearch(QString());
    }
    // The last keystroke found the calls, in list order, as their rows.
    ASSERT_EQ(rows.size(), 10u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], ListedNote(notes[i * 10]));

    std::sort(keystrokes.begin(), keystrokes.end());
    const double median = keystrokes[keystrokes.size() / 2];
    const double longest = keystrokes.back();
    std::printf("notes list search over 100 notes (ten three-hour calls), %zu keystrokes: median "
                "%.2f ms, longest %.2f ms\n",
                keystrokes.size(), median, longest);
    RecordProperty("keystroke_median_us", int(median * 1000));
    // The figure itself is bench_notes_model's (BM_VisibleNotesPerKeystroke, Release). Here
    // the bound is one that copying the notes breaks: a keystroke that copied every note it
    // looked at, passages and timed words, measured a median of 15.5 ms in this build (an
    // earlier copy of the calls 109 to 209 ms), where the filter measures a tenth of a
    // millisecond; a loaded machine holds up a keystroke now and then, which leaves the median
    // of 35 where it was. The plain build's bound.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(median, 5.0);
#endif
}

} // namespace
