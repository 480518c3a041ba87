#pragma once

#include <QDir>
#include <QString>

// The integration services started by scripts/with-services. A test that needs one and finds it
// missing fails: it never passes quietly.
namespace TestEnvironment {

// The variable's value; adds a test failure and returns an empty text when it is not set.
QString require(const char* variable);

// The source tree, for fixtures and resources.
QString sourcePath(const QString& relative);

// The build folder, for what it built and what tests leave there for a reviewer. Only this file
// holds the folder's name, so a copy of the tree elsewhere finds the rest in the compiler cache.
QString buildPath(const QString& relative);

// A QTemporaryDir template in memory where the system has /dev/shm, for tests that bound how long
// a stop or a quit takes or that commit every save: files synced on the way out took up to 1.7 s
// on a disk that other builds were writing to.
inline QString memoryFolderTemplate()
{
    const QDir memory(QStringLiteral("/dev/shm"));
    return (memory.exists() ? memory.path() : QDir::tempPath()) +
           QStringLiteral("/ondrel-test-XXXXXX");
}

} // namespace TestEnvironment
