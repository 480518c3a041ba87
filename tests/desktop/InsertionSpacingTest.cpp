#include "desktop/InsertionSpacing.h"

#include <gtest/gtest.h>

TEST(InsertionSpacing, one_space_only_where_the_text_would_run_on)
{
    struct Case
    {
        const char16_t* before;
        const char16_t* text;
        const char16_t* placed;
    };
    const Case cases[] = {
        {u"", u"Hello", u"Hello"}, // start of the field
        {u"this is a test", u"the lazy dog", u" the lazy dog"},
        {u"The quick fox.", u"The lazy dog.", u" The lazy dog."},
        {u"Room 42", u"is free", u" is free"},
        {u"Wait!", u"Go", u" Go"},
        {u"(as said)", u"yes", u" yes"},
        {u"\u201Cquoted\u201D", u"yes", u" yes"}, // closing curly quote
        {u"café", u"ok", u" ok"},
        {u"e\u0301", u"ok", u" ok"},          // a letter ending in a mark
        {u"\U0001D400", u"ok", u" ok"},       // a letter outside the BMP
        {u"The quick fox. ", u"The", u"The"}, // after white space
        {u"line\n", u"next", u"next"},
        {u"tab\t", u"next", u"next"},
        {u"(", u"aside", u"aside"},        // opening bracket
        {u"\u201C", u"quoted", u"quoted"}, // opening curly quote
        {u"He said \"", u"hi", u"hi"},     // straight quote opening
        {u"\"", u"hi", u"hi"},
        {u"said \"hi\"", u"then", u" then"}, // straight quote closing
        {u"it's '", u"x", u"x"},
        {u"well-", u"known", u"known"}, // other symbols keep today's join
        {u"path/", u"to", u"to"},
        {u"dog", u" cat", u" cat"},     // already separated
        {u"dog", u", then", u", then"}, // closing punctuation first
        {u"dog", u".", u"."},
        {u"\u4F60\u597D", u"\u4E16\u754C", u"\u4E16\u754C"}, // written without spaces
        {u"\u4F60\u597D\u3002", u"\u518D\u89C1", u"\u518D\u89C1"},
        {u"word", u"", u""},
    };
    for (const Case& c : cases) {
        const QString before = QString::fromUtf16(c.before);
        EXPECT_EQ(InsertionSpacing::separated(before, QString::fromUtf16(c.text)),
                  QString::fromUtf16(c.placed))
            << "after [" << before.toStdString() << "]";
    }
}
