#include "audio/TranscriptJoiner.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

struct JoinCase
{
    const char* left;
    const char* right;
    const char* joined;
};

TEST(TranscriptJoinerTest, DropsTheRepeatedWordsAtTheSeam)
{
    const JoinCase cases[] = {
        {"hello there my friend", "my friend how are you", "hello there my friend how are you"},
        // compared without case and punctuation; the kept text keeps its own
        {"we will meet Tomorrow.", "meet tomorrow at noon", "we will meet Tomorrow. at noon"},
        {"the quick brown fox", "brown fox", "the quick brown fox"},
        // a single word is no overlap
        {"One, two.", "two three", "One, two. two three"},
        // "..." normalises to nothing, so the three-word overlap is skipped; two words match
        {"yes ... okay then", "okay then go", "yes ... okay then go"},
        {"a b c", "x y z", "a b c x y z"},
        // the longest overlap wins over a shorter one
        {"go on go on", "go on go on and on", "go on go on and on"},
        // line breaks split words; the rest of the right side keeps its own spacing
        {"first line\nsecond part", "second\npart  and   more",
         "first line\nsecond part and   more"},
        {"Résumé SENT", "résumé sent!", "Résumé SENT"},
        {"   ", "Hello", "Hello"},
        {"Hello\n", "", "Hello"},
        {"  left  ", "\tright\n", "left right"},
        {"", "", ""},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " | " + c.right);
        EXPECT_EQ(TranscriptJoiner::append(QString::fromUtf8(c.left), QString::fromUtf8(c.right)),
                  QString::fromUtf8(c.joined));
    }
}

TEST(TranscriptJoinerTest, LooksAtMostThirtyWordsBack)
{
    QStringList thirtyOne;
    for (int i = 0; i < 31; ++i)
        thirtyOne << QStringLiteral("w%1").arg(i);
    const QString text = thirtyOne.join(QLatin1Char(' '));
    // the last 30 words of the left side repeat the first 30 of the right: dropped
    const QString right = thirtyOne.mid(1).join(QLatin1Char(' ')) + QStringLiteral(" tail");
    EXPECT_EQ(TranscriptJoiner::append(text, right), text + QStringLiteral(" tail"));
    // a 31-word repeat is out of reach; the 30-word tail of the left side does not match
    EXPECT_EQ(TranscriptJoiner::append(text, text), text + QLatin1Char(' ') + text);
}

} // namespace
