/*
 * Builds the error's sentence from the file name without its folder; m_what converts
 * m_description, so it must stay declared after it.
 */
#include "audio/FileWriteError.h"

#include <QFileInfo>

#include <cstring>

FileWriteError::FileWriteError(const QString& path, int error)
    : m_path(path)
    , m_error(error)
    , m_description(QStringLiteral("The file \u201c%1\u201d could not be saved (%2).")
                        .arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(strerror(error))))
    , m_what(m_description.toUtf8())
{}
