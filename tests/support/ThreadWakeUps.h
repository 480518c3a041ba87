#pragma once

#include <QDir>
#include <QFile>
#include <QString>

// The wake-ups of a process's threads called `name` (a thread's name is cut to 15 characters),
// summed: the times they went to sleep, their voluntary context switches. A busy machine's
// preemptions are not theirs.
inline qint64 threadWakeUps(qint64 pid, const QByteArray& name)
{
    const auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    qint64 wakeUps = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (read(tasks + u'/' + task + QStringLiteral("/comm")).trimmed() != name)
            continue;
        for (const QByteArray& line :
             read(tasks + u'/' + task + QStringLiteral("/status")).split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                wakeUps += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return wakeUps;
}
