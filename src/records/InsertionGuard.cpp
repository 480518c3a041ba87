/*
 * Judges an accessibility element by its role names, with the secure test taking precedence over
 * the signs that it accepts text.
 */
#include "records/InsertionGuard.h"

#include "platform/Text.h"

#include <QStringList>

namespace InsertionGuard {

bool isSecure(const std::optional<QString>& role, const std::optional<QString>& subrole)
{
    QStringList parts;
    // Absent parts are skipped; with both absent the text is empty and the result is false.
    for (const auto& part : {role, subrole})
        if (part)
            parts << Text::lowercased(*part);
    const QString joined = parts.join(u' ');
    return joined.contains(QStringLiteral("secure")) || joined.contains(QStringLiteral("password"));
}

bool isEditable(const std::optional<QString>& role, bool selectedTextSettable)
{
    // Must come first, or a password field with settable selected text would count as editable.
    if (isSecure(role, std::nullopt))
        return false;
    if (selectedTextSettable)
        return true;
    if (!role)
        return false;
    // Case-sensitive, unlike `isSecure`; the prefix covers "AXTextField" and "AXTextArea".
    return role->startsWith(QStringLiteral("AXText")) || *role == QStringLiteral("AXComboBox");
}

} // namespace InsertionGuard
