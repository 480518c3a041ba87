#include "AppModelFixture.h"

#include "words/WordSuggestions.h"

#include <QSignalSpy>

using namespace AppModelTest;

namespace {

class Words : public Fixture
{
public:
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
    void refresh(AppModel& m)
    {
        m.refreshWordSuggestions();
        ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }));
    }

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

    QSignalSpy changes(&m, &AppModel::wordSuggestionsChanged);
    m.dataStore().dismissWordSuggestions({QStringLiteral("GitHub")});
    m.refreshWordSuggestions();
    EXPECT_EQ(firstForms(m), QStringList{QStringLiteral("Priya Sharma")});
    EXPECT_EQ(changes.count(), 1);

    ASSERT_TRUE(
        m.dataStore().saveReviewedSpelling(QStringLiteral("Priya Sharma"), {}, std::nullopt));
    m.setDictionaryEntries(m.dataStore().dictionaryEntries());
    m.refreshWordSuggestions();
    EXPECT_TRUE(m.wordSuggestions().empty());
    ASSERT_TRUE(waitUntil([&] { return !m.isRefreshingWordSuggestions(); }));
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

} // namespace
