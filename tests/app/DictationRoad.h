#pragma once

// The dictation road's fixture: the real program with its shortcut pressed on the test X server,
// speech played into the default microphone, the web service answered by the loopback fake, and
// the test application to type into.
#include "AccessibleClicks.h"
#include "FineSource.h"
#include "ProgramDesktop.h"
#include "ProgramProcess.h"
#include "desktop/TargetProcess.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/X11WindowSystem.h"
#include "service/ConnectionStore.h"
#include "support/FakeHostedService.h"
#include "support/HeldAccessibilityLauncher.h"
#include "support/Pactl.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"
#include "support/ThreadWakeUps.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/XTestKeyboard.h"

namespace {

inline const QString transcript = QStringLiteral("Dictated through the loopback service.");
inline const QString spoken = QStringLiteral("This is a test of dictation into a text field.");
inline constexpr qint64 bytesPerSecond = 32000; // 16 kHz, 16-bit, mono
inline constexpr qint64 waveHeaderBytes = 44;

// The program's switches that log its shortcut and phases (they also keep the field's microphone
// button away), and the switches of the launch at login, as a user has the program running.
inline const QStringList loggingSwitches{QStringLiteral("--qa-state-log"),
                                         QStringLiteral("--qa-hotkey-log")};
inline const QStringList loginSwitches{QStringLiteral("--autostart")};

// The 16-bit samples of a WAV file after its header.
inline std::vector<qint16> samplesOf(const QByteArray& wave)
{
    std::vector<qint16> samples;
    for (qsizetype at = waveHeaderBytes; at + 1 < wave.size(); at += 2)
        samples.push_back(qFromLittleEndian<qint16>(wave.constData() + at));
    return samples;
}

// What is wrong with a 16 kHz mono 16-bit WAV file's bytes, or nothing.
inline std::string waveProblem(const QByteArray& wave)
{
    if (wave.size() < waveHeaderBytes || !wave.startsWith("RIFF") || wave.mid(8, 8) != "WAVEfmt " ||
        wave.mid(36, 4) != "data")
        return "not a canonical WAV header";
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wave.constData() + at); };
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wave.constData() + at); };
    if (u16(20) != 1 || u16(22) != 1 || u32(24) != 16000 || u16(34) != 16)
        return "not 16 kHz mono 16-bit PCM";
    if (u32(4) != quint32(wave.size() - 8))
        return QStringLiteral("RIFF size %1 for a file of %2 bytes")
            .arg(u32(4))
            .arg(wave.size())
            .toStdString();
    if (u32(40) != quint32(wave.size() - waveHeaderBytes))
        return QStringLiteral("data size %1 for a file of %2 bytes")
            .arg(u32(40))
            .arg(wave.size())
            .toStdString();
    return {};
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ClipboardContent
{
    QByteArray text;
    QByteArray png;
    friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

inline ClipboardContent readClipboard()
{
    return {runServingEvents(QStringLiteral("xclip"),
                             {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}),
            runServingEvents(QStringLiteral("xclip"),
                             {"-selection", "clipboard", "-o", "-t", "image/png"})};
}

class DictationRoad : public ProgramRoad
{
protected:
    void SetUp() override
    {
        ProgramRoad::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        fake.on(QStringLiteral("dictate"), answer(transcript));
        speech = SpeechPlayback::speechFile(spoken, scratch.path());
        ASSERT_FALSE(speech.isEmpty());
    }

    static FakeHostedService::Reply answer(const QString& text)
    {
        return FakeHostedService::json(200, QJsonObject{{"transcript", text}});
    }

    Program& startProgram(const QString& soundServer = QString())
    {
        program = std::make_unique<Program>(programEnvironment(home, fake, soundServer),
                                            QStringLiteral(ONDREL_PROGRAM), loggingSwitches);
        EXPECT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
        return *program;
    }

    // Without the logging switches the launch work's account request tells that the program is
    // up: it follows the grab of the shortcut.
    void startQuietProgram()
    {
        program = std::make_unique<Program>(programEnvironment(home, fake),
                                            QStringLiteral(ONDREL_PROGRAM), loginSwitches);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto all = fake.requests();
                return std::any_of(all.cbegin(), all.cend(),
                                   [](const auto& r) { return r.action == "me"; });
            },
            15000))
            << "the program did not start its launch work";
    }

    // The test application, in front with its line field focused.
    std::unique_ptr<TargetProcess> startTarget()
    {
        auto app =
            std::make_unique<TargetProcess>(QStringLiteral(ONDREL_TARGET_APP), QStringList{});
        EXPECT_TRUE(app->waitReady());
        EXPECT_TRUE(waitUntil([&] {
            const auto front = windows.frontmostApplication();
            return front && front->processIdentifier == app->pid;
        }));
        return app;
    }

    void pressShortcut() { keyboard.tap({XK_Control_L, XK_Alt_L, XK_space}); }

    // The program started with its main window open at `qaMain` ("--qa-main" or
    // "--qa-main=SECTION") and in front; the window's id, or empty.
    QString openMainWindow(const QString& qaMain)
    {
        program = std::make_unique<Program>(programEnvironment(home, fake),
                                            QStringLiteral(ONDREL_PROGRAM),
                                            loggingSwitches + QStringList{qaMain});
        if (!program->waitReady())
            return {};
        const QString window = waitForMainWindow();
        if (!window.isEmpty())
            xdotool({"windowactivate", "--sync", window});
        return window;
    }

    // Presses the shortcut and waits until the program records.
    bool startDictation()
    {
        const qsizetype before = program->lines.count(QStringLiteral("qa phase=recording"));
        pressShortcut();
        return program->waitForLines(QStringLiteral("qa phase=recording"), before + 1);
    }

    // Starts the program while the desktop's answer on accessibility is held back, as at a busy
    // login, and presses the shortcut before it comes: the phase that follows once it has come,
    // "recording" or the refusal; empty when the program did not get that far.
    QString firstPressBeforeTheAnswerOnAccessibility()
    {
        HeldAccessibilityLauncher held;
        if (!held.isHeld())
            return {};
        startProgram();
        pressShortcut();
        if (!program->waitForLine(QStringLiteral("qa hotkey received"), 15000) || !held.release())
            return {};
        QString phase;
        waitUntil(
            [&] {
                for (const QString& line : program->lines)
                    if (line == QLatin1String("qa phase=recording") ||
                        line.startsWith(QLatin1String("qa phase=failed")))
                        phase = line.mid(QStringLiteral("qa phase=").size());
                return !phase.isEmpty();
            },
            20000);
        return phase;
    }

    // Starts the program as the login does and presses its shortcut as soon as its tray icon
    // shows, as a user who waits for the icon; false when the icon did not come.
    bool launchAtLoginAndPressAtTheIcon()
    {
        program = std::make_unique<Program>(programEnvironment(home, fake),
                                            QStringLiteral(ONDREL_PROGRAM),
                                            loggingSwitches + loginSwitches);
        // The icon is the program's window that the tray has mapped.
        if (!waitUntil(
                [] {
                    return !xdotool({"search", "--onlyvisible", "--classname", "^ondrel$"})
                                .isEmpty();
                },
                90000))
            return false;
        pressShortcut();
        return true;
    }

    QList<FakeHostedService::Request> dictations() const
    {
        QList<FakeHostedService::Request> found;
        for (const auto& r : fake.requests())
            if (r.action == QLatin1String("dictate"))
                found.append(r);
        return found;
    }

    // The one waiting recording, once it holds `seconds` of audio.
    QString waitForRecording(double seconds)
    {
        QString path;
        waitUntil(
            [&] {
                const QStringList waves = home.pendingWaves();
                if (waves.size() != 1)
                    return false;
                path = home.pendingFolder() + QLatin1Char('/') + waves.first();
                return QFileInfo(path).size() >= waveHeaderBytes + qint64(seconds * bytesPerSecond);
            },
            15000);
        return path;
    }

    QTemporaryDir scratch;
    QString speech;
    X11WindowSystem windows;
    XTestKeyboard keyboard;
};

} // namespace
