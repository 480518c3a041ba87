/*
 * Turns pairs of levels into fixed 4-byte records and back. The records carry no header or frame
 * number, so a frame is known only by its position in the file.
 */
#include "audio/EnvelopeFile.h"

#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"

#include <QLoggingCategory>
#include <QtEndian>

namespace {

quint16 scaled(float level)
{
    // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
    // be undefined.
    if (!(level > 0.0f)) {
        return 0;
    }
    if (level >= 1.0f) {
        return 65535;
    }
    // Truncates rather than rounds: 0.5 becomes 32767, which reads back as about 0.49999.
    return quint16(level * 65535.0f);
}

} // namespace

QByteArray EnvelopeFile::encode(float microphone, float system)
{
    QByteArray record(recordBytes, Qt::Uninitialized);
    qToLittleEndian<quint16>(scaled(microphone), record.data());
    qToLittleEndian<quint16>(scaled(system), record.data() + 2);
    return record;
}

EnvelopeFile::Levels EnvelopeFile::read(const QString& path)
{
    Levels levels;
    // Levels no one but the user could have changed, or none.
    QByteArray bytes;
    try {
        bytes = PrivateFiles::readTrustedIfThere(path, qint64(1) << 31).value_or(QByteArray());
    } catch (const FileError& e) {
        LogFile::warn(*QLoggingCategory::defaultCategory(), "", e);
        return levels;
    }
    // Integer division drops a partial record: 10 bytes give 2 frames.
    const qsizetype frames = bytes.size() / recordBytes;
    levels.microphone.reserve(size_t(frames));
    levels.system.reserve(size_t(frames));
    for (qsizetype i = 0; i < frames; ++i) {
        const char* record = bytes.constData() + i * recordBytes;
        levels.microphone.push_back(float(qFromLittleEndian<quint16>(record) / 65535.0));
        levels.system.push_back(float(qFromLittleEndian<quint16>(record + 2) / 65535.0));
    }
    return levels;
}
