// The sentences of file errors, each through the call that says it, in folders whose names hold
// a line break or a backslash and "n": each path is shown with its escapes, so that the two
// names never make one line of the log.
#include "audio/WaveFileWriter.h"
#include "platform/Defaults.h"
#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"
#include "server/ServiceStore.h"
#include "service/LocalService.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

QStringList captured;

// As the program's handler passes each message on (LogFile::boundMessages).
void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured.append(LogFile::boundedLine(message));
}

Q_LOGGING_CATEGORY(lcSentences, "sentences")

// What `act` logs, or the file error it throws logged as the program logs one.
QString loggedBy(const std::function<void()>& act)
{
    captured.clear();
    try {
        act();
    } catch (const FileError& e) {
        LogFile::warn(lcSentences(), "", e);
    }
    return captured.join(u'\n');
}

} // namespace

TEST(FileErrorSentences, APathIsShownWithItsEscapesInEverySentence)
{
    const QtMessageHandler before = qInstallMessageHandler(capture);
    const struct
    {
        const char* name;
        std::function<void(const QString& folder)> act;
        QString sentence; // %1: the folder as shown
    } cases[] = {
        {"the log replaced",
         [](const QString& folder) {
             QDir().mkpath(folder + "/ondrel.log");
             LogFile(folder, "ondrel.log");
         },
         QStringLiteral("Could not replace the log “%1/ondrel.log”, not a regular file.")},
        {"an audio file",
         [](const QString& folder) { WaveFileWriter(folder + "/missing/take.wav"); },
         QStringLiteral("Could not create “%1/missing/take.wav”: No such file or directory.")},
        {"settings that do not read",
         [](const QString& folder) {
             QFile file(folder + "/domain.json");
             file.open(QIODevice::WriteOnly);
             file.write("{");
             file.close();
             file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
             Defaults::open(folder, "domain");
         },
         QStringLiteral("Settings in “%1/domain.json” cannot be read (")},
        {"the service's library",
         [](const QString& folder) {
             QFile file(folder + '/' + ServiceStore::databaseFileName);
             file.open(QIODevice::WriteOnly);
             file.write(QByteArray(4096, 'x'));
             file.close();
             file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
             ServiceStore store(folder);
         },
         QStringLiteral("The service's library “%1/service.sqlite” does not read: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList lines;
        for (const auto& [name, shown] :
             {std::pair("a\nb", R"(a\nb)"), std::pair(R"(a\nb)", R"(a\\nb)")}) {
            QTemporaryDir home;
            const QString folder = home.filePath(name);
            ASSERT_TRUE(QDir().mkpath(folder));
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            const QString line = loggedBy([&] { c.act(folder); });
            EXPECT_TRUE(line.contains(c.sentence.arg(home.path() + '/' + shown)))
                << line.toStdString();
            EXPECT_FALSE(line.contains(u'\n')) << line.toStdString();
            lines.append(line);
        }
        EXPECT_NE(lines[0], lines[1]);
    }
    qInstallMessageHandler(before);
}

// The service's reason for not starting may be an exception's words: unless it is a refusal, the
// program logs it escaped as every line, so that a backslash and "n" in it never reads as a line
// break the log escaped.
TEST(FileErrorSentences, TheServicesOwnReasonIsLoggedEscaped)
{
    QTemporaryDir folder;
    const QString executable = folder.filePath("ondrel-service");
    QFile script(executable);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(R"(#!/bin/sh
printf '%s\n' '{"reason":"not started: a\\nb"}'
exit 1
)");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    LocalService::Options options;
    options.endpointFile = folder.filePath("ondrel-service.json");
    options.executable = executable;

    const QtMessageHandler before = qInstallMessageHandler(capture);
    captured.clear();
    QString failure;
    EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
    qInstallMessageHandler(before);
    EXPECT_EQ(failure.toStdString(), R"(not started: a\nb)");
    EXPECT_TRUE(captured.contains(R"(the local service did not start: not started: a\\nb)"))
        << captured.join(u'\n').toStdString();
}
