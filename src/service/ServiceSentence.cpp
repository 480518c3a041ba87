#include "service/ServiceSentence.h"

#include "platform/Text.h"

#include <algorithm>

namespace ServiceSentence {

std::optional<QString> shown(const QString& text)
{
    const QString trimmed = Text::trimmed(text);
    if (trimmed.isEmpty() || trimmed.size() > maxCharacters)
        return std::nullopt;
    const bool plain = std::none_of(trimmed.begin(), trimmed.end(), [](QChar c) {
        switch (c.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
        }
    });
    return plain ? std::optional(trimmed) : std::nullopt;
}

} // namespace ServiceSentence
