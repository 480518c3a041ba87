/*
 * Backs the section enumeration with two constant lists and a switch, so a new section has to be
 * entered by hand in the case list and in `rawValue`.
 */
#include "records/AppSection.h"

#include <array>

template <> std::span<const AppSection> allCases<AppSection>()
{
    using enum AppSection;
    static constexpr std::array cases{home, notes, words, history, settings};
    return cases;
}

std::span<const AppSection> primaryAppSections()
{
    using enum AppSection;
    // Static storage keeps the array alive after the call, since the returned span only points at
    // it.
    static constexpr std::array sections{home, notes, words, history};
    return sections;
}

QString rawValue(AppSection section)
{
    switch (section) {
    case AppSection::home:
        return QStringLiteral("home");
    case AppSection::notes:
        return QStringLiteral("notes");
    case AppSection::words:
        return QStringLiteral("words");
    case AppSection::history:
        return QStringLiteral("history");
    case AppSection::settings:
        return QStringLiteral("settings");
    }
    Q_UNREACHABLE();
}
