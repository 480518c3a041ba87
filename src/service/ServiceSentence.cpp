/*
 * Lets a text through only when it is short and free of hidden characters, refusing it whole
 * instead of cutting or cleaning it.
 */
#include "service/ServiceSentence.h"

#include "platform/Text.h"

#include <algorithm>

namespace ServiceSentence {

std::optional<QString> shown(const QString& text)
{
    const QString trimmed = Text::trimmed(text);
    if (trimmed.isEmpty() || trimmed.size() > maxCharacters)
        return std::nullopt;
    // Whole code points are tested, since a character beyond U+FFFF is two surrogates in a
    // QString.
    const QList<uint> scalars = trimmed.toUcs4();
    const bool plain =
        std::none_of(scalars.begin(), scalars.end(), [](uint c) { return Text::isHidden(c); });
    return plain ? std::optional(trimmed) : std::nullopt;
}

} // namespace ServiceSentence
