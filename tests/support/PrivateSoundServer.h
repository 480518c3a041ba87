#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A sound server of the test's own. The test may kill it and start it again, or freeze it
// (SIGSTOP) to play a hanging server, without touching the shared test services. It ends with the
// thread that started it, whatever way that ends.
class PrivateSoundServer
{
public:
    enum class Layout
    {
        // A 16 kHz mono null source "mic" as its default source.
        nullMicrophone,
        // As the shared test services have it: "speakers", a 16 kHz mono null sink, and
        // "microphone", a remap of its monitor, the defaults.
        speakersAndMicrophone,
    };

    explicit PrivateSoundServer(Layout layout = Layout::nullMicrophone);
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

// A sound server of the test's own in the shared services' layout, made this process's server
// (PULSE_SERVER, which the programs it starts inherit) while it lives. A test that loads or
// unloads modules, or records through an echo canceller, can then take down no server but its
// own: on the shared one, an abort failed every later test of the set.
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
    PrivateSoundServer m_server{PrivateSoundServer::Layout::speakersAndMicrophone};
    QByteArray m_previous;
    bool m_ready = false;
};
