/*
 * Keeps a cached copy of the session's accessibility switch up to date through asynchronous D-Bus
 * calls. The constructor subscribes to the property's change signal before it sends the first
 * read, so a change made between the two is not missed. Replies and signals both end in
 * setEnabled, the one place that emits changed and known, and m_announcements settles which is
 * newer when they cross. Switching on is followed by a read, so the cache takes the value the bus
 * reports and not the one asked for.
 */
#include "platform/AccessibilityStatus.h"

#include "platform/AtSpiStatusBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>

#include <qcoro/qcorosignal.h>

#include <chrono>

// Takes the one failure line that logFailure lets through per object.
Q_LOGGING_CATEGORY(lcAccessibilityStatus, "accessibility.status")

namespace {

// Limits each D-Bus call and also the wait in waitUntilKnown.
constexpr int callTimeoutMs = 2000;
// Connect and disconnect look the slot up by this text at run time, so it must change together
// with the slot's declaration.
const char* const propertiesChangedSlot =
    SLOT(onPropertiesChanged(QString, QVariantMap, QStringList));

// Get and Set both start with the interface and the property name; requestEnable appends the value
// as a third argument.
QDBusMessage propertiesCall(const QString& method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        AtSpiStatusBus::service, AtSpiStatusBus::path, AtSpiStatusBus::propertiesInterface, method);
    message << QString(AtSpiStatusBus::statusInterface) << QString(AtSpiStatusBus::enabledProperty);
    return message;
}

} // namespace

AccessibilityStatus::AccessibilityStatus(QObject* parent)
    : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logFailure(QStringLiteral("no session bus"), bus.lastError().message());
        // Without a bus no answer can come, so "off" counts as known at once; otherwise
        // waitUntilKnown would sit out its whole timeout.
        m_known = true;
        return;
    }
    m_connected = bus.connect(AtSpiStatusBus::service, AtSpiStatusBus::path,
                              AtSpiStatusBus::propertiesInterface,
                              QStringLiteral("PropertiesChanged"), this, propertiesChangedSlot);
    refresh();
}

AccessibilityStatus::~AccessibilityStatus()
{
    if (m_connected)
        QDBusConnection::sessionBus().disconnect(
            AtSpiStatusBus::service, AtSpiStatusBus::path, AtSpiStatusBus::propertiesInterface,
            QStringLiteral("PropertiesChanged"), this, propertiesChangedSlot);
}

QCoro::Task<void> AccessibilityStatus::waitUntilKnown()
{
    if (m_known)
        co_return;
    if (m_readsOnTheirWay == 0)
        refresh();
    // Bounded, so that a launcher that never answers holds no decision for long.
    co_await qCoro(this, &AccessibilityStatus::known, std::chrono::milliseconds(callTimeoutMs));
}

void AccessibilityStatus::refresh()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Counted only once a call is certain to go out and counted down before any return in the
    // handler, so zero means that no reply is outstanding.
    ++m_readsOnTheirWay;
    // Parented to this object: a reply that arrives after it is gone is dropped.
    auto* watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(propertiesCall(QStringLiteral("Get")), callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, asked = m_announcements](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                --m_readsOnTheirWay;
                const QDBusPendingReply<QDBusVariant> reply = *finished;
                // If the count was 3 when the read was sent and a signal has made it 4 since, the
                // reply is dropped: the signal's value, or the read it started, is newer.
                if (asked != m_announcements)
                    return;
                if (reply.isError()) {
                    logFailure(QStringLiteral("reading"), reply.error().message());
                    // A slow answer says nothing, so a first one is asked again until it comes;
                    // no AT-SPI bus at all means off.
                    const auto type = reply.error().type();
                    if (type != QDBusError::NoReply && type != QDBusError::Timeout)
                        setEnabled(false);
                    else if (!m_known)
                        refresh();
                    return;
                }
                setEnabled(reply.value().variant().toBool());
            });
}

void AccessibilityStatus::requestEnable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage set = propertiesCall(QStringLiteral("Set"));
    // The Properties interface takes the value as a variant, so a plain bool would go out with the
    // wrong signature.
    set << QVariant::fromValue(QDBusVariant(true));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(set, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<> reply = *finished;
                if (reply.isError())
                    logFailure(QStringLiteral("switching on"), reply.error().message());
                // Not every launcher announces the change: read it back.
                refresh();
            });
}

void AccessibilityStatus::onPropertiesChanged(const QString& interface,
                                              const QVariantMap& changedProperties,
                                              const QStringList& invalidatedProperties)
{
    if (interface != AtSpiStatusBus::statusInterface)
        return;
    const QString property = AtSpiStatusBus::enabledProperty;
    if (changedProperties.contains(property)) {
        // Raised before setEnabled, whose changed signal may lead a slot to call refresh: that
        // read then counts as asked after this announcement.
        ++m_announcements;
        setEnabled(changedProperties.value(property).toBool());
    } else if (invalidatedProperties.contains(property)) {
        // The signal names the property without its value. Counting first makes earlier reads
        // stale and the one started here current.
        ++m_announcements;
        refresh();
    }
}

void AccessibilityStatus::setEnabled(bool enabled)
{
    const bool first = !m_known;
    // Set before either signal, so a slot that asks isKnown gets true. A first answer of "on"
    // emits changed and then known; a first "off" emits known alone, as m_enabled starts false.
    m_known = true;
    if (enabled != m_enabled) {
        m_enabled = enabled;
        emit changed();
    }
    if (first)
        emit known();
}

void AccessibilityStatus::logFailure(const QString& what, const QString& message)
{
    // Polling would repeat the same complaint every few seconds.
    if (m_failureLogged)
        return;
    m_failureLogged = true;
    qCInfo(lcAccessibilityStatus) << "accessibility status," << what << ":" << message;
}
