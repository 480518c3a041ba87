/*
 * Resolves what tests need from outside: settings from environment variables, and paths under two
 * folders fixed at compile time by macros.
 */
#include "support/TestEnvironment.h"

#include <QDir>
#include <gtest/gtest.h>

namespace TestEnvironment {

QString require(const char* variable)
{
    const QString value = qEnvironmentVariable(variable);
    // A variable set to an empty text counts as missing too.
    if (value.isEmpty())
        ADD_FAILURE() << variable << " is not set: run the test through scripts/with-services";
    return value;
}

QString sourcePath(const QString& relative)
{
    return QDir(QStringLiteral(ONDREL_SOURCE_DIR)).filePath(relative);
}

QString buildPath(const QString& relative)
{
    return QDir(QStringLiteral(ONDREL_BUILD_DIR)).filePath(relative);
}

} // namespace TestEnvironment
