#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

// Whether the session's accessibility (AT-SPI) is switched on, as a cached value that the main
// thread reads without waiting: reading the switch over D-Bus can stall for as long as the bus
// launcher takes to answer. Every read and write is asynchronous; a change made by another
// program arrives through the property's change signal, so nobody has to poll.
class AccessibilityStatus final : public QObject
{
    Q_OBJECT

public:
    // Starts the first read on the session bus.
    explicit AccessibilityStatus(QObject* parent = nullptr);
    ~AccessibilityStatus() override;

    // False until the first answer, and while no AT-SPI bus answers.
    bool isEnabled() const { return m_enabled; }
    // Whether an answer has come: a read's reply, news of a change, or word that no bus is there.
    bool isKnown() const { return m_known; }
    // Finishes once an answer has come, or after as long as a read may take: a decision just
    // after the start waits for the launcher's first answer instead of taking "not yet" for off.
    // Reads again when no read is on its way.
    QCoro::Task<void> waitUntilKnown();

    // Reads the switch again; changed() follows when the answer differs.
    void refresh();
    // Switches accessibility on for the session (what a trust prompt does here).
    void requestEnable();

signals:
    // The cached value changed.
    void changed();
    // The first answer came.
    void known();

private slots:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changedProperties,
                             const QStringList& invalidatedProperties);

private:
    void setEnabled(bool enabled);
    void logFailure(const QString& what, const QString& message);

    bool m_connected = false;
    bool m_enabled = false;
    bool m_known = false;
    int m_readsOnTheirWay = 0;
    bool m_failureLogged = false;
    // Counts the launcher's announcements: a read asked before the latest one may be answered
    // after it (the bus does not order a reply behind a signal here) and must not undo it.
    quint64 m_announcements = 0;
};
