#include "support/PrivateSoundServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/prctl.h>

PrivateSoundServer::PrivateSoundServer(Layout layout)
{
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile config(m_dir.filePath(QStringLiteral("server.pa")));
    EXPECT_TRUE(config.open(QIODevice::WriteOnly));
    QString devices;
    switch (layout) {
    case Layout::nullMicrophone:
        devices = QStringLiteral("load-module module-null-source source_name=mic rate=16000 "
                                 "channels=1\n"
                                 "set-default-source mic\n");
        break;
    case Layout::speakersAndMicrophone:
        devices = QStringLiteral(
            "load-module module-null-sink sink_name=speakers rate=16000 channels=1 "
            "format=s16le sink_properties=device.description=Speakers\n"
            "load-module module-remap-source master=speakers.monitor source_name=microphone "
            "source_properties=device.description=Microphone\n"
            "set-default-sink speakers\n"
            "set-default-source microphone\n");
        break;
    }
    config.write(QStringLiteral("load-module module-native-protocol-unix socket=%1 "
                                "auth-anonymous=1\n")
                     .arg(socket())
                     .toUtf8() +
                 devices.toUtf8());
}

PrivateSoundServer::~PrivateSoundServer()
{
    stop();
}

bool PrivateSoundServer::start()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       m_dir.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    // Off the session bus: a killed server's bus name would keep the next one from starting.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("no-bus")));
    m_process.setProcessEnvironment(environment);
    // Ends with the thread that started it, also when a crash or a kill skips the destructor:
    // a benchmark runs under no reaper, and a frozen server left behind holds its clients.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // Without shared memory, as the shared test services run: a server aborted importing a block
    // of a client that had just gone.
    m_process.start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                     QStringLiteral("--realtime=no"), QStringLiteral("--high-priority=no"),
                     QStringLiteral("--no-cpu-limit=yes"), QStringLiteral("--disable-shm=yes"),
                     QStringLiteral("-n"), QStringLiteral("-F"),
                     m_dir.filePath(QStringLiteral("server.pa")),
                     QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr")});
    // Until it answers or ends; the bound is for a server that hangs, as a loaded machine takes
    // seconds to start one.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        QProcess probe;
        probe.start(QStringLiteral("pactl"),
                    {QStringLiteral("-s"), address(), QStringLiteral("info")});
        if (!probe.waitForFinished(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
            probe.kill();
            probe.waitForFinished();
            break;
        }
        if (probe.exitCode() == 0) {
            return true;
        }
        if (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(50)) {
            break; // it ended: its error says why
        }
    }
    m_process.waitForFinished(500);
    ADD_FAILURE() << "the private sound server did not start: "
                  << m_process.readAllStandardError().toStdString();
    return false;
}

void PrivateSoundServer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        thaw();
        m_process.kill();
        m_process.waitForFinished();
    }
}

void PrivateSoundServer::freeze()
{
    if (m_process.state() != QProcess::NotRunning && !m_frozen) {
        ::kill(pid_t(m_process.processId()), SIGSTOP);
        m_frozen = true;
    }
}

void PrivateSoundServer::thaw()
{
    if (m_frozen) {
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_frozen = false;
    }
}

OwnSoundServer::OwnSoundServer()
    : m_previous(qgetenv("PULSE_SERVER"))
{
    m_ready = m_server.start();
    if (m_ready) {
        qputenv("PULSE_SERVER", m_server.address().toUtf8());
    }
}

OwnSoundServer::~OwnSoundServer()
{
    if (m_ready) {
        qputenv("PULSE_SERVER", m_previous);
    }
}
