/*
 * Turns X window ids into applications: a window gives a process id, and the window's properties
 * together with /proc give the names. A change of the active window reaches the event filter,
 * which defers to activeWindowChanged(), and that emits a signal only when the process differs
 * from the last one. Each application handed out carries a life object backed by a pidfd; the same
 * object sits in m_watches while the process runs, and its notifier reports the end. Both paths
 * share m_lastActive.
 */
#include "platform/X11WindowSystem.h"

#include "platform/X11Support.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// The root names a check window, and that window must name itself: if the root says 0x400001, the
// same property on 0x400001 must also hold 0x400001. If that window is gone, or its id now belongs
// to a window without the property, the answer is no.
bool windowManagerAlive()
{
    const quint32 root = X11::rootWindow();
    const auto check = X11::cardinalProperty(root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    if (!check || *check == 0)
        return false;
    // A crashed window manager leaves the root's property behind; its own window then is gone.
    const auto self = X11::cardinalProperty(*check, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    return self && *self == *check;
}

bool hasClass(quint32 window)
{
    return !X11::windowClass(window).second.isEmpty() || !X11::windowClass(window).first.isEmpty();
}

// From the window with the input focus up to the client window that carries WM_CLASS.
quint32 focusedClientWindow()
{
    xcb_connection_t* c = X11::connection();
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // The focus values 0 (none) and 1 (pointer root) are not windows, so there is nothing to climb
    // from.
    if (!focus || focus->focus <= XCB_INPUT_FOCUS_POINTER_ROOT)
        return 0;
    const quint32 root = X11::rootWindow();
    quint32 window = focus->focus;
    // Toolkits may put the focus on an inner window, and window managers wrap clients in frames,
    // hence the climb through the parents. The depth limit bounds the number of round trips if the
    // tree changes on the way.
    for (int depth = 0; window != 0 && window != root && depth < 32; ++depth) {
        if (hasClass(window))
            return window;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            return 0;
        window = tree->parent;
    }
    return 0;
}

// With a live window manager its word is final: a missing or zero property means no active window,
// and the input focus is not consulted.
quint32 activeWindow()
{
    if (windowManagerAlive()) {
        const auto active =
            X11::cardinalProperty(X11::rootWindow(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        return active.value_or(0);
    }
    return focusedClientWindow();
}

// Callers must have checked the connection. The read covers at most 4096 windows, as its length
// counts 32-bit items, while the reply's length counts bytes, hence the division by 4.
std::vector<quint32> clientWindows(const char* list)
{
    xcb_connection_t* c = X11::connection();
    const auto cookie =
        xcb_get_property(c, 0, X11::rootWindow(), X11::atom(list), XCB_ATOM_WINDOW, 0, 4096);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 32)
        return {};
    const auto* data = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
    return {data, data + xcb_get_property_value_length(reply.get()) / 4};
}

QString executableName(qint32 pid)
{
    // The link cannot be read for processes of other accounts; comm can, but the kernel cuts it to
    // 15 characters and ends it with a newline, which trimmed() removes.
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!target.isEmpty())
        return QFileInfo(target).fileName();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromUtf8(comm.readAll()).trimmed();
    return {};
}

// Returns -1 when the system headers lack the call or the kernel refuses it, for example because
// the process is already gone.
int openPidfd(qint32 pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid)
    return -1;
#endif
}

} // namespace

// One process's end: its pidfd turns readable when the process exits.
class X11WindowSystem::Watch final : public ProcessLife
{
public:
    explicit Watch(qint32 pid)
        : m_fd(openPidfd(pid))
    {}
    ~Watch() override
    {
        // The notifier goes first, so that it never watches a closed descriptor. It has no parent;
        // this object owns it.
        delete notifier;
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Without a pidfd the process counts as ended. Otherwise the zero timeout makes this a query
    // that does not wait. The descriptor stays bound to its process, so a reused pid cannot make
    // an ended one look alive.
    bool hasExited() const override
    {
        if (m_fd < 0)
            return true;
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    int fd() const { return m_fd; }

    QSocketNotifier* notifier = nullptr;

private:
    int m_fd;
};

class X11WindowSystem::Filter final : public QAbstractNativeEventFilter
{
public:
    explicit Filter(X11WindowSystem* owner)
        : m_owner(owner)
    {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client with SendEvent; masking it lets both
        // kinds match.
        if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
            return false;
        auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->window == X11::rootWindow() &&
            notify->atom == X11::atom("_NET_ACTIVE_WINDOW")) {
            // Answer after Qt has seen the event; a reaction inside the filter could re-enter.
            QTimer::singleShot(0, m_owner, [owner = m_owner] { owner->activeWindowChanged(); });
        }
        // False leaves the event to Qt, which has its own use for property changes.
        return false;
    }

private:
    X11WindowSystem* m_owner;
};

X11WindowSystem::X11WindowSystem(QObject* parent)
    : WindowSystem(parent)
    , m_filter(std::make_unique<Filter>(this))
{
    X11::installErrorHandler();
    xcb_connection_t* c = X11::connection();
    if (!c)
        return;
    // Add property changes of the root window to what Qt already selected there.
    const quint32 root = X11::rootWindow();
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, root), nullptr));
    // Setting the mask replaces this connection's whole selection on the root, so Qt's bits must
    // be carried over or Qt would stop getting its events.
    const quint32 mask =
        (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    QCoreApplication::instance()->installNativeEventFilter(m_filter.get());
    // Records the application already in front, so that the next notification for the same process
    // emits nothing.
    if (auto front = frontmostApplication())
        m_lastActive = front->processIdentifier;
}

X11WindowSystem::~X11WindowSystem()
{
    // The application object does not own the filter, so it must let go before m_filter is
    // destroyed. It may itself be gone by now.
    if (auto* app = QCoreApplication::instance())
        app->removeNativeEventFilter(m_filter.get());
}

// Moving between two windows of one process is no change. Having no active application is recorded
// as 0 but not announced, so the sequence 100, none, 100 emits for 100 again.
void X11WindowSystem::activeWindowChanged()
{
    const auto front = frontmostApplication();
    const qint32 pid = front ? front->processIdentifier : 0;
    if (pid == m_lastActive)
        return;
    m_lastActive = pid;
    if (pid != 0)
        emit applicationActivated(pid);
}

// Hands out one shared watch per running process. A cached watch whose process has ended is passed
// over and replaced, since the pid may now belong to another process. A watch without a pidfd is
// returned but not kept: it reports an exit at once and has no notifier to remove it from the
// table.
std::shared_ptr<const ProcessLife> X11WindowSystem::lifeOf(qint32 pid)
{
    if (auto it = m_watches.constFind(pid); it != m_watches.constEnd() && !(*it)->hasExited())
        return *it;
    auto watch = std::make_shared<Watch>(pid);
    if (watch->fd() >= 0) {
        watch->notifier = new QSocketNotifier(watch->fd(), QSocketNotifier::Read);
        connect(watch->notifier, &QSocketNotifier::activated, this, [this, pid] {
            // A pidfd stays readable after the exit, so the notifier is switched off; otherwise it
            // would keep firing for as long as an application object holds the watch.
            auto it = m_watches.find(pid);
            if (it == m_watches.end())
                return;
            (*it)->notifier->setEnabled(false);
            m_watches.erase(it);
            // Forgets the pid, so that a new process which gets the same number is announced when
            // it comes to the front.
            if (m_lastActive == pid)
                m_lastActive = 0;
            emit applicationTerminated(pid);
        });
        m_watches.insert(pid, watch);
    }
    return watch;
}

// The identifier comes from the best source available: the desktop file id as written, then the
// class or the instance name in lower case, then the executable. A window of class "Editor"
// without a desktop id gets the identifier "editor" and the display name "Editor".
RunningApplication X11WindowSystem::applicationOf(quint32 window, qint32 pid)
{
    RunningApplication app;
    app.processIdentifier = pid;
    const auto [instance, windowClass] = X11::windowClass(window);
    QString desktopId = X11::textProperty(window, "_GTK_APPLICATION_ID");
    if (desktopId.isEmpty())
        desktopId = X11::textProperty(window, "_KDE_NET_WM_DESKTOP_FILE");
    // The suffix is eight characters long: "org.example.Editor.desktop" becomes
    // "org.example.Editor", so both spellings give the same identifier.
    if (desktopId.endsWith(QLatin1String(".desktop")))
        desktopId.chop(8);
    const QString exe = executableName(pid);
    if (!desktopId.isEmpty())
        app.bundleIdentifier = desktopId;
    else if (!windowClass.isEmpty())
        app.bundleIdentifier = QString::fromUtf8(windowClass).toLower();
    else if (!instance.isEmpty())
        app.bundleIdentifier = QString::fromUtf8(instance).toLower();
    else
        app.bundleIdentifier = exe;
    app.localizedName = !windowClass.isEmpty() ? QString::fromUtf8(windowClass) : exe;
    // Our own windows go by the name the application gave itself, whatever their class says.
    if (pid == qint32(QCoreApplication::applicationPid()) &&
        !QCoreApplication::applicationName().isEmpty())
        app.localizedName = QCoreApplication::applicationName();
    app.life = lifeOf(pid);
    return app;
}

std::optional<RunningApplication> X11WindowSystem::frontmostApplication()
{
    if (!X11::connection())
        return std::nullopt;
    const quint32 window = activeWindow();
    if (window == 0)
        return std::nullopt;
    const auto pid = X11::windowProcess(window);
    if (!pid)
        return std::nullopt;
    return applicationOf(window, *pid);
}

std::optional<RunningApplication> X11WindowSystem::runningApplication(qint32 processIdentifier)
{
    if (!X11::connection())
        return std::nullopt;
    // A process may own several windows with different properties. The active one describes it if
    // it is in front, otherwise its first window in the client list does.
    if (frontmostApplication().value_or(RunningApplication{}).processIdentifier ==
        processIdentifier)
        return frontmostApplication();
    for (quint32 window : clientWindows("_NET_CLIENT_LIST"))
        if (X11::windowProcess(window) == processIdentifier)
            return applicationOf(window, processIdentifier);
    return std::nullopt;
}

QList<RunningApplication> X11WindowSystem::runningApplications()
{
    QList<RunningApplication> apps;
    if (!X11::connection())
        return apps;
    for (quint32 window : clientWindows("_NET_CLIENT_LIST")) {
        const auto pid = X11::windowProcess(window);
        if (!pid)
            continue;
        // One entry per process, described by its first window in the list. Testing before
        // applicationOf() also saves the property reads for further windows.
        const bool known = std::any_of(apps.begin(), apps.end(),
                                       [&](const auto& a) { return a.processIdentifier == *pid; });
        if (!known)
            apps.append(applicationOf(window, *pid));
    }
    return apps;
}

void X11WindowSystem::activate(const RunningApplication& application)
{
    xcb_connection_t* c = X11::connection();
    if (!c)
        return;
    // The topmost window of the process in the stacking order is the one the user last saw.
    quint32 target = 0;
    // There is no break on purpose: the list runs from bottom to top, so the last match is the
    // topmost. With windows of the process at positions 2 and 5, the one at 5 is chosen.
    for (quint32 window : clientWindows("_NET_CLIENT_LIST_STACKING"))
        if (X11::windowProcess(window) == application.processIdentifier)
            target = window;
    if (target == 0)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = X11::atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2; // source: a pager, which window managers obey without question
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Tells the window manager which window is active at the moment of the request; 0 if there is
    // none.
    message.data.data32[2] = activeWindow();
    xcb_send_event(c, 0, X11::rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

bool X11WindowSystem::tapKeys(std::initializer_list<unsigned long> keysyms)
{
    xcb_connection_t* c = X11::connection();
    Display* dpy = X11::display();
    if (!c || !dpy)
        return false;
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present)
        return false;
    // All key codes are looked up before the first press. If the current layout lacks one of the
    // keysyms, nothing has been sent and no key is left held down.
    std::vector<xcb_keycode_t> codes;
    for (const unsigned long keysym : keysyms) {
        const xcb_keycode_t code = XKeysymToKeycode(dpy, KeySym(keysym));
        if (code == 0)
            return false;
        codes.push_back(code);
    }
    const quint32 root = X11::rootWindow();
    auto key = [&](quint8 type, xcb_keycode_t code) {
        xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    };
    for (const xcb_keycode_t code : codes)
        key(XCB_KEY_PRESS, code);
    // Releasing in reverse keeps the modifiers down around the main key: Control, Shift, V go
    // down, then V, Shift, Control come up.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        key(XCB_KEY_RELEASE, *code);
    xcb_flush(c);
    // True means that the events were handed to the server, not that the focused window acted on
    // them.
    return true;
}

bool X11WindowSystem::sendPasteKeys(bool terminal)
{
    // Terminals commonly take Ctrl+V as input for the program they run and paste on Ctrl+Shift+V.
    return terminal ? tapKeys({XK_Control_L, XK_Shift_L, XK_v}) : tapKeys({XK_Control_L, XK_v});
}

bool X11WindowSystem::sendSpaceKey()
{
    return tapKeys({XK_space});
}

bool X11WindowSystem::modifierKeysHeld()
{
    xcb_connection_t* c = X11::connection();
    if (!c)
        return false;
    // The pointer query also returns the state of modifiers and buttons, whichever window has the
    // focus. A failed query counts as nothing held.
    Reply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, X11::rootWindow()), nullptr));
    if (!pointer)
        return false;
    // Shift, Control, and the modifiers Alt and Super sit on (Mod1 and Mod4 on every usual map).
    constexpr quint16 held =
        XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    // The bits are 1, 4, 8 and 64, together 77. Caps Lock (2) and Num Lock, usually on Mod2 (16),
    // give 18, and 18 & 77 is 0, so lock keys left on do not count as held.
    return (pointer->mask & held) != 0;
}
