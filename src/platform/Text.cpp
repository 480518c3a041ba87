/*
 * Counts, cuts, normalises, compares and classifies Unicode text held in QStrings, mainly through
 * ICU. Positions are UTF-16 units, while counts may be in units, scalars or graphemes, depending
 * on the function. ICU reads the QString's own buffer through an alias, so the source has to stay
 * unchanged during a call. Failures in creating the iterator, normalising or case mapping become
 * std::runtime_error, and text too long for ICU's 32-bit lengths gives std::length_error.
 * Case-insensitive matching stacks the helpers: decompose, fold, compose again.
 */
#include "platform/Text.h"

#include <QCollator>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Text {

namespace {

// ICU indexes with int32_t; a longer text cannot be handed to it.
int32_t icuLength(const QString& text)
{
    if (text.size() > std::numeric_limits<int32_t>::max())
        throw std::length_error("text is too long for Unicode processing");
    return int32_t(text.size());
}

const UChar* icuChars(const QString& text)
{
    return reinterpret_cast<const UChar*>(text.constData());
}

// A read-only ICU view of the text, without a copy; valid while `text` lives unchanged.
icu::UnicodeString icuAlias(const QString& text)
{
    return icu::UnicodeString(false, icuChars(text), icuLength(text));
}

QString fromIcu(const icu::UnicodeString& text)
{
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

void check(UErrorCode status, const char* what)
{
    if (U_FAILURE(status))
        throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// Creating a character break iterator loads rules; each thread keeps one and resets its text.
// Callers finish their walk before calling anything else that uses it.
icu::BreakIterator& characterBreaks(const icu::UnicodeString& text)
{
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "grapheme break iterator");
        return created;
    }();
    // The iterator keeps referring to `text`, so the caller's alias must outlive the walk.
    iterator->setText(text);
    return *iterator;
}

// Runs an ICU mapping of the shape (dest, capacity, status) -> length, growing the buffer once
// when the mapping expands the text (full mappings can triple it).
template <class Map> QString mapped(const QString& text, Map map)
{
    if (text.isEmpty())
        return text;
    // Sixteen spare units cover small growth in one pass. Twenty "ß" to uppercase need 40 units
    // against a capacity of 36: the first call reports 40, and the second fills a buffer of that
    // size.
    QString out(text.size() + 16, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = map(reinterpret_cast<UChar*>(out.data()), icuLength(out), status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(length);
        status = U_ZERO_ERROR;
        length = map(reinterpret_cast<UChar*>(out.data()), icuLength(out), status);
    }
    check(status, "case mapping");
    out.resize(length);
    return out;
}

QString normalized(const QString& text, const icu::Normalizer2& normalizer)
{
    const icu::UnicodeString source = icuAlias(text);
    UErrorCode status = U_ZERO_ERROR;
    // Only a definite yes returns the text as it is; ICU may also answer maybe, and that takes the
    // full pass.
    if (normalizer.quickCheck(source, status) == UNORM_YES && U_SUCCESS(status))
        return text;
    status = U_ZERO_ERROR;
    const icu::UnicodeString result = normalizer.normalize(source, status);
    check(status, "normalisation");
    return fromIcu(result);
}

const icu::Normalizer2& nfcNormalizer()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC normaliser");
    return *normalizer;
}

const icu::Normalizer2& nfdNormalizer()
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    check(status, "NFD normaliser");
    return *normalizer;
}

QString caseFolded(const QString& text)
{
    return mapped(text, [&](UChar* dest, int32_t capacity, UErrorCode& status) {
        return u_strFoldCase(dest, capacity, icuChars(text), icuLength(text), U_FOLD_CASE_DEFAULT,
                             &status);
    });
}

// The scalar starting at `i` and its length in UTF-16 units; a lone surrogate stands for itself.
char32_t scalarAt(QStringView text, qsizetype i, qsizetype& units)
{
    // Needs `i` inside the text. Only a high surrogate followed by a low one makes a pair, so a
    // walk by `units` always moves on, even over broken text.
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, text[i + 1]);
    }
    units = 1;
    return c.unicode();
}

// The scalar ending just before `end` and its length in UTF-16 units.
char32_t scalarBefore(QStringView text, qsizetype end, qsizetype& units)
{
    const QChar c = text[end - 1];
    if (c.isLowSurrogate() && end >= 2 && text[end - 2].isHighSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(text[end - 2], c);
    }
    units = 1;
    return c.unicode();
}

bool hasCategory(char32_t c, uint32_t mask)
{
    return (U_GET_GC_MASK(UChar32(c)) & mask) != 0;
}

} // namespace

qsizetype utf16Length(const QString& text)
{
    return text.size();
}

qsizetype scalarCount(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0, units = 0; i < text.size(); i += units) {
        scalarAt(text, i, units);
        ++count;
    }
    return count;
}

qsizetype graphemeCount(const QString& text)
{
    if (text.isEmpty())
        return 0;
    const icu::UnicodeString source = icuAlias(text);
    icu::BreakIterator& breaks = characterBreaks(source);
    qsizetype count = 0;
    // `first` stands at 0, so each further boundary closes one grapheme: "e" with U+0301 has its
    // only one at 2 and counts once.
    breaks.first();
    while (breaks.next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

QStringList graphemes(const QString& text)
{
    QStringList out;
    if (text.isEmpty())
        return out;
    const icu::UnicodeString source = icuAlias(text);
    icu::BreakIterator& breaks = characterBreaks(source);
    int32_t start = breaks.first();
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
        out.append(text.mid(start, end - start));
        start = end;
    }
    return out;
}

// Fewer than `count` graphemes give the whole text. For "a", "e", U+0301, "b" the boundaries are
// 0, 1, 3 and 4, so a count of 2 keeps the first 3 units, accent included.
QString graphemePrefix(const QString& text, qsizetype count)
{
    if (count <= 0 || text.isEmpty())
        return QString();
    const icu::UnicodeString source = icuAlias(text);
    icu::BreakIterator& breaks = characterBreaks(source);
    int32_t end = breaks.first();
    for (qsizetype i = 0; i < count; ++i) {
        const int32_t next = breaks.next();
        if (next == icu::BreakIterator::DONE)
            return text;
        end = next;
    }
    return text.left(end);
}

// Walks the boundaries from the end: in the `graphemePrefix` example a count of 2 passes 3 and
// stops at 1, leaving "e", U+0301, "b".
QString graphemeSuffix(const QString& text, qsizetype count)
{
    if (count <= 0 || text.isEmpty())
        return QString();
    const icu::UnicodeString source = icuAlias(text);
    icu::BreakIterator& breaks = characterBreaks(source);
    int32_t start = breaks.last();
    for (qsizetype i = 0; i < count; ++i) {
        const int32_t previous = breaks.previous();
        if (previous == icu::BreakIterator::DONE)
            return text;
        start = previous;
    }
    return text.mid(start);
}

// Clamps the range into the text, an end before the start becoming an empty range, then widens it
// outwards to whole graphemes. With boundaries 0, 1, 3 and 4, the range 2 to 3 becomes 1 to 3, and
// so does the empty range at 2.
std::pair<qsizetype, qsizetype> graphemeAlignedRange(const QString& text, qsizetype start,
                                                     qsizetype end)
{
    start = std::clamp<qsizetype>(start, 0, text.size());
    end = std::clamp<qsizetype>(end, start, text.size());
    if (text.isEmpty())
        return {0, 0};
    const icu::UnicodeString source = icuAlias(text);
    icu::BreakIterator& breaks = characterBreaks(source);
    if (!breaks.isBoundary(int32_t(start)))
        start = breaks.preceding(int32_t(start));
    if (!breaks.isBoundary(int32_t(end)))
        end = breaks.following(int32_t(end));
    return {start, end};
}

QString nfc(const QString& text)
{
    return normalized(text, nfcNormalizer());
}

// Decomposition splits "é" into "e" and a nonspacing mark, which is dropped. Letters such as "ø"
// have no decomposition and stay; spacing marks stay too.
QString withoutDiacritics(const QString& text)
{
    QString decomposed = normalized(text, nfdNormalizer());
    QString out;
    out.reserve(decomposed.size());
    for (qsizetype i = 0, units = 0; i < decomposed.size(); i += units) {
        const char32_t c = scalarAt(decomposed, i, units);
        if (!hasCategory(c, U_GC_MN_MASK))
            out.append(QStringView(decomposed).mid(i, units));
    }
    return nfc(out);
}

bool canonicallyEqual(const QString& a, const QString& b)
{
    return a == b || nfc(a) == nfc(b);
}

// Depends on context: a capital sigma at the end of a word becomes "ς", elsewhere "σ". For
// comparing, `caseInsensitiveKey` folds both to one form.
QString lowercased(const QString& text)
{
    // The root locale (""), not the process default: Turkish "I" must still become "i".
    return mapped(text, [&](UChar* dest, int32_t capacity, UErrorCode& status) {
        return u_strToLower(dest, capacity, icuChars(text), icuLength(text), "", &status);
    });
}

QString uppercased(const QString& text)
{
    return mapped(text, [&](UChar* dest, int32_t capacity, UErrorCode& status) {
        return u_strToUpper(dest, capacity, icuChars(text), icuLength(text), "", &status);
    });
}

// Two texts match when their keys are equal: "É" and "e" with U+0301 both end as "é", and "Straße"
// meets "STRASSE" at "strasse". The key is for comparing, not for showing.
QString caseInsensitiveKey(const QString& text)
{
    // Folding the decomposed form catches folds that only apply to a base letter, as in the
    // canonical caseless match of Unicode.
    return nfc(caseFolded(normalized(text, nfdNormalizer())));
}

bool caseInsensitiveEqual(const QString& a, const QString& b)
{
    return a == b || caseInsensitiveKey(a) == caseInsensitiveKey(b);
}

int localizedCaseInsensitiveCompare(const QString& a, const QString& b, const QLocale& locale)
{
    // A collator is costly to build and a sort compares many times: keep the last one per thread.
    struct Cached
    {
        QLocale locale;
        std::optional<QCollator> collator;
    };
    thread_local Cached cached;
    // On a thread's first call the default locale may already equal the one asked for, so the
    // missing collator is tested as well.
    if (!cached.collator || cached.locale != locale) {
        cached.locale = locale;
        cached.collator.emplace(locale);
        cached.collator->setCaseSensitivity(Qt::CaseInsensitive);
    }
    const int result = cached.collator->compare(a, b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The range 0x0A to 0x0D runs from line feed to carriage return. The space separators include the
// no-break space but not the zero-width space, which is a format character.
bool isWhitespaceOrNewline(char32_t c)
{
    return c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           hasCategory(c, U_GC_ZS_MASK);
}

bool isWhiteSpaceProperty(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE);
}

bool isPunctuation(char32_t c)
{
    return hasCategory(c, U_GC_P_MASK);
}

bool isSymbol(char32_t c)
{
    return hasCategory(c, U_GC_S_MASK);
}

// The property is wider than pictures: the digits, "#" and "*" have it too.
bool isEmoji(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_EMOJI);
}

// Matches tabs and line breaks as well as invisible format characters such as the zero-width
// joiner.
bool isHidden(char32_t c)
{
    return hasCategory(c, U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK);
}

// Comma and full stop match as terminal punctuation and ")" through its line break class, while
// "(" matches neither test.
bool isClosing(char32_t c)
{
    if (u_hasBinaryProperty(UChar32(c), UCHAR_TERMINAL_PUNCTUATION) ||
        u_hasBinaryProperty(UChar32(c), UCHAR_S_TERM))
        return true;
    switch (u_getIntPropertyValue(UChar32(c), UCHAR_LINE_BREAK)) {
    case U_LB_CLOSE_PUNCTUATION:
    case U_LB_CLOSE_PARENTHESIS:
    case U_LB_EXCLAMATION:
    case U_LB_INFIX_NUMERIC:
    case U_LB_INSEPARABLE: // the ellipsis
        return true;
    default:
        return false;
    }
}

bool isLetter(char32_t c)
{
    return hasCategory(c, U_GC_L_MASK);
}

bool isUppercase(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE);
}

bool isLowercase(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE);
}

bool isCased(char32_t c)
{
    return u_hasBinaryProperty(UChar32(c), UCHAR_CASED);
}

QStringList scriptExtensions(char32_t c)
{
    UScriptCode codes[32];
    UErrorCode status = U_ZERO_ERROR;
    // A character without listed extensions gives its own script alone, so "a" yields "Latn". If
    // more than 32 codes were needed, the status turns to failure and the loop, which tests it
    // first, leaves the list empty.
    const int32_t count = uscript_getScriptExtensions(UChar32(c), codes, 32, &status);
    QStringList names;
    for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i)
        names.append(QString::fromLatin1(uscript_getShortName(codes[i])));
    return names;
}

// The first scalar decides for the whole grapheme, so a carriage return with line feed counts as
// whitespace.
bool isWhitespaceCharacter(QStringView grapheme)
{
    if (grapheme.isEmpty())
        return false;
    qsizetype units = 0;
    return isWhiteSpaceProperty(scalarAt(grapheme, 0, units));
}

QStringList words(const QString& text)
{
    QStringList result;
    // -1 between words, otherwise where the current one begins. In two spaces followed by "ab c",
    // a word opens at 2 and closes at 4, and the one opened at 5 is added after the loop; runs of
    // whitespace add no empty entries.
    qsizetype start = -1;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < n
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : char32_t(text.at(i).unicode());
        const qsizetype width = c > 0xFFFF ? 2 : 1;
        if (Text::isWhitespaceOrNewline(c)) {
            if (start >= 0)
                result.append(text.mid(start, i - start));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
        i += width;
    }
    if (start >= 0)
        result.append(text.mid(start));
    return result;
}

QString trimmed(const QString& text)
{
    return trimmedWhere(text, isWhitespaceOrNewline);
}

// When everything matches, the first loop meets `end` and the second does not run, giving an empty
// string. `start` moves by whole scalars, so the backward walk cannot pair a unit across it.
QString trimmedWhere(const QString& text, bool (*predicate)(char32_t))
{
    qsizetype start = 0;
    qsizetype end = text.size();
    qsizetype units = 0;
    while (start < end && predicate(scalarAt(text, start, units)))
        start += units;
    while (end > start && predicate(scalarBefore(text, end, units)))
        end -= units;
    if (start == 0 && end == text.size())
        return text;
    return text.mid(start, end - start);
}

// Takes the first line, drops hidden characters, trims, cuts and trims again. Trimming before the
// cut keeps leading blanks from using up `maximum`: two spaces and "ab cd" with a maximum of 3
// give "ab ", then "ab".
QString shownLine(const QString& text, qsizetype maximum)
{
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    QList<uint> visible = QStringView(text).left(lineEnd < 0 ? text.size() : lineEnd).toUcs4();
    visible.removeIf([](uint c) { return isHidden(c); });
    const QString line = trimmed(
        QString::fromUcs4(reinterpret_cast<const char32_t*>(visible.constData()), visible.size()));
    // Cut by scalar, so no pair of UTF-16 units is split, and trim what the cut left at the end.
    const QList<uint> kept = line.toUcs4().mid(0, maximum);
    return trimmed(
        QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size()));
}

} // namespace Text
