/*
 * Checks that a text is a four-character prefix followed by 43 characters of the base64url
 * alphabet; the two public checks differ only in the prefix.
 */
#include "service/CredentialForm.h"

namespace CredentialForm {
namespace {

bool hasForm(const QString& text, const char* prefix)
{
    if (text.size() != 47 || !text.startsWith(QLatin1String(prefix)))
        return false;
    // Starts behind the prefix. Only ASCII passes, so an accented letter fails.
    for (qsizetype i = 4; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
                        (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool isSessionToken(const QString& text)
{
    return hasForm(text, sessionPrefix);
}

bool isAccessCode(const QString& text)
{
    return hasForm(text, accessCodePrefix);
}

} // namespace CredentialForm
