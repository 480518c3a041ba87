/*
 * Lists the tabs in a fixed order and maps each to its text; the returned span stays valid because
 * its array is static.
 */
#include "notes/processing/NoteTab.h"

#include <array>

template <> std::span<const NoteTab> allCases<NoteTab>()
{
    static constexpr std::array cases{NoteTab::summary, NoteTab::transcript, NoteTab::highlights};
    return cases;
}

QString rawValue(NoteTab tab)
{
    switch (tab) {
    case NoteTab::summary:
        return QStringLiteral("summary");
    case NoteTab::transcript:
        return QStringLiteral("transcript");
    case NoteTab::highlights:
        return QStringLiteral("highlights");
    }
    return {};
}
