/*
 * Checks how the model's word suggestions follow the history, the dismissals and the dictionary.
 * The tests write history through a store of their own before they build the model, then ask for a
 * refresh and wait until the model is no longer refreshing. Some look at the list straight after
 * the call, before that wait, to tell what the model drops at once from what the worker's answer
 * brings. The last test compares elapsed times, so its limits scale with a run measured on the
 * same machine.
 */
#include "AppModelFixture.h"

#include "words/WordSuggestions.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>

using namespace AppModelTest;

namespace {

class Words : public Fixture
{
public:
    // Without `rawText` the entry carries only `text`. The store is a temporary over the fixture's
    // `defaults` and `pending`, so no model has to exist yet.
    void addHistory(const QString& text, std::optional<QString> rawText = std::nullopt)
    {
        TranscriptEntry e;
        e.id = QUuid::createUuid();
        e.createdAt = Timestamp::now();
        e.text = text;
        e.rawText = rawText;
        e.source = QStringLiteral("Editor");
        AppDataStore(*defaults, pending).addHistory(e);
    }

    // Refreshes and waits for the worker's answer.
    void refresh(AppModel& m, int ms = 5000)
    {
        m.refreshWordSuggestions();
        // A failed ASSERT here returns from this helper only; the calling test carries on with
        // whatever list the model holds.
        ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }, ms));
    }

    // A suggestion without forms gives an empty string instead of an out-of-range read, so it
    // still shows up in a comparison.
    static QStringList firstForms(const AppModel& m)
    {
        QStringList forms;
        for (const WordSuggestion& s : m.wordSuggestions())
            forms.append(s.forms.value(0));
        return forms;
    }
};

TEST_F(Words, suggestions_come_from_the_raw_texts_and_leave_out_dismissed_words)
{
    // The two texts differ on purpose: "GitHub" stands only in the raw one, so finding it below
    // proves which text was read.
    addHistory(QStringLiteral("Push it to the hub now."), QStringLiteral("Push it to GitHub now."));
    addHistory(QStringLiteral("We met Priya Sharma."));
    AppModel& m = make(false);
    EXPECT_TRUE(m.wordSuggestions().empty()); // nothing until asked
    refresh(m);
    EXPECT_EQ(firstForms(m),
              (QStringList{QStringLiteral("Priya Sharma"), QStringLiteral("GitHub")}));

    m.dataStore().dismissWordSuggestions({QStringLiteral("Priya Sharma")});
    refresh(m);
    EXPECT_EQ(firstForms(m), QStringList{QStringLiteral("GitHub")});
}

TEST_F(Words, a_saved_or_dismissed_suggestion_leaves_the_list_before_the_worker_answers)
{
    addHistory(QStringLiteral("Push it to GitHub now."));
    addHistory(QStringLiteral("We met Priya Sharma."));
    AppModel& m = make(false);
    refresh(m);
    ASSERT_EQ(m.wordSuggestions().size(), 2u);

    // Created after the first refresh, so that the signal for the filled list is not counted.
    QSignalSpy changes(&m, &AppModel::wordSuggestionsChanged);
    m.dataStore().dismissWordSuggestions({QStringLiteral("GitHub")});
    m.refreshWordSuggestions();
    // No wait comes before this check: the dismissed word has to be gone when the call returns,
    // with one signal for the change.
    EXPECT_EQ(firstForms(m), QStringList{QStringLiteral("Priya Sharma")});
    EXPECT_EQ(changes.count(), 1);

    ASSERT_TRUE(
        m.dataStore().saveReviewedSpelling(QStringLiteral("Priya Sharma"), {}, std::nullopt));
    // The save goes to the store; the model's own entries are set from it here, before the refresh
    // that relies on them.
    m.setDictionaryEntries(m.dataStore().dictionaryEntries());
    m.refreshWordSuggestions();
    EXPECT_TRUE(m.wordSuggestions().empty());
    ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }));
    // Checked again after the wait, since the worker's answer could put the word back.
    EXPECT_TRUE(m.wordSuggestions().empty());
}

TEST_F(Words, only_the_newest_refresh_is_published)
{
    addHistory(QStringLiteral("Push it to GitHub now."));
    AppModel& m = make(false);
    QSignalSpy changes(&m, &AppModel::wordSuggestionsChanged);
    m.refreshWordSuggestions();
    // The dictionary changes before the first answer: only the second answer counts.
    ASSERT_TRUE(m.dataStore().addDictionaryEntry(QStringLiteral("GitHub"), QString()));
    m.setDictionaryEntries(m.dataStore().dictionaryEntries());
    m.refreshWordSuggestions();
    ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }));
    EXPECT_TRUE(m.wordSuggestions().empty());
    // The list was empty before and stays so. A signal here would mean that the first refresh,
    // begun without the entry, had been published.
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(Words, an_entry_edit_saves_reloads_and_refreshes_or_changes_nothing)
{
    addHistory(QStringLiteral("the cubernetes cluster"));
    ASSERT_TRUE(AppDataStore(*defaults, pending)
                    .saveReviewedSpelling(QStringLiteral("Kubernetes"), {}, std::nullopt));
    ASSERT_TRUE(AppDataStore(*defaults, pending)
                    .saveReviewedSpelling(QStringLiteral("Figma"), {}, std::nullopt));
    AppModel& m = make(false);
    refresh(m);
    ASSERT_EQ(firstForms(m), QStringList{QStringLiteral("cubernetes")});
    const PersonalDictionaryEntry kubernetes = m.dictionaryEntries().back();
    // Kubernetes was saved first yet is expected last, so this guards the `back()` above against
    // picking Figma.
    ASSERT_EQ(kubernetes.spelling, QStringLiteral("Kubernetes"));

    QSignalSpy dictionary(&m, &AppModel::dictionaryEntriesChanged);
    // Another entry's spelling in other letters is refused; nothing is reloaded.
    EXPECT_FALSE(m.editDictionaryEntry(kubernetes, QStringLiteral("FIGMA"), {}));
    EXPECT_EQ(dictionary.count(), 0);
    EXPECT_EQ(m.wordSuggestions().size(), 1u);

    EXPECT_TRUE(m.editDictionaryEntry(kubernetes, QStringLiteral("Kubernetes"),
                                      {QStringLiteral("cubernetes")}));
    EXPECT_EQ(dictionary.count(), 1);
    EXPECT_EQ(m.dictionaryEntries().back().spokenForms, QStringList{QStringLiteral("cubernetes")});
    // The form is in the dictionary now: it leaves the list at once, and the worker agrees.
    EXPECT_TRUE(m.wordSuggestions().empty());
    ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }));
    EXPECT_TRUE(m.wordSuggestions().empty());
}

// A history that keeps discovery busy for a while: long dictations full of names.
void addBusyHistory(Words& words)
{
    // The fixed seed gives the same words on each run.
    QRandomGenerator random(3);
    const QString letters = QStringLiteral("bdfgklmnprstvz");
    const QString vowels = QStringLiteral("aeiou");
    for (int d = 0; d < 15; ++d) {
        QString text;
        // A word is three pairs of letters and a space, 7 characters, so a text stops at 172 words
        // and 1204 characters.
        while (text.size() < 1200) {
            QString word;
            for (int s = 0; s < 3; ++s)
                word += QString(letters[random.bounded(int(letters.size()))]) +
                        vowels[random.bounded(int(vowels.size()))];
            word[0] = word[0].toUpper();
            text += word + QLatin1Char(' ');
        }
        words.addHistory(text);
    }
}

// Refreshes asked while one runs do not queue up behind it: the running one stops, only the
// newest follows it, and the model's end stops the work in hand at once.
TEST_F(Words, refreshes_in_a_row_run_once_more_and_the_end_stops_the_work)
{
    addBusyHistory(*this);
    AppModel& m = make(false);
    QElapsedTimer clock;
    clock.start();
    refresh(m, 60000);
    const qint64 firstRun = clock.elapsed();
    ASSERT_FALSE(m.wordSuggestions().empty());

    // The last of five quick refreshes sees a dismissal: its answer is the one published.
    const QString first = m.wordSuggestions().front().forms.front();
    clock.restart();
    for (int i = 0; i < 4; ++i)
        m.refreshWordSuggestions();
    // Dismissed after four of the five calls, so an answer from an earlier one could still hold
    // the word.
    m.dataStore().dismissWordSuggestions({first});
    m.refreshWordSuggestions();
    ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }, 60000));
    const qint64 fiveRefreshes = clock.elapsed();
    EXPECT_FALSE(m.wordSuggestions().empty());
    for (const WordSuggestion& s : m.wordSuggestions())
        EXPECT_FALSE(s.forms.contains(first));
    // One run timed again after them: a loaded machine's pace moves between the two.
    clock.restart();
    refresh(m, 60000);
    const qint64 oneRun = std::max(firstRun, clock.elapsed());
    // With a run of 100 ms the limit is 250 ms: room for a run stopped late and a full one after
    // it, but not for five in a row.
    EXPECT_LT(fiveRefreshes, oneRun * 5 / 2) << "one run took " << oneRun << " ms";

    for (int i = 0; i < 5; ++i)
        m.refreshWordSuggestions();
    clock.restart();
    // Destroys the model while refreshes are outstanding, so `m` must not be used from here on.
    // Waiting for even one full run would exceed the limit of half a run.
    model.reset();
    const qint64 ending = clock.elapsed();
    EXPECT_LT(ending, oneRun / 2) << "one run took " << oneRun << " ms";
    std::printf("discovery: one run %lld ms, five refreshes %lld ms, the model's end with "
                "refreshes waiting %lld ms\n",
                oneRun, fiveRefreshes, ending);
}

} // namespace
