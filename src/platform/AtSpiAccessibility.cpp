/*
 * Reads and steers the accessible objects of other applications through the AT-SPI library,
 * translating its roles, states and offsets into the AX names and UTF-16 units of
 * AccessibleElement. One event listener feeds handleEvent, which remembers the last focused
 * element of each process and passes matching events to the observers through the event loop.
 * focusedElement tests that memory first and searches the application's tree when it does not
 * hold. Requests are synchronous, so loops over foreign trees are mostly bounded by a count.
 * Observers keep a bare pointer to the Private object and must be destroyed before it.
 */
#include "platform/AtSpiAccessibility.h"

#include "platform/AtSpiHitTest.h"
#include "platform/AtSpiStatusBus.h"
#include "platform/OwnAccessibility.h"
#include "platform/ProcessToolkit.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

#include <utility>
#include <vector>

#undef signals
#include <atspi/atspi.h>

Q_LOGGING_CATEGORY(atspiLog, "accessibility")

namespace {

// Applies to a single request; a method that asks several questions can take a multiple of it.
constexpr int callTimeoutMs = 800;
// Bounds both the nodes searchFocused queues and those it visits.
constexpr int searchLimit = 600;

// Each GPtr owns exactly one reference, which fits the library's getters that return a new one. A
// borrowed pointer, such as an event's source, must get a reference of its own before it goes into
// a GPtr.
struct GObjectUnref
{
    void operator()(gpointer p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a GError and drops it: a failed read is an empty answer.
struct ErrorSink
{
    GError* error = nullptr;
    ~ErrorSink() { clear(); }
    // Lets the sink stand where the library expects a GError**; whatever is stored there is freed
    // on every way out of the scope.
    GError** operator&() { return &error; }
    explicit operator bool() const { return error != nullptr; }
    void clear()
    {
        if (error)
            g_error_free(error);
        error = nullptr;
    }
};

// Copies the text and frees the library's buffer, so the pointer must not be used afterwards. Null
// gives a null string, since both fromUtf8 and g_free accept it.
QString takeText(gchar* text)
{
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

// The bus name tells the application's connection and pathOf the object within it; isEqual needs
// both. They are read from fields the library already holds, without a request.
QString busNameOf(AtspiAccessible* accessible)
{
    auto* object = ATSPI_OBJECT(accessible);
    return object && object->app && object->app->bus_name ? QString::fromUtf8(object->app->bus_name)
                                                          : QString();
}

QString pathOf(AtspiAccessible* accessible)
{
    auto* object = ATSPI_OBJECT(accessible);
    return object && object->path ? QString::fromUtf8(object->path) : QString();
}

// A null set counts as lacking every state, so callers can pass on a failed read unchecked.
bool hasState(AtspiStateSet* states, AtspiStateType state)
{
    return states && atspi_state_set_contains(states, state);
}

// UTF-16 index of a code-point offset, and back; offsets past the end are kept past the end
// (the caller clamps) so that a caret beyond the value stays recognisable.
qsizetype utf16FromCodePoints(const QString& text, qsizetype offset)
{
    // A letter, an emoji and a letter are 3 code points in 4 units. Offset 2 moves the index to 1
    // and then to 3, past both halves of the emoji. Offset 5 reaches the end at 4 units after 3
    // points and returns 4 + 2 = 6, still two past the end.
    qsizetype index = 0;
    for (qsizetype points = 0; points < offset; ++points) {
        if (index >= text.size())
            return text.size() + (offset - points);
        index +=
            QChar::isHighSurrogate(text.at(index).unicode()) && index + 1 < text.size() ? 2 : 1;
    }
    return index;
}

// With the same text, index 3 covers the letter and the emoji and gives 2, and index 6 gives 3 + 2
// = 5, so the two functions undo each other past the end as well.
qsizetype codePointsFromUtf16(const QString& text, qsizetype index)
{
    return QStringView(text).left(qMin(index, text.size())).toUcs4().size() +
           qMax<qsizetype>(0, index - text.size());
}

// One object of another application, kept alive by its own reference. The class itself stores
// nothing it reads except the toolkit name, so two calls in a row may see different states.
class AtSpiElement final : public AccessibleElement
{
public:
    // Takes a further reference, so the caller still releases its own.
    AtSpiElement(AtspiAccessible* accessible, qint32 pid)
        : m_accessible(
              GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(accessible))))
        , m_pid(pid)
    {}

    // Null in gives null out, so the result of a lookup that found nothing can be passed straight
    // on.
    static AccessibleRef make(AtspiAccessible* accessible, qint32 pid)
    {
        return accessible ? std::make_shared<AtSpiElement>(accessible, pid) : nullptr;
    }

    AtspiAccessible* raw() const { return m_accessible.get(); }

    qint32 processIdentifier() const override { return m_pid; }

    std::optional<QString> role() const override
    {
        ErrorSink error;
        const AtspiRole role = atspi_accessible_get_role(raw(), &error);
        if (error)
            return std::nullopt;
        // Only a failed role read gives none. If the states cannot be read, the element counts as
        // neither editable nor multi-line, and an entry is then reported as static text.
        GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(raw()));
        const bool editable = hasState(states.get(), ATSPI_STATE_EDITABLE);
        const bool multiLine = hasState(states.get(), ATSPI_STATE_MULTI_LINE);
        switch (role) {
        // Password fields and terminals are decided by role alone, before the editable state is
        // looked at; the subrole tells a password field from a plain one.
        case ATSPI_ROLE_PASSWORD_TEXT:
            return QStringLiteral("AXTextField");
        case ATSPI_ROLE_TERMINAL:
            return QStringLiteral("AXTextArea");
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_SPIN_BUTTON:
            // These roles serve for input as well as display, so the state decides: an editable
            // paragraph with several lines is a text area, one without the editable state is
            // static text.
            if (!editable)
                return QStringLiteral("AXStaticText");
            return multiLine ? QStringLiteral("AXTextArea") : QStringLiteral("AXTextField");
        case ATSPI_ROLE_COMBO_BOX:
            // Only a combo box that takes typed text is a place for text; a drop-down to choose
            // from is a pop-up button.
            return editable || hasEditableText(raw()) || hasEditableTextChild()
                       ? QStringLiteral("AXComboBox")
                       : QStringLiteral("AXPopUpButton");
        case ATSPI_ROLE_DOCUMENT_WEB:
            return QStringLiteral("AXWebArea");
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
        case ATSPI_ROLE_CAPTION:
        case ATSPI_ROLE_HEADING:
            return QStringLiteral("AXStaticText");
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_ALERT:
            return QStringLiteral("AXWindow");
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
            return QStringLiteral("AXButton");
        case ATSPI_ROLE_CHECK_BOX:
            return QStringLiteral("AXCheckBox");
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
            return QStringLiteral("AXList");
        case ATSPI_ROLE_SCROLL_PANE:
            return QStringLiteral("AXScrollArea");
        case ATSPI_ROLE_APPLICATION:
            return QStringLiteral("AXApplication");
        case ATSPI_ROLE_MENU:
        case ATSPI_ROLE_MENU_BAR:
            return QStringLiteral("AXMenu");
        case ATSPI_ROLE_MENU_ITEM:
            return QStringLiteral("AXMenuItem");
        case ATSPI_ROLE_LINK:
            return QStringLiteral("AXLink");
        case ATSPI_ROLE_IMAGE:
            return QStringLiteral("AXImage");
        default:
            // A top-level object may have a role not listed above; its place directly below the
            // application still makes it a window. The parent is asked only here because that
            // costs further requests.
            return isTopLevel() ? QStringLiteral("AXWindow") : QStringLiteral("AXGroup");
        }
    }

    std::optional<QString> subrole() const override
    {
        ErrorSink error;
        // The call has to come before the test of error, because the call is what fills it. A
        // failed read gives no subrole.
        if (atspi_accessible_get_role(raw(), &error) == ATSPI_ROLE_PASSWORD_TEXT && !error)
            return QStringLiteral("AXSecureTextField");
        return std::nullopt;
    }

    bool isTerminal() const override
    {
        ErrorSink error;
        return atspi_accessible_get_role(raw(), &error) == ATSPI_ROLE_TERMINAL && !error;
    }

    bool isSelectedTextSettable() const override
    {
        GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(raw()));
        if (!editable)
            return false;
        // Offering the editing interface is not enough: the editable state must be set as well, or
        // the element counts as read-only.
        GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(raw()));
        return hasState(states.get(), ATSPI_STATE_EDITABLE);
    }

    bool isHidden() const override
    {
        GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(raw()));
        // Hidden means that the states were read and lack the visible one; a failed read is not
        // taken for hidden.
        return states && !hasState(states.get(), ATSPI_STATE_VISIBLE);
    }

    std::optional<QString> value() const override
    {
        GPtr<AtspiText> text(atspi_accessible_get_text_iface(raw()));
        if (!text)
            return std::nullopt;
        ErrorSink error;
        // An error in either request gives none, which keeps unreadable text apart from text that
        // is empty.
        const int count = atspi_text_get_character_count(text.get(), &error);
        if (error)
            return std::nullopt;
        gchar* all = atspi_text_get_text(text.get(), 0, count, &error);
        if (error) {
            g_free(all);
            return std::nullopt;
        }
        return takeText(all);
    }

    std::optional<QString> title() const override
    {
        ErrorSink error;
        gchar* name = atspi_accessible_get_name(raw(), &error);
        if (error) {
            g_free(name);
            return std::nullopt;
        }
        // An empty name is still an answer; none is kept for a read that failed.
        return takeText(name);
    }

    std::optional<TextRange> selectedTextRange() const override
    {
        GPtr<AtspiText> text(atspi_accessible_get_text_iface(raw()));
        const auto range = text ? rawSelection(text.get()) : std::nullopt;
        if (!range)
            return std::nullopt;
        const auto [start, end] = *range;
        if (countsUtf16())
            return TextRange{start, end - start};
        // Code-point offsets are converted against the current text. With an emoji and then "ab",
        // the range 1 to 3 becomes location 2 and length 2. If the text cannot be read it counts
        // as empty, and the offsets pass through unchanged.
        const QString all = value().value_or(QString());
        const qsizetype from = utf16FromCodePoints(all, start);
        return TextRange{from, utf16FromCodePoints(all, end) - from};
    }

    std::optional<QRectF> frame() const override
    {
        GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(raw()));
        if (!component)
            return std::nullopt;
        ErrorSink error;
        AtspiRect* rect =
            atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
        // The library allocates the rectangle, so it is freed on this path as well as after the
        // copy below.
        if (error || !rect) {
            g_free(rect);
            return std::nullopt;
        }
        const QRectF result(rect->x, rect->y, rect->width, rect->height);
        g_free(rect);
        return result;
    }

    std::optional<QString> documentAddress() const override
    {
        GPtr<AtspiDocument> document(atspi_accessible_get_document_iface(raw()));
        if (!document)
            return std::nullopt;
        // The names are tried in turn and the first non-empty value wins. The sink is new on each
        // pass, so an error on the first name does not spoil the second.
        for (const char* name : {"DocURL", "URI"}) {
            ErrorSink error;
            gchar* address = atspi_document_get_document_attribute_value(
                document.get(), const_cast<gchar*>(name), &error);
            if (!error && address && *address)
                return takeText(address);
            g_free(address);
        }
        return std::nullopt;
    }

    AccessibleRef parent() const override
    {
        ErrorSink error;
        GPtr<AtspiAccessible> parent(atspi_accessible_get_parent(raw(), &error));
        if (error || !parent)
            return nullptr;
        // The desktop above the application is no part of it.
        if (atspi_accessible_get_role(parent.get(), nullptr) == ATSPI_ROLE_DESKTOP_FRAME)
            return nullptr;
        // The parent is given this element's process number without asking; window and children do
        // the same.
        return make(parent.get(), m_pid);
    }

    // The top-level object below the application: toolkits differ in the role they give it.
    AccessibleRef window() const override
    {
        // Starts with a reference of its own, because each step replaces current with its parent
        // and releases the node before.
        GPtr<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(raw())));
        // The limit ends a chain of parents that is very deep or loops back on itself; the answer
        // is then none.
        for (int depth = 0; current && depth < 64; ++depth) {
            ErrorSink error;
            if (atspi_accessible_get_role(current.get(), &error) == ATSPI_ROLE_APPLICATION)
                return nullptr;
            GPtr<AtspiAccessible> parent(atspi_accessible_get_parent(current.get(), &error));
            if (error || !parent)
                return nullptr;
            // The node whose parent is the application is the window. From a button in a panel in
            // a frame, the loop climbs to the panel and the frame and returns the frame.
            if (atspi_accessible_get_role(parent.get(), &error) == ATSPI_ROLE_APPLICATION)
                return make(current.get(), m_pid);
            current = std::move(parent);
        }
        return nullptr;
    }

    QList<AccessibleRef> children() const override
    {
        QList<AccessibleRef> result;
        ErrorSink error;
        const int count = atspi_accessible_get_child_count(raw(), &error);
        // Each index is a request of its own. The list ends at the first error or after 1000
        // children, so it can be shorter than the child count.
        for (int i = 0; !error && i < count && i < 1000; ++i) {
            GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(raw(), i, &error));
            if (child)
                result.append(make(child.get(), m_pid));
        }
        return result;
    }

    std::optional<QStringList> actionNames() const override { return atspiActionNames(raw()); }

    std::optional<AccessibleRef> elementAtPoint(const QPointF& screenPoint) const override
    {
        bool ok = false;
        GPtr<AtspiAccessible> hit(atspiAccessibleAtPoint(raw(), screenPoint, &ok));
        // ok separates a failed request, which gives none, from a point with nothing under it,
        // where make puts a null reference into a filled optional.
        if (!ok)
            return std::nullopt;
        return make(hit.get(), m_pid);
    }

    int setFocused() override
    {
        GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(raw()));
        if (!component)
            return -1;
        GPtr<AtspiText> text(atspi_accessible_get_text_iface(raw()));
        // Read before the focus is asked for, since the toolkit may change the selection as soon
        // as the focus arrives.
        const auto before = text ? rawSelection(text.get()) : std::nullopt;
        ErrorSink error;
        if (!atspi_component_grab_focus(component.get(), &error) || error)
            return -1;
        // GTK selects an entry's whole text when it takes the focus; the user's caret and
        // selection are where the dictation belongs.
        if (!before)
            return 0;
        // The pair is copied out before comparing: comparing the two optionals themselves makes
        // g++'s optimiser warn of a payload it cannot see is set.
        const auto [start, end] = *before;
        const auto after = rawSelection(text.get());
        // Written back only when it moved or cannot be read. With the caret at 5 in a text of 11,
        // before is 5 to 5 and a select-all makes after 0 to 11: the selection is removed and the
        // caret set to 5. Both pairs are in the toolkit's own offsets, so nothing is converted.
        if (!after || after->first != start || after->second != end) {
            if (start == end) {
                atspi_text_remove_selection(text.get(), 0, nullptr);
                atspi_text_set_caret_offset(text.get(), start, nullptr);
            } else {
                atspi_text_set_selection(text.get(), 0, start, end, nullptr);
            }
        }
        // Reports the focus alone; whether the selection could be put back does not change the
        // result.
        return 0;
    }

    // Works in UTF-16 indexes and converts them only at the calls: delete the selection, insert at
    // its start, then place the caret. The steps are separate requests, so false from a later one
    // does not mean that the text is unchanged.
    bool setSelectedText(const QString& replacement) override
    {
        GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(raw()));
        GPtr<AtspiText> text(atspi_accessible_get_text_iface(raw()));
        const auto range = selectedTextRange();
        // Everything is tested before the first change, so an element that cannot be edited is
        // left as it was.
        if (!editable || !text || !range || !isSelectedTextSettable())
            return false;
        const QString all = value().value_or(QString());
        // Offsets past the end are possible here, as selectedTextRange keeps them, so both ends
        // are clamped: location 8 with length 4 in a text of 10 becomes 8 to 10. Bounding the end
        // by start keeps the length from going negative.
        const qsizetype start = qBound<qsizetype>(0, range->location, all.size());
        const qsizetype end = qBound<qsizetype>(start, range->location + range->length, all.size());
        const bool utf16 = countsUtf16();
        auto offset = [&](qsizetype index) {
            return int(utf16 ? index : codePointsFromUtf16(all, index));
        };
        ErrorSink error;
        // A bare caret has nothing to delete and goes straight to the insertion.
        if (end > start &&
            !atspi_editable_text_delete_text(editable.get(), offset(start), offset(end), &error))
            return false;
        if (error)
            return false;
        // The length has to be in the unit the toolkit counts: a single "é" is 1 for Qt's bridge
        // and 2 in UTF-8 bytes.
        const QByteArray utf8 = replacement.toUtf8();
        // Qt's bridge cuts the text to this many UTF-16 units; GTK passes it on as bytes.
        const int length = int(utf16 ? replacement.size() : utf8.size());
        // The offset still comes from the old text. It stays valid after the deletion because only
        // text behind start was removed.
        if (!atspi_editable_text_insert_text(editable.get(), offset(start), utf8.constData(),
                                             length, &error) ||
            error)
            return false;
        const qsizetype caret = start + replacement.size();
        // The new text is built here to work out the caret's code-point offset without another
        // read. Inserting an emoji at 1 in "ab" gives caret 3 in UTF-16 and 2 in code points.
        QString after = all;
        after.replace(start, end - start, replacement);
        atspi_text_set_caret_offset(
            text.get(), int(utf16 ? caret : codePointsFromUtf16(after, caret)), nullptr);
        return true;
    }

    bool setCaretOffset(qsizetype offset) override
    {
        GPtr<AtspiText> text(atspi_accessible_get_text_iface(raw()));
        // Only a negative offset is refused; one past the end is passed on and not clamped.
        if (!text || offset < 0)
            return false;
        const int at =
            int(countsUtf16() ? offset : codePointsFromUtf16(value().value_or(QString()), offset));
        ErrorSink error;
        return atspi_text_set_caret_offset(text.get(), at, &error) && !error;
    }

    bool isEqual(const AccessibleElement& other) const override
    {
        // The same object gets a new wrapper on each lookup, so comparing pointers would not do.
        // An element of another class is never equal.
        const auto* that = dynamic_cast<const AtSpiElement*>(&other);
        return that && busNameOf(raw()) == busNameOf(that->raw()) &&
               pathOf(raw()) == pathOf(that->raw());
    }

private:
    // The selection, or the caret as an empty range, in the toolkit's own offsets.
    static std::optional<std::pair<int, int>> rawSelection(AtspiText* text)
    {
        ErrorSink error;
        const int selections = atspi_text_get_n_selections(text, &error);
        if (error)
            return std::nullopt;
        if (selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text, 0, &error);
            if (error || !range) {
                g_free(range);
                return std::nullopt;
            }
            // Only the first selection counts. The ends are put in order, so one reported as 9 to
            // 4 becomes 4 to 9 and the length cannot be negative.
            const std::pair result{qMin(range->start_offset, range->end_offset),
                                   qMax(range->start_offset, range->end_offset)};
            g_free(range);
            return result;
        }
        // Without a selection the caret stands in as an empty range, which setFocused recognises
        // by start being equal to end.
        const int caret = atspi_text_get_caret_offset(text, &error);
        if (error)
            return std::nullopt;
        return std::pair{caret, caret};
    }

    // Tests for the interface alone, whatever the states say; role takes either as a sign of a
    // combo box that accepts typing.
    static bool hasEditableText(AtspiAccessible* accessible)
    {
        GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
        return editable != nullptr;
    }

    // Toolkits put the text part of an editable combo box in a child entry.
    bool hasEditableTextChild() const
    {
        ErrorSink error;
        const int count = atspi_accessible_get_child_count(raw(), &error);
        // Looks at no more than eight direct children, which limits the requests for a combo box
        // with many of them.
        for (int i = 0; !error && i < count && i < 8; ++i) {
            GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(raw(), i, &error));
            if (!child)
                continue;
            const AtspiRole role = atspi_accessible_get_role(child.get(), nullptr);
            GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(child.get()));
            if ((role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT) &&
                hasState(states.get(), ATSPI_STATE_EDITABLE))
                return true;
        }
        return false;
    }

    bool isTopLevel() const
    {
        ErrorSink error;
        GPtr<AtspiAccessible> parent(atspi_accessible_get_parent(raw(), &error));
        // A parent that cannot be read counts as not top-level, so role then falls back to a
        // group.
        return parent && atspi_accessible_get_role(parent.get(), nullptr) == ATSPI_ROLE_APPLICATION;
    }

    // Qt's bridge counts offsets in UTF-16 units; GTK and the others count code points.
    bool countsUtf16() const
    {
        if (!m_toolkit) {
            // The toolkit is a property of the application object, not of its elements.
            ErrorSink error;
            GPtr<AtspiAccessible> app(atspi_accessible_get_application(raw(), &error));
            m_toolkit =
                app ? takeText(atspi_accessible_get_toolkit_name(app.get(), &error)) : QString();
        }
        // An empty name, as after a failed read, counts as a toolkit that uses code points.
        return m_toolkit->compare(QLatin1String("Qt"), Qt::CaseInsensitive) == 0;
    }

    GPtr<AtspiAccessible> m_accessible;
    qint32 m_pid;
    // Mutable because the const countsUtf16 fills it on first use. No value means not asked yet;
    // an empty string means asked without an answer, and it is not asked again for this element.
    mutable std::optional<QString> m_toolkit;
};

} // namespace

// State shared by the listener, the focus lookup and the observers.
struct AtSpiAccessibility::Private
{
    class Observer;

    // Serves as the context of the posted notifications: once it is destroyed, those still waiting
    // are dropped.
    AtSpiAccessibility* owner = nullptr;
    bool initialised = false;
    AtspiEventListener* listener = nullptr;
    // Saves a request per event. Only successful lookups are stored, so a process that could not
    // be identified is asked for again.
    QHash<QString, qint32> processOfBus;
    // Filled by focus events and by searches that found something. An entry is only a candidate:
    // focusedElement checks it with stillFocused before returning it.
    QHash<qint32, AccessibleRef> lastFocus;
    // One flag for all processes, so the wake-up is logged a single time though it may be
    // repeated.
    bool loggedWake = false;
    // Not owned: whoever called createObserver owns the observer, which enters itself here and
    // takes itself out.
    std::vector<Observer*> observers;
    // Ids are not reused, so a waiting notification cannot reach a later observer that happens to
    // lie at the same address.
    quint64 nextObserverId = 1;

    qint32 processOf(AtspiAccessible* accessible)
    {
        const QString bus = busNameOf(accessible);
        if (auto it = processOfBus.constFind(bus); it != processOfBus.constEnd())
            return *it;
        ErrorSink error;
        const qint32 pid = qint32(atspi_accessible_get_process_id(accessible, &error));
        // Zero stands for an unknown process; handleEvent ignores events that carry it.
        if (error || pid <= 0)
            return 0;
        processOfBus.insert(bus, pid);
        return pid;
    }

    GPtr<AtspiAccessible> applicationOf(qint32 pid)
    {
        // Applications that take part are the children of the desktop object, so one missing there
        // gives null, which showsApplication reports as not taking part.
        GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop)
            return nullptr;
        ErrorSink error;
        const int count = atspi_accessible_get_child_count(desktop.get(), &error);
        for (int i = 0; !error && i < count; ++i) {
            GPtr<AtspiAccessible> app(
                atspi_accessible_get_child_at_index(desktop.get(), i, &error));
            if (app && processOf(app.get()) == pid)
                return app;
        }
        return nullptr;
    }

    // Breadth-first through the application's tree for the element in the focused state.
    AccessibleRef searchFocused(qint32 pid)
    {
        GPtr<AtspiAccessible> app = applicationOf(pid);
        if (!app)
            return nullptr;
        // A bare pointer is enough: app moves into the queue, whose first entry keeps the object
        // alive until wakeChromium has used it.
        AtspiAccessible* root = app.get();
        std::vector<GPtr<AtspiAccessible>> queue;
        queue.push_back(std::move(app));
        // Entries stay in the queue after their visit and next moves along it. An index is used
        // because adding children may move the vector's storage.
        for (size_t next = 0; next < queue.size() && next < size_t(searchLimit); ++next) {
            AtspiAccessible* node = queue[next].get();
            GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node));
            if (hasState(states.get(), ATSPI_STATE_FOCUSED) &&
                atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_APPLICATION)
                return AtSpiElement::make(node, pid);
            // Branches that are not showing are not entered, which saves their requests. The root
            // is exempt, or an application object without that state would end the search at once.
            if (next > 0 && !hasState(states.get(), ATSPI_STATE_SHOWING))
                continue;
            ErrorSink error;
            const int count = atspi_accessible_get_child_count(node, &error);
            for (int i = 0; !error && i < count && queue.size() < size_t(searchLimit); ++i)
                if (auto* child = atspi_accessible_get_child_at_index(node, i, &error))
                    queue.emplace_back(child);
        }
        // This call still returns none; a later one can find the focus once the application has
        // filled its tree.
        wakeChromium(root, pid);
        return nullptr;
    }

    // Chromium and the applications built on it (Electron's) show only their windows until an
    // assistive program reads an object's attributes, as screen readers do; that read switches
    // on the rest of the tree for that process alone, which then reports its focus. Asked
    // whenever such an application's focus is wanted and not found: the read only ever adds,
    // and a process started again is asked again. The session's screen-reader switch does not
    // wake a running Chromium, and other programs react to it (a desktop starts its reader).
    void wakeChromium(AtspiAccessible* app, qint32 pid)
    {
        ErrorSink error;
        const QString toolkit = takeText(atspi_accessible_get_toolkit_name(app, &error));
        if (error || toolkit != QLatin1String("Chromium"))
            return;
        // The read itself is what counts, so the table is released unused.
        if (GHashTable* attributes = atspi_accessible_get_attributes(app, &error))
            g_hash_table_unref(attributes);
        if (!std::exchange(loggedWake, true))
            qCInfo(atspiLog) << "asked Chromium process" << pid << "for its accessibility tree";
    }

    // Whether any window of the element's application is the active one.
    static bool applicationActive(AtspiAccessible* accessible)
    {
        ErrorSink error;
        GPtr<AtspiAccessible> app(atspi_accessible_get_application(accessible, &error));
        // Failure counts as not active, which makes stillFocused keep the remembered element.
        if (error || !app)
            return false;
        const int count = atspi_accessible_get_child_count(app.get(), &error);
        for (int i = 0; !error && i < count && i < 64; ++i) {
            GPtr<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), i, &error));
            GPtr<AtspiStateSet> states(window ? atspi_accessible_get_state_set(window.get())
                                              : nullptr);
            if (hasState(states.get(), ATSPI_STATE_ACTIVE))
                return true;
        }
        return false;
    }

    // A remembered element stands while it has the focused state. Toolkits clear that state
    // when their application goes to the background, so there it stands until it is gone; in
    // an application in front a focus change whose event was missed or is still queued would
    // otherwise leave it standing for another field.
    static bool stillFocused(AtspiAccessible* accessible)
    {
        GPtr<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
        // An element whose states cannot be read, or that is reported defunct, is dropped whether
        // its application is in front or not.
        if (!states || hasState(states.get(), ATSPI_STATE_DEFUNCT))
            return false;
        // The focused state is tested first, so the application's windows are asked only when it
        // is missing.
        return hasState(states.get(), ATSPI_STATE_FOCUSED) || !applicationActive(accessible);
    }

    void handleEvent(AtspiEvent* event);
    void notify(qint32 pid, const AccessibleRef& source, const QString& name);
};

// Listed in Private::observers from construction to destruction. Destroying it also stops
// notifications already posted, since they look it up by id when they run.
class AtSpiAccessibility::Private::Observer final : public AccessibilityObserver
{
public:
    Observer(Private* d, qint32 pid)
        : d(d)
        , pid(pid)
        , id(d->nextObserverId++)
    {
        d->observers.push_back(this);
    }
    ~Observer() override { std::erase(d->observers, this); }

    bool addNotification(const AccessibleRef& element, const QString& name) override
    {
        // notify compares the process first, so an element of another process could never match
        // and is refused here.
        if (element && element->processIdentifier() != pid)
            return false;
        entries.push_back({element, name});
        return true;
    }

    bool removeNotification(const AccessibleRef& element, const QString& name) override
    {
        // Removes all equal entries, so one call undoes a notification added twice. sameElement
        // takes two nulls as equal, which is how application-level entries are found.
        return std::erase_if(entries, [&](const Entry& e) {
                   return e.name == name && sameElement(e.element, element);
               }) > 0;
    }

    struct Entry
    {
        // Null for an application-level entry, which matches any source in the process.
        AccessibleRef element;
        QString name;
    };
    Private* d;
    qint32 pid;
    quint64 id;
    std::vector<Entry> entries;
};

void AtSpiAccessibility::Private::notify(qint32 pid, const AccessibleRef& source,
                                         const QString& name)
{
    for (Observer* observer : observers) {
        if (observer->pid != pid)
            continue;
        // Asks whether any entry matches, so an observer with both an application-level and an
        // element-level entry for a name still gets one call per event.
        const bool wanted = std::any_of(
            observer->entries.begin(), observer->entries.end(), [&](const Observer::Entry& e) {
                return e.name == name && (!e.element || sameElement(e.element, source));
            });
        if (!wanted)
            continue;
        // Reported on a later turn of the event loop, and only while the observer still lives.
        QTimer::singleShot(0, owner, [this, id = observer->id, name] {
            for (Observer* o : observers)
                if (o->id == id && o->callback) {
                    // Copied because the callback may replace itself or destroy its observer while
                    // it runs. The return that follows keeps the loop from going on over a list
                    // the callback may have changed.
                    const auto callback = o->callback;
                    callback(name);
                    return;
                }
        });
    }
}

void AtSpiAccessibility::Private::handleEvent(AtspiEvent* event)
{
    if (!event->source)
        return;
    const qint32 pid = processOf(event->source);
    // Our own windows are read in-process; a synchronous request to ourselves would stall.
    if (pid <= 0 || pid == qint32(QCoreApplication::applicationPid()))
        return;
    // Types are compared by their beginning, so further detail behind the name does not prevent a
    // match.
    const QByteArray type(event->type);
    const AccessibleRef source = AtSpiElement::make(event->source, pid);
    if (type.startsWith("object:state-changed:focused")) {
        // detail1 is 1 when the state is gained. A loss is ignored, which leaves the remembered
        // element in place when its application goes to the background.
        if (event->detail1 != 1)
            return;
        // Stored before the observers are told, so one that answers by calling focusedElement
        // finds this element remembered.
        lastFocus.insert(pid, source);
        notify(pid, source, QStringLiteral("AXFocusedUIElementChanged"));
    } else if (type.startsWith("window:activate")) {
        notify(pid, source, QStringLiteral("AXFocusedWindowChanged"));
    } else if (type.startsWith("window:create")) {
        notify(pid, source, QStringLiteral("AXWindowCreated"));
    } else if (type.startsWith("object:bounds-changed")) {
        // The type does not tell a move from a change of size, so observers of either name are
        // told.
        notify(pid, source, QStringLiteral("AXMoved"));
        notify(pid, source, QStringLiteral("AXResized"));
    } else if (type.startsWith("object:children-changed:add")) {
        notify(pid, source, QStringLiteral("AXCreated"));
    } else if (type.startsWith("object:state-changed:defunct")) {
        if (event->detail1 != 1)
            return;
        // Forgotten only if it is the remembered element that went; the end of another one must
        // not clear the focus.
        if (sameElement(lastFocus.value(pid), source))
            lastFocus.remove(pid);
        notify(pid, source, QStringLiteral("AXUIElementDestroyed"));
    }
}

namespace {

void onAtSpiEvent(AtspiEvent* event, void* data)
{
    static_cast<AtSpiAccessibility::Private*>(data)->handleEvent(event);
    // The callback owns the event it is given and frees it here. AtSpiElement holds its own
    // reference to the source, so remembered elements outlive the event.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Used to register and to deregister, so the two stay matched. Each type has its branch in
// handleEvent, and a new one needs a branch there too.
constexpr const char* eventTypes[] = {
    "object:state-changed:focused",
    "object:state-changed:defunct",
    "window:activate",
    "window:create",
    "object:bounds-changed",
    "object:children-changed:add",
};

QDBusMessage statusMessage(const QString& method)
{
    return QDBusMessage::createMethodCall(AtSpiStatusBus::service, AtSpiStatusBus::path,
                                          AtSpiStatusBus::propertiesInterface, method);
}

} // namespace

AtSpiAccessibility::AtSpiAccessibility(QObject* parent)
    : Accessibility(parent)
    , d(std::make_unique<Private>())
{
    d->owner = this;
    if (atspi_init() < 0) {
        qCWarning(atspiLog) << "the accessibility bus cannot be reached";
        // initialised stays false, so questions about other applications get an empty answer
        // without touching the library.
        return;
    }
    d->initialised = true;
    atspi_set_timeout(callTimeoutMs, 5000);
    // The listener holds the bare Private pointer, so the destructor has to deregister it while d
    // still exists.
    d->listener = atspi_event_listener_new(onAtSpiEvent, d.get(), nullptr);
    for (const char* type : eventTypes)
        atspi_event_listener_register(d->listener, type, nullptr);
}

AtSpiAccessibility::~AtSpiAccessibility()
{
    // Null when the library could not be initialised. The body runs before the member d is
    // destroyed, so the listener goes before the object it points to.
    if (d->listener) {
        for (const char* type : eventTypes)
            atspi_event_listener_deregister(d->listener, type, nullptr);
        g_object_unref(d->listener);
    }
}

bool AtSpiAccessibility::isTrusted()
{
    if (!d->initialised)
        return false;
    QDBusMessage get = statusMessage(QStringLiteral("Get"));
    get << QString(AtSpiStatusBus::statusInterface) << QString(AtSpiStatusBus::enabledProperty);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 1000);
    // The call blocks for at most a second; a timeout or an error reply reads as not trusted.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Get returns the value inside a D-Bus variant, so it is unwrapped twice before it is read as
    // a bool.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

void AtSpiAccessibility::requestTrust()
{
    QDBusMessage set = statusMessage(QStringLiteral("Set"));
    set << QString(AtSpiStatusBus::statusInterface) << QString(AtSpiStatusBus::enabledProperty)
        << QVariant::fromValue(QDBusVariant(true));
    // Waits for the reply without looking at it; isTrusted tells whether the switch took effect.
    QDBusConnection::sessionBus().call(set, QDBus::Block, 1000);
}

AccessibleRef AtSpiAccessibility::focusedElement(qint32 processIdentifier)
{
    if (processIdentifier <= 0)
        return nullptr;
    // Comes before the test of initialised, so our own focus is found even without the
    // accessibility bus.
    if (processIdentifier == qint32(QCoreApplication::applicationPid()))
        return OwnAccessibility::focusedElement();
    if (!d->initialised)
        return nullptr;
    if (AccessibleRef remembered = d->lastFocus.value(processIdentifier)) {
        // The cast holds because lastFocus is filled only from handleEvent and searchFocused,
        // which both make AtSpiElement objects; our own elements have returned above.
        if (d->stillFocused(static_cast<AtSpiElement*>(remembered.get())->raw()))
            return remembered;
        // Removed before the search, so a search that finds nothing does not leave the outdated
        // element behind.
        d->lastFocus.remove(processIdentifier);
    }
    AccessibleRef found = d->searchFocused(processIdentifier);
    // None is not remembered, so the next call searches again and can find a tree that was woken
    // meanwhile.
    if (found)
        d->lastFocus.insert(processIdentifier, found);
    return found;
}

bool AtSpiAccessibility::showsApplication(qint32 processIdentifier)
{
    if (processIdentifier == qint32(QCoreApplication::applicationPid()))
        return true;
    return d->initialised && d->applicationOf(processIdentifier) != nullptr;
}

bool AtSpiAccessibility::joinsOnceRestarted(qint32 processIdentifier)
{
    return ProcessToolkit::joinsAccessibility(processIdentifier);
}

std::unique_ptr<AccessibilityObserver> AtSpiAccessibility::createObserver(qint32 processIdentifier)
{
    if (!d->initialised || processIdentifier <= 0)
        return nullptr;
    // The caller owns the observer and must destroy it before this object, because its destructor
    // takes it off the list in Private.
    return std::make_unique<Private::Observer>(d.get(), processIdentifier);
}
