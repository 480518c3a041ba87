#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

struct xcb_connection_t;
struct _XDisplay;

// Small helpers over the X connection that Qt itself opened, shared by the X11 parts of the
// platform layer. Every read tolerates a window that vanished in the meantime.
namespace X11 {

// Qt's connection and display; null when the application does not run on X11.
xcb_connection_t* connection();
_XDisplay* display();
quint32 rootWindow();

// Interned once per name.
quint32 atom(const char* name);

// The first 32-bit item of a property (a window or a cardinal); none when absent.
std::optional<quint32> cardinalProperty(quint32 window, const char* property, quint32 type);
// The foreground colour (0xRRGGBB) that the system tray's host asks its icons to take
// (_NET_SYSTEM_TRAY_COLORS); none when there is no tray or it does not say.
std::optional<quint32> systemTrayForeground();
// A UTF8_STRING or STRING property.
QString textProperty(quint32 window, const char* property);
// WM_CLASS as instance and class name.
std::pair<QByteArray, QByteArray> windowClass(quint32 window);

// The process that owns the window: _NET_WM_PID, else the X-Resource extension's client id.
std::optional<qint32> windowProcess(quint32 window);
// The process that owns the client behind any window id (the X-Resource extension only).
std::optional<qint32> clientProcess(quint32 window);

// The keysym of a key code in the first group without modifiers; zero off X11.
quint32 baseKeysym(quint32 keycode);

// Replaces Xlib's default error handler, which ends the process, with one that logs.
void installErrorHandler();

} // namespace X11
