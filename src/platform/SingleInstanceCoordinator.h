#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

#include <sys/types.h>

class QLocalSocket;
class QSocketNotifier;

// One running copy of the program per user. Each copy that goes on launching listens on a socket
// of its own, "<runtime folder>/instance-<pid>.sock", and answers who it is, "activate" and
// "quit". At launch a new copy asks the others who they are and decides:
//   - a copy of the same executable is running: activate it and exit (a second start is a
//     reopen);
//   - this copy is not the installed one (~/.local/bin/ondrel): activate a running copy, the
//     installed one first, and exit; two copies would overwrite each other's settings;
//   - this is the installed copy: ask the others to quit and wait for them to end, so their last
//     settings writes land before this copy reads any; a copy that refuses is activated instead
//     and this one exits.
// Every wait is bounded: stale sockets and stopped peers, together, delay a launch by at most
// one `answerTimeout` (plus `quitTimeout` while quitting copies finish). Peers of another user are
// ignored on both ends. Any argument beginning with "--qa-" turns the rule off (and the copy is
// not announced).
class SingleInstanceCoordinator : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString runtimeHome;         // $XDG_RUNTIME_DIR; a folder in the state home when empty
        QString executable;          // this copy, canonical
        QString installedExecutable; // the installed copy, canonical when it exists
        QStringList arguments;       // the command line, the program first
        std::chrono::milliseconds answerTimeout{1000};
        std::chrono::milliseconds quitTimeout{5000};

        // From the environment, /proc/self/exe and `arguments`.
        static Settings standard(const QStringList& arguments);
    };

    // "~/.local/bin/ondrel" in the user's home (from $HOME), links resolved where it exists.
    static QString installedExecutablePath();

    explicit SingleInstanceCoordinator(Settings settings, QObject* parent = nullptr);
    ~SingleInstanceCoordinator() override;

    // Applies the rule once, at launch, before anything reads a setting. False: quit at once,
    // quietly. True: go on; the copy then listens for the requests of later copies.
    bool shouldContinueLaunching();

    // Another copy asks this one to come forward (a second start, or a copy from elsewhere).
    std::function<void()> onActivate;
    // The installed copy asks this one to quit. Answers at once whether it will quit (and then
    // starts quitting, for instance by a queued QCoreApplication::quit); no question may be
    // asked here, the asking copy waits only briefly. Without a handler the copy stays.
    std::function<bool()> onQuitRequested;

    // Whether the process at the other end of the connected Unix socket `fd` runs as `uid`
    // (SO_PEERCRED).
    static bool peerHasUid(int fd, uid_t uid);

    // The socket this copy listens on; empty when it does not.
    QString socketPath() const;

private:
    bool decide(const QString& folder);
    void listen(const QString& folder);
    void serve(QLocalSocket* socket);
    QByteArray answer(const QByteArray& request);

    Settings m_settings;
    // The socket this copy listens on, bound by its bytes, and what tells of a connection.
    int m_listenFd = -1;
    QString m_socketPath;
    std::unique_ptr<QSocketNotifier> m_listening;
};
