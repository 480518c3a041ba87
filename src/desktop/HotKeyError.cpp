/*
 * Supplies one fixed sentence for a refused shortcut, as QString and C string.
 */
#include "desktop/HotKeyError.h"

QString HotKeyError::localizedDescription() const
{
    return QStringLiteral("That shortcut is already in use. Choose another one.");
}

const char* HotKeyError::what() const noexcept
{
    return "That shortcut is already in use. Choose another one.";
}
