#pragma once

#include <QString>

#include <optional>
#include <stop_token>
#include <vector>

// The upload parts of one recording. A dictation WAV is cut into 60-second WAV parts straight
// from its bytes, any other recording into 300-second MPEG-4 parts copied without re-encoding;
// each part after the first starts two seconds early, so words at a cut are heard whole in one
// of the parts. A short recording stays one part: its own file.
//
// The parts live in a folder of their own ("kelvane-parts-" and a UUID) inside our private
// parts folder, which the owner removes with removeTemporaryFiles() when it is done with them.
// The recording itself is never changed.
class AudioChunks
{
public:
    // The parts in time order: files in `directory`, or the recording's own file alone.
    std::vector<QString> files;
    // The part folder; absent when `files` is the recording's own file.
    std::optional<QString> directory;

    static inline const QString folderPrefix = QStringLiteral("kelvane-parts-");

    static constexpr qint64 waveHeaderBytes = 44;
    static constexpr qint64 wavePartBytes = 1'920'000;      // 60 s of 16 kHz 16-bit mono
    static constexpr qint64 waveLeadInBytes = 64'000;       // 2 s
    static constexpr qint64 waveMaxFileBytes = 115'520'044; // 3,610 s behind the header
    static constexpr double compressedPartSeconds = 300;
    static constexpr double compressedLeadInSeconds = 2;
    static constexpr qint64 compressedMaxFileBytes = 20'000'000;
    static constexpr qint64 partMaxBytes = 3'000'000;

    // Cuts the recording at `path` into parts in a new folder under `partsRoot` (an existing
    // private folder of ours). A file whose extension is exactly "wav" takes the WAV path, where
    // `completedOnly` cuts only the minutes already whole in the file; the list may then be
    // empty. A recording that is a link, or that someone else owns or could change, is refused
    // with the reason (FileError) and not read. Blocking: run it off the main thread. Checks `stop`
    // before each compressed part.
    //
    // Throws TranscriptionServiceError (recordingTooLarge, unsupportedRecording), FileError,
    // Media::MediaError or OperationCancelled. After a failure no part folder is left.
    static AudioChunks prepare(const QString& path, bool completedOnly, const QString& partsRoot,
                               std::stop_token stop = {});

    // Removes the part folder and everything in it; nothing for a single-part result. Errors
    // are ignored.
    void removeTemporaryFiles() const;

    // Removes the part folders in `partsRoot` that an earlier run left behind (a crash or a
    // kill between cutting and clean-up). Errors are ignored.
    static void sweep(const QString& partsRoot);
};
