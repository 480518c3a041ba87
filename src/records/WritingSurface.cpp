/*
 * Lists the writing surfaces and gives each its raw text.
 */
#include "records/WritingSurface.h"

#include <array>

template <> std::span<const WritingSurface> allCases<WritingSurface>()
{
    using enum WritingSurface;
    static constexpr std::array cases{email, messaging, slack, ai};
    return cases;
}

// The texts are the same as the categories WritingDestinations::detect returns, apart from
// "generic", which has no surface. Change them in both places.
QString rawValue(WritingSurface surface)
{
    switch (surface) {
    case WritingSurface::email:
        return QStringLiteral("email");
    case WritingSurface::messaging:
        return QStringLiteral("messaging");
    case WritingSurface::slack:
        return QStringLiteral("slack");
    case WritingSurface::ai:
        return QStringLiteral("ai");
    }
    Q_UNREACHABLE();
}
