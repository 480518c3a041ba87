#pragma once

#include "notes/store/NoteAudioExporting.h"

#include <QException>
#include <QString>

// Joins 16 kHz mono 16-bit WAV sections (44-byte header, not parsed) into one AAC file
// (16 kHz mono, 32 kbit/s, MPEG-4). The audio goes to "export-<UUID>.m4a" beside the target,
// private from its creation and written one section at a time, then is synced and renamed over
// the target: the old target stays until the new one is complete. Leftovers of an export that
// was killed are removed at the next export into the same folder. A stop is noticed within one
// second of audio: the temporary file goes and the target stays as it was.
class AACNoteExporter : public NoteAudioExporting
{
public:
    // Throws Media::MediaError (encoder, write) or AACNoteExporter::Error (a piece that cannot
    // be read, a failed sync or rename), or OperationCancelled.
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target) override;
    void exportAudio(const std::vector<NoteAudioPiece>& pieces, const QString& target,
                     std::stop_token stop) override;

    class Error : public QException
    {
    public:
        explicit Error(QString detail);
        const QString& detail() const { return m_detail; }
        const char* what() const noexcept override { return m_what.constData(); }
        void raise() const override { throw *this; }
        Error* clone() const override { return new Error(*this); }

    private:
        QString m_detail;
        QByteArray m_what;
    };

    static inline const QString temporaryPrefix = QStringLiteral("export-");
    static inline const QString temporarySuffix = QStringLiteral(".m4a");
};
