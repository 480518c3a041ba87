#pragma once

#include <QString>

// The speech engines' sentences that ask the user to set something up before a dictation can
// be transcribed. A retry before that fails the same way; any other failure may pass.
namespace EngineSetup {

inline const QString engineNotChosenMessage =
    QStringLiteral("Choose a speech engine in Settings, then retry.");

// True for those sentences: choose an engine, store or replace the outside service's key,
// install the local model, or check the outside service's address.
bool asksForSetup(const QString& sentence);

} // namespace EngineSetup
