/*
 * Wraps single X requests into functions that return a plain value, or an empty one when the
 * connection, the window or the answer is not there. Property reads go through one helper, which
 * takes the connection from Qt and turns the name into an atom; the public readers then check
 * format and length before they touch the bytes. Requests that need a reply block for a round trip
 * to the server. The atom cache is the only state kept here.
 */
#include "platform/X11Support.h"

#include <QGuiApplication>
#include <QHash>
#include <QLoggingCategory>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cstdlib>
#include <memory>

Q_LOGGING_CATEGORY(x11Log, "x11")

namespace {

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Null before the QGuiApplication exists and on any other platform plugin; connection() and
// display() pass that null on, and the other functions test for it.
QNativeInterface::QX11Application* x11App()
{
    auto* app = qGuiApp;
    return app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
}

// The length is in 32-bit units, so 1024 asks for at most 4096 bytes. A vanished window makes the
// server answer with an error, which arrives here as a null reply.
Reply<xcb_get_property_reply_t> property(quint32 window, const char* name, quint32 type,
                                         quint32 length)
{
    xcb_connection_t* c = X11::connection();
    if (!c || window == 0)
        return nullptr;
    const auto cookie = xcb_get_property(c, 0, window, X11::atom(name), type, 0, length);
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

int logXlibError(Display*, XErrorEvent* event)
{
    // Windows come and go between two calls; an error here is an answer, never a reason to exit.
    qCDebug(x11Log) << "X error" << int(event->error_code) << "request" << int(event->request_code);
    // Xlib ignores the returned value; what matters is that the handler returns at all.
    return 0;
}

} // namespace

namespace X11 {

xcb_connection_t* connection()
{
    auto* x11 = x11App();
    return x11 ? x11->connection() : nullptr;
}

_XDisplay* display()
{
    auto* x11 = x11App();
    return x11 ? x11->display() : nullptr;
}

quint32 rootWindow()
{
    xcb_connection_t* c = connection();
    if (!c)
        return 0;
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// Failures are not cached, so a call made before the connection exists returns 0 and a later one
// can still succeed. The cache has no lock: call this from one thread only.
quint32 atom(const char* name)
{
    static QHash<QByteArray, quint32> cache;
    const QByteArray key(name);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    xcb_connection_t* c = connection();
    if (!c)
        return 0;
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, key.size(), key.constData()), nullptr));
    const quint32 value = reply ? reply->atom : 0;
    if (value != 0)
        cache.insert(key, value);
    return value;
}

std::optional<quint32> cardinalProperty(quint32 window, const char* name, quint32 type)
{
    auto reply = property(window, name, type, 1);
    // An absent property has format 0, and one of another type comes back with its real format but
    // no bytes, so both checks are needed before the value is read.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const quint32*>(xcb_get_property_value(reply.get()));
}

std::optional<quint32> systemTrayForeground()
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    const int screen = display() ? DefaultScreen(display()) : 0;
    const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    const auto cookie = xcb_get_selection_owner(c, atom(selection.constData()));
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, cookie, nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return std::nullopt;
    // Twelve cardinals of 16-bit channels: normal, error, warning and success colours.
    auto reply = property(owner->owner, "_NET_SYSTEM_TRAY_COLORS", XCB_ATOM_CARDINAL, 12);
    // The length is in bytes: 12 cover the first three cardinals, the red, green and blue of the
    // normal colour, and no more than these are read below.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 12)
        return std::nullopt;
    const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply.get()));
    // Keeps the high byte of a 16-bit channel: 0xffff, 0x8080 and 0x0000 become 0xff, 0x80 and
    // 0x00, together 0xff8000.
    const auto channel = [](quint32 value) { return (value >> 8) & 0xff; };
    return channel(values[0]) << 16 | channel(values[1]) << 8 | channel(values[2]);
}

QString textProperty(quint32 window, const char* name)
{
    auto reply = property(window, name, XCB_GET_PROPERTY_TYPE_ANY, 1024);
    if (!reply || reply->format != 8)
        return {};
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // The read accepts any type, so the type the server reports picks the decoding; STRING is
    // Latin-1 by convention.
    if (reply->type == atom("UTF8_STRING"))
        return QString::fromUtf8(data, length);
    return QString::fromLatin1(data, length);
}

std::pair<QByteArray, QByteArray> windowClass(quint32 window)
{
    auto reply = property(window, "WM_CLASS", XCB_ATOM_STRING, 1024);
    if (!reply || reply->format != 8)
        return {};
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const QByteArray raw(data, xcb_get_property_value_length(reply.get()));
    // WM_CLASS holds two strings, each ended by a null byte: "editor\0Editor\0" splits into
    // "editor", "Editor" and an empty rest. value() yields an empty array where a part is missing.
    const QList<QByteArray> parts = raw.split('\0');
    return {parts.value(0), parts.value(1)};
}

std::optional<qint32> clientProcess(quint32 window)
{
    xcb_connection_t* c = connection();
    if (!c || window == 0)
        return std::nullopt;
    // The server itself knows which client made a window, so this also works for windows that
    // carry no _NET_WM_PID.
    xcb_res_client_id_spec_t clientSpec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &clientSpec), nullptr));
    if (!reply)
        return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        const auto& [id, length] = *it.data; // length counts bytes
        if ((id.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && length >= sizeof(quint32)) {
            const quint32 pid = *xcb_res_client_id_value_value(it.data);
            if (pid > 0)
                return qint32(pid);
        }
    }
    return std::nullopt;
}

std::optional<qint32> windowProcess(quint32 window)
{
    // A property that holds 0 is treated like a missing one and falls through to the server's own
    // record.
    if (auto pid = cardinalProperty(window, "_NET_WM_PID", XCB_ATOM_CARDINAL); pid && *pid > 0)
        return qint32(*pid);
    return clientProcess(window);
}

quint32 baseKeysym(quint32 keycode)
{
    // KeyCode has eight bits; without the range check 294 would wrap to 38 and name another key.
    Display* dpy = display();
    if (!dpy || keycode == 0 || keycode > 255)
        return 0;
    return quint32(XkbKeycodeToKeysym(dpy, KeyCode(keycode), 0, 0));
}

void installErrorHandler()
{
    // The handler is set for the whole process, not per display, and only once Qt has a display.
    if (display())
        XSetErrorHandler(logXlibError);
}

} // namespace X11
