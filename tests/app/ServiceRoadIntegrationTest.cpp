// The real road end to end: the installed program and the ondrel-service it starts, an outside
// engine chosen with its key and a sign-in approved in a real browser, spoken dictations through
// the real shortcut into a GTK entry (two in a row read back exactly), and the service started
// again after it was killed.
#include "LocalServiceBrowser.h"
#include "ProgramProcess.h"
#include "audio/OutsideSpeechService.h"
#include "desktop/TargetProcess.h"
#include "desktop/XTestKeyboard.h"
#include "platform/X11WindowSystem.h"
#include "service/ConnectionStore.h"
#include "service/DesktopSignIn.h"
#include "service/HostedClient.h"
#include "service/LocalServiceEndpoint.h"
#include "support/BrowserForm.h"
#include "support/FakeOutsideService.h"
#include "support/SpeechPlayback.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

#include <X11/keysym.h>

namespace {

const QString spoken = QStringLiteral("Meet me at the station at noon.");

// The loudest 20 ms of a 16 kHz mono 16-bit WAV, as a root mean square; 0 when it is none.
double loudestWindow(const QByteArray& wave)
{
    const qsizetype data = wave.indexOf("data");
    if (!wave.startsWith("RIFF") || data < 0)
        return 0;
    const qsizetype samples = (wave.size() - data - 8) / 2;
    const auto* pcm = reinterpret_cast<const uchar*>(wave.constData() + data + 8);
    constexpr qsizetype window = 320;
    double loudest = 0;
    for (qsizetype start = 0; start + window <= samples; start += window) {
        double sum = 0;
        for (qsizetype i = start; i < start + window; ++i) {
            const double v = qFromLittleEndian<qint16>(pcm + 2 * i);
            sum += v * v;
        }
        loudest = std::max(loudest, std::sqrt(sum / window));
    }
    return loudest;
}

class ServiceRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("PULSE_SERVER");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(keyboard.isOpen());
        for (const char* folder : {"prefix", "work", "run", "config", "data", "cache"})
            ASSERT_TRUE(QDir().mkpath(home.filePath(folder)));
        QFile::setPermissions(home.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // Installed as a user installs it; started from a folder without resources/.
        ASSERT_TRUE(installInto(home.filePath("prefix")));

        // No key yet: it is typed into the settings page, as the first steps say.
        connections.remove(OutsideSpeechService::keyItem);
        // The stand-in hears the recording: speech gets the spoken words, silence nothing.
        engine.respond("transcriptions", [](const FakeOutsideService::Request& request) {
            return FakeOutsideService::transcript(
                loudestWindow(request.uploadedFile()) > 300 ? spoken : QString());
        });
        engine.on("completions", FakeOutsideService::json(500, {}));
        speech = SpeechPlayback::speechFile(spoken, scratch.path());
        ASSERT_FALSE(speech.isEmpty());
    }

    void TearDown() override
    {
        if (HasFailure() && program)
            std::fprintf(stderr, "program output:\n%s\n", qPrintable(program->lines.join('\n')));
        program.reset();
        if (const auto service = announced())
            ::kill(pid_t(service->processId), SIGTERM);
        connections.remove(OutsideSpeechService::keyItem);
        connections.remove(QStringLiteral("session"));
    }

    QString announcement() const
    {
        return home.filePath("run/Kelvane/") + LocalServiceEndpoint::fileName;
    }
    std::optional<LocalServiceEndpoint> announced() const
    {
        return LocalServiceEndpoint::read(announcement());
    }

    void startProgram(const QStringList& more = {})
    {
        QProcessEnvironment env =
            inOwnFolders(QProcessEnvironment::systemEnvironment(), home.path());
        env.remove("ONDREL_SERVICE_BASE_URL");
        program = std::make_unique<Program>(env, home.filePath("prefix/bin/ondrel"),
                                            QStringList{"--qa-state-log", "--qa-hotkey-log"} + more,
                                            home.filePath("work"));
        ASSERT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
    }

    // Says the sentence between two presses of the shortcut; true once it is in the entry.
    bool dictateInto(TargetProcess& app, qsizetype round)
    {
        keyboard.tap({XK_Control_L, XK_Alt_L, XK_space});
        if (!program->waitForLines(QStringLiteral("qa phase=recording"), round))
            return false;
        if (!SpeechPlayback::play(speech))
            return false;
        keyboard.tap({XK_Control_L, XK_Alt_L, XK_space});
        return waitUntil(
            [&] { return app.lastText("entry").count(QStringLiteral("station")) >= round; }, 30000);
    }

    QTemporaryDir home;
    QTemporaryDir scratch;
    QString speech;
    FakeOutsideService engine{FakeOutsideService::Scheme::http};
    ConnectionStore connections;
    X11WindowSystem windows;
    XTestKeyboard keyboard;
    std::unique_ptr<Program> program;
};

} // namespace

TEST_F(ServiceRoad, the_installed_program_dictates_through_its_own_service_and_restarts_it)
{
    // The program starts the service beside it.
    startProgram();
    ASSERT_TRUE(waitUntil([&] { return announced().has_value(); }, 15000))
        << "the program did not start its service";
    const LocalServiceEndpoint first = *announced();
    program->terminate();

    // The engine is chosen with its key and the sign-in approved in the browser; the session is
    // kept where the program reads it.
    const auto session = chooseEngineAndSignIn(announcement(), engine.baseUrl(), "gsk_road");
    ASSERT_TRUE(session);
    ASSERT_NO_THROW(connections.save(*session, QStringLiteral("session")));
    // With its settings page open, for the review archive's switch.
    startProgram({"--qa-settings"});
    // The service's accounts allow review: the archive is switched on as a user does, through
    // the confirmation.
    QProcess click;
    click.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/click_accessible.py"),
                 QString::number(program->pid()), QStringLiteral("Privacy"),
                 QStringLiteral("Automatic review uploads"), QStringLiteral("Start uploading")});
    ASSERT_TRUE(click.waitForFinished(60000));
    ASSERT_EQ(click.exitCode(), 0) << click.readAllStandardOutput().toStdString();
    TargetProcess app(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(ONDREL_SOURCE_DIR "/tests/desktop/gtk_target.py")});
    ASSERT_TRUE(app.waitReady());
    ASSERT_TRUE(app.command(QStringLiteral("text entry ")));
    ASSERT_TRUE(app.command(QStringLiteral("focus entry")));
    ASSERT_TRUE(waitUntil([&] {
        const auto front = windows.frontmostApplication();
        return front && front->processIdentifier == app.pid;
    }));

    ASSERT_TRUE(dictateInto(app, 1)) << "entry: " << app.lastText("entry").toStdString();
    EXPECT_EQ(engine.count("transcriptions"), 1);
    EXPECT_EQ(engine.requests().first().header("authorization"), "Bearer gsk_road");

    // Its review copy reached the service with the spoken recording whole.
    const QString review = home.filePath("data/Kelvane/service/review");
    QJsonObject audio;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QString& name : QDir(review + "/records").entryList(QDir::Files)) {
                QFile file(review + "/records/" + name);
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                const QJsonObject m = QJsonDocument::fromJson(file.readAll()).object();
                const QJsonArray files = m.value("files").toArray();
                if (m.value("state").toString() == "transcribed" && files.size() == 2)
                    audio = files[1].toObject();
            }
            return !audio.isEmpty();
        },
        30000));
    EXPECT_EQ(audio.value("name").toString(), "dictation.wav");
    QByteArray received;
    for (const QJsonValue& digest : audio.value("chunks").toArray()) {
        QFile piece(review + "/chunks/" + digest.toString());
        ASSERT_TRUE(piece.open(QIODevice::ReadOnly));
        received += piece.readAll();
    }
    EXPECT_EQ(received.size(), audio.value("bytes").toInteger());
    EXPECT_GT(loudestWindow(received), 300);

    // Killed, the service is started again for the next dictation, which lands too.
    ::kill(pid_t(first.processId), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid_t(first.processId), 0) != 0; }));
    ASSERT_TRUE(dictateInto(app, 2)) << "entry: " << app.lastText("entry").toStdString();
    // The second dictation follows the first's full stop with one space.
    EXPECT_EQ(app.lastText("entry"), spoken + " " + spoken);
    const auto second = announced();
    ASSERT_TRUE(second);
    EXPECT_NE(second->processId, first.processId);
    EXPECT_EQ(engine.count("transcriptions"), 2);
}
