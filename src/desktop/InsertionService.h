#pragma once

#include "desktop/InsertionResult.h"
#include "desktop/InsertionTarget.h"
#include "desktop/TargetCapture.h"
#include "platform/Accessibility.h"
#include "platform/Clipboard.h"
#include "platform/WindowSystem.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

// Judges focused elements as places for dictated text, reads what surrounds the cursor, and
// puts finished text into a captured field: by a synthetic paste with the text on the
// clipboard (whose earlier content comes back once the field's application has fetched the
// text), or through accessibility when key events cannot be made, where only text read back in
// place counts. Main thread only.
class InsertionService : public QObject
{
public:
    struct TextContext
    {
        QString before;
        QString after;
    };

    // How long the clipboard waits for the field's application to fetch the pasted text
    // before it puts the earlier content back anyway.
    static constexpr std::chrono::milliseconds restoreBound{3000};
    // The clipboard holds the pasted text at least this long, even once the field's application
    // has fetched it: that first fetch may be a look when the clipboard changed, not the paste.
    static constexpr std::chrono::milliseconds pasteHold{900};
    // How long an insertion through accessibility may take to show in the field (browsers apply
    // it later), and how long it must then stay (some fields take the call and put their old
    // text back).
    static constexpr std::chrono::milliseconds readBackBound{600};
    static constexpr std::chrono::milliseconds readBackSteady{150};
    // How long a paste may take to show in a field that can be read, and how long a caret move
    // or a typed key may take to show there.
    static constexpr std::chrono::milliseconds pasteReadBackBound{1000};
    static constexpr std::chrono::milliseconds keyReadBackBound{500};

    InsertionService(WindowSystem& windows, Accessibility& accessibility, Clipboard& clipboard,
                     QStringList arguments, QObject* parent = nullptr);
    ~InsertionService() override;

    TargetCapture captureTarget(const std::optional<RunningApplication>& application,
                                const AccessibleRef& focusedElement);
    QString writingApplication(const InsertionTarget& target);
    TextContext textContext(const InsertionTarget& target);
    QString conversationContext(const InsertionTarget& target);
    QCoro::Task<InsertionResult> insert(QString text, InsertionTarget target);

    void diagnose(const QString& message);

    // True while an earlier paste waits to put the clipboard back.
    bool isRestorePending() const;
    // No question goes to an application while it may wait for our paste: it does not answer
    // until its own wait for the text times out, and then pastes nothing.
    bool awaitsFetch() const;
    // Until no insertion is under way or waiting for its turn and no paste awaits its fetch,
    // looked at afresh each time: another insertion may paste meanwhile. One that outlives its
    // dictation (a placement cancelled while it inserts) still pastes.
    QCoro::Task<void> untilInsertionsSettle();
    // Drops a waiting restore, so that what the program copies next stays on the clipboard.
    void cancelPendingRestore();

private:
    class PendingRestore;

    std::optional<QString> attribute(const AccessibleRef& element, const QString& name);
    AccessibleRef focusedElement(const RunningApplication& application);
    AccessibleRef focusedWebArea(const AccessibleRef& element);
    std::optional<QString> webAddress(const AccessibleRef& element);
    bool isKnownDestination(const QString& identity) const;

    QCoro::Task<bool> paste(QString text, InsertionTarget target, bool terminal);
    QCoro::Task<bool> waitUntilFrontmost(RunningApplication application);
    QCoro::Task<bool> waitUntilFocused(AccessibleRef element, RunningApplication application);
    QCoro::Task<void> waitForModifierRelease();
    enum class ReadBack
    {
        refused,
        notShown,
        shown
    };
    QCoro::Task<ReadBack> setSelectedTextConfirmed(AccessibleRef element, QString text);
    // A field's text with the selection (or caret) it had before an insertion.
    struct FieldText
    {
        QString value;
        qsizetype start = 0;
        qsizetype end = 0;
    };
    static std::optional<FieldText> fieldText(const AccessibleRef& element);
    // Until no paste awaits its fetch, whichever paste is pending at each look.
    QCoro::Task<void> untilPasteFetched();
    QCoro::Task<void> keepSeparatingSpace(AccessibleRef element, FieldText field, QString sent);

    WindowSystem& m_windows;
    Accessibility& m_accessibility;
    Clipboard& m_clipboard;
    QStringList m_arguments;
    QPointer<PendingRestore> m_pendingRestore;
    // Insertions take turns in the order they were asked for.
    quint64 m_turnsGiven = 0;
    quint64 m_turnsDone = 0;
};
