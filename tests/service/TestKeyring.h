/*
 * Locks and unlocks the default collection of the Secret Service on the session bus and counts the
 * items it holds. Each request goes through Keyring::call(), which blocks until the answer is
 * there and hands the caller a GVariant to release. Locking and unlocking first ask for the path
 * behind the "default" alias, so they follow whichever collection is the default at that moment.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

// GLib names a struct member "signals", which Qt defines as a keyword.
#undef signals
#include <gio/gio.h>

// The test keyring (gnome-keyring, started unlocked by scripts/with-services), locked and
// unlocked over its D-Bus interface directly.
namespace TestKeyring {

// Read once, when the program's statics are initialized: the variable has to be set before the
// process starts.
inline const QString kTestPassword = qEnvironmentVariable("ONDREL_TEST_KEYRING_PASSWORD");

// Drives gnome-keyring over its D-Bus interface directly, so that the tests check the store
// against what the Secret Service really holds.
class Keyring
{
public:
    // The session bus connection is shared within the process; this takes one reference, and the
    // destructor drops only that one.
    Keyring() { m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
    ~Keyring()
    {
        if (m_bus)
            g_object_unref(m_bus);
    }

    // Waits at most 5000 ms. A floating args is consumed by the call, so callers pass
    // g_variant_new() results without releasing them. An error is recorded as a test failure under
    // the method's name, and the result is then null.
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args)
    {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(m_bus, "org.freedesktop.secrets", path, interface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return r;
    }

    QByteArray defaultCollection()
    {
        GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "ReadAlias", g_variant_new("(s)", "default"));
        const gchar* path = nullptr;
        g_variant_get(r, "(&o)", &path);
        // "&o" lends a pointer into r, so the path is copied before r is released.
        QByteArray out(path);
        g_variant_unref(r);
        return out;
    }

    void lock()
    {
        const QByteArray path = defaultCollection();
        // "^ao" reads paths up to a null pointer, hence the second element.
        const gchar* paths[] = {path.constData(), nullptr};
        g_variant_unref(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(^ao)", paths)));
    }

    // Unlocks with the test password, without a prompt.
    void unlock()
    {
        GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
        const gchar* session = nullptr;
        GVariant* output = nullptr;
        // "v" gives a reference of its own, released below, while "&o" borrows the session path
        // from r: r has to live until the secret is built.
        g_variant_get(r, "(v&o)", &output, &session);
        const QByteArray password = kTestPassword.toUtf8();
        // The secret is session, parameters, value and content type. A plain session does not
        // encrypt, so the parameters are an empty array and the value is the password's own bytes.
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(),
                                      gsize(password.size()), 1),
            "text/plain");
        const QByteArray collection = defaultCollection();
        g_variant_unref(call("/org/freedesktop/secrets",
                             "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", collection.constData(), secret)));
        g_variant_unref(output);
        g_variant_unref(r);
    }

    // Items matching service and account: unlocked plus locked.
    int itemCount(const QString& service, const QString& account)
    {
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", service.toUtf8().constData());
        g_variant_builder_add(&attrs, "{ss}", "account", account.toUtf8().constData());
        GVariant* r = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "SearchItems", g_variant_new("(a{ss})", &attrs));
        GVariant* unlocked = nullptr;
        GVariant* locked = nullptr;
        g_variant_get(r, "(@ao@ao)", &unlocked, &locked);
        // Locked items count as well, so locking the collection does not change the result: one
        // unlocked and two locked make 3.
        const int n = int(g_variant_n_children(unlocked) + g_variant_n_children(locked));
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(r);
        return n;
    }

private:
    GDBusConnection* m_bus = nullptr;
};

} // namespace TestKeyring
