#include "platform/ChildProcess.h"
#include "platform/PathBytes.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

using namespace std::chrono_literals;

// The program and its arguments reach the system as the very bytes their paths are, in a folder
// named in bytes that are no text, and a name holding U+FEFF: never a look-alike's.
TEST(ChildProcess, ProgramAndArgumentsReachTheSystemAsTheirBytes)
{
    QTemporaryDir home;
    const FileChecks::BytesFolder cafe(home.path());
    ASSERT_TRUE(cafe.made);
    // A look-alike of the folder holding a program of its own: it never runs.
    const QByteArray alike = QFile::encodeName(home.path()) + "/caf?";
    ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
    const QByteArray script =
        "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$0\" \"$1\" \"$2\"\n: > \"$1.ran\"\n";
    const QByteArray program = cafe.path + "/\xEF\xBB\xBFworker";
    for (const QByteArray& path : {program, alike + "/\xEF\xBB\xBFworker", alike + "/worker"}) {
        ASSERT_TRUE(
            FileChecks::writeFileAt(path, path == program ? script : "#!/bin/sh\necho twin\n"));
        ASSERT_EQ(::chmod(path.constData(), 0700), 0);
    }
    const QByteArray argument = cafe.path + "/in\xFF\xFE.wav";

    ChildProcess::blockBrokenPipe();
    const auto child =
        ChildProcess::start(PathBytes::decode(program),
                            {PathBytes::decode(argument), PathBytes::decode("\xED\xB3\xA9")});
    const ChildProcess::Line line = child->readLine(4096, std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(line.ending, ChildProcess::Line::Ending::newline);
    EXPECT_EQ(line.bytes.toHex().toStdString(),
              (program + '|' + argument + "|\xED\xB3\xA9").toHex().toStdString());

    // Started on its own, by its bytes too; one that cannot run is said not to start.
    EXPECT_TRUE(ChildProcess::startDetached(PathBytes::decode(program),
                                            {PathBytes::decode(cafe.path + "/ran\xE9")}));
    EXPECT_TRUE(waitUntil(
        [&] { return FileChecks::contentsAt(cafe.path + "/ran\xE9.ran") != "<missing>"; }));
    EXPECT_FALSE(ChildProcess::startDetached(PathBytes::decode(cafe.path + "/missing"), {}));

    // One that cannot start is named as every path is shown.
    try {
        ChildProcess::start(PathBytes::decode(cafe.path + "/missing"), {});
        FAIL() << "a missing program started";
    } catch (const ChildProcess::Error& error) {
        EXPECT_TRUE(
            QString::fromUtf8(error.what())
                .startsWith(
                    QStringLiteral(R"(Could not start “%1/caf\xE9/missing”: )").arg(home.path())))
            << error.what();
    }
}
