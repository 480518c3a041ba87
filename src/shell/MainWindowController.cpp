#include "shell/MainWindowController.h"

#include "platform/Defaults.h"
#include "platform/FreeMemory.h"
#include "platform/X11PanelHints.h"
#include "shell/MainMenu.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QPixmapCache>
#include <QScreen>
#include <QTimer>
#include <QWindowStateChangeEvent>

namespace {

// The part of a frame that must be on a screen for the window to count as reachable: its top
// strip, where the title bar is grabbed.
constexpr int reachableWidth = 100;
constexpr int reachableHeight = 20;

} // namespace

MainWindowController::MainWindowController(Defaults& defaults, ContentFactory content,
                                           QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_content(std::move(content))
{
    m_saveTimer = new QTimer(this);
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(300);
    connect(m_saveTimer, &QTimer::timeout, this, &MainWindowController::saveFrame);
    build();
}

void MainWindowController::build()
{
    m_window = std::make_unique<QMainWindow>();
    m_window->setWindowTitle(QStringLiteral("Ondrel"));
    QPalette palette = m_window->palette();
    palette.setColor(QPalette::Window, Theme::windowBackground());
    m_window->setPalette(palette);
    m_window->setAutoFillBackground(true);

    MainMenu::install(*m_window, {
                                     .about =
                                         [this] {
                                             if (onAbout)
                                                 onAbout();
                                         },
                                     .settings =
                                         [this] {
                                             if (onSettings)
                                                 onSettings();
                                         },
                                     .hide =
                                         [this] {
                                             orderOut();
                                             visibilityChanged();
                                         },
                                     .quit =
                                         [this] {
                                             if (onQuit)
                                                 onQuit();
                                         },
                                     .help =
                                         [this] {
                                             if (onHelp)
                                                 onHelp();
                                         },
                                 });

    QWidget* central = m_content ? m_content() : nullptr;
    if (!central)
        central = new QWidget;
    central->setMinimumSize(minimumContentSize);
    m_window->setCentralWidget(central);

    const std::optional<QRect> stored = parseFrame(m_defaults.string(frameKey).value_or(QString()));
    if (stored) {
        m_window->setGeometry(placedOnScreens(*stored));
    } else {
        // The menu bar is inside the frame: the content area gets the initial size.
        const QSize size(initialSize.width(),
                         initialSize.height() + m_window->menuBar()->sizeHint().height());
        QRect centred(QPoint(), size);
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            centred.moveCenter(screen->availableGeometry().center());
        m_window->setGeometry(placedOnScreens(centred));
    }

    m_window->installEventFilter(this);
}

MainWindowController::~MainWindowController()
{
    if (!m_window)
        return;
    m_window->removeEventFilter(this);
    if (m_saveTimer->isActive() || m_window->isVisible())
        saveFrame();
}

void MainWindowController::show(AppSection section)
{
    if (!m_window)
        build();
    if (onSelectSection)
        onSelectSection(section);
    if (m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    // Qt's own request is refused by window managers that prevent focus stealing when the
    // request comes from a background program (the tray, another copy's activation).
    X11::activateWindow(quint32(m_window->winId()));
    visibilityChanged();
}

void MainWindowController::orderOut()
{
    if (!m_window)
        return;
    m_window->hide();
    QTimer::singleShot(0, this, &MainWindowController::releaseHidden);
}

bool MainWindowController::isVisible() const
{
    return m_window && m_window->isVisible();
}

bool MainWindowController::isMiniaturized() const
{
    return m_window && m_window->isMinimized();
}

void MainWindowController::releaseHidden()
{
    // A minimized window is still in use; a dialog or menu running its own loop may belong to
    // it, and the next close tries again.
    if (!m_window || m_window->isVisible() || QApplication::activeModalWidget() ||
        QApplication::activePopupWidget())
        return;
    saveFrame();
    m_window->removeEventFilter(this);
    QMainWindow* window = m_window.release();
    // Its pages and their caches go with it; the allocator then hands the freed pages back.
    connect(window, &QObject::destroyed, this, [] {
        QPixmapCache::clear();
        QTimer::singleShot(0, [] { FreeMemory::giveBack(); });
    });
    // Deleted once the event loop is back from whatever delivered the close.
    window->deleteLater();
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_window.get())
        return false;
    switch (event->type()) {
    case QEvent::Close:
        saveFrame();
        // Once the window has finished closing.
        QTimer::singleShot(0, this, [this] {
            visibilityChanged();
            releaseHidden();
        });
        break;
    case QEvent::WindowStateChange: {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // A hidden window's state changes are the platform catching up, not the user's.
        if ((change->oldState() ^ m_window->windowState()) & Qt::WindowMinimized &&
            m_window->isVisible())
            visibilityChanged();
        break;
    }
    case QEvent::Move:
    case QEvent::Resize:
        if (m_window->isVisible())
            m_saveTimer->start();
        break;
    default:
        break;
    }
    return false;
}

void MainWindowController::saveFrame()
{
    m_saveTimer->stop();
    if (!m_window)
        return;
    const QRect frame = m_window->normalGeometry();
    if (frame.isValid())
        m_defaults.setString(frameKey, QStringLiteral("%1 %2 %3 %4")
                                           .arg(frame.x())
                                           .arg(frame.y())
                                           .arg(frame.width())
                                           .arg(frame.height()));
}

void MainWindowController::visibilityChanged()
{
    if (onVisibilityChanged)
        onVisibilityChanged();
}

std::optional<QRect> MainWindowController::parseFrame(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts[i].toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    const QRect frame(values[0], values[1], values[2], values[3]);
    if (frame.width() <= 0 || frame.height() <= 0)
        return std::nullopt;
    return frame;
}

QRect MainWindowController::placedOnScreens(const QRect& frame)
{
    const QRect strip(frame.topLeft(), QSize(frame.width(), reachableHeight));
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect shown = strip & screen->availableGeometry();
        if (shown.width() >= std::min(reachableWidth, frame.width()) &&
            shown.height() >= reachableHeight)
            return frame;
    }
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return frame;
    const QRect available = primary->availableGeometry();
    QRect placed(QPoint(), frame.size());
    placed.moveCenter(available.center());
    // A window larger than the screen keeps its top left corner, and so its title bar, on it.
    placed.moveTopLeft(
        QPoint(std::max(placed.left(), available.left()), std::max(placed.top(), available.top())));
    return placed;
}
