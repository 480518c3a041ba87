/*
 * Keeps a tray icon and its popover in step with a model that is read through callbacks. refresh
 * takes one snapshot of the state and derives the symbol, colour, tooltip and popover visibility
 * from it; modelChanged queues that work for the event loop. A tray click goes to togglePopover,
 * which uses the time of the popover's last closing to tell a closing click from an opening one.
 */
#include "panels/StatusBarController.h"

#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDateTime>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>

Q_LOGGING_CATEGORY(statusLog, "status-item")

namespace {

// A click on the tray icon while the popover is open first closes the popup (a click outside
// it), then reaches the icon: within this time that click only closes it.
constexpr qint64 reopenGuardMs = 300;

QColor templateColor()
{
    return QColor(236, 236, 240);
}

QColor systemRed()
{
    return QColor(255, 59, 48);
}

} // namespace

StatusBarController::StatusBarController(Model model, QObject* parent)
    : QObject(parent)
    , m_model(std::move(model))
{
    // Made without a parent, which is why the destructor deletes it.
    m_popover = new MenuPopoverView(m_model.popoverState, m_model.actions);
    m_popover->onShown = [this] {
        if (m_model.prepareTarget)
            m_model.prepareTarget();
    };
    // Recorded for each closing, whatever caused it; togglePopover compares the next tray click
    // with it.
    connect(m_popover, &MenuPopoverView::closed, this,
            [this] { m_closedAt = QDateTime::currentMSecsSinceEpoch(); });
    installStatusItem();
}

StatusBarController::~StatusBarController()
{
    delete m_popover;
    if (m_statusItem)
        m_statusItem->hide();
}

// Whole seconds, rounded down, with hours shown only when there are some: 65,999 ms gives "1:05",
// 3,725,000 ms gives "1:02:05", and a negative time gives "0:00".
QString StatusBarController::clock(qint64 milliseconds)
{
    const qint64 seconds = std::max<qint64>(milliseconds, 0) / 1000;
    const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

void StatusBarController::installStatusItem()
{
    if (m_statusItem)
        return;
    // The item is still created below: Qt shows it by itself if a tray turns up later.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCWarning(statusLog) << "No system tray here: Ondrel stays reachable through its "
                                "shortcut and its main window.";
        if (onTrayUnavailable)
            onTrayUnavailable();
    }
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The main click and the context click do the same; double and middle clicks are
                // ignored.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
                    togglePopover();
            });
    // Sets the icon before the item is shown, as Qt warns about a tray item shown without one.
    refresh();
    m_statusItem->show();
    if (QCoreApplication::arguments().contains(QStringLiteral("--qa-status-log")))
        fputs("qa status item installed\n", stderr);
}

// Runs refresh after control returns to the event loop, so the state is read once the change in
// progress has finished. Several calls in a row queue several refreshes, each with a fresh
// snapshot.
void StatusBarController::modelChanged()
{
    QPointer<StatusBarController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->refresh();
    });
}

void StatusBarController::refresh()
{
    if (!m_statusItem || !m_model.state)
        return;
    const StatusBarState state = m_model.state();
    const std::optional<QString> clockText =
        state.notesElapsedMs ? std::optional<QString>(clock(*state.notesElapsedMs)) : std::nullopt;
    // Dictation takes the symbol before a running note, but the colour below depends on the note
    // alone: with both active the waveform is shown in red.
    if (state.phase.kind() == DictationPhase::Kind::recording)
        m_symbol = QStringLiteral("waveform.circle.fill");
    else if (clockText)
        m_symbol = QStringLiteral("record.circle.fill");
    else
        m_symbol = QStringLiteral("mic.circle.fill");
    m_template = !clockText;
    const std::optional<QColor> hostColor =
        m_template && m_model.trayForeground ? m_model.trayForeground() : std::nullopt;
    m_iconColor = !m_template ? systemRed() : hostColor.value_or(templateColor());
    // The fallback colour is near white, so it gets a dark outline to stay visible on a light
    // tray. A colour supplied by the host needs none.
    m_iconOutlined = m_template && !hostColor;
    m_statusItem->setIcon(Symbols::icon(m_symbol, 22, m_iconColor,
                                        m_iconOutlined ? QColor(20, 20, 24, 230) : QColor()));
    // A tray icon has no title of its own: the clock goes into the tooltip with the status.
    m_title = clockText.value_or(QStringLiteral("Ondrel"));
    m_statusText =
        clockText ? QStringLiteral("Recording a note, ") + *clockText : state.statusTitle;
    m_statusItem->setToolTip(QStringLiteral("Ondrel - ") + m_statusText);
    if (m_popover) {
        // The popover is put away while dictation records or transcribes; in other phases an open
        // one is updated in place.
        if (state.phase.kind() == DictationPhase::Kind::recording ||
            state.phase.kind() == DictationPhase::Kind::transcribing)
            m_popover->hide();
        else if (m_popover->isVisible())
            m_popover->refresh();
    }
}

// Some platforms cannot tell where the icon is and report an empty rectangle, which becomes
// nullopt here.
std::optional<QRect> StatusBarController::iconGeometry() const
{
    const QRect geometry = m_statusItem ? m_statusItem->geometry() : QRect();
    if (geometry.isValid() && !geometry.isEmpty())
        return geometry;
    return std::nullopt;
}

// Without a known icon position the pointer serves as the anchor, since the click that opens the
// popover has just happened there.
QRect StatusBarController::iconAnchor() const
{
    return iconGeometry().value_or(QRect(QCursor::pos(), QSize(1, 1)));
}

void StatusBarController::togglePopover()
{
    if (!m_statusItem || !m_popover)
        return;
    if (m_popover->isVisible()) {
        m_popover->hide();
        return;
    }
    // A click 120 ms after the closing is swallowed, one at 300 ms or later opens the popover. A
    // negative m_closedAt skips the test.
    if (m_closedAt >= 0 && QDateTime::currentMSecsSinceEpoch() - m_closedAt < reopenGuardMs)
        return;
    if (m_model.prepareTarget)
        m_model.prepareTarget();
    m_popover->popup(iconAnchor());
}
