#pragma once

#include <QString>

// The shapes of the two credentials the web service issues: a fixed four-character prefix of
// its kind, then exactly 43 characters from A-Z, a-z, 0-9, "_" and "-". The prefixes are the
// service's; the test fake uses the same constants.
namespace CredentialForm {

inline constexpr char sessionPrefix[] = "kvs_";
inline constexpr char accessCodePrefix[] = "kva_";
static_assert(sizeof(sessionPrefix) == 5 && sizeof(accessCodePrefix) == 5);

// The whole text has the form (no surrounding space).
bool isSessionToken(const QString& text);
bool isAccessCode(const QString& text);

} // namespace CredentialForm
