/*
 * Keeps the account state that is shown and moves it through sign-in, refresh, sign-out, access
 * codes and deletion. Keyring work runs on pool threads and the coroutines wait for it, so after a
 * wait they check a QPointer before touching members again. m_signOuts is noted before a wait and
 * compared afterwards, which lets a sign-out win over work that overlapped it. Account views
 * fetched from the service pass through apply, which publishes and caches them. A preview model
 * has m_live false and leaves service and keyring alone.
 */
#include "service/AccountModel.h"

#include "platform/Defaults.h"
#include "platform/OperationCancelled.h"
#include "service/AccountWorkspace.h"
#include "service/CredentialForm.h"
#include "service/HostedAccountService.h"
#include "service/MemoryCredentials.h"
#include "service/SiteAddress.h"
#include "service/UnreachableAccountService.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcAccount, "account-model")

namespace {

using Status = HostedTokenStore::Status;
using Kind = AccountState::Kind;

constexpr qint64 refreshThrottleSeconds = 60;

// True when the service turned down the credential itself. Other failures, such as being offline,
// say nothing about the credential, so callers keep what is stored.
bool rejectsCredential(const HostedError& e)
{
    return e.kind() == HostedError::Kind::signInRequired ||
           e.kind() == HostedError::Kind::sessionExpired ||
           e.kind() == HostedError::Kind::accessCodeInvalid;
}

} // namespace

QString AccountState::sidebarTitle() const
{
    switch (kind) {
    case Kind::signingIn:
        return QStringLiteral("Signing in…");
    case Kind::signedIn:
        // A signedIn state must carry a view, since it is read here without a check. An account
        // without an email falls through to the texts below.
        if (!view->account.email.isEmpty())
            return view->account.email;
        if (view->account.kind == QLatin1String("invite"))
            return QStringLiteral("Access code");
        return QStringLiteral("Ondrel account");
    case Kind::signedOut:
    case Kind::unavailable:
        break;
    }
    return QStringLiteral("Sign in");
}

// What a preview model owns instead of the application's services.
struct AccountModel::Owned
{
    // Declared before tokens, whose initializer uses it; members are built in the order they are
    // declared.
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
    HostedTokenStore tokens{CredentialBackend::memory(credentials)};
    std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    UnreachableAccountService client;
};

// Client, tokens and defaults are borrowed, not owned, and must outlive the model. A cached view
// puts the account on show at once, before the keyring or the service has been asked.
AccountModel::AccountModel(HostedAccountService& client, HostedTokenStore& tokens,
                           Defaults& defaults, SignInClock clock, OpenURL openURL,
                           DeviceName deviceName, QObject* parent)
    : QObject(parent)
    , m_client(&client)
    , m_tokens(&tokens)
    , m_defaults(&defaults)
    , m_clock(std::move(clock))
    , m_openURL(std::move(openURL))
    , m_deviceName(deviceName ? std::move(deviceName) : &AccountModel::hostDeviceName)
    , m_live(true)
{
    // A cache that does not decode is left in place and ignored.
    if (const auto view = AccountView::cached(defaults))
        m_state = State::signedIn(*view);
    // With one thread, keyring jobs run one at a time in the order they were queued. A removal
    // queued after a save therefore runs after it, which signing out during a sign-in relies on.
    m_keyring.setMaxThreadCount(1);
    // Unlocking has a pool of its own, so that a prompt left unanswered does not hold up the queue
    // of m_keyring.
    m_unlock.setMaxThreadCount(1);
}

// m_owned has to be built before the pointers that reach into it, an order fixed by how the
// members are declared in the class.
AccountModel::AccountModel(State preview, std::optional<AccountNotice> notice, QObject* parent)
    : QObject(parent)
    , m_owned(std::make_unique<Owned>())
    , m_client(&m_owned->client)
    , m_tokens(&m_owned->tokens)
    , m_defaults(m_owned->defaults.get())
    , m_clock(SignInClock::live())
    , m_openURL([](const QUrl&) { return true; })
    , m_deviceName([] { return QStringLiteral("this computer"); })
    , m_live(false)
    , m_state(std::move(preview))
    , m_notice(std::move(notice))
{
    m_keyring.setMaxThreadCount(1);
    m_unlock.setMaxThreadCount(1);
}

AccountModel::~AccountModel()
{
    // This only asks the sign-in to stop. If its coroutine resumes after the model is gone, the
    // QPointer is null and it leaves.
    if (m_signIn)
        m_signIn->request_stop();
    stopWorkspace();
}

QString AccountModel::hostDeviceName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("this computer") : name;
}

void AccountModel::setState(State state)
{
    m_state = std::move(state);
    emit stateChanged();
}

// Each new notice also clears the service-start mark, so the mark cannot outlast the notice it
// belongs to.
void AccountModel::setNotice(std::optional<AccountNotice> notice)
{
    m_notice = std::move(notice);
    m_noticeServiceStart.reset();
    emit noticeChanged();
}

// The prefix is stored after setNotice, which would otherwise clear it again.
void AccountModel::setServiceNotice(const HostedError& failure, const QString& before)
{
    setNotice(AccountNotice::error(before + failure.message(HostedContext::account)));
    m_noticeServiceStart = before;
}

void AccountModel::setWorking(bool working)
{
    m_isWorking = working;
    emit isWorkingChanged();
}

void AccountModel::setKeychainLocked(bool locked)
{
    m_keychainLocked = locked;
    emit keychainLockedChanged();
}

void AccountModel::credentialChanged()
{
    if (onCredentialChange)
        onCredentialChange();
}

void AccountModel::interactiveSignIn()
{
    if (onInteractiveSignIn)
        onInteractiveSignIn();
}

QCoro::Task<HostedTokenStore::Credential> AccountModel::credentialStatus()
{
    // Resolving may pause between attempts with the store's lock held: never on this thread.
    HostedTokenStore* tokens = m_tokens;
    // The job captures the store and not the model, so it never touches a model destroyed in the
    // meantime.
    QFuture<HostedTokenStore::Credential> reading =
        QtConcurrent::run(&m_keyring, [tokens] { return tokens->current(); });
    co_return co_await reading;
}

QCoro::Task<bool> AccountModel::removeItem(QString name)
{
    HostedTokenStore* tokens = m_tokens;
    QFuture<bool> removing = QtConcurrent::run(&m_keyring, [tokens, name] {
        const bool removed = tokens->backend().remove(name);
        // Done in the same job as the removal, so that no status read can run between the two.
        tokens->invalidate();
        return removed;
    });
    co_return co_await removing;
}

// False means that the keyring may still hold a sign-in; signOut and deleteAccount then tell the
// user.
QCoro::Task<bool> AccountModel::clearAllItems()
{
    HostedTokenStore* tokens = m_tokens;
    QFuture<bool> clearing = QtConcurrent::run(&m_keyring, [tokens] { return tokens->clearAll(); });
    co_return co_await clearing;
}

QCoro::Task<bool> AccountModel::hasCredential()
{
    if (!m_live)
        co_return m_state.isSignedIn();
    QPointer<AccountModel> self(this);
    const HostedTokenStore::Credential credential = co_await credentialStatus();
    if (!self)
        co_return false;
    switch (credential.status) {
    case Status::session:
    case Status::accessCode:
        co_return true;
    case Status::none:
        co_return false;
    case Status::unknown:
        break;
    }
    // A locked keyring does not hide an account that is shown.
    co_return m_state.isSignedIn();
}

void AccountModel::signIn()
{
    // m_signIn doubles as the mark of a running sign-in, so a second call meanwhile does nothing.
    if (!m_live || m_signIn)
        return;
    // Taken before the state changes, so that a sign-in that fails can give back the account shown
    // until now.
    const State previous = m_state;
    setNotice(std::nullopt);
    setState(State::signingIn());
    auto stop = std::make_shared<std::stop_source>();
    // Set before runSignIn is called, because the coroutine starts at once and compares its own
    // source with this one when it ends.
    m_signIn = stop;
    runSignIn(DesktopSignIn(*m_client, m_clock), m_deviceName(), previous, std::move(stop));
}

// Runs the sign-in to its outcome and hands that to finishSignIn. The page to open arrives midway
// through the started callback, which holds the model weakly because the run can outlive it.
QCoro::Task<void> AccountModel::runSignIn(DesktopSignIn signIn, QString device, State previous,
                                          std::shared_ptr<std::stop_source> stop)
{
    QPointer<AccountModel> self(this);
    const quint64 signOuts = m_signOuts;
    const DesktopSignIn::Started started = [self](DesktopSignInStart start) -> QCoro::Task<void> {
        if (self)
            self->signInStarted(start);
        co_return;
    };
    QCoro::Task<SignInOutcome> running = signIn.run(device, started, stop->get_token());
    const SignInOutcome outcome = co_await std::move(running);
    if (!self)
        co_return;
    // A sign-out while this ran wins: its state stays, and no session is stored after it.
    if (m_signOuts != signOuts) {
        // signOut asks for a stop but leaves m_signIn set. This reset is what lets signIn start
        // again.
        if (m_signIn == stop)
            m_signIn.reset();
        co_return;
    }
    QCoro::Task<void> finishing = finishSignIn(outcome, std::move(previous), std::move(stop));
    co_await std::move(finishing);
}

void AccountModel::signInStarted(const DesktopSignInStart& start)
{
    // A sign-in overtaken by another state opens no page.
    if (m_state.kind != Kind::signingIn)
        return;
    // The address is kept in the state so that reopenSignInPage can open the same page again.
    setState(State::signingIn(start.authURL));
    openInBrowser(start.authURL);
    lookAgainAtStartRefusal();
}

void AccountModel::reopenSignInPage()
{
    if (m_state.kind == Kind::signingIn && m_state.authURL)
        openInBrowser(*m_state.authURL);
}

void AccountModel::openInBrowser(const QUrl& page)
{
    // Without a browser (no xdg-open) nothing would show: the address is given to copy.
    if (m_openURL && !m_openURL(page))
        setNotice(AccountNotice::error(browserNotOpenedMessage(page)));
}

// The state is not changed here. It changes when the run ends and its outcome reaches
// finishSignIn.
void AccountModel::cancelSignIn()
{
    if (m_signIn)
        m_signIn->request_stop();
}

// Stores the session first and shows the account only once it is stored, so that no account
// appears whose sign-in would be lost at the next start.
QCoro::Task<void> AccountModel::finishSignIn(SignInOutcome outcome, State previous,
                                             std::shared_ptr<std::stop_source> stop)
{
    QPointer<AccountModel> self(this);
    // A previous state of signingIn would have no run behind it any more, so signedOut takes its
    // place. Any other state comes back as it was.
    const State restored = previous.kind == Kind::signingIn ? State::signedOut() : previous;
    // Counted afresh for the wait on the keyring; the count in runSignIn covered only the run
    // itself.
    const quint64 signOuts = m_signOuts;
    bool saved = false;
    if (outcome.kind == SignInOutcome::Kind::signedIn) {
        HostedTokenStore* tokens = m_tokens;
        const QString session = outcome.session;
        QFuture<bool> saving = QtConcurrent::run(&m_keyring, [tokens, session] {
            // A failed save becomes false. An exception carried through the future would skip the
            // reset of m_signIn below and block later sign-ins.
            try {
                tokens->saveSession(session);
                return true;
            } catch (...) {
                return false;
            }
        });
        saved = co_await saving;
        if (!self)
            co_return;
    }
    // Released before the sign-out check, so that a dropped sign-in also makes room for the next
    // one.
    if (m_signIn == stop)
        m_signIn.reset();
    // Signed out while the session was being saved: the removal ran after the save.
    if (m_signOuts != signOuts)
        co_return;

    using Outcome = SignInOutcome::Kind;
    switch (outcome.kind) {
    case Outcome::signedIn:
        if (!saved) {
            qCWarning(lcAccount) << "the keyring refused the session of a sign-in";
            setState(restored);
            setNotice(
                AccountNotice::error(QStringLiteral("The keyring could not save your sign-in. Try "
                                                    "again.")));
            co_return;
        }
        setKeychainLocked(false);
        // A signedIn outcome must carry an account, since it is read here without a check.
        apply(*outcome.account);
        // A sign-in counts as a load: an unforced refresh in the next 60 seconds does nothing.
        m_lastRefresh = m_clock.now();
        credentialChanged();
        interactiveSignIn();
        break;
    case Outcome::failed:
        setState(restored);
        if (outcome.error && outcome.error->isServiceStart()) {
            setServiceNotice(*outcome.error);
            // The sign-in found it by its own start: the refusal shown is looked at again.
            lookAgainAtStartRefusal();
        } else
            setNotice(AccountNotice::error(outcome.message));
        break;
    case Outcome::cancelledInBrowser:
        setState(restored);
        setNotice(AccountNotice::information(QStringLiteral("Sign-in was cancelled.")));
        break;
    case Outcome::expired:
    case Outcome::timedOut:
        setState(restored);
        setNotice(AccountNotice::error(QStringLiteral("That sign-in took too long. Try again.")));
        break;
    case Outcome::notConfigured:
        // An account already on show stays, even though no new sign-in is possible.
        setState(restored.isSignedIn() ? restored : State::unavailable());
        break;
    case Outcome::cancelledByUser:
        setState(restored);
        break;
    }
}

// Shared end of a sign-in, a load and an accepted access code. The workspace switch is kept per
// account id and published before the state, so listeners to the state change already see this
// account's choice; without a stored one it is off.
void AccountModel::apply(const AccountView& view)
{
    publishWorkspaceEnabled(
        m_defaults->boolean(workspaceEnabledPrefix + view.account.id).value_or(false));
    setState(State::signedIn(view));
    if (m_workspaceEnabled)
        syncWorkspace();
    cache(view);
    // An error is out of date once an account has loaded. Information stays.
    if (m_notice && m_notice->isError)
        setNotice(std::nullopt);
}

void AccountModel::cache(const std::optional<AccountView>& view)
{
    if (!m_live)
        return;
    // A view that cannot be written also removes the entry; otherwise the next start would show an
    // older view.
    if (!view || !view->writeCache(*m_defaults))
        m_defaults->remove(AccountView::cacheKey);
}

// A forced call made during a load waits for that load and returns its result, while an unforced
// one returns notStarted. Only the call that began the load emits refreshEnded.
QCoro::Task<AccountModel::RefreshResult> AccountModel::refresh(bool force)
{
    if (m_live && force && m_refreshing) {
        // The launch's own load may be in flight when the user asks: its answer is the answer.
        const RefreshResult joined = co_await qCoro(this, &AccountModel::refreshEnded);
        co_return joined;
    }
    QPointer<AccountModel> self(this);
    // Worked out before load is called, because load runs at once up to its first wait and sets
    // m_refreshing itself. The conditions must match its first check.
    const bool starts = m_live && m_state.kind != Kind::signingIn && !m_refreshing;
    QCoro::Task<RefreshResult> loading = load(force);
    RefreshResult result = RefreshResult::notLoaded;
    try {
        result = co_await std::move(loading);
    } catch (...) {
        // Whoever joined must not wait forever.
        if (self && starts)
            emit refreshEnded(RefreshResult::notLoaded);
        throw;
    }
    // A throttled call began no load, so it announces no end.
    if (self && starts && result != RefreshResult::notStarted)
        emit refreshEnded(result);
    co_return result;
}

QCoro::Task<AccountModel::RefreshResult> AccountModel::load(bool force)
{
    if (!m_live || m_state.kind == Kind::signingIn || m_refreshing)
        co_return RefreshResult::notStarted;
    // With a last load at 12:00:00, an unforced call at 12:00:59 is turned away and one at
    // 12:01:00 goes ahead. A forced call skips this check.
    if (!force && m_lastRefresh && m_clock.now() < m_lastRefresh->addSecs(refreshThrottleSeconds))
        co_return RefreshResult::notStarted;
    QPointer<AccountModel> self(this);
    const quint64 signOuts = m_signOuts;
    // Set before the status is read, so that a second call meanwhile does not start a load.
    m_refreshing = true;
    const HostedTokenStore::Credential credential = co_await credentialStatus();
    if (!self)
        co_return RefreshResult::notLoaded;
    switch (credential.status) {
    case Status::unknown:
        // Lowered on this early way out too; left set, it would turn away later loads as
        // notStarted.
        m_refreshing = false;
        // A locked keyring is reported only while an account is shown. The account itself stays.
        setKeychainLocked(m_state.isSignedIn());
        co_return RefreshResult::notLoaded;
    case Status::none:
        m_refreshing = false;
        setKeychainLocked(false);
        // The account on show, perhaps from the cache, has no credential behind it. The cache goes
        // too, or the next start would show the account again.
        if (m_state.isSignedIn()) {
            setState(State::signedOut());
            cache(std::nullopt);
            credentialChanged();
        }
        co_return RefreshResult::notLoaded;
    case Status::session:
    case Status::accessCode:
        break;
    }
    setKeychainLocked(false);
    // Set before the answer is known, so a load that fails also holds off unforced ones for 60
    // seconds.
    m_lastRefresh = m_clock.now();

    QCoro::Task<AccountView> loading = m_client->me();
    std::optional<AccountView> view;
    std::optional<HostedError> error;
    try {
        view = co_await std::move(loading);
    } catch (const HostedError& e) {
        error = e;
    } catch (...) {
        // Cancelled: nothing to show.
    }
    if (!self)
        co_return RefreshResult::notLoaded;
    m_refreshing = false;
    // A sign-out or deletion that overlapped this load wins: its answer is dropped. So does a
    // sign-in started meanwhile, whose outcome decides what is shown.
    if (m_signOuts != signOuts || m_state.kind == Kind::signingIn)
        co_return RefreshResult::notLoaded;
    // Written after the check for dropped loads, so those leave it alone. A successful load clears
    // it, as error is then empty.
    m_lastLoadFailure = error;
    if (view) {
        // Read before apply changes the state. A refresh of an account already shown does not
        // announce a credential change.
        const bool wasSignedIn = m_state.isSignedIn();
        apply(*view);
        if (!wasSignedIn)
            credentialChanged();
        lookAgainAtStartRefusal();
        co_return RefreshResult::loaded;
    }
    if (error) {
        if (rejectsCredential(*error)) {
            QCoro::Task<void> handling = handle(*error);
            co_await std::move(handling);
        } else if (!m_state.isSignedIn()) {
            // While an account is shown the failure is silent and the account stays.
            const QString couldNotLoad = QStringLiteral("Couldn’t load your account. ");
            if (error->isServiceStart())
                setServiceNotice(*error, couldNotLoad);
            else
                setNotice(
                    AccountNotice::error(couldNotLoad + error->message(HostedContext::account)));
        }
    }
    co_return RefreshResult::notLoaded;
}

// Forced, because callers often ask right after a load that has just restarted the throttle.
void AccountModel::refreshInBackground()
{
    // A task of its own, started after the caller's step is over; it holds the model weakly.
    QMetaObject::invokeMethod(
        this, [this] { refresh(true); }, Qt::QueuedConnection);
}

// The error is taken by value so that it lives on through the waits below. The method brings state
// and keyring into line with what the service or the keyring reported.
QCoro::Task<void> AccountModel::handle(HostedError error)
{
    if (!m_live)
        co_return;
    QPointer<AccountModel> self(this);
    switch (error.kind()) {
    case HostedError::Kind::allowanceUsed: {
        const AllowanceDetails& details = error.allowance();
        // Figures sent with the error are used as they come. Without them, and when the error has
        // no summaries either, dictation is taken as used up. The refresh that follows fetches the
        // full figures in each case.
        if (details.remaining) {
            applyRemaining(*details.remaining);
        } else if (!details.summaries && m_state.isSignedIn()) {
            AccountView view = *m_state.view;
            view.remaining.dictationSeconds = 0;
            setState(State::signedIn(view));
            cache(view);
        }
        refreshInBackground();
        break;
    }
    case HostedError::Kind::signInRequired: {
        const HostedTokenStore::Credential credential = co_await credentialStatus();
        if (!self)
            co_return;
        // Signs out only if the keyring really holds nothing. A locked keyring or a stored
        // credential leaves the account on show.
        if (credential.status == Status::none && m_state.isSignedIn()) {
            setState(State::signedOut());
            cache(std::nullopt);
            credentialChanged();
        }
        break;
    }
    case HostedError::Kind::sessionExpired:
    case HostedError::Kind::accessCodeInvalid: {
        const bool session = error.kind() == HostedError::Kind::sessionExpired;
        // Removes only the refused credential. The other kind may still be stored, and the next
        // step looks for it.
        QCoro::Task<bool> removing =
            removeItem(session ? HostedTokenStore::sessionItem : HostedTokenStore::accessCodeItem);
        co_await std::move(removing);
        if (!self)
            co_return;
        QCoro::Task<void> signingOut = signedOutUnlessAccessCode(AccountNotice::error(
            session ? QStringLiteral("Your sign-in expired. Sign in again.")
                    : QStringLiteral("That access code has expired or isn’t valid.")));
        co_await std::move(signingOut);
        break;
    }
    case HostedError::Kind::keychainLocked:
        setKeychainLocked(m_state.isSignedIn());
        break;
    default:
        break;
    }
}

// Unlike in load, unknown counts as signed out here, because the credential in use has just been
// refused. The notice is shown only when the state becomes signedOut; if another credential is
// found, it is dropped.
QCoro::Task<void> AccountModel::signedOutUnlessAccessCode(AccountNotice notice)
{
    QPointer<AccountModel> self(this);
    const HostedTokenStore::Credential credential = co_await credentialStatus();
    if (!self)
        co_return;
    if (credential.status == Status::none || credential.status == Status::unknown) {
        setState(State::signedOut());
        cache(std::nullopt);
        setNotice(notice);
    } else {
        // The other credential is still stored: show its account instead.
        refreshInBackground();
    }
    credentialChanged();
}

void AccountModel::applyRemaining(const HostedRemaining& remaining)
{
    if (!m_state.isSignedIn())
        return;
    AccountView copy = *m_state.view;
    if (remaining.dictationSeconds) {
        // Negative figures count as 0, and usage is worked out from the limit. With a limit of
        // 1000, 400 left gives a usage of 600, while 1200 left gives 0 rather than -200.
        const qint64 d = std::max<qint64>(*remaining.dictationSeconds, 0);
        copy.remaining.dictationSeconds = d;
        copy.usage.dictationSeconds = std::max<qint64>(copy.limits.dictationSeconds - d, 0);
    }
    if (remaining.notesSeconds) {
        const qint64 n = std::max<qint64>(*remaining.notesSeconds, 0);
        copy.remaining.notesSeconds = n;
        copy.usage.notesSeconds = std::max<qint64>(copy.limits.notesSeconds - n, 0);
    }
    // Unchanged figures cause neither a signal nor a cache write.
    if (copy == *m_state.view)
        return;
    setState(State::signedIn(copy));
    cache(copy);
}

QCoro::Task<void> AccountModel::authorizeKeychain()
{
    // A second call while work is under way returns at once, so no second prompt is started.
    if (!m_live || m_isWorking)
        co_return;
    setWorking(true);
    QPointer<AccountModel> self(this);
    const quint64 signOuts = m_signOuts;
    HostedTokenStore* tokens = m_tokens;
    // The keyring may ask the user to unlock it and wait for the answer.
    QFuture<bool> unlocking =
        QtConcurrent::run(&m_unlock, [tokens] { return tokens->authorize(); });
    const bool approved = co_await unlocking;
    if (!self)
        co_return;
    // Lowered before the sign-out check, so the model does not stay busy when the answer is
    // dropped.
    setWorking(false);
    // Signed out while the prompt was up: there is nothing left to unlock.
    if (m_signOuts != signOuts)
        co_return;
    if (approved) {
        setKeychainLocked(false);
        credentialChanged();
        QCoro::Task<RefreshResult> reloading = refresh(true);
        co_await std::move(reloading);
    } else {
        setKeychainLocked(m_state.isSignedIn());
        setNotice(AccountNotice::error(
            QStringLiteral("Keyring access was not approved. Try again, or sign in again.")));
    }
}

QCoro::Task<void> AccountModel::signOut()
{
    if (!m_live)
        co_return;
    // A load that noted 0 finds at least 1 when its answer comes and drops it. The same comparison
    // stops a running sign-in from showing its account.
    ++m_signOuts;
    if (m_signIn)
        m_signIn->request_stop();
    stopWorkspace();
    publishWorkspaceEnabled(false);

    QPointer<AccountModel> self(this);
    // The token has to be read before the keyring is cleared, as the service needs it to end the
    // session.
    const HostedTokenStore::Credential credential = co_await credentialStatus();
    if (!self)
        co_return;
    // An access code alone is never signed out on the service; the local sign-out does not wait
    // for the service's answer.
    if (credential.status == Status::session && !credential.token.isEmpty())
        m_client->signOut(credential.token);

    const bool removed = co_await clearAllItems();
    if (!self)
        co_return;
    ++m_signOuts; // counted at both ends, so that a load that started meanwhile is dropped too
    if (!removed)
        qCWarning(lcAccount) << "signed out, but the keyring kept the saved sign-in";
    cache(std::nullopt);
    setKeychainLocked(false);
    setState(State::signedOut());
    // Said out loud: otherwise the next start would silently sign back in with what the keyring
    // kept.
    setNotice(removed ? std::nullopt
                      : std::optional(AccountNotice::error(keyringKeptSignInMessage)));
    credentialChanged();
}

QCoro::Task<bool> AccountModel::deleteAccount(QString confirmation)
{
    if (!m_live)
        co_return false;
    // The word must match exactly: "delete" or a trailing space is refused before the service is
    // asked.
    if (confirmation != QLatin1String("DELETE")) {
        setNotice(AccountNotice::error(QStringLiteral("Type DELETE to confirm.")));
        co_return false;
    }
    setWorking(true);
    QPointer<AccountModel> self(this);
    QCoro::Task<AccountDeletion> deleting = m_client->deleteAccount();
    std::optional<AccountDeletion> deletion;
    std::optional<HostedError> error;
    try {
        deletion = co_await std::move(deleting);
    } catch (const HostedError& e) {
        error = e;
    } catch (...) {
    }
    if (!self)
        co_return false;

    // The local sign-in is cleared only after the service has confirmed the deletion. As in
    // signOut, the count goes up on both sides of the clearing to drop overlapping loads.
    if (deletion) {
        ++m_signOuts;
        const bool removed = co_await clearAllItems();
        // Still true with the model gone, since the service has already deleted the account.
        if (!self)
            co_return true;
        ++m_signOuts;
        cache(std::nullopt);
        setKeychainLocked(false);
        setState(State::signedOut());
        // A sign-in left in the keyring matters more than the service's own message, so its
        // warning takes that place.
        if (!removed)
            setNotice(AccountNotice::error(keyringKeptSignInMessage));
        else
            setNotice(AccountNotice::information(
                deletion->message.value_or(QStringLiteral("Your Ondrel account was deleted."))));
        credentialChanged();
        setWorking(false);
        co_return true;
    }
    // Any other exception leaves both values empty: no notice is shown and the call returns false.
    if (error) {
        // Handled first, since it may sign out and set a notice of its own, which the one below
        // then replaces.
        if (rejectsCredential(*error)) {
            QCoro::Task<void> handling = handle(*error);
            co_await std::move(handling);
            if (!self)
                co_return false;
        }
        if (error->kind() == HostedError::Kind::invalidRequest &&
            error->code() == QLatin1String("not_supported"))
            setNotice(AccountNotice::error(QStringLiteral(
                "An access code has no account to delete. Remove it with Sign out.")));
        else
            setNotice(AccountNotice::error(QStringLiteral("Your account was not deleted. ") +
                                           error->message(HostedContext::account)));
    }
    setWorking(false);
    co_return false;
}

QCoro::Task<bool> AccountModel::saveAccessCode(QString code)
{
    if (!m_live)
        co_return false;
    // Spaces and line breaks picked up when pasting are cut off before the check and are not
    // stored.
    const QString trimmed = code.trimmed();
    if (!CredentialForm::isAccessCode(trimmed)) {
        setNotice(AccountNotice::error(
            QStringLiteral("That doesn’t look like a Ondrel access code. Codes start with ") +
            QLatin1String(CredentialForm::accessCodePrefix) + QLatin1Char('.')));
        co_return false;
    }
    QPointer<AccountModel> self(this);
    const quint64 signOuts = m_signOuts;
    HostedTokenStore* tokens = m_tokens;
    // me() is given no code, so the code is stored before it is checked. invalidate runs in the
    // same job, so no status read comes between the two.
    QFuture<bool> saving = QtConcurrent::run(&m_keyring, [tokens, trimmed] {
        try {
            tokens->backend().save(trimmed, HostedTokenStore::accessCodeItem);
        } catch (...) {
            return false;
        }
        tokens->invalidate();
        return true;
    });
    const bool saved = co_await saving;
    if (!self)
        co_return false;
    if (!saved) {
        setNotice(AccountNotice::error(
            QStringLiteral("The keyring could not save the code. Try again.")));
        co_return false;
    }

    // From here on, each return with the model still alive has to lower this flag again.
    setWorking(true);
    QCoro::Task<AccountView> checking = m_client->me();
    std::optional<AccountView> view;
    std::optional<HostedError> error;
    try {
        view = co_await std::move(checking);
    } catch (const HostedError& e) {
        error = e;
    } catch (...) {
    }
    if (!self)
        co_return false;
    // Signed out meanwhile: the code is gone, and the sign-out stays.
    if (m_signOuts != signOuts) {
        setWorking(false);
        co_return false;
    }

    if (view) {
        m_lastRefresh = m_clock.now();
        // Cleared before apply, which would leave an information notice standing.
        setNotice(std::nullopt);
        apply(*view);
        credentialChanged();
        interactiveSignIn();
        setWorking(false);
        co_return true;
    }
    // No answer and no reported error, as after a cancellation: the code stays stored, and nothing
    // is said about it.
    if (!error) {
        setWorking(false);
        co_return false;
    }
    // Only the code is taken out again; a session stored beside it stays.
    if (rejectsCredential(*error)) {
        QCoro::Task<bool> removing = removeItem(HostedTokenStore::accessCodeItem);
        co_await std::move(removing);
        if (!self)
            co_return false;
        setNotice(
            AccountNotice::error(QStringLiteral("That access code has expired or isn’t valid.")));
        credentialChanged();
        setWorking(false);
        co_return false;
    }
    // No verdict on the code (offline, busy...): it stays stored. A service on this computer
    // that could not start says what to do first.
    const bool notStarted =
        error->kind() == HostedError::Kind::offline && !error->reason().isEmpty();
    setNotice(notStarted ? AccountNotice::error(QStringLiteral("Code saved. ") +
                                                error->message(HostedContext::account))
                         : AccountNotice::information(QStringLiteral(
                               "Code saved. Ondrel couldn’t be reached to check it yet.")));
    // Announced although the code is unchecked, because the stored credential has changed. True
    // tells the caller that the code was kept, not that it is valid.
    credentialChanged();
    setWorking(false);
    co_return true;
}
