/*
 * Grabs key combinations on the X root window and reports their presses to handlers through a Qt
 * native event filter. Registration turns a key code and modifiers into an X keycode and mask,
 * grabs them and records the id; the filter looks incoming presses up in that record and hands the
 * id to the handlers. The filter is installed while at least one handler exists, so a combination
 * registered without one is grabbed but not reported. Ids may share a combination, which is
 * grabbed once and released with its last id.
 */
#include "platform/X11HotKeys.h"

#include "platform/KeyCodes.h"
#include "platform/X11Support.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(x11Log)

namespace {

// Where Alt, Super and Num Lock sit among the eight X modifiers on this keyboard.
struct ModifierMasks
{
    // These defaults stand when the map cannot be read or does not mention the key.
    quint16 alt = XCB_MOD_MASK_1;
    quint16 super = XCB_MOD_MASK_4;
    quint16 numLock = XCB_MOD_MASK_2;
};

ModifierMasks readModifierMasks()
{
    ModifierMasks masks;
    xcb_connection_t* c = X11::connection();
    Display* dpy = X11::display();
    if (!c || !dpy)
        return masks;
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (!reply)
        return masks;
    quint16 alt = 0, super = 0, numLock = 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    // The reply is a flat table of eight rows, one per modifier, and the row number is the bit: a
    // key in row 3 gives 1 << 3 = 0x08, which is XCB_MOD_MASK_1.
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[modifier * perModifier + i];
            // Keycode 0 fills the unused places of a row.
            if (code == 0)
                continue;
            // Looks at the plain and the shifted level, so a keysym reached with Shift counts too.
            for (int level = 0; level < 2; ++level) {
                const KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, level);
                const quint16 bit = quint16(1u << modifier);
                if (sym == XK_Num_Lock)
                    numLock |= bit;
                else if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L)
                    alt |= bit;
                else if (sym == XK_Super_L || sym == XK_Super_R)
                    super |= bit;
            }
        }
    }
    // The codes point into the reply, so it is freed after the loop.
    std::free(reply);
    // Alt and Meta can share a modifier with Super on odd maps; keep them apart.
    if (alt != 0)
        masks.alt = alt & -alt;
    // x & -x keeps the lowest set bit, so a key bound to several modifiers yields one: 0x48
    // becomes 0x08.
    if (super != 0)
        masks.super = super & -super;
    if (numLock != 0)
        masks.numLock = numLock & -numLock;
    return masks;
}

} // namespace

class X11HotKeys::Filter final : public QAbstractNativeEventFilter
{
public:
    struct Grab
    {
        HotKeyId id;
        xcb_keycode_t keycode;
        quint16 modifiers;
    };

    std::vector<Grab> grabs;
    std::vector<std::pair<int, Handler>> handlers;
    int nextToken = 1;
    // Modifier bits left out of the match, so that Caps Lock and Num Lock do not matter;
    // registerHotKey sets the real Num Lock bit.
    quint16 lockMask = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
    // The grabbed key now down, 0 for none; with the last release it tells a new press from
    // auto-repeat.
    xcb_keycode_t heldKey = 0;
    xcb_keycode_t lastReleasedKey = 0;
    xcb_timestamp_t lastReleaseTime = 0;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks an event made by SendEvent and is not part of the type.
        const quint8 kind = event->response_type & ~0x80;
        if (kind == XCB_KEY_RELEASE) {
            auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
            if (key->detail == heldKey) {
                heldKey = 0;
                lastReleasedKey = key->detail;
                lastReleaseTime = key->time;
            }
            // Releases are noted but passed on to the rest of the application.
            return false;
        }
        if (kind != XCB_KEY_PRESS)
            return false;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // The low byte holds the eight modifiers; mouse buttons and the keyboard group lie above
        // it. With Num Lock on 0x10, Control under both locks arrives as 0x16 and leaves 0x04.
        const quint16 modifiers = key->state & 0xff & ~lockMask;
        const Grab* grab = nullptr;
        // The loop runs to the end, so of several ids on one combination the latest registered is
        // reported.
        for (const Grab& g : grabs)
            if (g.keycode == key->detail && g.modifiers == modifiers)
                grab = &g;
        if (!grab)
            return false;
        // With detectable auto-repeat a held key sends presses alone; without it, each repeat is
        // a release and a press with the same time stamp.
        const bool repeat = heldKey == key->detail ||
                            (lastReleasedKey == key->detail && lastReleaseTime == key->time);
        // Set for repeats too: a release at time 1500 clears it, and the press at 1500 that
        // follows counts as a repeat and marks the key held again.
        heldKey = key->detail;
        if (!repeat) {
            // Copied out because a handler that registers or unregisters a hot key changes the
            // vector that grab points into.
            const HotKeyId id = grab->id;
            const auto current = handlers; // a handler may add or remove handlers
            // Handlers run in the order they were added until one returns true.
            for (const auto& [token, handler] : current)
                if (handler && handler(id))
                    break;
        }
        // The press is consumed even when it is a repeat or no handler took it.
        return true;
    }

    int usersOf(xcb_keycode_t keycode, quint16 modifiers) const
    {
        int count = 0;
        for (const Grab& g : grabs)
            count += g.keycode == keycode && g.modifiers == modifiers;
        return count;
    }
};

namespace {

// X matches a grab's modifiers exactly, so a combination needs one grab per lock state. With Num
// Lock on 0x10, indexes 0 to 3 give 0, 0x02, 0x10 and 0x12.
constexpr quint16 lockVariants(int index, quint16 numLock)
{
    return quint16((index & 1 ? XCB_MOD_MASK_LOCK : 0) | (index & 2 ? numLock : 0));
}

// A count below 4 undoes a grab that failed part way.
void ungrab(xcb_keycode_t keycode, quint16 modifiers, quint16 numLock, int variants = 4)
{
    xcb_connection_t* c = X11::connection();
    for (int i = 0; i < variants; ++i)
        xcb_ungrab_key(c, keycode, X11::rootWindow(), modifiers | lockVariants(i, numLock));
    // xcb buffers requests; the flush sends them now.
    xcb_flush(c);
}

} // namespace

X11HotKeys::X11HotKeys()
    : m_filter(std::make_unique<Filter>())
{
    X11::installErrorHandler();
}

X11HotKeys::~X11HotKeys()
{
    if (X11::connection()) {
        const ModifierMasks masks = readModifierMasks();
        for (const auto& grab : m_filter->grabs)
            ungrab(grab.keycode, grab.modifiers, masks.numLock);
    }
    // Remaining handlers mean the filter is still installed; otherwise removeHandler has already
    // taken it out.
    if (auto* app = QCoreApplication::instance(); app && !m_filter->handlers.empty())
        app->removeNativeEventFilter(m_filter.get());
}

std::optional<int> X11HotKeys::addHandler(Handler handler)
{
    auto* app = QCoreApplication::instance();
    if (!app || !X11::connection())
        return std::nullopt;
    if (m_filter->handlers.empty())
        app->installNativeEventFilter(m_filter.get());
    // Tokens count up and are not reused after a removal.
    const int token = m_filter->nextToken++;
    m_filter->handlers.emplace_back(token, std::move(handler));
    return token;
}

void X11HotKeys::removeHandler(int token)
{
    std::erase_if(m_filter->handlers, [token](const auto& entry) { return entry.first == token; });
    if (m_filter->handlers.empty())
        if (auto* app = QCoreApplication::instance())
            app->removeNativeEventFilter(m_filter.get());
}

bool X11HotKeys::registerHotKey(HotKeyId id, quint32 keyCode, quint32 carbonModifiers)
{
    xcb_connection_t* c = X11::connection();
    Display* dpy = X11::display();
    const auto keysym = KeyCodes::keysymForKeyCode(keyCode);
    if (!c || !dpy || !keysym)
        return false;
    const xcb_keycode_t keycode = XKeysymToKeycode(dpy, *keysym);
    // 0 means that no key on the current layout gives this keysym.
    if (keycode == 0)
        return false;

    // Keeps one entry per id and stops usersOf from counting the old one. If the new grab is
    // refused, the id is left with none.
    unregisterHotKey(id);
    const ModifierMasks masks = readModifierMasks();
    m_filter->lockMask = XCB_MOD_MASK_LOCK | masks.numLock;
    quint16 modifiers = 0;
    if (carbonModifiers & KeyCodes::shiftMask)
        modifiers |= XCB_MOD_MASK_SHIFT;
    if (carbonModifiers & KeyCodes::controlMask)
        modifiers |= XCB_MOD_MASK_CONTROL;
    if (carbonModifiers & KeyCodes::optionMask)
        modifiers |= masks.alt;
    if (carbonModifiers & KeyCodes::commandMask)
        modifiers |= masks.super;

    // A combination already held for another id gains an entry here without a second grab.
    if (m_filter->usersOf(keycode, modifiers) == 0) {
        const xcb_window_t root = X11::rootWindow();
        for (int i = 0; i < 4; ++i) {
            const auto cookie =
                xcb_grab_key_checked(c, 1, root, modifiers | lockVariants(i, masks.numLock),
                                     keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Waits for the server's answer, so a refusal is known before the next variant is
            // tried.
            if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                // BadAccess: another client holds this combination.
                qCDebug(x11Log) << "key grab refused, error" << int(error->error_code);
                std::free(error);
                // Variants 0 to i - 1 were granted: a refusal at i = 2 releases two.
                ungrab(keycode, modifiers, masks.numLock, i);
                return false;
            }
        }
    }
    m_filter->grabs.push_back({id, keycode, modifiers});
    return true;
}

void X11HotKeys::unregisterHotKey(HotKeyId id)
{
    auto& grabs = m_filter->grabs;
    const auto it =
        std::find_if(grabs.begin(), grabs.end(), [&](const Filter::Grab& g) { return g.id == id; });
    if (it == grabs.end())
        return;
    const Filter::Grab grab = *it;
    // Erased before the count, so usersOf sees the other ids alone: with two on a combination, the
    // first removal finds 1 and keeps the grab, the second finds 0 and releases it.
    grabs.erase(it);
    if (m_filter->usersOf(grab.keycode, grab.modifiers) == 0 && X11::connection())
        ungrab(grab.keycode, grab.modifiers, readModifierMasks().numLock);
}
