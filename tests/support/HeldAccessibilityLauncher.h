#pragma once

#include "support/Wait.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>

// Holds back the AT-SPI bus launcher of this test's session bus, as a loaded machine does just
// after a login: the process is stopped, so every question about accessibility waits for its
// answer. A detached shell stops it and resumes it when released, or after `safety` when this
// test dies before: the next test of the set finds it running.
class HeldAccessibilityLauncher
{
public:
    explicit HeldAccessibilityLauncher(std::chrono::seconds safety = std::chrono::seconds(120))
    {
        QProcess ask;
        ask.start(QStringLiteral("dbus-send"),
                  {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                   "string:org.a11y.Bus"});
        if (!ask.waitForFinished(10000) || ask.exitCode() != 0)
            return;
        const auto found = QRegularExpression(QStringLiteral("uint32 (\\d+)"))
                               .match(QString::fromUtf8(ask.readAllStandardOutput()));
        if (!found.hasMatch())
            return;
        m_pid = found.captured(1).toLongLong();
        m_released = m_folder.filePath(QStringLiteral("released"));
        const QString script = QStringLiteral(
            "kill -STOP \"$1\"; end=$(( $(date +%s) + $3 )); "
            "while [ ! -e \"$2\" ] && [ \"$(date +%s)\" -lt \"$end\" ]; do sleep 0.05; done; "
            "kill -CONT \"$1\"");
        if (!QProcess::startDetached(QStringLiteral("setsid"),
                                     {"sh", "-c", script, "sh", QString::number(m_pid), m_released,
                                      QString::number(safety.count())}))
            return;
        m_held = waitUntil([this] { return state() == 'T'; }, 10000);
    }

    ~HeldAccessibilityLauncher() { release(); }

    HeldAccessibilityLauncher(const HeldAccessibilityLauncher&) = delete;
    HeldAccessibilityLauncher& operator=(const HeldAccessibilityLauncher&) = delete;

    bool isHeld() const { return m_held; }

    // Lets the launcher answer again; true once it runs. Resumed from here at once: the keeper
    // looks for its file only every 50 ms, and each look starts processes that a loaded machine
    // is slow to start, while a press waits for the answer a bounded time.
    bool release()
    {
        if (!m_held)
            return true;
        ::kill(pid_t(m_pid), SIGCONT);
        QFile released(m_released);
        released.open(QIODevice::WriteOnly);
        released.close();
        m_held = !waitUntil([this] { return state() != 'T'; }, 10000);
        return !m_held;
    }

private:
    // The process's state letter in /proc: 'T' while stopped.
    char state() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        const qsizetype after = line.lastIndexOf(')');
        return after >= 0 && after + 2 < line.size() ? line.at(after + 2) : 0;
    }

    QTemporaryDir m_folder;
    QString m_released;
    qint64 m_pid = 0;
    bool m_held = false;
};
