#pragma once

#include "support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <functional>

// A test application in a process of its own, driven over standard input, reporting on
// standard output line by line.
class TargetProcess
{
public:
    TargetProcess(const QString& program, const QStringList& arguments)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_buffer.append(m_process.readAllStandardOutput());
            qsizetype end;
            while ((end = m_buffer.indexOf('\n')) >= 0) {
                lines.append(QString::fromUtf8(m_buffer.left(end)));
                m_buffer.remove(0, end + 1);
            }
        });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
    }
    ~TargetProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    // Waits for the READY line; false when the application did not come up.
    bool waitReady()
    {
        if (!waitUntil([this] { return !linesStartingWith(QStringLiteral("READY")).isEmpty(); },
                       10000))
            return false;
        pid = linesStartingWith(QStringLiteral("READY")).constFirst().section(' ', 1).toInt();
        return pid > 0;
    }

    // Sends a command and waits until the application has carried it out.
    bool command(const QString& line)
    {
        const qsizetype done = linesStartingWith(QStringLiteral("DONE")).size();
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        return waitUntil([&] { return linesStartingWith(QStringLiteral("DONE")).size() > done; });
    }

    // The same without turning this process's event loop: accessibility events the command
    // causes stay queued here, as they may when the application changes faster than we look.
    bool commandHoldingEvents(const QString& line)
    {
        const qsizetype done = linesStartingWith(QStringLiteral("DONE")).size();
        m_process.write((line + QLatin1Char('\n')).toUtf8());
        m_process.waitForBytesWritten(1000);
        QElapsedTimer timer;
        timer.start();
        while (linesStartingWith(QStringLiteral("DONE")).size() <= done) {
            if (timer.elapsed() > 5000)
                return false;
            m_process.waitForReadyRead(100);
        }
        return true;
    }

    QStringList linesStartingWith(const QString& prefix) const
    {
        QStringList found;
        for (const QString& line : lines)
            if (line.startsWith(prefix))
                found.append(line);
        return found;
    }

    // The last reported text of a field.
    QString lastText(const QString& field) const
    {
        const QStringList changes = linesStartingWith(QStringLiteral("CHANGED ") + field + ": [");
        if (changes.isEmpty())
            return {};
        QString line = changes.constLast();
        line.remove(0, field.size() + 11);
        line.chop(1);
        return line;
    }

    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }

    QStringList lines;
    qint32 pid = 0;

private:
    QProcess m_process;
    QByteArray m_buffer;
};

// Runs a command line tool while this process keeps serving the X clipboard to it.
inline QByteArray runServingEvents(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000);
    return process.readAllStandardOutput();
}
