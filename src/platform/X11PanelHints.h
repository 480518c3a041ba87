#pragma once

#include <QtGlobal>

namespace X11 {

// Asks the window manager to show a window that is not yet mapped on every desktop, out of
// the task bar and pager, above normal windows. Does nothing off X11.
void markFloatingPanel(quint32 window);

} // namespace X11
