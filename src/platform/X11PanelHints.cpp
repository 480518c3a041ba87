#include "platform/X11PanelHints.h"

#include "platform/X11Support.h"

#include <xcb/xcb.h>

#include <vector>

void X11::markFloatingPanel(quint32 window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    // Qt merges its own states into this property when it maps the window, keeping ours.
    std::vector<quint32> states{atom("_NET_WM_STATE_STICKY"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                atom("_NET_WM_STATE_SKIP_PAGER"), atom("_NET_WM_STATE_ABOVE")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        quint32(states.size()), states.data());
    const quint32 allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(c);
}
