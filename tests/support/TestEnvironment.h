#pragma once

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

// A QTemporaryDir template in memory, for tests that bound how long a stop or a quit takes: the
// files synced on the way out took up to 1.7 s on a disk that other builds were writing to.
inline QString memoryFolderTemplate()
{
    return QStringLiteral("/dev/shm/ondrel-test-XXXXXX");
}

} // namespace TestEnvironment
