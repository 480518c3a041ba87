#pragma once

// What the tests of the real program share: its own home and environment, and its windows seen
// through the X server.

#include "ProgramProcess.h"
#include "platform/Defaults.h"
#include "service/ConnectionStore.h"
#include "store/AppDataStore.h"
#include "store/PendingRecordingStore.h"
#include "support/FakeHostedService.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// The program's files under a home of its own.
struct Home
{
    Home() = default;
    explicit Home(const QString& templatePath)
        : dir(templatePath)
    {}

    QTemporaryDir dir;
    QString config() const { return dir.filePath(QStringLiteral("config")); }
    QString data() const { return dir.filePath(QStringLiteral("data")); }
    QString cache() const { return dir.filePath(QStringLiteral("cache")); }
    QString settingsFile() const { return config() + QStringLiteral("/Kelvane/ondrel.json"); }
    QString pendingFolder() const { return data() + QStringLiteral("/Kelvane/Pending Dictations"); }

    // Adds a dictation to the history the program will read; whether it was written.
    bool addDictation(const QString& text) const
    {
        auto defaults = Defaults::open(config() + QStringLiteral("/Kelvane"), "ondrel");
        PendingRecordingStore pending(pendingFolder());
        TranscriptEntry entry;
        entry.id = QUuid::createUuid();
        entry.createdAt = Timestamp::now();
        entry.text = text;
        entry.source = QStringLiteral("Editor");
        AppDataStore(*defaults, pending).addHistory(entry);
        return defaults->flush();
    }

    QStringList pendingWaves() const
    {
        return QDir(pendingFolder()).entryList({QStringLiteral("*.wav")}, QDir::Files);
    }

    // The history as the program last wrote it: typed JSON, the list as Base64 of JSON.
    QJsonArray history() const
    {
        QFile file(settingsFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll())
                                       .object()
                                       .value(QStringLiteral("transcriptHistory"))
                                       .toObject();
        if (stored.value(QStringLiteral("type")) != QStringLiteral("data"))
            return {};
        return QJsonDocument::fromJson(
                   QByteArray::fromBase64(
                       stored.value(QStringLiteral("value")).toString().toLatin1()))
            .array();
    }
};

// The fake service's answer to the program's account request: a signed-in account with time
// left for dictation and notes.
inline FakeHostedService::Reply signedInAccount()
{
    return FakeHostedService::json(
        200, QJsonObject{
                 {"account",
                  QJsonObject{{"id", "acct-1"}, {"email", "ana@example.com"}, {"kind", "google"}}},
                 {"limits", QJsonObject{{"dictationSeconds", 7200}, {"notesSeconds", 36000}}},
                 {"usage", QJsonObject{{"dictationSeconds", 600}, {"notesSeconds", 60}}}});
}

// The program's environment: the test services (or the sound server given), its own home, and
// the fake web service.
inline QProcessEnvironment programEnvironment(const Home& home, const FakeHostedService& fake,
                                              const QString& soundServer = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!soundServer.isEmpty())
        env.insert(QStringLiteral("PULSE_SERVER"), soundServer);
    env.insert(QStringLiteral("HOME"), home.dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.config());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.data());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.cache());
    env.insert(QStringLiteral("ONDREL_SERVICE_BASE_URL"), fake.baseUrl().toString());
    env.insert(QStringLiteral("ONDREL_SERVICE_CA_FILE"), fake.caFile());
    return env;
}

// Runs xdotool with the arguments and hands back what it printed.
inline QString xdotool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(5000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// Types `text` into the focused window as a user would get it there: through the clipboard and
// Control+V, since xdotool's typing drops characters that the keyboard map lacks ("„", "—").
// The paste waits until the clipboard holds the text: xclip takes it in a copy of itself that
// runs on, serving it until the next owner takes the clipboard.
inline bool pasteText(const QString& text)
{
    const auto read = [] {
        QProcess reader;
        reader.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
        reader.waitForFinished(5000);
        return QString::fromUtf8(reader.readAllStandardOutput());
    };
    const bool held = waitUntil(
        [&] {
            QProcess clipboard;
            clipboard.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-i"});
            clipboard.write(text.toUtf8());
            clipboard.closeWriteChannel();
            clipboard.waitForFinished(5000);
            return waitUntil([&] { return read() == text; }, 2000);
        },
        10000);
    if (held)
        xdotool({"key", "--clearmodifiers", "ctrl+v"});
    return held;
}

// The ids of the windows on screen titled exactly "Ondrel": the main window's.
inline QStringList mainWindows()
{
    return xdotool({"search", "--onlyvisible", "--name", "^Ondrel$"})
        .split('\n', Qt::SkipEmptyParts);
}

// The main window's id once it is on screen; empty when it did not come.
inline QString waitForMainWindow(int ms = 10000)
{
    QString window;
    waitUntil(
        [&] {
            window = mainWindows().value(0);
            return !window.isEmpty();
        },
        ms);
    return window;
}

// The program's window as the screen shows it, written into the build folder for a reviewer.
inline QImage grabWindow(const QString& window, const QString& name)
{
    const QImage image =
        QGuiApplication::primaryScreen()->grabWindow(WId(window.toULongLong())).toImage();
    const QString folder = TestEnvironment::buildPath(QStringLiteral("snapshots"));
    QDir().mkpath(folder);
    image.save(folder + QStringLiteral("/program-") + name + QStringLiteral(".png"));
    return image;
}

// CPU time a process has used so far (user and system), in clock ticks.
inline qint64 cpuTicksOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    const QByteArray stat = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    // The fields after the command name, which may hold spaces: utime and stime are the 12th and
    // 13th of them.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

// The program under a home of its own with the test services, signed in with the fake web
// service through the keyring item it reads. Its output is printed when a test fails.
class ProgramRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("PULSE_SERVER");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(home.dir.isValid());
        ASSERT_NO_THROW(
            connections.save(FakeHostedService::sessionToken('e'), QStringLiteral("session")));
        fake.on(QStringLiteral("me"), signedInAccount());
    }

    void TearDown() override
    {
        connections.remove(QStringLiteral("session"));
        if (HasFailure() && program)
            std::fprintf(stderr, "program output:\n%s\n", qPrintable(program->lines.join('\n')));
    }

    Home home;
    FakeHostedService fake;
    ConnectionStore connections;
    std::unique_ptr<Program> program;
};

} // namespace
