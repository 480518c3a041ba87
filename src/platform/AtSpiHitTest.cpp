/*
 * Finds the deepest accessible element under a screen point and lists an element's actions under
 * AX-style names, using blocking libatspi calls. The action list passes each toolkit name through
 * the name mapping, while the hit test walks down the tree one child at a time. Both keep a failed
 * request apart from an empty answer: the list through `std::nullopt`, the hit test through its
 * `ok` flag.
 */
#include "platform/AtSpiHitTest.h"

#include <cmath>

#undef signals
#include <atspi/atspi.h>

namespace {

// Frees the GLib error at scope exit, so the early returns need no cleanup of their own for it.
struct ErrorHolder
{
    GError* error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
};

// Deep enough for any toolkit's nesting; stops a cycle in a broken tree.
constexpr int maximumDepth = 48;

} // namespace

// A name with no match in the table comes back with its original spelling, not the folded key.
QString mapAtspiActionName(const QString& name)
{
    // Toolkits name their actions freely ("click", "Press", "show_menu"): compare them without
    // case, spaces, underscores or dashes.
    static const std::pair<const char*, const char*> table[] = {
        {"click", "AXPress"},
        {"press", "AXPress"},
        {"activate", "AXPress"},
        {"toggle", "AXPress"},
        {"jump", "AXPress"},
        {"open", "AXPress"},
        {"expandorcontract", "AXPress"},
        {"confirm", "AXConfirm"},
        {"default", "AXConfirm"},
        {"showmenu", "AXShowMenu"},
        {"menu", "AXShowMenu"},
        {"popup", "AXShowMenu"},
        {"pick", "AXPick"},
        {"select", "AXPick"},
    };
    QString key = name.toLower();
    key.remove(QLatin1Char('_')).remove(QLatin1Char('-')).remove(QLatin1Char(' '));
    for (const auto& [atspi, mapped] : table)
        if (key == QLatin1String(atspi))
            return QString::fromLatin1(mapped);
    return name;
}

// An empty list means no action interface or no usable names; `std::nullopt` means the count
// request failed. Unreadable names are skipped and repeats kept, so a position in the list need
// not be the toolkit's action index: "click" and "press" give AXPress twice.
std::optional<QStringList> atspiActionNames(AtspiAccessible* accessible)
{
    AtspiAction* action = atspi_accessible_get_action_iface(accessible);
    if (!action)
        return QStringList();
    QStringList names;
    ErrorHolder countError;
    const int count = atspi_action_get_n_actions(action, &countError.error);
    if (countError.error) {
        g_object_unref(action);
        return std::nullopt;
    }
    for (int i = 0; i < count && i < 64; ++i) {
        // A new holder each round, as GLib expects the error pointer to be null on entry.
        ErrorHolder error;
        gchar* name = atspi_action_get_action_name(action, i, &error.error);
        if (!error.error && name)
            names.append(mapAtspiActionName(QString::fromUtf8(name)));
        g_free(name);
    }
    g_object_unref(action);
    return names;
}

// A null result with `ok` true means the point lies outside `within`; with `ok` false the question
// went unanswered. The caller owns a non-null result and must unref it.
AtspiAccessible* atspiAccessibleAtPoint(AtspiAccessible* within, const QPointF& screenPoint,
                                        bool* ok)
{
    *ok = false;
    // Floor keeps points left of or above the origin in their own pixel: -0.5 becomes -1, where a
    // plain cast gives 0.
    const gint x = gint(std::floor(screenPoint.x()));
    const gint y = gint(std::floor(screenPoint.y()));
    AtspiComponent* component = atspi_accessible_get_component_iface(within);
    if (!component)
        return nullptr;
    ErrorHolder containsError;
    const bool inside =
        atspi_component_contains(component, x, y, ATSPI_COORD_TYPE_SCREEN, &containsError.error);
    g_object_unref(component);
    if (containsError.error)
        return nullptr;
    *ok = true;
    if (!inside)
        return nullptr;
    // Each request answers the child under the point; follow it down to the deepest one.
    AtspiAccessible* current = static_cast<AtspiAccessible*>(g_object_ref(within));
    for (int depth = 0; depth < maximumDepth; ++depth) {
        AtspiComponent* level = atspi_accessible_get_component_iface(current);
        if (!level)
            break;
        ErrorHolder error;
        AtspiAccessible* child = atspi_component_get_accessible_at_point(
            level, x, y, ATSPI_COORD_TYPE_SCREEN, &error.error);
        g_object_unref(level);
        if (error.error) {
            if (child)
                g_object_unref(child);
            g_object_unref(current);
            *ok = false;
            return nullptr;
        }
        // No child, or the element itself, ends the descent; the extra reference to itself is
        // dropped.
        if (!child || child == current) {
            if (child)
                g_object_unref(child);
            break;
        }
        g_object_unref(current);
        current = child;
    }
    return current;
}
