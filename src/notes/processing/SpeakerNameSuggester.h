#pragma once

#include "notes/processing/SpeakerNameSuggestion.h"
#include "notes/store/Note.h"

#include <QSet>
#include <QString>

#include <map>
#include <vector>

// Proposes names for the two sides of a call from what was said: self-introductions, thanks,
// questions and hand-overs addressed by name. At most one name per speaker, none for a speaker
// the user named. Pure and safe on any thread; the patterns are compiled once and shared.
namespace SpeakerNameSuggester {

struct Turn
{
    QString speaker;
    qint64 startMs = 0;
    QString text;
};

// Nothing for a note that is not a call; else `suggest` over its turns for "you" and "them".
std::vector<SpeakerNameSuggestion> suggestions(const Note& note);

// `eligible`: the speaker keys that may get names; `named`: the names already set by speaker
// key; `dismissed`: the lower-cased keys of dismissed suggestions. Ordered by each speaker's
// first turn.
std::vector<SpeakerNameSuggestion> suggest(const std::vector<Turn>& turns,
                                           const QSet<QString>& eligible,
                                           const std::map<QString, QString>& named,
                                           const QSet<QString>& dismissed);

} // namespace SpeakerNameSuggester
