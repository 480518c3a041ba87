#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// The folder in which the recording of each dictation waits until its transcript has been
// delivered. It names, finds and deletes files, and never reads or writes their contents; nothing
// lists the folder. Locations are local file paths.
class PendingRecordingStore
{
public:
    // Keeps `directory`, or the default folder ($XDG_DATA_HOME/Kelvane/Pending Dictations) when
    // none is given. Touches no file.
    explicit PendingRecordingStore(std::optional<QString> directory = std::nullopt);

    // The folder of waiting recordings.
    const QString& directoryURL() const { return m_directory; }

    // Makes the folder, and missing parents, private (0700) and gives the path to record into:
    // the identifier's upper-case text and ".wav". The file itself is not created. Throws
    // FileError (platform/PrivateFiles.h) with the cause.
    QString prepare(const QUuid& id) const;

    // The recording of a bare file name ending in ".wav" or ".m4a", when it exists. Anything with
    // a folder part, another extension or no file there gives nothing.
    std::optional<QString> url(const QString& fileName) const;

    // Deletes the recording and the section cache beside it; a refused name or a missing
    // recording deletes nothing. Never fails.
    void remove(const QString& fileName) const;

    // The transcription service's cache of transcribed sections of a recording: the recording's
    // path followed by ".progress.json".
    static QString sectionCachePath(const QString& recordingPath);

private:
    QString m_directory;
};
