/*
 * Gives each style its texts: `rawValue` for records, `apiValue` for the services, `title` and
 * `example` for the screen. The first two are not interchangeable, because `fromRaw` compares with
 * `rawValue` and so does not recognise "light". The switches have no default branch, which lets a
 * compiler warn when a new style lacks a text.
 */
#include "records/DictationStyle.h"

#include <array>

template <> std::span<const DictationStyle> allCases<DictationStyle>()
{
    using enum DictationStyle;
    // `fromRaw` searches this array, so a style missing here could be stored but not decoded.
    static constexpr std::array cases{exact, clean, polished, excited, casual, prompt};
    return cases;
}

QString rawValue(DictationStyle style)
{
    switch (style) {
    case DictationStyle::exact:
        return QStringLiteral("exact");
    case DictationStyle::clean:
        return QStringLiteral("clean");
    case DictationStyle::polished:
        return QStringLiteral("polished");
    case DictationStyle::excited:
        return QStringLiteral("excited");
    case DictationStyle::casual:
        return QStringLiteral("casual");
    case DictationStyle::prompt:
        return QStringLiteral("prompt");
    }
    // Tells the compiler that no path ends here; a number cast to a style outside the enumeration
    // would be undefined behaviour.
    Q_UNREACHABLE();
}

// Styles other than `clean` pass through `rawValue`, so renaming a raw value also changes what the
// services receive.
QString apiValue(DictationStyle style)
{
    // The services call the cleaning style "light"; the stored form kept the older name.
    return style == DictationStyle::clean ? QStringLiteral("light") : rawValue(style);
}

QString title(DictationStyle style)
{
    // Titles are display text only and cannot stand in for raw values: `prompt` is shown as "AI
    // Prompt".
    switch (style) {
    case DictationStyle::exact:
        return QStringLiteral("Exact");
    case DictationStyle::clean:
        return QStringLiteral("Clean");
    case DictationStyle::polished:
        return QStringLiteral("Polished");
    case DictationStyle::excited:
        return QStringLiteral("Excited");
    case DictationStyle::casual:
        return QStringLiteral("Casual");
    case DictationStyle::prompt:
        return QStringLiteral("AI Prompt");
    }
    Q_UNREACHABLE();
}

QString example(DictationStyle style)
{
    // The curly quotes and arrows need this source to be read as UTF-8.
    switch (style) {
    case DictationStyle::exact:
        return QStringLiteral("Literal speech + your saved Words. “Um, hello” → “Um, hello”");
    case DictationStyle::clean:
        return QStringLiteral(
            "Removes fillers, keeps ideas. “Um, maybe tomorrow” → “Maybe tomorrow.”");
    case DictationStyle::polished:
        return QStringLiteral(
            "Refines grammar and flow. “Make sure it works” → “Ensure it works.”");
    case DictationStyle::excited:
        return QStringLiteral(
            "Punctuates enthusiasm you express. “That is amazing” → “That is amazing!”");
    case DictationStyle::casual:
        return QStringLiteral("Clean, with lighter punctuation. “See you soon.” → “See you soon”");
    case DictationStyle::prompt:
        // The two adjacent pieces form one literal, so the blank after "Compare" must stay.
        return QStringLiteral("Organizes your request and keeps every requirement. “Compare "
                              "these. Keep every example.” → separate task and constraints");
    }
    Q_UNREACHABLE();
}
