/*
 * Copies the clipboard out, writes to it and puts it back through Qt, and on X11 also notices when
 * a client asks for its text. What snapshot takes, restore can put back after writeText has
 * replaced it. Alongside, Qt's change signal raises a counter, and a native event filter, present
 * only with an X11 connection, makes the owner emit textFetched with the asking process's id.
 */
#include "platform/Clipboard.h"

#include "platform/X11Support.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// Targets that describe the selection rather than hold its content. A password manager's hint
// is content: a copied password put back without it would land in clipboard managers' history.
bool isBookkeeping(const QString& format)
{
    static const QStringList names{QStringLiteral("TARGETS"),   QStringLiteral("MULTIPLE"),
                                   QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS"),
                                   QStringLiteral("DELETE"),    QStringLiteral("INCR")};
    return names.contains(format);
}

bool isTextTarget(const QByteArray& name)
{
    return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
           name.startsWith("text/plain");
}

// Asks the X server and waits for the answer. The name arrives with a length and no terminating
// zero, and the reply is the caller's to free. A failed lookup gives an empty name, which
// isTextTarget rejects.
QByteArray atomName(xcb_connection_t* c, xcb_atom_t atom)
{
    auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    if (!reply)
        return {};
    const QByteArray name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
}

} // namespace

class QtClipboard::Filter final : public QAbstractNativeEventFilter
{
public:
    explicit Filter(QtClipboard* owner)
        : m_owner(owner)
    {}

    // Only observes: every path returns false, so Qt still gets the event and serves the request
    // itself.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client, so it is masked off: 0x9e and 0x1e both
        // count as a selection request.
        if ((event->response_type & ~0x80) != XCB_SELECTION_REQUEST)
            return false;
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        xcb_connection_t* c = X11::connection();
        if (!c || request->selection != X11::atom("CLIPBOARD"))
            return false;
        if (!isTextTarget(atomName(c, request->target)))
            return false;
        // Looked up here and captured by value, since the event is only valid during this call; 0
        // stands for an unknown process. With m_owner as the timer's context, the emit is dropped
        // if the owner is destroyed first.
        const qint32 pid = X11::clientProcess(request->requestor).value_or(0);
        // Qt answers the request after this filter; tell the others once it has.
        QTimer::singleShot(0, m_owner, [owner = m_owner, pid] { emit owner->textFetched(pid); });
        return false;
    }

private:
    QtClipboard* m_owner;
};

QtClipboard::QtClipboard(QObject* parent)
    : Clipboard(parent)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                ++m_changeCount;
        });
    if (X11::connection()) {
        m_filter = new Filter(this);
        QCoreApplication::instance()->installNativeEventFilter(m_filter);
    }
}

QtClipboard::~QtClipboard()
{
    // The filter must leave the application before it is deleted, or events would reach a dead
    // object. The application may already be gone at shutdown.
    if (m_filter) {
        if (auto* app = QCoreApplication::instance())
            app->removeNativeEventFilter(m_filter);
        delete m_filter;
    }
}

ClipboardSnapshot QtClipboard::snapshot()
{
    ClipboardSnapshot snapshot;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data)
        return snapshot;
    for (const QString& format : data->formats()) {
        if (isBookkeeping(format))
            continue;
        // The bytes are copied now because the current content goes away once the clipboard
        // changes. Null means no data came; an empty but non-null value is kept.
        const QByteArray bytes = data->data(format);
        if (!bytes.isNull())
            snapshot.formats.append({format, bytes});
    }
    return snapshot;
}

void QtClipboard::restore(const ClipboardSnapshot& snapshot)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    // An empty snapshot means there was nothing to keep, so restoring it clears the clipboard.
    if (snapshot.formats.isEmpty()) {
        clipboard->clear(QClipboard::Clipboard);
        return;
    }
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : snapshot.formats)
        data->setData(format, bytes);
    // The clipboard takes ownership of data, so it is not deleted here.
    clipboard->setMimeData(data, QClipboard::Clipboard);
}

void QtClipboard::writeText(const QString& text)
{
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}
