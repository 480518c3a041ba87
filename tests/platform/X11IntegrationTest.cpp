/*
 * Exercises a live X display through xcb: mapping a window, reading the window manager's check
 * window, and reading the tray colour through X11::systemTrayForeground. The fixture opens a fresh
 * connection for each test and finds the default screen; the helpers turn xcb's request and reply
 * pairs into owned values. Requests sit in a buffer, so a test flushes before it waits for their
 * effect. The tests need a window manager and a tray host already running on the display.
 */
#include "platform/X11Support.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <xcb/xcb.h>

namespace {

// xcb hands out replies and events as malloc'ed blocks that the caller must release with free, not
// delete.
struct Free
{
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, Free>;

// Closes the connection when the fixture goes. After a skip the pointer is still null, and
// unique_ptr then does not call this.
struct Disconnect
{
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

class X11IntegrationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (TestEnvironment::require("DISPLAY").isEmpty())
            GTEST_SKIP_("no display"); // stops the test body; the failure is already recorded
        connection.reset(xcb_connect(nullptr, &screenNumber));
        // xcb_connect returns an object even when it fails, so a null check would tell nothing;
        // the error state has to be asked for.
        ASSERT_EQ(xcb_connection_has_error(connection.get()), 0) << "cannot connect to the display";
        // The setup lists the screens in order and can only be walked: for display ":0.1"
        // screenNumber is 1, so one step leads to the second screen.
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        screen = screens.data;
    }

    xcb_atom_t atom(const char* name)
    {
        // The 0 is only_if_exists: an unknown name is created rather than refused, so
        // XCB_ATOM_NONE comes back only when the request itself fails.
        const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection.get(), xcb_intern_atom(connection.get(), 0, std::strlen(name), name),
            nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // The property's value, or an empty one when the window does not carry it in that type.
    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        // The first 0 keeps the property in place after the read. Offset and length count 32-bit
        // units, so at most 4096 bytes are returned.
        return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
            connection.get(), xcb_get_property(connection.get(), 0, window, name, type, 0, 1024),
            nullptr));
    }

    xcb_window_t windowProperty(xcb_window_t window, const char* name)
    {
        const auto reply = property(window, atom(name), XCB_ATOM_WINDOW);
        // A missing property gives a reply of type None, one of another type gives its real type
        // and no data, and a window that has gone gives no reply. All end as XCB_WINDOW_NONE.
        if (!reply || reply->type != XCB_ATOM_WINDOW ||
            xcb_get_property_value_length(reply.get()) < 4)
            return XCB_WINDOW_NONE;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    }

    // Waits for the event of the given kind, giving up after the time allowed.
    Reply<xcb_generic_event_t> waitFor(uint8_t responseType, int milliseconds)
    {
        const QDeadlineTimer deadline(milliseconds);
        while (!deadline.hasExpired()) {
            // Empties xcb's own queue before sleeping: an event already read from the socket would
            // not wake poll. Events of other kinds are dropped on the way, so a later wait cannot
            // find them.
            while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection.get())}) {
                // The top bit marks an event sent by another client with SendEvent; without the
                // mask such a notice would not match.
                if ((event->response_type & ~0x80) == responseType)
                    return event;
            }
            // xcb_poll_for_event returns null for a broken connection too, so this ends the wait
            // early instead of looping to the deadline.
            if (xcb_connection_has_error(connection.get()))
                break;
            // At least 1 ms, because poll returns at once for 0 and waits without limit for a
            // negative value.
            pollfd descriptor{xcb_get_file_descriptor(connection.get()), POLLIN, 0};
            ::poll(&descriptor, 1, int(std::max<qint64>(1, deadline.remainingTime())));
        }
        return nullptr;
    }

    std::unique_ptr<xcb_connection_t, Disconnect> connection;
    // Points into the setup data owned by the connection, so it must not be used after the
    // disconnect.
    xcb_screen_t* screen = nullptr;
    int screenNumber = 0;
};

TEST_F(X11IntegrationTest, MappedWindowIsReportedMapped)
{
    const xcb_window_t window = xcb_generate_id(connection.get());
    // Structure events are selected as the window is created, before the map request, so the
    // MapNotify cannot slip by unselected.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection.get(), XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 200,
                      100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(connection.get(), window);
    xcb_flush(connection.get());

    // The window manager maps it on our behalf; the notice comes either way.
    const auto mapped = waitFor(XCB_MAP_NOTIFY, 5000);
    ASSERT_TRUE(mapped) << "no MapNotify for the window";
    EXPECT_EQ(reinterpret_cast<xcb_map_notify_event_t*>(mapped.get())->window, window);

    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection.get(), xcb_get_window_attributes(connection.get(), window), nullptr));
    ASSERT_TRUE(attributes);
    // Viewable asks for more than mapped: the window's ancestors, such as a frame put around it,
    // must be mapped as well.
    EXPECT_EQ(attributes->map_state, XCB_MAP_STATE_VIEWABLE);
    xcb_destroy_window(connection.get(), window);
    xcb_flush(connection.get());
}

TEST_F(X11IntegrationTest, WindowManagerAnnouncesItself)
{
    // The root names a check window that names itself: a stale root property from a window
    // manager that has gone would point at a window that no longer does.
    const xcb_window_t check = windowProperty(screen->root, "_NET_SUPPORTING_WM_CHECK");
    ASSERT_NE(check, xcb_window_t(XCB_WINDOW_NONE)) << "no window manager on the display";
    EXPECT_EQ(windowProperty(check, "_NET_SUPPORTING_WM_CHECK"), check);

    const auto name = property(check, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    ASSERT_TRUE(name);
    // Property data has no terminating zero, so the length must be passed.
    const std::string wmName(static_cast<const char*>(xcb_get_property_value(name.get())),
                             xcb_get_property_value_length(name.get()));
    EXPECT_EQ(wmName, "Openbox");
}

// The tray host's foreground colour reaches the program through the tray manager's property;
// a host that says nothing leaves it unknown.
TEST_F(X11IntegrationTest, TheTrayHostsForegroundColourIsRead)
{
    // A tray host is found as the owner of a per-screen selection, _NET_SYSTEM_TRAY_S0 for screen
    // 0.
    const Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection.get(),
        xcb_get_selection_owner(
            connection.get(), atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber)).c_str())),
        nullptr));
    ASSERT_TRUE(owner && owner->owner != XCB_WINDOW_NONE) << "no tray host on the display";
    const xcb_atom_t colours = atom("_NET_SYSTEM_TRAY_COLORS");
    // Clears whatever colours the host has set, so the first read starts from a known state.
    xcb_delete_property(connection.get(), owner->owner, colours);
    xcb_flush(connection.get());
    EXPECT_EQ(X11::systemTrayForeground(), std::nullopt);

    // Normal, error, warning, success: 16 bits a channel.
    const uint32_t values[12] = {0x2828, 0x3030, 0x3838, 0xffff, 0,      0,
                                 0xffff, 0xffff, 0,      0,      0xffff, 0};
    xcb_change_property(connection.get(), XCB_PROP_MODE_REPLACE, owner->owner, colours,
                        XCB_ATOM_CARDINAL, 32, 12, values);
    xcb_flush(connection.get());
    std::optional<quint32> read;
    // The property change is sent without awaiting a reply, so the read is repeated until a colour
    // turns up.
    waitUntil([&] { return (read = X11::systemTrayForeground()).has_value(); });
    xcb_delete_property(connection.get(), owner->owner, colours);
    xcb_flush(connection.get());
    // The high byte of each of the first three channels makes the result: 0x2828, 0x3030, 0x3838
    // give 0x28, 0x30, 0x38. The other nine values must not affect it.
    EXPECT_EQ(read, std::optional<quint32>(0x283038u));
}

} // namespace
