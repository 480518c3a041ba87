#pragma once

#include <QByteArray>
#include <QString>

// Small checks of files that tests of private storage share.
namespace FileChecks {

// The permission bits of `path` (symbolic links not followed), or -1 when it does not exist.
int modeOf(const QString& path);
// The whole file, or "<missing>" when it cannot be read.
QByteArray contents(const QString& path);
// Creates or replaces a plain file; returns false when it could not be written.
bool writeFile(const QString& path, const QByteArray& bytes);

} // namespace FileChecks
