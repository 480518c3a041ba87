/*
 * Translates between stored key codes, X11 keysyms and Qt key values through one constant table.
 * Each lookup scans the table from the top and returns the first match, or nothing. The table has
 * only unshifted keysyms, so the lookups from a keysym or a Qt key first fold shifted forms onto
 * them.
 */
#include "platform/KeyCodes.h"

#include <X11/keysym.h>

#include <array>

namespace {

// One row per key position. No key code or keysym may occur twice, or the later row could not be
// found by it.
struct Key
{
    quint16 keyCode;
    quint32 keysym;
    int qtKey; // 0: the keysym's ASCII upper case is the Qt key
};

// Qt numbers its function keys consecutively, so F5 is this plus 4, 0x01000034.
constexpr int qtKeyF1 = 0x01000030;

// clang-format off
constexpr std::array keys{
    Key{0, XK_a, 0}, Key{1, XK_s, 0}, Key{2, XK_d, 0}, Key{3, XK_f, 0}, Key{4, XK_h, 0},
    Key{5, XK_g, 0}, Key{6, XK_z, 0}, Key{7, XK_x, 0}, Key{8, XK_c, 0}, Key{9, XK_v, 0},
    Key{11, XK_b, 0}, Key{12, XK_q, 0}, Key{13, XK_w, 0}, Key{14, XK_e, 0}, Key{15, XK_r, 0},
    Key{16, XK_y, 0}, Key{17, XK_t, 0}, Key{31, XK_o, 0}, Key{32, XK_u, 0}, Key{34, XK_i, 0},
    Key{35, XK_p, 0}, Key{37, XK_l, 0}, Key{38, XK_j, 0}, Key{40, XK_k, 0}, Key{45, XK_n, 0},
    Key{46, XK_m, 0},
    Key{18, XK_1, 0}, Key{19, XK_2, 0}, Key{20, XK_3, 0}, Key{21, XK_4, 0}, Key{22, XK_6, 0},
    Key{23, XK_5, 0}, Key{25, XK_9, 0}, Key{26, XK_7, 0}, Key{28, XK_8, 0}, Key{29, XK_0, 0},
    Key{24, XK_equal, 0}, Key{27, XK_minus, 0}, Key{30, XK_bracketright, 0},
    Key{33, XK_bracketleft, 0}, Key{39, XK_apostrophe, 0}, Key{41, XK_semicolon, 0},
    Key{42, XK_backslash, 0}, Key{43, XK_comma, 0}, Key{44, XK_slash, 0}, Key{47, XK_period, 0},
    Key{50, XK_grave, 0}, Key{49, XK_space, 0},
    Key{36, XK_Return, 0x01000004}, Key{48, XK_Tab, 0x01000001}, Key{51, XK_BackSpace, 0x01000003},
    Key{53, XK_Escape, 0x01000000}, Key{117, XK_Delete, 0x01000007}, Key{114, XK_Insert, 0x01000006},
    Key{115, XK_Home, 0x01000010}, Key{119, XK_End, 0x01000011}, Key{116, XK_Prior, 0x01000016},
    Key{121, XK_Next, 0x01000017}, Key{123, XK_Left, 0x01000012}, Key{126, XK_Up, 0x01000013},
    Key{124, XK_Right, 0x01000014}, Key{125, XK_Down, 0x01000015},
    Key{122, XK_F1, qtKeyF1}, Key{120, XK_F2, qtKeyF1 + 1}, Key{99, XK_F3, qtKeyF1 + 2},
    Key{118, XK_F4, qtKeyF1 + 3}, Key{96, XK_F5, qtKeyF1 + 4}, Key{97, XK_F6, qtKeyF1 + 5},
    Key{98, XK_F7, qtKeyF1 + 6}, Key{100, XK_F8, qtKeyF1 + 7}, Key{101, XK_F9, qtKeyF1 + 8},
    Key{109, XK_F10, qtKeyF1 + 9}, Key{103, XK_F11, qtKeyF1 + 10}, Key{111, XK_F12, qtKeyF1 + 11},
    Key{105, XK_F13, qtKeyF1 + 12}, Key{107, XK_F14, qtKeyF1 + 13}, Key{113, XK_F15, qtKeyF1 + 14},
    Key{106, XK_F16, qtKeyF1 + 15}, Key{64, XK_F17, qtKeyF1 + 16}, Key{79, XK_F18, qtKeyF1 + 17},
    Key{80, XK_F19, qtKeyF1 + 18}, Key{90, XK_F20, qtKeyF1 + 19},
    // The keypad: Qt reports these keys as the main ones with a keypad flag, so no Qt key.
    Key{82, XK_KP_0, -1}, Key{83, XK_KP_1, -1}, Key{84, XK_KP_2, -1}, Key{85, XK_KP_3, -1},
    Key{86, XK_KP_4, -1}, Key{87, XK_KP_5, -1}, Key{88, XK_KP_6, -1}, Key{89, XK_KP_7, -1},
    Key{91, XK_KP_8, -1}, Key{92, XK_KP_9, -1}, Key{65, XK_KP_Decimal, -1},
    Key{67, XK_KP_Multiply, -1}, Key{69, XK_KP_Add, -1}, Key{75, XK_KP_Divide, -1},
    Key{76, XK_KP_Enter, -1}, Key{78, XK_KP_Subtract, -1}, Key{81, XK_KP_Equal, -1},
};
// clang-format on

int qtKeyOf(const Key& key)
{
    if (key.qtKey != 0)
        return key.qtKey;
    // Qt names letter keys by their capitals: XK_a (0x61) gives 0x41, while XK_equal (0x3d) stays
    // as it is.
    const quint32 ascii = key.keysym;
    return ascii >= 'a' && ascii <= 'z' ? int(ascii - 'a' + 'A') : int(ascii);
}

} // namespace

namespace KeyCodes {

// Code 0 is a real key, XK_a, so only an empty result means unknown. The wide parameter is
// compared whole: 0x10000 finds nothing instead of wrapping to 0.
std::optional<quint32> keysymForKeyCode(quint32 keyCode)
{
    for (const Key& key : keys)
        if (key.keyCode == keyCode)
            return key.keysym;
    return std::nullopt;
}

std::optional<quint16> keyCodeForKeysym(quint32 keysym)
{
    // XK_S becomes XK_s and gives 1. Other shifted symbols are not folded, so XK_exclam finds
    // nothing.
    if (keysym >= XK_A && keysym <= XK_Z)
        keysym += XK_a - XK_A;
    // X11 reports Shift+Tab under a keysym of its own, which the table lacks; it gives 48 like
    // Tab.
    if (keysym == XK_ISO_Left_Tab)
        keysym = XK_Tab;
    for (const Key& key : keys)
        if (key.keysym == keysym)
            return key.keyCode;
    return std::nullopt;
}

std::optional<quint16> keyCodeForQtKey(int qtKey)
{
    if (qtKey == 0x01000002) // Backtab: Shift+Tab
        qtKey = 0x01000001;
    // Without the sign test, a qtKey of -1 would match the first keypad row. A digit finds its
    // main key: 0x35 gives 23, not the keypad's 87.
    for (const Key& key : keys)
        if (key.qtKey >= 0 && qtKeyOf(key) == qtKey)
            return key.keyCode;
    return std::nullopt;
}

} // namespace KeyCodes
