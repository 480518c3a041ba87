/*
 * Recognises a failure as a missing setup step by comparing its whole sentence with five fixed
 * messages, so a reworded or extended sentence no longer matches.
 */
#include "audio/EngineSetup.h"

#include "audio/LocalQwen.h"
#include "audio/OutsideSpeechService.h"

namespace EngineSetup {

bool asksForSetup(const QString& sentence)
{
    for (const QString& setup :
         {engineNotChosenMessage, OutsideSpeechService::connectMessage,
          OutsideSpeechService::rejectedKeyMessage, OutsideSpeechService::foreignServerMessage,
          LocalQwen::installMessage})
        if (sentence == setup)
            return true;
    return false;
}

} // namespace EngineSetup
