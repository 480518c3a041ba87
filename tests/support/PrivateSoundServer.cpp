#include "support/PrivateSoundServer.h"

#include "support/TestEnvironment.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/prctl.h>

namespace {

const QString script = TestEnvironment::sourcePath(QStringLiteral("scripts/sound-server"));

} // namespace

PrivateSoundServer::PrivateSoundServer()
    : m_pipewire(qEnvironmentVariable("ONDREL_SOUND_SERVER") == QLatin1String("pipewire"))
{
    QDir(m_dir.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The configuration the shared test services have, from the script that starts them.
    QProcess configure;
    configure.start(script, {QStringLiteral("configure"), m_dir.path()});
    EXPECT_TRUE(configure.waitForFinished(30000) && configure.exitCode() == 0)
        << configure.readAllStandardError().toStdString();
}

PrivateSoundServer::~PrivateSoundServer()
{
    stop();
}

QString PrivateSoundServer::address() const
{
    return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("runtime/pulse/native"));
}

bool PrivateSoundServer::start()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       m_dir.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("HOME"), m_dir.path());
    // Off the session bus: a killed server's bus name would keep the next one from starting.
    // WirePlumber does not run without one: it has a bus of its own.
    const QString bus = m_dir.filePath(QStringLiteral("bus"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + bus);
    for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "WIREPLUMBER_CONFIG_DIR"}) {
        environment.remove(QString::fromLatin1(name));
    }
    // Its own configuration and state only (scripts/sound-server, start_server).
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       m_dir.filePath(QStringLiteral("pipewire")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"),
                       m_dir.filePath(QStringLiteral("pipewire-state")));
    environment.insert(QStringLiteral("PIPEWIRE_CONFIG_DIR"),
                       m_dir.filePath(QStringLiteral("pipewire")));

    const auto launch = [&](const QString& program, const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        // Ends with the thread that started it, also when a crash or a kill skips the
        // destructor: a benchmark runs under no reaper, and a frozen server left behind holds
        // its clients.
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // To a file: a pipe no one reads would stop a server that says much.
        process->setStandardOutputFile(log(), QIODevice::Append);
        process->setStandardErrorFile(log(), QIODevice::Append);
        process->start(program, arguments);
        m_processes.push_back(std::move(process));
    };
    stop();
    const QDeadlineTimer deadline(60000);
    if (m_pipewire) {
        QFile::remove(bus);
        launch(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--nopidfile"), QStringLiteral("--address=unix:path=") + bus});
        while (!QFile::exists(bus) && running() && !deadline.hasExpired()) {
            QThread::msleep(20);
        }
        // Its clients once it listens (the socket of a server that ended is no sign of it): a
        // pulse server that finds no PipeWire runs on without the layout ("Host is down").
        const QString socket = m_dir.filePath(QStringLiteral("runtime/pipewire-0"));
        QFile::remove(socket);
        launch(QStringLiteral("pipewire"), {});
        while (!QFile::exists(socket) && running() && !deadline.hasExpired()) {
            QThread::msleep(20);
        }
        launch(QStringLiteral("wireplumber"), {});
        launch(QStringLiteral("pipewire"),
               {QStringLiteral("-c"), QStringLiteral("pipewire-pulse.conf")});
    } else {
        // As the shared test services run it (scripts/sound-server, start_server): with a
        // desktop's real-time and raised priority, and without shared memory, as a server
        // aborted importing a block of a client that had just gone.
        launch(QStringLiteral("pulseaudio"),
               {QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                QStringLiteral("--realtime=yes"), QStringLiteral("--high-priority=yes"),
                QStringLiteral("--no-cpu-limit=yes"), QStringLiteral("--disable-shm=yes"),
                QStringLiteral("-n"), QStringLiteral("-F"),
                m_dir.filePath(QStringLiteral("pulse.pa")), QStringLiteral("--use-pid-file=no"),
                QStringLiteral("--log-target=stderr")});
    }
    // Until it answers with its layout in place, or ends; the bound is for a server that hangs,
    // as a loaded machine takes seconds to start one.
    while (!deadline.hasExpired() && running()) {
        if (ready()) {
            return true;
        }
        QThread::msleep(50);
    }
    ADD_FAILURE() << "the private sound server did not start: " << errors().toStdString();
    stop();
    return false;
}

bool PrivateSoundServer::running() const
{
    return std::all_of(m_processes.begin(), m_processes.end(), [](const auto& process) {
        return process->state() != QProcess::NotRunning;
    });
}

bool PrivateSoundServer::ready()
{
    QProcess probe;
    probe.start(script, {QStringLiteral("ready"), m_dir.path()});
    if (!probe.waitForFinished(60000)) {
        probe.kill();
        probe.waitForFinished();
        return false;
    }
    return probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

QString PrivateSoundServer::errors() const
{
    QString text;
    for (const auto& process : m_processes) {
        if (process->state() == QProcess::NotRunning) {
            text += process->program() + QStringLiteral(" ended. ");
        }
    }
    QFile file(log());
    if (file.open(QIODevice::ReadOnly)) {
        text += QStringLiteral("Its output: ") + QString::fromLocal8Bit(file.readAll().right(4000));
    }
    return text;
}

void PrivateSoundServer::stop()
{
    thaw();
    for (auto& process : m_processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    m_processes.clear();
}

void PrivateSoundServer::freeze()
{
    if (!m_processes.empty() && m_processes.back()->state() != QProcess::NotRunning && !m_frozen) {
        ::kill(pid_t(m_processes.back()->processId()), SIGSTOP);
        m_frozen = true;
    }
}

void PrivateSoundServer::thaw()
{
    if (m_frozen) {
        ::kill(pid_t(m_processes.back()->processId()), SIGCONT);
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
