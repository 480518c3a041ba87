/*
 * Writes dictated text into a field captured earlier and stops if that field can no longer be
 * confirmed. insert takes its turn, checks permission, application, role and focus, brings the
 * application forward, captures the focused field again and then pastes. Setting the selected text
 * through accessibility is tried only when the paste keys could not be sent. paste borrows the
 * clipboard, and a PendingRestore gives it back later; the waits for a fetch look at that same
 * object. captureTarget builds the target that insert compares against, and the context methods
 * only read around it.
 */
#include "desktop/InsertionService.h"

#include "desktop/InsertionSpacing.h"
#include "desktop/ReplacementTargetMatch.h"
#include "platform/Text.h"
#include "records/InsertionGuard.h"
#include "records/WritingDestinations.h"
#include "records/WritingSurface.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

Q_LOGGING_CATEGORY(insertionLog, "cursor-insertion")

using namespace std::chrono_literals;

namespace {

constexpr int webAreaWalkLimit = 16;
constexpr int conversationElementLimit = 160;
constexpr int conversationDepthLimit = 12;
// Counted in QString units (UTF-16), like the offsets of the selection.
constexpr qsizetype contextBefore = 420;
constexpr qsizetype contextAfter = 220;

const char* flag(bool value)
{
    return value ? "true" : "false";
}

qint32 ownProcess()
{
    return qint32(QCoreApplication::applicationPid());
}

// The field shows the text where the selection was: exactly, or followed by a completion the
// field added of its own (an address bar's suggestion).
bool showsInPlace(const std::optional<QString>& now, const QString& before, qsizetype start,
                  qsizetype end, const QString& text)
{
    if (!now)
        return false;
    // With "hello world", "world" selected and the text "there", head is "hello there" and tail is
    // empty.
    const QString head = before.left(start) + text;
    const QString tail = before.mid(end);
    if (*now == head + tail)
        return true;
    // An inserted "wea" completed to "weather" passes. The comparison with before matters when
    // "weather" was already there and fully selected: the untouched field would fit the pattern
    // too.
    return *now != before && now->size() > head.size() + tail.size() && now->startsWith(head) &&
           now->endsWith(tail);
}

// True once `holds` does, checked every 30 ms; false when `bound` passes first.
QCoro::Task<bool> holdsWithin(std::chrono::milliseconds bound, std::function<bool()> holds)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the bound, so it is checked at least once, and a result that
    // arrives during the last sleep still counts.
    while (!holds()) {
        if (clock.elapsed() >= bound.count())
            co_return false;
        co_await QCoro::sleepFor(30ms);
    }
    co_return true;
}

} // namespace

// Puts the clipboard's earlier content back once the field's application has fetched the pasted
// text and pasteHold has passed (or after restoreBound), unless anything changed the clipboard
// since the paste.
class InsertionService::PendingRestore final : public QObject
{
public:
    PendingRestore(Clipboard& clipboard, ClipboardSnapshot snapshot, quint64 written,
                   qint32 targetProcess, QObject* parent)
        : QObject(parent)
        , snapshot(std::move(snapshot))
        , written(written)
        , m_clipboard(clipboard)
        , m_held(pasteHold)
    {
        // Restarted by each fetch, so only the last of a quick series leads to finish.
        m_soon.setSingleShot(true);
        connect(&m_soon, &QTimer::timeout, this, [this] { finish(); });
        connect(&clipboard, &Clipboard::textFetched, this, [this, targetProcess](qint32 pid) {
            // Only the field's own application counts: a clipboard manager fetches early.
            if (pid == targetProcess) {
                // Ends the wait of whoever asks awaitsFetch, while the restore itself still waits
                // for finishSoon.
                fetched = true;
                finishSoon();
            } else if (pid == 0) {
                // Enough to stop others waiting, but not to bring the restore forward; that is
                // left to the other timers.
                fetchedByUnknown = true;
            }
        });
        // Our own widgets read the clipboard in-process, with no request to see.
        if (targetProcess == ownProcess())
            QTimer::singleShot(500, this, [this] { finish(); });
        // Runs whether or not anything was fetched, so the borrowed clipboard is not kept
        // indefinitely.
        QTimer::singleShot(restoreBound, this, [this] { finish(); });
    }

    // The clipboard still holds what the paste wrote.
    bool isCurrent() const { return m_clipboard.changeCount() == written; }

    // Gives up the restore without touching the clipboard. paste copies the snapshot out before it
    // calls this.
    void cancel() { deleteLater(); }

    ClipboardSnapshot snapshot;
    quint64 written;
    bool fetched = false; // by the field's application
    // By a client whose process is unknown, which may be the field's application.
    bool fetchedByUnknown = false;
    bool awaitsFetch() const { return !fetched && !fetchedByUnknown; }

private:
    // With 900 ms of the hold left the timer waits 900 ms; once the hold is over, remainingTime is
    // 0 and it waits 150 ms.
    void finishSoon()
    {
        // An application may fetch again right after: a second text format, or the paste itself
        // after an early look when the clipboard changed (a browser does both, and the paste
        // comes late on a busy computer). So each fetch moves the restore on, never before
        // pasteHold.
        m_soon.start(std::max<qint64>(150, m_held.remainingTime()));
    }
    void finish()
    {
        // Several timers can end here before the deferred deletion happens, and only the first may
        // restore.
        if (m_done)
            return;
        m_done = true;
        // A different change count means something newer was copied, which must not be
        // overwritten.
        if (isCurrent())
            m_clipboard.restore(snapshot);
        deleteLater();
    }

    Clipboard& m_clipboard;
    QDeadlineTimer m_held;
    QTimer m_soon;
    bool m_done = false;
};

InsertionService::InsertionService(WindowSystem& windows, Accessibility& accessibility,
                                   Clipboard& clipboard, QStringList arguments, QObject* parent)
    : QObject(parent)
    , m_windows(windows)
    , m_accessibility(accessibility)
    , m_clipboard(clipboard)
    , m_arguments(std::move(arguments))
{}

InsertionService::~InsertionService() = default;

bool InsertionService::isRestorePending() const
{
    return !m_pendingRestore.isNull();
}

void InsertionService::cancelPendingRestore()
{
    if (m_pendingRestore)
        m_pendingRestore->cancel();
    // cancel deletes the object only on a later turn of the event loop, so the pointer is cleared
    // here for isRestorePending to answer false at once.
    m_pendingRestore = nullptr;
}

void InsertionService::diagnose(const QString& message)
{
    // The fixed "%s" format keeps percent signs in the message from being read as placeholders.
    qCInfo(insertionLog, "%s", qUtf8Printable(message));
    if (m_arguments.contains(QStringLiteral("--qa-target-log"))) {
        const QByteArray line = "insertion " + message.toUtf8() + "\n";
        std::fputs(line.constData(), stderr);
        std::fflush(stderr);
    }
}

// Understands the two names used here; another name or a null element gives nothing.
std::optional<QString> InsertionService::attribute(const AccessibleRef& element,
                                                   const QString& name)
{
    if (!element)
        return std::nullopt;
    if (name == QLatin1String("AXRole"))
        return element->role();
    if (name == QLatin1String("AXSubrole"))
        return element->subrole();
    return std::nullopt;
}

AccessibleRef InsertionService::focusedElement(const RunningApplication& application)
{
    return m_accessibility.focusedElement(application.processIdentifier);
}

AccessibleRef InsertionService::focusedWebArea(const AccessibleRef& element)
{
    // Starts with the element itself, so a web area that has the focus is its own answer. The
    // limit counts that first element and ends the climb in a very deep tree.
    AccessibleRef current = element;
    for (int looked = 0; current && looked < webAreaWalkLimit; ++looked) {
        if (current->role() == QLatin1String("AXWebArea"))
            return current;
        current = current->parent();
    }
    return nullptr;
}

std::optional<QString> InsertionService::webAddress(const AccessibleRef& element)
{
    const AccessibleRef area = focusedWebArea(element);
    return area ? area->documentAddress() : std::nullopt;
}

bool InsertionService::isKnownDestination(const QString& identity) const
{
    return fromRaw<WritingSurface>(WritingDestinations::detect(identity)).has_value();
}

TargetCapture InsertionService::captureTarget(const std::optional<RunningApplication>& application,
                                              const AccessibleRef& element)
{
    if (!m_accessibility.isTrusted() || !application || !element)
        return TargetCapture::noEditableField();
    const auto role = attribute(element, QStringLiteral("AXRole"));
    const auto subrole = attribute(element, QStringLiteral("AXSubrole"));
    // Tested before editability, so a secure field is reported as secure and not merely as
    // unsuitable.
    if (InsertionGuard::isSecure(role, subrole))
        return TargetCapture::secureField();
    const bool settable = element->isSelectedTextSettable();
    if (m_arguments.contains(QStringLiteral("--qa-target-log"))) {
        const QByteArray line = "target role=" + role.value_or(QStringLiteral("nil")).toUtf8() +
                                " subrole=" + subrole.value_or(QStringLiteral("nil")).toUtf8() +
                                " selectedTextSettable=" + flag(settable) + "\n";
        std::fputs(line.constData(), stderr);
        std::fflush(stderr);
    }
    if (!InsertionGuard::isEditable(role, settable))
        return TargetCapture::noEditableField();
    // Window, frame and address are recorded now because insert compares them with fresh readings
    // later.
    return TargetCapture::ready({*application, element, role, subrole, element->window(),
                                 element->frame(), webAddress(element)});
}

// Names the place being written in. A known bundle wins; otherwise a page with a known host is
// used, and each failure on the way falls back to the bundle.
QString InsertionService::writingApplication(const InsertionTarget& target)
{
    const QString bundle = target.application.bundleIdentifier;
    if (isKnownDestination(bundle))
        return bundle;
    const AccessibleRef area = focusedWebArea(target.element);
    if (!area)
        return bundle;
    const auto address = area->documentAddress();
    if (!address)
        return bundle;
    const QUrl url(*address);
    // Only https pages with a host can stand for a destination.
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || url.host().isEmpty())
        return bundle;
    // Lower-casing gives a host one identity, however the page address spells it.
    const QString candidate = QStringLiteral("web:") + url.host().toLower();
    return isKnownDestination(candidate) ? candidate : bundle;
}

std::optional<InsertionService::FieldText> InsertionService::fieldText(const AccessibleRef& element)
{
    if (!element)
        return std::nullopt;
    const auto value = element->value();
    const auto range = element->selectedTextRange();
    // Both readings are needed, since offsets mean nothing without the text they point into.
    if (!value || !range)
        return std::nullopt;
    const qsizetype length = value->size();
    // Value and range come from separate calls and may disagree, so both ends are clamped. With 5
    // characters, location 3 and length 10 give 3 to 5; a negative length counts as 0.
    const qsizetype start = qBound<qsizetype>(0, range->location, length);
    const qsizetype end =
        qMin(qMax(start, range->location + qMax<qsizetype>(0, range->length)), length);
    return FieldText{*value, start, end};
}

InsertionService::TextContext InsertionService::textContext(const InsertionTarget& target)
{
    // Returns before the value of a secure field is read.
    if (InsertionGuard::isSecure(target.role, target.subrole))
        return {};
    const auto field = fieldText(target.element);
    if (!field)
        return {};
    // With the selection starting at 500, the text before it runs from 80 to 500; starting at 100,
    // it runs from 0. Selected text itself appears in neither part.
    const qsizetype from = qMax<qsizetype>(field->start - contextBefore, 0);
    return {field->value.mid(from, field->start - from),
            field->value.mid(field->end, contextAfter)};
}

// Collects visible text that lines up horizontally with the field, in tree order. A failed
// precondition gives an empty string, so callers cannot tell refusal from an empty conversation.
QString InsertionService::conversationContext(const InsertionTarget& target)
{
    if (InsertionGuard::isSecure(target.role, target.subrole))
        return {};
    // The focus must still be on the captured field, otherwise its surroundings may no longer be
    // the ones meant.
    if (!sameElement(focusedElement(target.application), target.element) || !target.element)
        return {};
    if (!isKnownDestination(writingApplication(target)))
        return {};
    // Text is chosen by its horizontal overlap with the field, which needs a real frame.
    if (!target.frame || target.frame->width() <= 0 || target.frame->height() <= 0)
        return {};
    const auto visible = target.window ? target.window->frame() : std::nullopt;
    if (!visible)
        return {};
    const QRectF field = *target.frame;

    // Starting at the page leaves out the parts of the window around it; without a page the whole
    // window is walked.
    AccessibleRef root = focusedWebArea(target.element);
    if (!root)
        root = target.window;
    std::vector<std::pair<AccessibleRef, int>> stack{{root, 0}};
    QStringList collected;
    // Each element taken counts, skipped ones included, which bounds the number of calls into the
    // other application.
    for (int taken = 0; !stack.empty() && taken < conversationElementLimit; ++taken) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        // Skipping here happens before the children are pushed, so the whole hidden subtree is
        // left out.
        if (element->isHidden())
            continue;
        const auto role = element->role();
        const auto subrole = element->subrole();
        // The same early exit leaves out everything beneath a secure field and beneath the target,
        // whose own text is not conversation.
        if (InsertionGuard::isSecure(role, subrole) || sameElement(element, target.element))
            continue;
        if (role == QLatin1String("AXTextField") || role == QLatin1String("AXTextArea"))
            continue;
        if (role == QLatin1String("AXStaticText")) {
            const auto frame = element->frame();
            // The text must lie wholly inside the window frame; text cut off by its edge is not
            // taken.
            if (frame && frame->width() > 0 && frame->height() > 0 && visible->contains(*frame)) {
                const double overlap = qMax(0.0, qMin(frame->right(), field.right()) -
                                                     qMax(frame->left(), field.left()));
                // At least half of the narrower width must overlap. For a field from 100 to 500,
                // text from 50 to 250 overlaps by 150 and needs 100, so it stays; text from 0 to
                // 180 overlaps by 80 and needs 90, so it goes.
                if (overlap >= qMin(frame->width(), field.width()) / 2) {
                    std::optional<QString> text = element->value();
                    if (!text)
                        text = element->title();
                    // One long text may give at most 600 graphemes, so it cannot crowd out all the
                    // others.
                    if (text && !Text::trimmed(*text).isEmpty())
                        collected.append(Text::graphemePrefix(*text, 600));
                }
            }
        }
        if (depth >= conversationDepthLimit)
            continue;
        const QList<AccessibleRef> children = element->children();
        // Keeps the stack within the element limit. With 150 entries waiting and 30 children, only
        // the first 10 are added.
        const qsizetype room =
            qMax<qsizetype>(0, conversationElementLimit - qsizetype(stack.size()));
        const qsizetype keep = qMin(children.size(), room);
        // Pushed last to first, so the first child is popped first and the text keeps its order.
        for (qsizetype i = keep - 1; i >= 0; --i)
            stack.emplace_back(children.at(i), depth + 1);
    }
    const QString joined = collected.join(QLatin1Char('\n'));
    if (Text::graphemeCount(joined) <= 1200)
        return joined;
    // 400 from the start, one line break and 799 from the end make exactly 1200. The end gets the
    // larger share.
    return Text::graphemePrefix(joined, 400) + QLatin1Char('\n') +
           Text::graphemeSuffix(joined, 799);
}

// Checks 24 times, 50 ms apart, so it gives up after about 1.2 s. The application is taken by
// value because a reference could dangle while the coroutine is suspended.
QCoro::Task<bool> InsertionService::waitUntilFrontmost(RunningApplication application)
{
    for (int check = 0; check < 24; ++check) {
        const auto front = m_windows.frontmostApplication();
        if (front && front->processIdentifier == application.processIdentifier)
            co_return true;
        co_await QCoro::sleepFor(50ms);
    }
    co_return false;
}

QCoro::Task<bool> InsertionService::waitUntilFocused(AccessibleRef element,
                                                     RunningApplication application)
{
    // Twelve checks 40 ms apart give the focus about half a second to arrive.
    for (int check = 0; check < 12; ++check) {
        if (sameElement(focusedElement(application), element))
            co_return true;
        co_await QCoro::sleepFor(40ms);
    }
    co_return false;
}

// Waits about 500 ms at most and reports nothing: the caller goes on even if a modifier is still
// held.
QCoro::Task<void> InsertionService::waitForModifierRelease()
{
    // The user may still hold the dictation shortcut's modifiers; Alt+Control+V is no paste.
    for (int check = 0; check < 25 && m_windows.modifierKeysHeld(); ++check)
        co_await QCoro::sleepFor(20ms);
}

// Three answers: refused when the field cannot be read or does not take the text, shown when the
// text stayed in place, notShown when it was accepted but did not appear in time.
QCoro::Task<InsertionService::ReadBack>
InsertionService::setSelectedTextConfirmed(AccessibleRef element, QString text)
{
    const auto before = element->value();
    const auto range = element->selectedTextRange();
    // The earlier value and range are the baseline for the check below, so a field that cannot be
    // read is refused before anything is set.
    if (!before || !range || !element->setSelectedText(text))
        co_return ReadBack::refused;
    const qsizetype start = qBound<qsizetype>(0, range->location, before->size());
    const qsizetype end = qBound<qsizetype>(start, range->location + range->length, before->size());
    // Accepting the calls is no proof: the text must be seen in place, and stay there.
    QElapsedTimer clock;
    clock.start();
    std::optional<qint64> shownSince;
    for (;;) {
        // A single reading without the text starts the steady period again, which catches a field
        // that shows the text briefly and then reverts.
        if (!showsInPlace(element->value(), *before, start, end, text))
            shownSince.reset();
        else if (!shownSince)
            shownSince = clock.elapsed();
        if (shownSince && clock.elapsed() - *shownSince >= readBackSteady.count())
            co_return ReadBack::shown;
        // The bound applies only while the text is not showing, so text that appears just before
        // it still gets its full steady period.
        if (!shownSince && clock.elapsed() >= readBackBound.count())
            co_return ReadBack::notShown;
        co_await QCoro::sleepFor(30ms);
    }
}

// Some fields drop the leading white space of pasted text (a browser's address bar), which is
// the space that separates this dictation from the text before it. Where the field can be read
// and shows the text without it, the space is typed in front of the text, at a caret confirmed
// to be there, and the caret goes back after the text.
QCoro::Task<void> InsertionService::keepSeparatingSpace(AccessibleRef element, FieldText field,
                                                        QString sent)
{
    co_await untilPasteFetched();
    // Relies on the added space being the first character, so insert calls this only when a space
    // was added.
    const QString unspaced = sent.mid(1);
    const auto shows = [&](const QString& text) {
        return showsInPlace(element->value(), field.value, field.start, field.end, text);
    };
    bool lost = false;
    // Ends as soon as either form is seen, and lost records which one. If neither appears in time,
    // the field has changed the text in some other way and is left alone.
    const bool shown = co_await holdsWithin(pasteReadBackBound, [&] {
        lost = shows(unspaced);
        return lost || shows(sent);
    });
    if (!shown || !lost)
        co_return;
    // A space pressed together with a held modifier could act as a shortcut.
    co_await waitForModifierRelease();
    const qsizetype at = field.start;
    bool caretThere = element->setCaretOffset(at);
    // The key lands wherever the caret really is, so the position is read back as well; a caret
    // elsewhere would put the space inside other text.
    if (caretThere)
        caretThere = co_await holdsWithin(keyReadBackBound, [&] {
            const auto range = element->selectedTextRange();
            return range && range->location == at && range->length == 0;
        });
    if (!caretThere || !m_windows.sendSpaceKey()) {
        diagnose(QStringLiteral("failed: the paste lost its separating space"));
        co_return;
    }
    const bool typed = co_await holdsWithin(keyReadBackBound, [&] { return shows(sent); });
    // With the start at 6 and " World" sent, the caret goes to 12 if the space was typed and to 11
    // if it was not.
    element->setCaretOffset(at + (typed ? sent : unspaced).size());
    diagnose(typed ? QStringLiteral("typed the separating space the paste lost")
                   : QStringLiteral("failed: the typed separating space did not show"));
}

// True means the paste keys were sent, not that the text arrived. On false, the clipboard has its
// earlier content again unless something else changed it.
QCoro::Task<bool> InsertionService::paste(QString text, InsertionTarget target, bool terminal)
{
    co_await waitForModifierRelease();
    // A restore still waiting holds the user's own content: that is what must come back.
    ClipboardSnapshot snapshot;
    // Only while the clipboard still holds our earlier paste. If something was copied since, that
    // newer content is what must be saved.
    if (m_pendingRestore && m_pendingRestore->isCurrent())
        snapshot = m_pendingRestore->snapshot;
    else
        snapshot = m_clipboard.snapshot();
    // Cancelled after its snapshot was copied and before the new write, so that this paste alone
    // is responsible for the restore.
    if (m_pendingRestore)
        m_pendingRestore->cancel();

    m_clipboard.writeText(text);
    // Read straight after the write, so that any later change can be told from our own text.
    const quint64 written = m_clipboard.changeCount();
    if (!m_windows.sendPasteKeys(terminal)) {
        // The earlier restore is already cancelled and no new one exists yet, so the content must
        // be put back here.
        if (m_clipboard.changeCount() == written)
            m_clipboard.restore(snapshot);
        co_return false;
    }
    m_pendingRestore = new PendingRestore(m_clipboard, std::move(snapshot), written,
                                          target.application.processIdentifier, this);
    co_return true;
}

bool InsertionService::awaitsFetch() const
{
    // False without a pending restore, so waiting also ends when a restore finishes without any
    // fetch.
    return m_pendingRestore && m_pendingRestore->awaitsFetch();
}

// A busy application fetches late, so these wait as long as the text stays on the clipboard: the
// restore ends by restoreBound. The service may go while the caller waits.
QCoro::Task<void> InsertionService::untilPasteFetched()
{
    const QPointer<InsertionService> self(this);
    while (self && self->awaitsFetch())
        co_await QCoro::sleepFor(30ms);
}

QCoro::Task<void> InsertionService::untilInsertionsSettle()
{
    const QPointer<InsertionService> self(this);
    // The counters differ while an insertion is queued or running; the second condition covers the
    // last paste, which can outlast its insertion.
    while (self && (self->m_turnsDone != self->m_turnsGiven || self->awaitsFetch()))
        co_await QCoro::sleepFor(30ms);
}

QCoro::Task<InsertionResult> InsertionService::insert(QString text, InsertionTarget target)
{
    // Insertions asked for at once go one at a time, in the order asked, each to its end (its
    // separating space included) and only once the paste before it is fetched: two woken by the
    // same fetch would both question the field, the later one while the earlier one's paste is
    // unfetched, and paste over its text.
    const quint64 turn = m_turnsGiven++;
    // The first caller gets turn 0 and starts at once; a second gets 1 and waits until the counter
    // reaches 1.
    while (m_turnsDone != turn || awaitsFetch())
        co_await QCoro::sleepFor(30ms);
    // Advances the counter on every way out, failures included; otherwise the insertions behind
    // this one would wait forever.
    const auto nextTurn = qScopeGuard([this] { ++m_turnsDone; });
    if (!m_accessibility.isTrusted()) {
        diagnose(QStringLiteral("blocked: Accessibility permission is unavailable"));
        co_return InsertionResult::failed;
    }
    if (target.application.isTerminated()) {
        diagnose(QStringLiteral("blocked: target application terminated"));
        co_return InsertionResult::failed;
    }
    // A field can turn secure after it was captured, so the subrole is read again; the captured
    // one serves only when nothing can be read.
    const auto freshSubrole = attribute(target.element, QStringLiteral("AXSubrole"));
    if (InsertionGuard::isSecure(target.role, freshSubrole ? freshSubrole : target.subrole)) {
        diagnose(QStringLiteral("blocked: original target is secure"));
        co_return InsertionResult::blockedSecureField;
    }
    // Only the target or our own window may be in front. With a third application there, the user
    // has moved on, and nothing is brought forward.
    const auto front = m_windows.frontmostApplication();
    if (!front || (front->processIdentifier != target.application.processIdentifier &&
                   front->processIdentifier != ownProcess()))
        co_return InsertionResult::failed;
    const AccessibleRef before = focusedElement(target.application);
    if (!before || !sameElement(before, target.element))
        co_return InsertionResult::failed;
    // The page in a browser may have changed while the element still compares equal.
    if (target.webAddress != webAddress(before))
        co_return InsertionResult::failed;

    const QString bundle = target.application.bundleIdentifier;
    diagnose(QStringLiteral("starting for app=") +
             (bundle.isEmpty() ? QStringLiteral("unknown") : bundle));
    m_windows.activate(target.application);
    if (!co_await waitUntilFrontmost(target.application)) {
        diagnose(QStringLiteral("failed: target application did not become frontmost"));
        co_return InsertionResult::failed;
    }
    // Status 0 means the request was accepted. The confirmation is only traced; what decides is
    // the focused element read again below.
    const int status = target.element->setFocused();
    const bool confirmed =
        status == 0 ? co_await waitUntilFocused(target.element, target.application) : false;
    diagnose(QStringLiteral("original focus status=%1 confirmed=%2")
                 .arg(status)
                 .arg(QLatin1String(flag(confirmed))));
    co_await QCoro::sleepFor(60ms);

    const AccessibleRef now = focusedElement(target.application);
    // The waits above gave the user and the application time to change the focus, so the field is
    // captured and judged from scratch.
    const TargetCapture capture = captureTarget(target.application, now);
    if (capture.kind() == TargetCapture::Kind::secureField) {
        diagnose(QStringLiteral("blocked: focused target is secure"));
        co_return InsertionResult::blockedSecureField;
    }
    if (capture.kind() == TargetCapture::Kind::noEditableField) {
        diagnose(QStringLiteral("failed: no editable target is focused after activation"));
        co_return InsertionResult::failed;
    }
    const InsertionTarget& fresh = *capture.target();
    const bool isSameElement = sameElement(fresh.element, target.element);
    const bool sameWindow =
        target.window && fresh.window && sameElement(target.window, fresh.window);
    // Only traced: a similar field in the same place is not accepted instead of the original one.
    const bool replacement =
        ReplacementTargetMatch::isSameField(target.frame, fresh.frame, sameWindow);
    diagnose(QStringLiteral("using focused editable target original=%1 replacement=%2")
                 .arg(QLatin1String(flag(isSameElement)), QLatin1String(flag(replacement))));
    if (!isSameElement || target.webAddress != webAddress(fresh.element)) {
        diagnose(QStringLiteral("failed: focused target differs from the original field"));
        co_return InsertionResult::failed;
    }
    // Read now, not when the dictation started: the caret may have moved since, and this is
    // the one place every insertion passes, whatever the style and whether context was sent.
    const std::optional<FieldText> field = fieldText(fresh.element);
    // A field that cannot be read counts as having no text before the caret.
    const QString spaced =
        InsertionSpacing::separated(field ? field->value.left(field->start) : QString(), text);
    // Sizes are compared before text is overwritten, to remember whether a space was put in.
    const bool spaceAdded = spaced.size() != text.size();
    text = spaced;
    // Asked before the paste: until the application has fetched the text, it answers nothing.
    const bool terminal = fresh.element->isTerminal();
    // The fallback below runs only if no paste keys were sent, so the text cannot go in by both
    // routes.
    if (co_await paste(text, fresh, terminal)) {
        diagnose(QStringLiteral("inserted with paste"));
        // A terminal's text is its whole screen, not the field as typed.
        if (spaceAdded && field && !terminal)
            co_await keepSeparatingSpace(fresh.element, *field, text);
        co_return InsertionResult::inserted;
    }
    const ReadBack readBack = co_await setSelectedTextConfirmed(fresh.element, text);
    if (readBack == ReadBack::shown) {
        diagnose(QStringLiteral("inserted with Accessibility fallback"));
        co_return InsertionResult::inserted;
    }
    // The field accepted the text without keeping it in view, so this is not reported as inserted.
    if (readBack == ReadBack::notShown) {
        diagnose(
            QStringLiteral("failed: the field did not show the text set through Accessibility"));
        co_return InsertionResult::failed;
    }
    // Reached only when the fallback answered refused.
    diagnose(QStringLiteral("failed: both insertion methods were unavailable"));
    co_return InsertionResult::failed;
}
