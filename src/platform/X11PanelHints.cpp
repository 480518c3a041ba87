/*
 * Talks to the window manager through properties and client messages, and asks the X server who
 * owns the compositing selection. Each function fetches Qt's connection first and gives up quietly
 * without one. The two requests to the window manager end in a flush, since xcb only queues them,
 * and wait for no answer, so a caller cannot tell whether they were honoured.
 */
#include "platform/X11PanelHints.h"

#include "platform/X11Support.h"

#include <xcb/xcb.h>

#include <QByteArray>

#include <cstdlib>
#include <memory>
#include <vector>

void X11::markFloatingPanel(quint32 window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    // Qt merges its own states into this property when it maps the window, keeping ours.
    std::vector<quint32> states{atom("_NET_WM_STATE_STICKY"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                atom("_NET_WM_STATE_SKIP_PAGER"), atom("_NET_WM_STATE_ABOVE")};
    // The length counts 32-bit items, not bytes: four atoms give 4. Writing the property directly
    // works only before the window is mapped; after that a window manager expects a client message
    // instead.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        quint32(states.size()), states.data());
    const quint32 allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"),
                        XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(c);
}

void X11::activateWindow(quint32 window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2; // source: a pager
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Window managers listen on the root window with these two masks, so the message goes there,
    // though its window field names ours.
    xcb_send_event(c, 0, rootWindow(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

bool X11::hasCompositingManager()
{
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    const quint32 root = rootWindow();
    // The screen whose root Qt uses gives the selection's number.
    int number = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
         xcb_screen_next(&it), ++number)
        if (it.data->root == root)
            break;
    // Screen 0 gives _NET_WM_CM_S0. A request that fails counts as no compositing manager.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(number);
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(name.constData())),
                                      nullptr),
        &std::free);
    return reply && reply->owner != XCB_NONE;
}
