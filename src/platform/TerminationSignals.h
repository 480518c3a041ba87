#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal, so that a request to end (the session
// logging out, Ctrl+C, kill) takes the program's own orderly quit road instead of ending it
// mid-write. The handler only writes the signal's number to a pipe (async-signal-safe); the
// pipe's reader runs on the thread this object lives in. Only one may exist at a time, since
// signal handlers belong to the whole process; the previous handlers come back when it goes.
class TerminationSignals final : public QObject
{
    Q_OBJECT

public:
    // Throws std::logic_error when another one exists, std::system_error when the pipe or a
    // handler cannot be set up.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    // One of SIGTERM, SIGINT or SIGHUP arrived.
    void received(int signalNumber);

private:
    void readPending();

    struct Handlers;
    std::unique_ptr<Handlers> m_handlers;
    QSocketNotifier* m_notifier = nullptr;
};
