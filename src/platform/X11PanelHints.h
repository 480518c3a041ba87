#pragma once

#include <QtGlobal>

namespace X11 {

// Asks the window manager to show a window that is not yet mapped on every desktop, out of
// the task bar and pager, above normal windows. Does nothing off X11.
void markFloatingPanel(quint32 window);

// Asks the window manager to raise and focus one of our mapped windows (an EWMH
// _NET_ACTIVE_WINDOW message as a pager sends it, which focus-stealing prevention lets through).
// Does nothing off X11.
void activateWindow(quint32 window);

// Whether a compositing manager runs on the default screen (it owns the _NET_WM_CM_S<n>
// selection), so translucent windows blend; false off X11.
bool hasCompositingManager();

} // namespace X11
