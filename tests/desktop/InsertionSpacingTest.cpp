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
        {u"well-", u"known", u"known"}, // dashes and connectors join
        {u"path/", u"to", u"to"},
        {u"wait\u2014", u"no", u"no"},
        {u"2020\u2013", u"2024", u"2024"},
        {u"snake_", u"case", u"case"},
        {u"user@", u"example.com", u"example.com"},
        {u"C:\\", u"Users", u"Users"},
        {u"$", u"5", u"5"}, // a currency sign before its number
        {u"costs \u20AC", u"20", u"20"},
        {u"5 \u20AC", u"today", u" today"},    // and after it
        {u"\u00BF", u"Qu\u00E9", u"Qu\u00E9"}, // inverted marks open
        {u"\u00A1", u"Hola", u"Hola"},
        {u"\u00AB", u"oui", u"oui"},
        {u"[", u"x", u"x"},
        // Emoji and other symbols end a word.
        {u"great \U0001F44D", u"see you", u" see you"},
        {u"\U0001F600", u"hello", u" hello"},
        {u"50%", u"of it", u" of it"},
        {u"C++", u"is fine", u" is fine"},
        {u"100\u00B0", u"today", u" today"},
        {u"Tom &", u"Jerry", u" Jerry"},
        {u"x =", u"5", u" 5"},
        {u"\u2764\uFE0F", u"ok", u" ok"},               // with its presentation selector
        {u"\U0001F44D\U0001F3FD", u"ok", u" ok"},       // with a skin tone
        {u"1\uFE0F\u20E3", u"ok", u" ok"},              // a keycap
        {u"\U0001F468\u200D\U0001F469", u"ok", u" ok"}, // a joined sequence
        {u"\U0001F1E9\U0001F1EA", u"ok", u" ok"},       // a flag
        {u"said \"great \U0001F44D\"", u"then", u" then"},
        {u"\u6771\u4EAC\U0001F44D", u"OK", u"OK"}, // still written without spaces
        // A number sign, like a straight quote, closes only the word it follows.
        {u"C#", u"is fine", u" is fine"},
        {u"#", u"tag", u"tag"},
        {u"see #", u"12", u"12"},
        // Invisible characters are no word.
        {u"word\u200B", u"next", u"next"},
        {u"co\u00AD", u"operate", u"operate"},
        {u"dog", u" cat", u" cat"},     // already separated
        {u"dog", u", then", u", then"}, // closing punctuation first
        {u"dog", u".", u"."},
        {u"\u4F60\u597D", u"\u4E16\u754C", u"\u4E16\u754C"}, // written without spaces
        {u"\u4F60\u597D\u3002", u"\u518D\u89C1", u"\u518D\u89C1"},
        // Japanese before Latin letters and digits: the last character with a script of its
        // own decides, whatever marks and common punctuation follow it.
        {u"\u30E6\u30FC\u30B6\u30FC", u"ID", u"ID"}, // long vowel mark
        {u"\u30E6\u30FC\u30B6\u30FC", u"2", u"2"},
        {u"\u30C7\u30FC\u30BF", u"ID", u"ID"}, // katakana alone
        {u"\u304B\u3099", u"OK", u"OK"},       // decomposed voiced syllable
        {u"\uFF7B\uFF70", u"OK", u"OK"},       // half-width long vowel mark
        {u"\u6771\u4EAC\u2026", u"OK", u"OK"}, // CJK then an ellipsis
        {u"\u6771\u4EAC\u2026\u2026", u"ID", u"ID"},
        {u"So\u2026", u"go", u" go"}, // the ellipsis after Latin keeps it
        {u"Room 42", u"OK", u" OK"},
        {u"\u6771\u4EAC 2024", u"OK", u" OK"}, // a word of its own after a space
        {u"\uAC00", u"OK", u" OK"},            // Korean is written with spaces
        // Text that attaches to what precedes it.
        {u"word", u"\u0301x", u"\u0301x"}, // a combining mark
        {u"word", u"\u200Bx", u"\u200Bx"}, // zero-width space
        {u"word", u"\uFEFFx", u"\uFEFFx"}, // byte order mark
        // A straight quote closes only after a word or closing punctuation.
        {u"$\"", u"y", u"y"},
        {u"said \"hi.\"", u"then", u" then"},
        {u"word", u"", u""},
        // Closing punctuation of other scripts takes no space before it.
        {u"word", u"\u037E", u"\u037E"}, // Greek question mark
        {u"\u0643\u0644\u0645\u0629", u"\u061F", u"\u061F"},
        {u"\u0643\u0644\u0645\u0629", u"\u060C \u0648", u"\u060C \u0648"},
        {u"\u0643\u0644\u0645\u0629", u"\u061B", u"\u061B"},
        {u"\u0644\u0641\u0638", u"\u06D4", u"\u06D4"},       // Urdu full stop
        {u"\u0936\u092C\u094D\u0926", u"\u0964", u"\u0964"}, // danda
        {u"\u0936\u092C\u094D\u0926", u"\u0965", u"\u0965"},
        {u"word", u"\u203C", u"\u203C"},
        {u"word", u"\u2049", u"\u2049"},
        {u"\u1240\u120D", u"\u1362", u"\u1362"},                    // Ethiopic full stop
        {u"\u0F40", u"\u0F0D", u"\u0F0D"},                          // Tibetan shad
        {u"\u0710\u0712", u"\u0700", u"\u0700"},                    // Syriac end of paragraph
        {u"\u0643\u0644\u0645\u0629\u061F", u"\u0648", u" \u0648"}, // and a space after it
        // A character is judged whole: a space under a combining mark is a space.
        {u"word \u0301", u"next", u"next"},
        {u"word \u20DD", u"next", u"next"},
        // No space inside one user-perceived character.
        {u"(ok)", u"\U0001F3FD", u"\U0001F3FD"}, // an emoji modifier
        {u"\u1100", u"\u1161", u"\u1161"},       // Hangul leading consonant, then its vowel
        {u"\uAC00", u"\u11A8", u"\u11A8"},       // a syllable, then its final consonant
        {u"\U0001F468\u200D", u"\U0001F469", u"\U0001F469"},     // a joined emoji sequence
        {u"\U0001F1E9", u"\U0001F1EA", u"\U0001F1EA"},           // the second half of a flag
        {u"\U0001F1E9\U0001F1EA", u"\U0001F1EB", u"\U0001F1EB"}, // a new flag: no word
        // A quote mark right after a word closes it, whatever the language's quotes.
        {u"Er sagte \u201EHallo\u201C", u"Dann ging er", u" Dann ging er"},
        {u"\u00BBHallo\u00AB", u"sagte er", u" sagte er"},
        {u"\u201AHallo\u2018", u"sagte er", u" sagte er"},
        {u"\u00ABHallo\u00BB", u"sagte han", u" sagte han"},
        {u"\u201EEr sagte \u201AHallo\u2018\u201C", u"Dann", u" Dann"}, // nested
        {u"word \u201C", u"quoted", u"quoted"},                         // and opens after a space
        {u"Er sagte \u201E", u"Hallo", u"Hallo"},
        {u"\u201C\u2018", u"quoted", u"quoted"},
        // Whatever its class, a quote mark opens after a space or at the start, and one that starts
        // the text opens when a word follows it: German and Danish open with » and ›, Swedish and
        // Finnish with ” and ».
        {u"Er sagte", u"\u00BBJa\u00AB", u" \u00BBJa\u00AB"},
        {u"Han sa", u"\u201DHej\u201D", u" \u201DHej\u201D"},
        {u"Er sagte", u"\u203AJa\u2039", u" \u203AJa\u2039"},
        {u"Er sagte", u"\u201EJa\u201C", u" \u201EJa\u201C"},
        {u"Han sa", u"\u00BBHej\u00BB", u" \u00BBHej\u00BB"},
        {u"He left", u"\u2019cause", u" \u2019cause"},
        {u"(", u"\u00BBJa\u00AB", u"\u00BBJa\u00AB"},
        {u"Il a dit", u"\u00AB oui \u00BB", u" \u00AB oui \u00BB"}, // an initial one before a space
        {u"Er sagte \u00BB", u"Hallo", u"Hallo"},
        {u"Er sagte \u203A", u"Hallo", u"Hallo"},
        {u"Han sa \u201D", u"Hej", u"Hej"},
        {u"\u00BB", u"Hallo", u"Hallo"},
        {u"Er sagte \u00BB\u203A", u"Ja", u"Ja"},
        {u"\u00BBHallo\u00AB, sagte er, \u00BB", u"komm", u"komm"},
        // A final or straight one with nothing after it, white space or closing punctuation
        // closes what it follows.
        {u"Han sa \u201DHej", u"\u201D", u"\u201D"},
        {u"Han sa \u00BBHej", u"\u00BB, och", u"\u00BB, och"},
        {u"said \"hi", u"\"", u"\""},
        // A closing guillemet after a space closes the spaced quote it pairs with.
        {u"\u00AB oui \u00BB", u"dit-il", u" dit-il"},
        {u"\u00AB Il a dit \u2039 non \u203A", u"et", u" et"},
        // A dash after a space stands between words; one after a word joins it to the next.
        {u"wait \u2014", u"the lazy dog", u" the lazy dog"},
        {u"say \u2013", u"x", u" x"},
        {u"a -", u"b", u" b"},
        {u"a --", u"b", u" b"},
        {u"-", u"5", u"5"},
        // An address's final slash ends it; a slash elsewhere joins.
        {u"see https://example.com/", u"the lazy dog", u" the lazy dog"},
        {u"https://example.com/docs/", u"next", u" next"},
        {u"https://", u"example.com", u"example.com"},
        {u"and/", u"or", u"or"},
        {u"/usr/local/", u"bin", u"bin"},
        {u"see example.com/", u"docs", u"docs"},
        // An emoji is judged as one, not by its base character.
        {u"#\uFE0F\u20E3", u"ok", u" ok"}, // a keycap
        {u"see #\uFE0F\u20E3", u"ok", u" ok"},
        {u"\"\uFE0F", u"hi", u"hi"}, // a stray selector makes no emoji of a quote
        {u"\U0001F1E9\U0001F1EA", u"\U0001F1EB\U0001F1F7", u" \U0001F1EB\U0001F1F7"}, // flags
    };
    // Through a view: reading UTF-16 would take a leading U+FEFF for a byte order mark.
    for (const Case& c : cases) {
        const QString before = QStringView(c.before).toString();
        EXPECT_EQ(InsertionSpacing::separated(before, QStringView(c.text).toString()).toStdString(),
                  QStringView(c.placed).toString().toStdString())
            << "after [" << before.toStdString() << "] ["
            << QStringView(c.text).toString().toStdString() << "]";
    }
}
