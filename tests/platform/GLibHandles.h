#pragma once

#include <glib-object.h>
#include <memory>
#include <string>

// Owning handles for the GLib objects that the keyring and accessibility checks receive.
struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree
{
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Takes the error a call left behind and gives its message, or an empty text when there was none.
inline std::string takeError(GError*& error)
{
    if (!error)
        return {};
    std::string message = error->message;
    g_clear_error(&error);
    return message;
}
