#pragma once

#include "support/Wait.h"

#include "platform/OperationCancelled.h"
#include "service/AccountView.h"
#include "service/HostedAccountService.h"
#include "service/HostedError.h"
#include "service/LocalService.h"
#include "service/SignInClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFutureInterface>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTimeZone>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <variant>

namespace AccountTest {

using ::waitUntil;

// Why the service on this computer refused to start, as it says it, and the sentence the
// program shows for it.
inline const QString refusal = QStringLiteral(
    "Could not use the folder “/home/u/.local/share/Kelvane”: another user could change "
    "“/home/u/.local”: the group “staff” may write to it (mode 0775). Take their write access "
    "away (chmod go-w /home/u/.local).");
inline const QString refusalText = QStringLiteral(
    "Ondrel’s web service didn’t start: Could not use the folder “/home/u/.local/share/Kelvane”: "
    "another user could change “/home/u/.local”: the group “staff” may write to it (mode 0775). "
    "Take their write access away (chmod go-w /home/u/.local).");

// A start refused on two places open to a shared group, and on one of them once the other is
// mended, as the service reports it; the sentence the program shows before either.
inline PrivateFiles::RefusedPlace openToStaff(const char* path)
{
    return {path,
            QStringLiteral("the group “staff” may write to it (mode 0775)"),
            PrivateFiles::Mend::takeWriteAway,
            {}};
}
inline const PrivateFiles::PlacesRefusal twoPlaces{
    {openToStaff("/h/.local"), openToStaff("/h/.config")}};
inline const PrivateFiles::PlacesRefusal onePlace{{openToStaff("/h/.config")}};
inline LocalService::Reached refusedOn(const PrivateFiles::PlacesRefusal& places)
{
    return {std::nullopt, places.render(), places};
}
inline const QString didNotStart = QStringLiteral("Ondrel’s web service didn’t start: ");

// Opens once, by the test or by a stop request (which then ends the wait as cancelled).
class Gate
{
public:
    Gate() { m_open.reportStarted(); }
    void open() { m_open.reportFinished(); }
    bool waiting() const { return m_waiters > 0; }

    QCoro::Task<void> wait(std::stop_token stop)
    {
        ++m_waiters;
        QFutureInterface<void> open = m_open;
        {
            std::stop_callback onStop(stop, [open]() mutable { open.reportFinished(); });
            QFuture<void> opened = open.future();
            co_await opened;
        }
        --m_waiters;
        if (stop.stop_requested())
            throw OperationCancelled();
    }

private:
    QFutureInterface<void> m_open;
    int m_waiters = 0;
};

// Virtual time: every pause moves the clock on at once (after one turn of the event loop), and
// is recorded. With `hang` set, a pause lasts until its stop request.
struct VirtualClock
{
    QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(9, 0), QTimeZone::utc());
    QList<double> pauses;
    bool hang = false;
    Gate hanging;

    SignInClock clock()
    {
        return {[this] { return now; },
                [this](double seconds, std::stop_token stop) { return pause(seconds, stop); }};
    }

    QCoro::Task<void> pause(double seconds, std::stop_token stop)
    {
        pauses.append(seconds);
        if (stop.stop_requested())
            throw OperationCancelled();
        if (hang) {
            QCoro::Task<void> waiting = hanging.wait(stop);
            co_await std::move(waiting);
        }
        now = now.addMSecs(qint64(seconds * 1000));
        QCoro::Task<void> turn = QCoro::sleepFor(std::chrono::milliseconds(0));
        co_await std::move(turn);
        if (stop.stop_requested())
            throw OperationCancelled();
    }
};

// An account as the service sends it.
inline QJsonObject accountJson(const QString& id = QStringLiteral("acct-1"),
                               const QString& email = QStringLiteral("ana@example.com"),
                               const QString& kind = QStringLiteral("google"))
{
    return QJsonObject{{"account", QJsonObject{{"id", id}, {"email", email}, {"kind", kind}}},
                       {"limits", QJsonObject{{"dictationSeconds", 7200}, {"notesSeconds", 36000}}},
                       {"usage", QJsonObject{{"dictationSeconds", 600}, {"notesSeconds", 60}}}};
}
inline AccountView view(const QString& id = QStringLiteral("acct-1"),
                        const QString& email = QStringLiteral("ana@example.com"),
                        const QString& kind = QStringLiteral("google"))
{
    return AccountView::fromJson(accountJson(id, email, kind));
}

// The account calls, scripted per call: each takes the next answer of its list, or its
// fallback when the list is empty. A set gate holds a call until it opens or is stopped.
class FakeAccountService : public HostedAccountService
{
public:
    template <class T> using Answer = std::variant<T, HostedError>;

    QList<Answer<DesktopSignInStart>> starts;
    QList<Answer<DesktopClaim>> claims;
    Answer<DesktopClaim> claimFallback = DesktopClaim::pending();
    QList<Answer<AccountView>> accounts;
    Answer<AccountView> accountFallback = HostedError::unavailable();
    QList<Answer<AccountDeletion>> deletions;
    Gate* holdStart = nullptr;
    Gate* holdMe = nullptr;

    int startCalls = 0;
    int claimCalls = 0;
    int meCalls = 0;
    int deleteCalls = 0;
    QString lastDevice;
    QStringList signedOutTokens;

    static DesktopSignInStart start(qint64 expiresInSec = 600, qint64 intervalSec = 3)
    {
        return {QStringLiteral("poll-1"), QUrl(QStringLiteral("https://ondrel.test/signin?p=1")),
                expiresInSec, intervalSec};
    }

    QCoro::Task<DesktopSignInStart> desktopStart(QString, QString device,
                                                 std::stop_token stop) override
    {
        ++startCalls;
        lastDevice = device;
        if (holdStart) {
            QCoro::Task<void> waiting = holdStart->wait(stop);
            co_await std::move(waiting);
        }
        co_return take(starts, Answer<DesktopSignInStart>(start()));
    }
    QCoro::Task<DesktopClaim> desktopClaim(QString, QString, std::stop_token) override
    {
        ++claimCalls;
        co_return take(claims, claimFallback);
    }
    QCoro::Task<AccountView> me(std::stop_token stop) override
    {
        ++meCalls;
        if (holdMe) {
            QCoro::Task<void> waiting = holdMe->wait(stop);
            co_await std::move(waiting);
        }
        co_return take(accounts, accountFallback);
    }
    QCoro::Task<void> signOut(QString token) override
    {
        signedOutTokens.append(token);
        co_return;
    }
    QCoro::Task<AccountDeletion> deleteAccount(std::stop_token) override
    {
        ++deleteCalls;
        co_return take(deletions, Answer<AccountDeletion>(AccountDeletion{}));
    }

private:
    template <class T> static T take(QList<Answer<T>>& list, const Answer<T>& fallback)
    {
        const Answer<T> answer = list.isEmpty() ? fallback : list.takeFirst();
        if (const HostedError* e = std::get_if<HostedError>(&answer))
            throw *e;
        return std::get<T>(answer);
    }
};

} // namespace AccountTest
