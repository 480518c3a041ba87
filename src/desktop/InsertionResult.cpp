/*
 * Lists the insertion outcomes and gives each its raw string.
 */
#include "desktop/InsertionResult.h"

#include <array>

template <> std::span<const InsertionResult> allCases<InsertionResult>()
{
    // Static, because the returned span only points at the array.
    static constexpr std::array cases{InsertionResult::inserted,
                                      InsertionResult::blockedSecureField, InsertionResult::failed};
    return cases;
}

QString rawValue(InsertionResult result)
{
    switch (result) {
    case InsertionResult::inserted:
        return QStringLiteral("inserted");
    case InsertionResult::blockedSecureField:
        return QStringLiteral("blockedSecureField");
    // Shares the return after the switch, which also answers a value outside the enumerators.
    case InsertionResult::failed:
        break;
    }
    return QStringLiteral("failed");
}
