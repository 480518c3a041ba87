#pragma once

#include "platform/PrivateFiles.h"

#include <QByteArray>
#include <QString>

#include <span>

// Writes a 16 kHz mono 16-bit PCM WAV (the canonical 44-byte header, nothing after the samples)
// while audio arrives. The header's sizes are rewritten only at checkpoints the caller chooses,
// so a file cut off by a crash is a valid WAV up to its last checkpoint, and repair() fixes the
// header of such a file from its length.
//
// Not thread-safe: one thread or serial queue uses a writer at a time. Errors are thrown as
// FileError.
class WaveFileWriter
{
public:
    static constexpr qint64 headerBytes = 44;
    static constexpr qint64 bytesPerSecond = 32000;

    // Creates or replaces the file holding just the header for no data, mode 0600 from its
    // first byte (also when an existing file is replaced), positioned at its end.
    explicit WaveFileWriter(const QString& path);
    // Closes the file without a checkpoint.
    ~WaveFileWriter();

    WaveFileWriter(const WaveFileWriter&) = delete;
    WaveFileWriter& operator=(const WaveFileWriter&) = delete;

    const QString& url() const { return m_path; }
    // Sample bytes written since creation.
    qint64 dataBytes() const { return m_dataBytes; }

    // Appends the samples little-endian. `dataBytes` grows only when all of them were written.
    void write(std::span<const qint16> samples);
    // Rewrites the header for `dataBytes` and forces data and metadata to storage.
    void checkpoint();
    // Rewrites the header for `dataBytes` only; whoever syncs the file does so on its own.
    void writeHeader();
    // A checkpoint, then the file is closed. When the checkpoint fails the file stays open.
    void close();
    // The open file, for a thread that forces it to storage; -1 once closed.
    int descriptor() const { return m_fd; }

    static QByteArray header(qint64 dataBytes);
    // Fixes the header of an unfinished file from its length (whole samples; a trailing odd
    // byte is cut off) and returns its duration in milliseconds. A file of 44 bytes or fewer is
    // left as it is and gives 0. Throws when the file is missing or cannot be rewritten, and
    // FileError, changing nothing, when it is a link or someone else owns or could change it.
    static qint64 repair(const QString& path);

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_dataBytes = 0;
};

// "Could not <action> “<path>”: <cause>." for an errno value, as the audio files report failures.
FileError audioFileError(const char* action, const QString& path, int error);
