#include "words/WordSuggestion.h"

#include "platform/Text.h"
#include "words/WordSuggestions.h"

#include <algorithm>

QString WordSuggestion::id() const
{
    QStringList keys;
    keys.reserve(forms.size());
    for (const QString& form : forms)
        keys.append(Text::nfc(WordSuggestions::key(form)));
    // QString orders by UTF-16 unit, which puts characters beyond U+FFFF before U+E000..U+FFFF;
    // code points keep the order of the scalars.
    std::sort(keys.begin(), keys.end(),
              [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    return keys.join(QLatin1Char('|'));
}
