#pragma once

#include <QString>

#include <optional>

// Tests of an accessibility element before text goes into it. Roles are the AX role names the
// desktop layer maps AT-SPI roles to ("AXTextField", "AXSecureTextField", ...).
namespace InsertionGuard {

// True when the role or subrole, lower-cased, mentions "secure" or "password".
bool isSecure(const std::optional<QString>& role, const std::optional<QString>& subrole);

// A field that takes typed text: never a secure one; any element whose selected text can be set;
// otherwise a text field or area ("AXText..." roles) or a combo box.
bool isEditable(const std::optional<QString>& role, bool selectedTextSettable);

} // namespace InsertionGuard
