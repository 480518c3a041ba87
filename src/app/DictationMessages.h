#pragma once

#include <QString>

// The sentences several steps of a dictation show.
namespace DictationMessages {

inline const QString recordingUnavailable =
    QStringLiteral("The saved recording is no longer available.");
inline const QString noSpeechSaved =
    QStringLiteral("No clear speech was detected. The recording is saved in History.");
inline const QString chooseField = QStringLiteral("Click a text field to insert your transcript.");
// The front application takes no part in accessibility, and its toolkit joins once it is
// started again.
inline const QString restartApplication =
    QStringLiteral("Restart this app to insert into it, or copy.");
inline const QString passwordField =
    QStringLiteral("Password fields are excluded. Choose another field.");

} // namespace DictationMessages
