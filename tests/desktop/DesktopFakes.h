/*
 * Replaces the accessibility, window and clipboard services with in-memory objects whose answers a
 * test sets and whose calls it can count. Elements announce each question through a hook,
 * accessibility hands out observers that register with it, and the window system runs hooks when
 * keys are sent. Everything happens synchronously in the calling thread, so a hook can change the
 * state in the middle of an operation, as a real application might.
 */
#pragma once

#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/WindowSystem.h"

#include <QCoreApplication>

#include <functional>
#include <map>
#include <set>
#include <vector>

// An accessible object whose answers a test sets.
class FakeElement final : public AccessibleElement
{
public:
    // Leaves self unset; use fakeElement() for an element that will get children through add().
    static std::shared_ptr<FakeElement> make(qint32 pid, std::optional<QString> role = {})
    {
        auto e = std::make_shared<FakeElement>();
        e->pid = pid;
        e->roleValue = std::move(role);
        return e;
    }

    qint32 processIdentifier() const override { return pid; }
    std::optional<QString> role() const override { return answer(roleValue); }
    std::optional<QString> subrole() const override { return answer(subroleValue); }
    bool isTerminal() const override { return answer(terminal); }
    bool isSelectedTextSettable() const override { return answer(settable); }
    bool isHidden() const override { return answer(hidden); }
    std::optional<QString> value() const override { return answer(text); }
    std::optional<QString> title() const override { return answer(titleValue); }
    std::optional<TextRange> selectedTextRange() const override { return answer(selection); }
    std::optional<QRectF> frame() const override { return answer(frameValue); }
    std::optional<QString> documentAddress() const override { return answer(address); }
    // Answers null when no parent was set or when the parent has been destroyed, since the link is
    // weak.
    AccessibleRef parent() const override { return answer(parentElement).lock(); }
    AccessibleRef window() const override { return answer(windowElement).lock(); }
    QList<AccessibleRef> children() const override { return answer(childElements); }
    int setFocused() override
    {
        ask();
        // Requests are counted even when focusStatus is set to report a failure.
        ++focusRequests;
        return focusStatus;
    }
    // Plays an application taking inserted text. A refusal returns false and records nothing; an
    // accepted call is recorded even if the text does not change, so a test can tell a claimed
    // success from a real one.
    bool setSelectedText(const QString& replacement) override
    {
        ask();
        if (!acceptsSelectedText)
            return false;
        insertedTexts.append(replacement);
        // Needs both a text and a selection. With "hello", a selection of 3 characters at 1 and
        // the replacement "XY", the text becomes "hXYo" and the caret stands at 3.
        if (appliesSelectedText && text && selection) {
            text->replace(selection->location, selection->length, replacement);
            selection = TextRange{selection->location + replacement.size(), 0};
        }
        // Runs after the change but before the caller gets its answer, so a test can alter the
        // element in between.
        if (afterSelectedText)
            afterSelectedText();
        return true;
    }
    // Collapses the selection to the offset as given, without comparing it to the text length.
    bool setCaretOffset(qsizetype offset) override
    {
        ask();
        if (!movesCaret)
            return false;
        selection = TextRange{offset, 0};
        return true;
    }
    bool isEqual(const AccessibleElement& other) const override { return &other == this; }

    // The parent link is copied from self, so this element must come from fakeElement(). The
    // child's window is left as it is.
    void add(const std::shared_ptr<FakeElement>& child)
    {
        child->parentElement = self;
        childElements.append(child);
    }

    qint32 pid = 0;
    std::optional<QString> roleValue, subroleValue, text, titleValue, address;
    std::optional<TextRange> selection;
    std::optional<QRectF> frameValue;
    bool terminal = false, settable = false, hidden = false, acceptsSelectedText = true;
    // False: takes the call and leaves the text as it was, as some browser fields do.
    bool appliesSelectedText = true;
    bool movesCaret = true;
    std::function<void()> afterSelectedText;
    std::weak_ptr<AccessibleElement> parentElement, windowElement;
    QList<AccessibleRef> childElements;
    int focusRequests = 0;
    int focusStatus = 0;
    QStringList insertedTexts;
    std::weak_ptr<FakeElement> self; // set by fakeElement()
    // Called on every question that would go to the element's application.
    std::function<void()> asked;

private:
    void ask() const
    {
        if (asked)
            asked();
    }
    // Asks first and returns a reference, so if the hook changes this very value, the caller
    // already gets the new one. processIdentifier() does not pass through here and never triggers
    // the hook.
    template <typename T> const T& answer(const T& value) const
    {
        ask();
        return value;
    }
};

// The self link is weak, so the element does not keep itself alive.
inline std::shared_ptr<FakeElement> fakeElement(qint32 pid, std::optional<QString> role = {})
{
    auto e = FakeElement::make(pid, std::move(role));
    e->self = e;
    return e;
}

class FakeAccessibility final : public Accessibility
{
public:
    // Lists itself with its owner from construction to destruction, which lets a test check
    // whether an observation still exists. The owner must therefore live longer.
    class Observer final : public AccessibilityObserver
    {
    public:
        Observer(FakeAccessibility& owner, qint32 pid)
            : owner(owner)
            , pid(pid)
        {
            owner.observers.push_back(this);
        }
        ~Observer() override { std::erase(owner.observers, this); }
        bool addNotification(const AccessibleRef& element, const QString& name) override
        {
            // Repeated registrations are kept as separate entries, so registering the same element
            // twice shows in the size.
            registrations.push_back({element, name});
            return true;
        }
        bool removeNotification(const AccessibleRef& element, const QString& name) override
        {
            // Removes all matching entries at once and returns false if there were none. Elements
            // are compared with sameElement().
            return std::erase_if(registrations, [&](const auto& r) {
                       return r.second == name && sameElement(r.first, element);
                   }) > 0;
        }
        FakeAccessibility& owner;
        qint32 pid;
        std::vector<std::pair<AccessibleRef, QString>> registrations;
    };

    bool isTrusted() override { return trusted; }
    void requestTrust() override { trusted = true; }
    AccessibleRef focusedElement(qint32 pid) override
    {
        // Counted before the lookup, so questions about processes without an entry, which get
        // null, count as well.
        ++focusReads;
        auto it = focus.find(pid);
        return it == focus.end() ? nullptr : it->second;
    }
    bool showsApplication(qint32 pid) override { return !unseen.contains(pid); }
    bool joinsOnceRestarted(qint32 pid) override { return !neverJoins.contains(pid); }
    std::unique_ptr<AccessibilityObserver> createObserver(qint32 pid) override
    {
        // Trust is not checked here, so the counter reveals whether the caller checked it first.
        ++observersCreated;
        return std::make_unique<Observer>(*this, pid);
    }

    // Delivers a notification to every observer of the process, as the library would.
    void post(qint32 pid, const QString& name)
    {
        // Callbacks run before post() returns. The registrations are not consulted: an observer of
        // the process gets any name, even one it never asked for.
        for (Observer* o : observers)
            if (o->pid == pid && o->callback)
                o->callback(name);
    }

    bool trusted = true;
    std::map<qint32, AccessibleRef> focus;
    // Applications started before accessibility was on.
    std::set<qint32> unseen;
    // Processes for which a restart is said to change nothing; the answer for all others is true.
    std::set<qint32> neverJoins;
    std::vector<Observer*> observers;
    int observersCreated = 0;
    int focusReads = 0;
};

class FakeWindowSystem final : public WindowSystem
{
public:
    // The bundle text fills both the second and the third field, so one argument is enough to
    // describe an application.
    static RunningApplication app(qint32 pid, const QString& bundle)
    {
        return {pid, bundle, bundle, nullptr};
    }

    std::optional<RunningApplication> frontmostApplication() override { return front; }
    // Searches only the running list, so an application set as front must be added there too if it
    // is to be found by its process.
    std::optional<RunningApplication> runningApplication(qint32 pid) override
    {
        for (const auto& a : running)
            if (a.processIdentifier == pid)
                return a;
        return std::nullopt;
    }
    QList<RunningApplication> runningApplications() override { return running; }
    void activate(const RunningApplication& application) override
    {
        // The request is recorded even when activationBringsFront is false, which plays a window
        // system that ignores it.
        activated.append(application.processIdentifier);
        if (activationBringsFront)
            front = application;
    }
    bool sendPasteKeys(bool terminal) override
    {
        // The attempt and its terminal flag are recorded before availability is checked. onPaste
        // runs only if keys can be sent, and finishes before the caller learns the result.
        pasteKeys.append(terminal);
        if (keysAvailable && onPaste)
            onPaste();
        return keysAvailable;
    }
    bool sendSpaceKey() override
    {
        // Follows the same order as pasting: count, run the hook if keys are available, then
        // report availability.
        ++spaceKeys;
        if (keysAvailable && onSpace)
            onSpace();
        return keysAvailable;
    }
    bool modifierKeysHeld() override { return false; }

    std::optional<RunningApplication> front;
    QList<RunningApplication> running;
    QList<qint32> activated;
    QList<bool> pasteKeys;
    int spaceKeys = 0;
    bool keysAvailable = true;
    // What the focused application does with the keys.
    std::function<void()> onPaste, onSpace;
    bool activationBringsFront = true;
};

// Each change of the content raises the count, whoever made it, so code comparing counts can
// detect a copy made in between.
class FakeClipboard final : public Clipboard
{
public:
    ClipboardSnapshot snapshot() override { return content; }
    void restore(const ClipboardSnapshot& snapshot) override
    {
        content = snapshot;
        // Restoring is itself a change, so the count goes up rather than back to its value at the
        // snapshot.
        ++count;
        ++restores;
    }
    void writeText(const QString& text) override
    {
        // Text written by the program carries the hint that asks clipboard managers not to keep
        // it; text from userCopies() lacks it, so the two can be told apart.
        content = {{{QStringLiteral("text/plain"), text.toUtf8()},
                    {QStringLiteral("x-kde-passwordManagerHint"), "secret"}}};
        ++count;
    }
    quint64 changeCount() override { return count; }

    // Another program copies.
    void userCopies(const QByteArray& text)
    {
        content = {{{QStringLiteral("text/plain"), text}}};
        ++count;
    }
    // Announces a read by the given process without touching the content or the count.
    void fetchedBy(qint32 pid) { emit textFetched(pid); }

    ClipboardSnapshot content;
    quint64 count = 0;
    int restores = 0;
};
