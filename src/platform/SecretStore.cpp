/*
 * Reads, writes and removes secrets by driving libsecret's asynchronous calls as if they were
 * blocking. Each public operation makes a Session, connects to the service, builds the attribute
 * table and runs its steps one after another through Session::await(), so that all steps share one
 * deadline. The helpers return null or clear `ok` on a failure or time-out, and the operations
 * turn that into "unavailable" or false, keeping it apart from "nothing found". Objects obtained
 * from libsecret are declared after the session and so are released before its main context goes.
 */
#include "platform/SecretStore.h"

#include <QLoggingCategory>

// GLib names a struct member "signals", which Qt defines as a keyword.
#undef signals
#include <libsecret/secret.h>

#include <memory>

Q_LOGGING_CATEGORY(lcSecrets, "secret-store")

namespace {

// Matches on the two attributes only: items stored by other tools carry other schema names.
const SecretSchema* schema()
{
    // The attribute list ends at the entry with the null name. The two names must match the keys
    // that attributes() fills in.
    static const SecretSchema s = {"app.ondrel.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

template <class T> struct GObjectDeleter
{
    void operator()(T* p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <class T> using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

struct ErrorDeleter
{
    void operator()(GError* e) const { g_error_free(e); }
};
struct ItemListDeleter
{
    // Frees the nodes and drops the reference held on each item, so a pointer taken from the list,
    // as newestUnlocked() does, is good only while the list lives.
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct HashDeleter
{
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueDeleter
{
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// One sequence of asynchronous libsecret calls driven on a private main context of the calling
// thread, under one deadline. At the deadline the pending call is cancelled and abandoned:
// libsecret does not pass cancellation to every D-Bus call it makes, and one of those can wait
// for D-Bus's own 25-second time-out.
class Session
{
public:
    explicit Session(std::chrono::milliseconds timeout)
        : m_context(g_main_context_new())
        , m_cancellable(g_cancellable_new())
    {
        // Asynchronous GIO calls deliver their callbacks to the context that is the thread's
        // default when they start, so this has to come before the first call. The caller's own
        // main loop is not run while a session waits.
        g_main_context_push_thread_default(m_context);
        // A zero or negative time-out becomes 1 ms; two seconds become 2000.
        m_timer = g_timeout_source_new(guint(std::max<qint64>(1, timeout.count())));
        g_source_set_callback(
            m_timer,
            [](gpointer self) {
                auto* s = static_cast<Session*>(self);
                s->m_expired = true;
                g_cancellable_cancel(s->m_cancellable);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(m_timer, m_context);
    }
    ~Session()
    {
        // The session keeps its own reference to the timer, so destroying it is harmless even when
        // it has already fired and removed itself. The timer must go before the loop below runs
        // the context, because its callback uses this object.
        g_source_destroy(m_timer);
        g_source_unref(m_timer);
        g_cancellable_cancel(m_cancellable);
        // Whatever already finished gets its callback; abandoned calls that never finish keep
        // their small state.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_object_unref(m_cancellable);
        // Has to happen on the thread that pushed the context, so a session is made and destroyed
        // on one thread.
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    bool expired() const { return m_expired; }

    // Runs `start(callback, data)` and waits for its result; null past the deadline.
    template <class Start> GRef<GAsyncResult> await(Start&& start)
    {
        struct Pending
        {
            GAsyncResult* result = nullptr;
            bool abandoned = false;
        };
        // On the heap because a call may outlive this function. While await() is waiting, it owns
        // the state and frees it after taking the result; once `abandoned` is set, the late
        // callback frees it instead.
        auto* pending = new Pending;
        if (!m_expired) {
            start(
                +[](GObject*, GAsyncResult* res, gpointer data) {
                    auto* p = static_cast<Pending*>(data);
                    if (p->abandoned) {
                        delete p;
                        return;
                    }
                    // The result is only lent to the callback, so a reference is taken to keep it
                    // for the matching finish call.
                    p->result = G_ASYNC_RESULT(g_object_ref(res));
                },
                pending);
        }
        // Blocks until some source is dispatched. The timer sits in the same context, so the wait
        // ends at the deadline even if the service stays silent. A result that came in together
        // with the deadline still counts.
        while (!pending->result && !m_expired)
            g_main_context_iteration(m_context, TRUE);
        if (!pending->result) {
            pending->abandoned = true;
            qCInfo(lcSecrets) << "the Secret Service did not answer in time";
            return {};
        }
        GRef<GAsyncResult> result(pending->result);
        delete pending;
        return result;
    }

private:
    GMainContext* m_context;
    GCancellable* m_cancellable;
    GSource* m_timer = nullptr;
    bool m_expired = false;
};

// Takes ownership of `error` and frees it after logging; the caller must not use it again. A null
// error means success.
bool failed(GError* error, const char* what)
{
    if (!error)
        return false;
    std::unique_ptr<GError, ErrorDeleter> owned(error);
    qCInfo(lcSecrets) << what << "failed:" << error->message;
    return true;
}

// The Secret Service on the session bus.
GRef<SecretService> connect(Session& session)
{
    GError* error = nullptr;
    auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                            session.cancellable(), cb, data);
    });
    if (!r)
        return {};
    GRef<SecretService> service(secret_service_open_finish(r.get(), &error));
    if (failed(error, "opening the Secret Service"))
        return {};
    return service;
}

std::unique_ptr<GHashTable, HashDeleter> attributes(const QString& service, const QString& account)
{
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    return std::unique_ptr<GHashTable, HashDeleter>(table);
}

std::unique_ptr<GList, ItemListDeleter> search(Session& session, SecretService* service,
                                               GHashTable* attrs, int flags, bool* ok)
{
    GError* error = nullptr;
    auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_search(service, schema(), attrs, SecretSearchFlags(flags),
                              session.cancellable(), cb, data);
    });
    // The null list returned here looks like an empty search, so callers must test `ok` before
    // they read the list as "no such item".
    if (!r) {
        *ok = false;
        return {};
    }
    GList* items = secret_service_search_finish(service, r.get(), &error);
    *ok = !failed(error, "searching");
    return std::unique_ptr<GList, ItemListDeleter>(items);
}

// Unlocks `objects` (items or collections), which may show the desktop's prompt.
bool unlock(Session& session, SecretService* service, GList* objects)
{
    GError* error = nullptr;
    auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_unlock(service, objects, session.cancellable(), cb, data);
    });
    if (!r)
        return false;
    GList* unlocked = nullptr;
    // The count tells how many objects were unlocked. A dismissed prompt may raise no error and
    // simply unlock nothing, which is why zero counts as a failure; unlocking some of several
    // objects is enough.
    const int count = secret_service_unlock_finish(service, r.get(), &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    return !failed(error, "unlocking") && count > 0;
}

// The default collection when it exists and is locked.
GRef<SecretCollection> lockedDefaultCollection(Session& session, SecretService* service, bool* ok)
{
    GError* error = nullptr;
    auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                    session.cancellable(), cb, data);
    });
    if (!r) {
        *ok = false;
        return {};
    }
    GRef<SecretCollection> collection(secret_collection_for_alias_finish(r.get(), &error));
    *ok = !failed(error, "reading the default collection");
    // Null with `ok` set means that there is no default collection or that it is open; null with
    // `ok` cleared means that its state is unknown.
    if (collection && secret_collection_get_locked(collection.get()))
        return collection;
    return {};
}

// The unlocked item changed last, if any.
SecretItem* newestUnlocked(GList* items)
{
    SecretItem* best = nullptr;
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item))
            continue;
        // On equal times the earlier item in the list stays. Locked items are passed over because
        // their secrets cannot be read.
        if (!best || secret_item_get_modified(item) > secret_item_get_modified(best))
            best = item;
    }
    return best;
}

} // namespace

SecretStore::SecretStore(QString service, Options options)
    : m_service(std::move(service))
    , m_options(std::move(options))
{}

SecretStore::Lookup SecretStore::lookup(const QString& account) const
{
    return find(account, false);
}

SecretStore::Lookup SecretStore::lookupInteractive(const QString& account) const
{
    return find(account, true);
}

// Does the work of both lookups; `interactive` picks the deadline and whether an unlock may be
// tried. A bare `return {}` inside means unavailable, the default status of Lookup.
SecretStore::Lookup SecretStore::find(const QString& account, bool interactive) const
{
    Session session(interactive ? m_options.interactiveTimeout : m_options.lookupTimeout);
    Lookup found = [&]() -> Lookup {
        using Status = Lookup::Status;
        GRef<SecretService> service = connect(session);
        if (!service)
            return {};
        auto attrs = attributes(m_service, account);

        // The first pass searches and, if need be, unlocks; the second searches again, because the
        // first result was loaded while the items were locked or hidden. A second pass that still
        // reads nothing gives up instead of prompting again.
        for (int pass = 0; pass < 2; ++pass) {
            bool ok = false;
            auto items = search(session, service.get(), attrs.get(),
                                SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS, &ok);
            if (!ok)
                return {};
            if (SecretItem* item = newestUnlocked(items.get())) {
                std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
                if (!value)
                    return {};
                gsize length = 0;
                const gchar* bytes = secret_value_get(value.get(), &length);
                // The length is passed, so a null byte inside the secret also fails the check and
                // the value is reported as unavailable rather than cut short.
                if (!g_utf8_validate(bytes, gssize(length), nullptr))
                    return {};
                return {Status::found, QString::fromUtf8(bytes, qsizetype(length))};
            }
            // Nothing readable. Locked items, or a locked default collection (whose items a
            // search may not show at all), mean "cannot tell", never "missing".
            GRef<SecretCollection> collection;
            if (!items) {
                collection = lockedDefaultCollection(session, service.get(), &ok);
                if (!ok)
                    return {};
                if (!collection)
                    return {Status::missing, {}};
            }
            if (!interactive || pass > 0)
                return {};
            // This list only borrows the collection, so g_list_free() below frees the node alone;
            // `collection` still holds the reference. When the search did find items, all of them
            // locked, those are unlocked instead.
            GList* one = collection ? g_list_append(nullptr, collection.get()) : nullptr;
            const bool unlocked = unlock(session, service.get(), collection ? one : items.get());
            g_list_free(one);
            if (!unlocked)
                return {};
        }
        return {};
    }();
    // An expired session alone is not enough: an answer of found or missing that was complete when
    // the deadline passed stays valid.
    found.timedOut = found.status == Lookup::Status::unavailable && session.expired();
    return found;
}

bool SecretStore::save(const QString& account, const QString& value, const QString& label) const
{
    Session session(m_options.interactiveTimeout);
    GRef<SecretService> service = connect(session);
    if (!service)
        return false;
    auto attrs = attributes(m_service, account);
    const QByteArray text = value.toUtf8();
    std::unique_ptr<SecretValue, ValueDeleter> secret(
        secret_value_new(text.constData(), text.size(), "text/plain"));

    bool ok = false;
    auto items = search(session, service.get(), attrs.get(), SECRET_SEARCH_ALL, &ok);
    if (!ok)
        return false;
    // When the account has items but all are locked, they must be unlocked first; giving up here
    // keeps a second item from being stored next to one that could not be opened. An account with
    // no items goes straight on.
    if (items && !newestUnlocked(items.get()) && !unlock(session, service.get(), items.get()))
        return false;
    GError* error = nullptr;
    // Asked again, since the unlock above may have opened one. Updating the newest unlocked item
    // matches find(), which reads that same one; with none, a new item is stored below.
    if (SecretItem* item = newestUnlocked(items.get())) {
        auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
            secret_item_set_secret(item, secret.get(), session.cancellable(), cb, data);
        });
        if (!r)
            return false;
        secret_item_set_secret_finish(item, r.get(), &error);
        return !failed(error, "updating an item");
    }
    const QByteArray labelText = label.toUtf8();
    auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_store(service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                             labelText.constData(), secret.get(), session.cancellable(), cb, data);
    });
    if (!r)
        return false;
    secret_service_store_finish(service.get(), r.get(), &error);
    return !failed(error, "storing an item");
}

bool SecretStore::remove(const QString& account) const
{
    Session session(m_options.interactiveTimeout);
    GRef<SecretService> service = connect(session);
    if (!service)
        return false;
    auto attrs = attributes(m_service, account);
    GError* error = nullptr;
    auto r = session.await([&](GAsyncReadyCallback cb, gpointer data) {
        secret_service_clear(service.get(), schema(), attrs.get(), session.cancellable(), cb, data);
    });
    if (!r)
        return false;
    // The returned flag is not used: having found nothing to remove is no failure, and the search
    // below decides the outcome.
    secret_service_clear_finish(service.get(), r.get(), &error);
    if (failed(error, "removing items"))
        return false;
    // Clearing passes over locked items, and a locked default collection may hide its items
    // from a search: the removal holds only when nothing of the account can be left.
    bool ok = false;
    auto left = search(session, service.get(), attrs.get(), SECRET_SEARCH_ALL, &ok);
    if (!ok || left)
        return false;
    // With the search empty, a locked default collection is the remaining doubt; it turns the
    // answer into false, as does failing to learn its state.
    GRef<SecretCollection> locked = lockedDefaultCollection(session, service.get(), &ok);
    return ok && !locked;
}
