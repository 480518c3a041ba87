#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A sound server of the test's own, with a 16 kHz mono null source "mic" as its default source.
// The test may kill it and start it again, or freeze it (SIGSTOP) to play a hanging server,
// without touching the shared test services. It ends with the thread that started it, whatever
// way that ends.
class PrivateSoundServer
{
public:
    PrivateSoundServer();
    ~PrivateSoundServer();

    QString address() const { return QStringLiteral("unix:") + socket(); }

    // Starts it and waits until it answers; adds a test failure and returns false otherwise.
    bool start();
    void stop();
    // SIGSTOP and SIGCONT: a server that keeps its connections but answers nothing.
    void freeze();
    void thaw();

private:
    QString socket() const { return m_dir.filePath(QStringLiteral("native")); }

    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_frozen = false;
};
