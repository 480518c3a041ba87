#pragma once

#include <QString>

#include <optional>

// A sentence the web service wrote for the user (why a call was refused, what to set up before
// dictating), shown as it is: only one short line of plain text passes.
namespace ServiceSentence {

constexpr qsizetype maxCharacters = 300;

// `text` trimmed; nothing when that is empty, longer than maxCharacters, or holds a control,
// format, line separator or paragraph separator character.
std::optional<QString> shown(const QString& text);

} // namespace ServiceSentence
