/*
 * Checks how unfamiliar or misheard words in dictated texts become suggestions, from the text
 * helpers up to the whole search. The first tests cover the steps: a key for identity, a sound
 * code, an edit distance, and the match decision that MatchCache makes. The later ones call
 * discover with texts, dictionary entries and dismissed keys, and check which forms are grouped,
 * how often they count and which example is shown. Its limits on texts, characters, anchors, forms
 * and results are each tested right at the edge.
 */
#include "words/WordSuggestions.h"
#include "words/WordMatching.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using WordSuggestions::discover;

// Splits accented letters into base letter and combining mark, so é becomes two code points.
// Running the same case in this form shows that the result does not depend on how the text was
// encoded.
QString nfd(const QString& text)
{
    return text.normalized(QString::NormalizationForm_D);
}

// Input and expected output for both the key and the sound tests; in the latter the second field
// holds the sound code.
struct KeyCase
{
    QString text;
    QString key;
};

TEST(WordSuggestionsKey, RemovesCasePunctuationSpacingAndAFinalPossessive)
{
    // The dotted capital İ lower-cases to i plus a combining dot. That dot composes with nothing
    // and is dropped, which leaves plain istanbul.
    const KeyCase cases[] = {
        {QStringLiteral("Anna’s"), QStringLiteral("anna")},
        {QStringLiteral("Jones's"), QStringLiteral("jones")},
        {QStringLiteral("it's"), QStringLiteral("it")},
        {QStringLiteral("O'Brien"), QStringLiteral("obrien")},
        {QStringLiteral("Dr. Who-Knows 3"), QStringLiteral("drwhoknows3")},
        {QStringLiteral("'s"), QString()},
        {QStringLiteral("?!…"), QString()},
        // Only an ending at the very end is a possessive.
        {QStringLiteral("Anna's car"), QStringLiteral("annascar")},
        {QStringLiteral("Anna’s\n"), QStringLiteral("anna")},
        // Letters of every script and digits stay; text is composed first, so a decomposed accent
        // stays with its letter, and only marks that compose with nothing go.
        {QStringLiteral("Zürich"), QStringLiteral("zürich")},
        {QStringLiteral("Zu\u0308rich"), QStringLiteral("zürich")},
        {QStringLiteral("Cafe\u0301"), QStringLiteral("café")},
        {QStringLiteral("CAFE\u0301’s"), QStringLiteral("café")},
        {QStringLiteral("x\u0301"), QStringLiteral("x")},
        {QStringLiteral("Ἀθῆναι ٣"), QStringLiteral("ἀθῆναι٣")},
        {QStringLiteral("東京 2024"), QStringLiteral("東京2024")},
        {QStringLiteral("\U00010400 \U00010401"), QStringLiteral("\U00010428\U00010429")},
        // Full, locale-independent lower-casing.
        {QStringLiteral("İSTANBUL"), QStringLiteral("istanbul")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WordSuggestions::key(c.text), c.key) << c.text.toStdString();
}

// Philip becomes flp: ph turns into f and the vowels go. In Bob, b turns into p, and once the
// vowel is gone the two p collapse into one. Hannah keeps a single n because h is dropped as well.
// Digits stay, and Greek vowels lose their accents but are kept.
TEST(WordSuggestionsSound, FoldsAccentsRewritesLettersAndCollapsesRuns)
{
    const KeyCase cases[] = {
        {QStringLiteral("Philip"), QStringLiteral("flp")},
        {QStringLiteral("Phillip"), QStringLiteral("flp")},
        {QStringLiteral("Kubernetes"), QStringLiteral("kprnts")},
        {QStringLiteral("Cubernetes"), QStringLiteral("kprnts")},
        {QStringLiteral("Hannah"), QStringLiteral("n")},
        {QStringLiteral("Bob"), QStringLiteral("p")},
        {QStringLiteral("Zürich"), QStringLiteral("srk")},
        {QStringLiteral("Zu\u0308rich"), QStringLiteral("srk")},
        {QStringLiteral("1234"), QStringLiteral("1234")},
        {QStringLiteral("Church Shop Thing"), QStringLiteral("krksptng")},
        {QStringLiteral("Ἀθῆναι"), QStringLiteral("αθηναι")},
        {QStringLiteral("?!"), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WordSuggestions::sound(c.text), c.key) << c.text.toStdString();
}

// An edit is an insertion, removal or replacement of one visible character. Saturday to Sunday
// takes three: remove a and t, then replace r with n.
TEST(WordSuggestionsDistance, CountsEditsOverCanonicallyEqualCharacters)
{
    struct Case
    {
        QString a;
        QString b;
        int distance;
    };
    const Case cases[] = {
        {QStringLiteral("Saturday"), QStringLiteral("Sunday"), 3},
        {QStringLiteral("flaw"), QStringLiteral("lawn"), 2},
        {QString(), QStringLiteral("abc"), 3},
        {QStringLiteral("abc"), QString(), 3},
        {QString(), QString(), 0},
        // One character each, whatever the code units.
        {QStringLiteral("café"), QStringLiteral("cafe\u0301"), 0},
        {QStringLiteral("cafe"), QStringLiteral("cafe\u0301"), 1},
        {QStringLiteral("a🙂b"), QStringLiteral("ab"), 1},
        {QStringLiteral("👍🏽"), QStringLiteral("👍"), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WordSuggestions::distance(c.a, c.b), c.distance)
            << c.a.toStdString() << " / " << c.b.toStdString();
}

// Holds UTF-16 literals, which the tests turn into QString when they run.
struct MatchCase
{
    const char16_t* a;
    const char16_t* b;
    bool matches;
};

// Used by two tests, so a new pair is also drawn in the symmetry check. An equal sound is not
// enough: Sarah and Sara both reduce to sr and still do not match. Nor is one edit decisive: w
// against v passes in Kowalski and fails in Wolters. Equal keys match even when short, as with Jo.
// In the Anderson pairs the run of n collapses, so the sounds agree and the length decides.
const MatchCase matchCases[] = {
    {u"Kubernetes", u"Cubernetes", true},
    {u"Jonathan", u"Jonathon", true},
    {u"Michael", u"Micheal", true},
    {u"Kowalski", u"Kovalski", true},
    {u"Anna’s", u"Anna", true},
    {u"Jo", u"jo.", true},
    {u"Sarah", u"Sara", false},
    {u"Hansen", u"Johansen", false},
    {u"Wolters", u"Volters", false},
    {u"Novak", u"Nowak", false},
    {u"Postgres", u"Postgre", false},
    {u"Figma", u"Sigma", false},
    // A key length difference of exactly 3 passes; 4 does not.
    {u"Anderson", u"Andersonnnn", true},
    {u"Anderson", u"Andersonnnnn", false},
    {u"Müller", u"Mueller", true},
    {u"Zürich", u"Zurich", true},
};

TEST(WordSuggestionsMatches, DecidesBySizeEndingSoundAndDistanceAlsoForDecomposedText)
{
    for (const auto& c : matchCases) {
        const QString a = QString::fromUtf16(c.a);
        const QString b = QString::fromUtf16(c.b);
        // A new cache for each pair keeps its result from resting on forms computed for an earlier
        // pair.
        WordSuggestions::MatchCache cache;
        EXPECT_EQ(cache.matches(a, b), c.matches) << a.toStdString() << " / " << b.toStdString();
        EXPECT_EQ(cache.matches(nfd(a), nfd(b)), c.matches) << "decomposed " << a.toStdString();
    }
}

// The cache is keyed by form, so a result that depended on argument order would make grouping
// depend on the order of the texts.
TEST(WordSuggestionsMatches, IsSymmetricAndComputesEachFormOnce)
{
    QStringList forms;
    for (const auto& c : matchCases)
        forms << QString::fromUtf16(c.a) << QString::fromUtf16(c.b);
    // Adds a pair that differs by a doubled letter, and a phrase of two words.
    forms << QStringLiteral("Phillip") << QStringLiteral("Philip")
          << QStringLiteral("Kubernetes Cluster");
    // The fixed seed repeats the same 400 draws on each run, so a failure can be reproduced.
    QRandomGenerator random(20261214);
    WordSuggestions::MatchCache cache;
    for (int n = 0; n < 400; ++n) {
        // The bound is exclusive, so the index stays inside the list. The references hold because
        // the list no longer changes.
        const QString& a = forms[random.bounded(int(forms.size()))];
        const QString& b = forms[random.bounded(int(forms.size()))];
        EXPECT_EQ(cache.matches(a, b), cache.matches(b, a))
            << a.toStdString() << " / " << b.toStdString();
    }

    WordSuggestions::MatchCache fresh;
    fresh.matches(QStringLiteral("Kubernetes"), QStringLiteral("Cubernetes"));
    fresh.matches(QStringLiteral("Cubernetes"), QStringLiteral("Kubernetes"));
    // Four lookups of two distinct forms leave two computed: swapping the arguments reuses both.
    EXPECT_EQ(fresh.computedForms(), 2);
}

// Lookups are case-sensitive, so a word has to be lower-cased before it is looked up.
TEST(WordSuggestionsIgnoredWords, HoldsTheLowerCaseCommonWords)
{
    const QSet<QString>& words = WordSuggestions::ignoredWords();
    // An exact count, so adding or removing a word means changing this number too.
    EXPECT_EQ(words.size(), 216);
    EXPECT_TRUE(words.contains(QStringLiteral("monday")));
    EXPECT_FALSE(words.contains(QStringLiteral("Monday")));
    for (const char* word : {"a", "canada", "relays", "reels", "okay", "seo"})
        EXPECT_TRUE(words.contains(QString::fromLatin1(word))) << word;
    // No entry may carry a stray quote, and the empty string must not count as a common word.
    EXPECT_FALSE(words.contains(QStringLiteral("may'")));
    EXPECT_FALSE(words.contains(QString()));
}

TEST(WordSuggestionId, SortsComposedKeysByCodePoint)
{
    // U+FF41 sorts before U+10428 by code point, though not by UTF-16 unit.
    const WordSuggestion suggestion{
        {QStringLiteral("\U00010428"), QStringLiteral("ａ")}, {}, {}, 1};
    // The first UTF-16 unit of U+10428 is D801, below FF41, so comparing by unit would reverse
    // these two.
    EXPECT_EQ(suggestion.id(), QStringLiteral("ａ|\U00010428"));
    const WordSuggestion names{
        {QStringLiteral("Cubernetes"), QStringLiteral("Anna’s"), QStringLiteral("Cafe\u0301")},
        QStringLiteral("Kubernetes"),
        {},
        2};
    // The id is built from keys, not spellings: Anna’s contributes anna, and the decomposed accent
    // is composed. The preferred spelling is left out, so attaching a group to a dictionary entry
    // does not change its id.
    EXPECT_EQ(names.id(), QStringLiteral("anna|café|cubernetes"));
    // Identity is not part of equality, and every other field is.
    WordSuggestion other = names;
    other.occurrences = 3;
    EXPECT_NE(other, names);
    other = names;
    other.example = QStringLiteral("x");
    EXPECT_NE(other, names);
}

// Each call makes a new random id, so no expectation here can depend on one.
PersonalDictionaryEntry entry(const QString& spelling, const QStringList& forms = {})
{
    return PersonalDictionaryEntry{QUuid::createUuid(), spelling, forms};
}

// Both spellings reduce to kprnts and share a group. Forms keep the order in which they were
// heard, the example is the first text, and preferred stays empty without a dictionary entry.
TEST(WordSuggestionsDiscover, GroupsFormsThatSoundAlike)
{
    const QString first = QStringLiteral("We deployed it on Kubernetes yesterday.");
    const auto found = discover({first, QStringLiteral("The Cubernetes cluster is down.")}, {}, {});
    // Stops here on a wrong count, since the next check reads the first element.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(
        found[0],
        (WordSuggestion{
            {QStringLiteral("Kubernetes"), QStringLiteral("Cubernetes")}, QString(), first, 2}));
}

// A dictionary spelling serves as an anchor, so a similar phrase is found even in lower case and
// after a single hearing.
TEST(WordSuggestionsDiscover, AttachesToDictionarySpellingsAndNeverProposesTheirKeys)
{
    const std::vector<PersonalDictionaryEntry> dictionary{entry(QStringLiteral("Kubernetes"))};
    const QString text = QStringLiteral("the cubernetes cluster");
    const auto found = discover({text}, dictionary, {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(
        found[0],
        (WordSuggestion{{QStringLiteral("cubernetes")}, QStringLiteral("Kubernetes"), text, 1}));
    // Without the entry nothing can take a phrase without capitals.
    EXPECT_TRUE(discover({text}, {}, {}).empty());
    // A phrase with a dictionary form's key, whatever its case or punctuation.
    EXPECT_TRUE(
        discover({QStringLiteral("Push it to Git-Hub now.")}, {entry(QStringLiteral("GitHub"))}, {})
            .empty());
    // Both words reduce to the key kubernetes, which the dictionary already has, so there is
    // nothing to suggest.
    EXPECT_TRUE(
        discover({QStringLiteral("the KUBERNETES’s team and Kubernetes")}, dictionary, {}).empty());
}

// One row of input for discover, run without a dictionary.
struct DiscoverCase
{
    const char* name;
    QStringList texts;
    // Holds keys, not spellings: priyasharma dismisses Priya Sharma.
    QSet<QString> dismissed;
    QStringList forms; // of the one suggestion expected, none for no suggestion
    int occurrences;
};

// Mixed case or two capitalised words in a row are enough after one hearing. A lone capitalised
// word needs a second hearing, and one of them away from a sentence start. With a line feed in
// "ok\nPriya" both hearings of Priya stand at a start and give nothing; with CR LF the first one
// does not, so both are counted.
TEST(WordSuggestionsDiscover, FindsNamesProductWordsAndPhrases)
{
    const DiscoverCase cases[] = {
        {"a lone name seen once", {QStringLiteral("I met Priya today.")}, {}, {}, 0},
        {"a name at a sentence start is counted",
         {QStringLiteral("I met Priya today."),
          QStringLiteral("Priya called again and Priya laughed.")},
         {},
         {QStringLiteral("Priya")},
         3},
        {"two capitalised words",
         {QStringLiteral("Priya Sharma called.")},
         {},
         {QStringLiteral("Priya Sharma")},
         1},
        {"dismissed",
         {QStringLiteral("Priya Sharma called.")},
         {QStringLiteral("priyasharma")},
         {},
         0},
        {"mixed case",
         {QStringLiteral("Push it to GitHub now.")},
         {},
         {QStringLiteral("GitHub")},
         1},
        {"a possessive in the text",
         {QStringLiteral("We ate at Anna's Bakery again.")},
         {},
         {QStringLiteral("Anna's Bakery")},
         1},
        {"a stop word ends the phrase",
         {QStringLiteral("Call Doctor Who now")},
         {},
         {QStringLiteral("Call Doctor")},
         1},
        // CR LF is one character and not a line feed: it marks no sentence start and rejects no
        // window, but it ends an anchor phrase.
        {"CR LF is no sentence start",
         {QStringLiteral("ok\r\nPriya"), QStringLiteral("Priya.")},
         {},
         {QStringLiteral("Priya")},
         2},
        {"a line feed is", {QStringLiteral("ok\nPriya"), QStringLiteral("Priya.")}, {}, {}, 0},
        {"a window may span CR LF",
         {QStringLiteral("Priya Sharma called."), QStringLiteral("ask Priya\r\nSharma about it")},
         {},
         {QStringLiteral("Priya Sharma")},
         2},
        {"a window may not span a line feed",
         {QStringLiteral("Priya Sharma called."), QStringLiteral("ask Priya\nSharma about it")},
         {},
         {QStringLiteral("Priya Sharma")},
         1},
        {"CR LF ends an anchor phrase", {QStringLiteral("We met Priya\r\nSharma")}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        const auto found = discover(c.texts, {}, c.dismissed);
        if (c.forms.isEmpty()) {
            // The message is evaluated only when the check fails, and then the list is not empty,
            // so front() has an element to return.
            EXPECT_TRUE(found.empty())
                << c.name << ": " << found.front().forms.join('/').toStdString();
            continue;
        }
        // A failure here leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0].forms, c.forms) << c.name;
        EXPECT_EQ(found[0].occurrences, c.occurrences) << c.name;
        EXPECT_TRUE(found[0].preferred.isEmpty()) << c.name;
    }
}

// The pairs joined by a dot, colon, slash or at sign count as separate words. The phrase stands
// intact in the first text alone.
TEST(WordSuggestionsDiscover, NoFormReachesAcrossASentenceEndOrAnAddress)
{
    const auto found = discover({QStringLiteral("Priya Sharma called."),
                                 QStringLiteral("ask Priya.Sharma, Priya:Sharma, Priya/Sharma and "
                                                "Priya@Sharma")},
                                {}, {});
    // The single words still match on their own.
    QStringList forms;
    for (const auto& suggestion : found)
        forms += suggestion.forms;
    EXPECT_EQ(forms, (QStringList{QStringLiteral("Priya"), QStringLiteral("Sharma"),
                                  QStringLiteral("Priya Sharma")}));
    // Forms keep the text as it was written, so a window reaching across a joint would show up
    // here as Priya/Sharma.
    for (const auto& suggestion : found) {
        for (const QString& form : suggestion.forms)
            EXPECT_FALSE(form.contains(QRegularExpression(QStringLiteral("[.:/@]"))))
                << form.toStdString();
    }
}

// Filler of an exact length that offers no anchor. One extra repeat before the cut guarantees
// enough text; the cut may leave part of a word, such as th, which is still lower case.
QString stopWords(qsizetype length)
{
    return QStringLiteral("the ").repeated(length / 4 + 1).left(length);
}

TEST(WordSuggestionsDiscover, ReadsSixtyDictationsAndAHundredTwentyThousandCharacters)
{
    // This text is 22 characters long and GitHub starts after the first 11; the budget figures
    // below depend on both numbers.
    const QString github = QStringLiteral("Push it to GitHub now.");
    // 59 fillers make GitHub's text the sixtieth and last one read. One more filler pushes it out.
    QStringList texts(59, QStringLiteral("the end"));
    EXPECT_EQ(discover(texts + QStringList{github}, {}, {}).size(), 1u);
    texts.append(QStringLiteral("the end"));
    EXPECT_TRUE(discover(texts + QStringList{github}, {}, {}).empty());

    // Characters, not UTF-16 units: each flag below is one character of four units.
    EXPECT_EQ(discover({stopWords(119978), github}, {}, {}).size(), 1u);
    // Cut inside the word: only what the budget reaches is read.
    const auto cut = discover({stopWords(119984), github}, {}, {});
    // 119984 characters leave 16 of the 120000, which ends the text at "Push it to GitHu". With
    // 119989 the remaining 11 stop just before the name, while 119978 leave room for all 22.
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].forms, QStringList{QStringLiteral("GitHu")});
    EXPECT_TRUE(discover({stopWords(119989), github}, {}, {}).empty());
    EXPECT_TRUE(discover({stopWords(120000), github}, {}, {}).empty());
    // These flags take 479912 UTF-16 units but 119978 characters, so the text after them still
    // fits. A budget counted in units would have run out.
    const QString flags = QStringLiteral("🇨🇭").repeated(119978);
    EXPECT_EQ(discover({flags, github}, {}, {}).size(), 1u);
}

// Dictionary spellings take anchor places first and the texts get what is left of 240. The limit
// concerns new anchors; matching against existing ones goes on.
TEST(WordSuggestionsDiscover, TakesNoAnchorFromDictationsBeyondTwoHundredFortyAnchors)
{
    // Returns one entry more than the number asked for, because Kubernetes comes first.
    auto dictionary = [](int fillerAnchors) {
        std::vector<PersonalDictionaryEntry> entries{entry(QStringLiteral("Kubernetes"))};
        for (int n = 0; n < fillerAnchors; ++n)
            entries.push_back(entry(QStringLiteral("Zq") + QString::number(n)));
        return entries;
    };
    const QStringList texts{QStringLiteral("Push it to GitHub now."),
                            QStringLiteral("the cubernetes cluster")};
    // 238 fillers and Kubernetes make 239 anchors, which leaves one place for GitHub.
    const auto below = discover(texts, dictionary(238), {});
    ASSERT_EQ(below.size(), 2u);
    EXPECT_EQ(below[1].forms, QStringList{QStringLiteral("GitHub")});
    // With 239 fillers the dictionary fills all 240 places. GitHub is lost, but the misheard
    // spelling still finds its entry.
    const auto full = discover(texts, dictionary(239), {});
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].forms, QStringList{QStringLiteral("cubernetes")});
    EXPECT_EQ(full[0].preferred, QStringLiteral("Kubernetes"));
}

// Twelve mixed-case words and one dictionary match make thirteen candidates for twelve places, so
// MasterCard, the last word, drops out.
TEST(WordSuggestionsDiscover, ReturnsTwelveWithDictionarySpellingsFirst)
{
    const QStringList words{
        QStringLiteral("GitHub"),      QStringLiteral("iPhone"),     QStringLiteral("McDonald"),
        QStringLiteral("YouTube"),     QStringLiteral("PowerPoint"), QStringLiteral("JavaScript"),
        QStringLiteral("LinkedIn"),    QStringLiteral("WordPress"),  QStringLiteral("DreamWorks"),
        QStringLiteral("PlayStation"), QStringLiteral("FedEx"),      QStringLiteral("MasterCard")};
    // The word "and" between the names keeps neighbours from joining into one phrase. The
    // dictionary match stands last in the text, so its first place in the result comes from
    // ranking, not position.
    const QString text = QStringLiteral("Use ") + words.join(QStringLiteral(" and ")) +
                         QStringLiteral(" and the cubernetes cluster");
    const auto found = discover({text}, {entry(QStringLiteral("Kubernetes"))}, {});
    ASSERT_EQ(found.size(), 12u);
    EXPECT_EQ(found[0].preferred, QStringLiteral("Kubernetes"));
    // The dictionary match takes index 0, which shifts the words by one: the last result, at index
    // 11, is FedEx.
    for (std::size_t n = 1; n < found.size(); ++n)
        EXPECT_EQ(found[n].forms, QStringList{words[qsizetype(n) - 1]});
}

TEST(WordSuggestionsDiscover, FullGroupsStillCount)
{
    // Eight spellings of one name fill the group; the ninth is counted, not kept.
    const QStringList heard{
        QStringLiteral("Cubernetes"),  QStringLiteral("Kubernetis"),  QStringLiteral("Kubernets"),
        QStringLiteral("Cubernetis"),  QStringLiteral("Kuberntes"),   QStringLiteral("Kubernates"),
        QStringLiteral("Koubernetes"), QStringLiteral("Kubernettes"), QStringLiteral("Cubernets")};
    QStringList texts;
    for (const QString& form : heard)
        texts.append(QStringLiteral("we use ") + form);
    const auto found = discover(texts, {entry(QStringLiteral("Kubernetes"))}, {});
    ASSERT_EQ(found.size(), 1u);
    // The first eight spellings stay in the order heard. Cubernets arrives when the group is full
    // and adds to the count alone.
    EXPECT_EQ(found[0].forms, heard.mid(0, 8));
    EXPECT_EQ(found[0].occurrences, 9);
}

TEST(WordSuggestionsDiscover, ExampleCutsOnlyBetweenWholeCharacters)
{
    // The margins of 55 and 65 UTF-16 units end inside the two emoji.
    const QString text = QStringLiteral("🙂") + QString(54, QLatin1Char(' ')) +
                         QStringLiteral("GitHub") + QString(64, QLatin1Char(' ')) +
                         QStringLiteral("🙂 tail");
    // GitHub starts at unit 56, so a margin of 55 begins at unit 1, inside the first emoji. It
    // ends at 62, and 65 more reach 127, between the two units of the second. Both cuts move
    // outwards to keep the emoji whole, and the tail after it is left out.
    const auto found = discover({text}, {}, {});
    ASSERT_EQ(found.size(), 1u);
    const QString& example = found[0].example;
    EXPECT_TRUE(example.startsWith(QStringLiteral("🙂 "))) << example.toStdString();
    EXPECT_TRUE(example.endsWith(QStringLiteral(" 🙂"))) << example.toStdString();

    // Line feeds show as spaces.
    const auto lines = discover({QStringLiteral("Ship it.\nPush to GitHub\nnow")}, {}, {});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].example, QStringLiteral("Ship it. Push to GitHub now"));
}

// Text without letters has nothing to suggest, even with a dictionary entry to match against. A
// null string among the texts is accepted as well.
TEST(WordSuggestionsDiscover, EmptyInputsGiveNothing)
{
    EXPECT_TRUE(discover({}, {}, {}).empty());
    EXPECT_TRUE(discover({QString(), QStringLiteral("123 456 ..."), QStringLiteral("🙂")},
                         {entry(QStringLiteral("Kubernetes"))}, {})
                    .empty());
}

} // namespace
