#pragma once

#include "support/Wait.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <utility>

// The program in a process of its own, with the environment and working folder given; its
// standard error kept line by line.
class Program
{
public:
    Program(const QProcessEnvironment& env, const QString& executable, const QStringList& arguments,
            const QString& workingFolder = {})
    {
        m_process.setProcessEnvironment(env);
        if (!workingFolder.isEmpty())
            m_process.setWorkingDirectory(workingFolder);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
            m_buffer.append(m_process.readAllStandardError());
            qsizetype end;
            while ((end = m_buffer.indexOf('\n')) >= 0) {
                lines.append(QString::fromUtf8(m_buffer.left(end)));
                m_buffer.remove(0, end + 1);
            }
        });
        m_process.start(executable, arguments);
    }
    ~Program()
    {
        if (running()) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Up once its shortcut is grabbed. A start took more than 15 s at a load of 60 to 90 on
    // eight cores; only a hang reaches this.
    bool waitReady()
    {
        return waitForLine(QStringLiteral("qa registered shortcut=Ctrl+Alt+Space"), 90000);
    }
    bool waitForLine(const QString& line, int ms = 10000) const
    {
        return waitUntil([&] { return lines.contains(line); }, ms);
    }
    bool waitForLines(const QString& line, qsizetype count, int ms = 10000) const
    {
        return waitUntil([&] { return lines.count(line) >= count; }, ms);
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // SIGTERM, then the exit; false when it did not end by itself.
    bool terminate()
    {
        m_process.terminate();
        return waitUntil([&] { return !running(); }, 10000) &&
               m_process.exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return m_process.exitCode(); }
    bool waitFinished(int ms) const
    {
        return waitUntil([&] { return !running(); }, ms);
    }

    QStringList lines;

private:
    QProcess m_process;
    QByteArray m_buffer;
};

// `env` with the program's home and each of its XDG folders in `home`, as a user of its own.
inline QProcessEnvironment inOwnFolders(QProcessEnvironment env, const QString& home)
{
    env.insert(QStringLiteral("HOME"), home);
    for (const auto& [name, folder] :
         {std::pair{"XDG_RUNTIME_DIR", "run"}, std::pair{"XDG_CONFIG_HOME", "config"},
          std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"}})
        env.insert(QLatin1String(name), home + u'/' + QLatin1String(folder));
    return env;
}
