#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// A sound server of the test's own, of the kind the shared test services run
// (ONDREL_SOUND_SERVER: PulseAudio, or PipeWire's pulse server) and in their layout:
// "speakers", a 16 kHz mono null sink, and "microphone", a mono remap of its monitor, the
// defaults. The test may kill it and start it again, or freeze it (SIGSTOP) to play a hanging
// server, without touching the shared test services. It ends with the thread that started it,
// whatever way that ends.
class PrivateSoundServer
{
public:
    PrivateSoundServer();
    ~PrivateSoundServer();

    QString address() const;

    // Starts it and waits until it answers; adds a test failure and returns false otherwise.
    bool start();
    void stop();
    // SIGSTOP and SIGCONT of the process that speaks to clients: a server that keeps its
    // connections but answers nothing.
    void freeze();
    void thaw();

private:
    bool ready();
    bool running() const;
    QString errors() const;
    QString log() const { return m_dir.filePath(QStringLiteral("server.log")); }

    QTemporaryDir m_dir;
    bool m_pipewire = false;
    // PulseAudio; or a bus, pipewire, wireplumber and pipewire-pulse, the last speaking to
    // clients.
    std::vector<std::unique_ptr<QProcess>> m_processes;
    bool m_frozen = false;
};

// A sound server of the test's own, made this process's server (PULSE_SERVER, which the
// programs it starts inherit) while it lives. A test that loads or unloads modules, or records
// through an echo canceller, can then take down no server but its own: on the shared one, an
// abort failed every later test of the set.
class OwnSoundServer
{
public:
    // Adds a test failure when the server does not start; ready() then says false.
    OwnSoundServer();
    ~OwnSoundServer();
    OwnSoundServer(const OwnSoundServer&) = delete;
    OwnSoundServer& operator=(const OwnSoundServer&) = delete;

    bool ready() const { return m_ready; }
    QString address() const { return m_server.address(); }

private:
    PrivateSoundServer m_server;
    QByteArray m_previous;
    bool m_ready = false;
};
