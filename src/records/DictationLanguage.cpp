/*
 * Holds each language with its code and English title in one table, from which the case list,
 * `rawValue` and `title` are all read. Lookups use the enumerator's value as the row index instead
 * of searching. A compile-time check ties the table to declaration order, so a row moved out of
 * place stops the build.
 */
#include "records/DictationLanguage.h"

#include <array>

namespace {

struct Row
{
    DictationLanguage language;
    // Both texts are read back with `fromLatin1`, so they must stay within Latin-1.
    const char* raw;
    const char* title;
};

using enum DictationLanguage;
// In declaration order, so a case's row is at its own index.
constexpr std::array<Row, 20> rows{{
    {automatic, "auto", "Automatic"}, {english, "en", "English"}, {spanish, "es", "Spanish"},
    {french, "fr", "French"},         {german, "de", "German"},   {italian, "it", "Italian"},
    {portuguese, "pt", "Portuguese"}, {dutch, "nl", "Dutch"},     {polish, "pl", "Polish"},
    {ukrainian, "uk", "Ukrainian"},   {russian, "ru", "Russian"}, {turkish, "tr", "Turkish"},
    {arabic, "ar", "Arabic"},         {hindi, "hi", "Hindi"},     {indonesian, "id", "Indonesian"},
    {japanese, "ja", "Japanese"},     {korean, "ko", "Korean"},   {chinese, "zh", "Chinese"},
    {vietnamese, "vi", "Vietnamese"}, {thai, "th", "Thai"},
}};

// `english` has the value 1, so it must sit in `rows[1]`. The check walks the rows, not the
// enumerators, so the table has to grow together with the enumeration.
constexpr bool inDeclarationOrder()
{
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::size_t(rows[i].language) != i)
            return false;
    return true;
}
static_assert(inDeclarationOrder());

constexpr std::array<DictationLanguage, rows.size()> caseList()
{
    std::array<DictationLanguage, rows.size()> out{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        out[i] = rows[i].language;
    return out;
}

const Row& rowOf(DictationLanguage language)
{
    // The index is not checked at run time; the value must be a declared language.
    return rows[std::size_t(language)];
}

} // namespace

template <> std::span<const DictationLanguage> allCases<DictationLanguage>()
{
    static constexpr auto cases = caseList();
    return cases;
}

QString rawValue(DictationLanguage language)
{
    return QString::fromLatin1(rowOf(language).raw);
}

QString title(DictationLanguage language)
{
    return QString::fromLatin1(rowOf(language).title);
}
