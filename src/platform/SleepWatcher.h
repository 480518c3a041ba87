#pragma once

#include <QObject>

#include <memory>

class QDBusConnection;

// Tells when the computer wakes from sleep, so that what the X server or the desktop dropped
// while it slept (global shortcuts) can be set up again. Follows systemd-logind's
// PrepareForSleep signal; without a system bus or logind it never fires.
class SleepWatcher final : public QObject
{
    Q_OBJECT

public:
    // Watches logind on the system bus.
    explicit SleepWatcher(QObject* parent = nullptr);
    // Watches the sender named org.freedesktop.login1 on `bus` (tests use a private bus).
    explicit SleepWatcher(const QDBusConnection& bus, QObject* parent = nullptr);
    ~SleepWatcher() override;

signals:
    // The computer woke up.
    void resumed();

private slots:
    void onPrepareForSleep(bool goingToSleep);

private:
    // The connection we listen on; null when there is none.
    std::unique_ptr<QDBusConnection> m_bus;
};
