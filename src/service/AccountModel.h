#pragma once

#include "service/AccountView.h"
#include "service/DesktopSignIn.h"
#include "service/HostedError.h"
#include "service/HostedTokenStore.h"
#include "service/LocalService.h"
#include "service/SignInClock.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class AccountWorkspace;
class Defaults;
class HostedAccountService;
class MemoryCredentials;

// A sentence shown by the account section and the home page.
struct AccountNotice
{
    QString text;
    bool isError = false; // a failure, not information

    static AccountNotice error(const QString& text) { return {text, true}; }
    static AccountNotice information(const QString& text) { return {text, false}; }
    friend bool operator==(const AccountNotice&, const AccountNotice&) = default;
};

// Whether, and as whom, the user is signed in.
struct AccountState
{
    enum class Kind
    {
        signingIn,   // a browser sign-in runs; `authURL` once the service answered the start
        signedIn,    // `view` is shown (also at launch from the cached view)
        signedOut,   // no account is shown
        unavailable, // the service has accounts switched off
    };
    Kind kind = Kind::signedOut;
    std::optional<QUrl> authURL;     // signingIn only
    std::optional<AccountView> view; // signedIn only

    static AccountState signingIn(std::optional<QUrl> authURL = std::nullopt)
    {
        return {Kind::signingIn, std::move(authURL), std::nullopt};
    }
    static AccountState signedIn(const AccountView& view) { return {Kind::signedIn, {}, view}; }
    static AccountState signedOut() { return {}; }
    static AccountState unavailable() { return {Kind::unavailable, {}, {}}; }

    bool isSignedIn() const { return kind == Kind::signedIn; }
    // The title of the sidebar's account row.
    QString sidebarTitle() const;

    friend bool operator==(const AccountState&, const AccountState&) = default;
};

// The one place that knows whether, and as whom, the user is signed in to the web service: runs
// the browser sign-in, keeps the account view current and cached, turns web-service failures
// into sign-outs, notices or the locked-keyring flag, stores and clears the credentials, enters
// access codes and deletes the account.
//
// Lives on the main thread. Keyring work (resolving the credential in force, with its pauses
// between attempts under the token store's lock; saving; removing; the interactive unlock) runs
// on pools of the model's own, never on the main thread; that is why the operations that need
// the credential status are coroutines. A caller may drop their task: it runs on by itself.
// Every published field notifies on each assignment, also when the value did not change. Tasks
// hold the model weakly: one that outlives the model does nothing further.
class AccountModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AccountState state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<AccountNotice> notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(bool keychainLocked READ keychainLocked NOTIFY keychainLockedChanged)
    Q_PROPERTY(bool workspaceEnabled READ workspaceEnabled NOTIFY workspaceEnabledChanged)
    Q_PROPERTY(QString workspaceStatus READ workspaceStatus NOTIFY workspaceStatusChanged)

public:
    using State = AccountState;
    // Opens a page in the user's browser; false when no browser could be started.
    using OpenURL = std::function<bool(const QUrl&)>;
    // Starts this computer's own web service when nothing valid answers: where it answers (its
    // pages too), or why it could not start.
    using LocalServiceStart = std::function<QCoro::Task<LocalService::Reached>()>;
    using DeviceName = std::function<QString()>;

    // What a forced refresh learned, for the connection check.
    enum class RefreshResult
    {
        loaded,     // the service answered with the account
        notLoaded,  // no credential, a locked keyring, or the call failed
        notStarted, // not live, signing in, a load in flight, or within the minute
    };

    // The texts of this model.
    static QString browserNotOpenedMessage(const QUrl& page)
    {
        return QStringLiteral("Ondrel couldn’t open your browser. Open this address in it: %1")
            .arg(page.toString());
    }
    static inline const QString siteUnreachableMessage =
        QStringLiteral("Ondrel’s web service didn’t start, so the page can’t open. Try again "
                       "shortly.");
    static inline const QString keyringKeptSignInMessage =
        QStringLiteral("Signed out, but your keyring kept the saved sign-in. Unlock your keyring, "
                       "then sign out again to remove it.");

    // The live model. The application passes SignInClock::live() and QDesktopServices::openUrl;
    // without `deviceName` the host name is used. Reads the cached view, nothing else.
    AccountModel(HostedAccountService& client, HostedTokenStore& tokens, Defaults& defaults,
                 SignInClock clock, OpenURL openURL, DeviceName deviceName = {},
                 QObject* parent = nullptr);
    // A preview model: shows `state` and `notice`; operations that would touch the keyring, the
    // network or the settings do nothing.
    AccountModel(State preview, std::optional<AccountNotice> notice, QObject* parent = nullptr);
    ~AccountModel() override;

    const State& state() const { return m_state; }
    const std::optional<AccountNotice>& notice() const { return m_notice; }
    // Every place a start needs that others could change, the program's and the service's, as
    // one sentence with its commands whole, as the latest look found them; nothing once they are
    // mended. Shown before anything else, as nothing works until it is seen to.
    const std::optional<QString>& startRefusal() const { return m_startRefusal; }
    void setStartRefusal(std::optional<QString> refusal);
    // Why the service on this computer was not there at the latest look (HostedError::offline
    // with its reason); nothing when it answered, or before any look.
    const std::optional<HostedError>& startFailure() const { return m_startFailure; }
    // Asks the service again when a refusal of the start's places is shown.
    void lookAgainAtStartRefusal();
    bool isWorking() const { return m_isWorking; }
    bool keychainLocked() const { return m_keychainLocked; }
    bool workspaceEnabled() const { return m_workspaceEnabled; }
    const QString& workspaceStatus() const { return m_workspaceStatus; }
    bool isLive() const { return m_live; }
    std::optional<QDateTime> lastRefresh() const { return m_lastRefresh; }
    // Why the last load of the account failed; nothing after one that answered.
    const std::optional<HostedError>& lastLoadFailure() const { return m_lastLoadFailure; }
    bool isSigningIn() const { return bool(m_signIn); }

    // Called after the stored credential or the shown account changed.
    std::function<void()> onCredentialChange;
    // Called after a sign-in the user made succeeded (browser or access code), after
    // onCredentialChange.
    std::function<void()> onInteractiveSignIn;

    void setWorkspace(AccountWorkspace* workspace) { m_workspace = workspace; }
    // Account saving, per account: only an account signed in with a session (kind "google")
    // can save; the switch is stored per account and survives sign-out.
    void setWorkspaceEnabled(bool enabled);
    // Starts one sync now when saving is on and a session token is stored, and keeps the
    // 60-second loop going.
    void syncWorkspace();
    bool isWorkspaceSyncing() const { return bool(m_workspaceTask); }

    static inline const QString workspaceSavingStatus =
        QStringLiteral("Saving text to your account…");
    static inline const QString workspaceSavedStatus =
        QStringLiteral("Text saved to your account. Audio stays on this computer.");
    static inline const QString workspacePausedStatus =
        QStringLiteral("Account saving paused. Existing cloud text stays in your account.");
    static constexpr double workspaceInterval = 60;
    // The web service on this computer, which serves the site's pages too; unset: the product's
    // service and site (SiteAddress), which nothing starts.
    void setLocalService(LocalServiceStart start) { m_localService = std::move(start); }
    // Opens a page of the web site in the browser; a notice says so, and why, when it cannot.
    void openSitePage(const QString& path);
    // Why the web service is not there: HostedError::offline with the reason this computer's own
    // service gave when it could not start; nothing once it answers, or for the product's.
    QCoro::Task<std::optional<HostedError>> serviceFailure();
    // At launch: starts this computer's own service, and says in the notice why it could not.
    QCoro::Task<void> startLocalService();

    // Whether a dictation may go to the service: a credential is stored, or the keyring did not
    // answer while an account is shown.
    QCoro::Task<bool> hasCredential();

    void signIn();
    void cancelSignIn();
    void reopenSignInPage();
    // A forced refresh while a load is in flight joins that load and returns its result.
    QCoro::Task<RefreshResult> refresh(bool force);
    // Reacts to a failure of any web-service call.
    QCoro::Task<void> handle(HostedError error);
    void applyRemaining(const HostedRemaining& remaining);
    // Asks the keyring, interactively, to let the program read its saved sign-in.
    QCoro::Task<void> authorizeKeychain();
    QCoro::Task<void> signOut();
    QCoro::Task<bool> deleteAccount(QString confirmation);
    QCoro::Task<bool> saveAccessCode(QString code);

    // The host name, or "this computer" when there is none.
    static QString hostDeviceName();

signals:
    void stateChanged();
    void noticeChanged();
    // A look at the service's start (or the program's own check at launch) set the refusal and
    // the failure: at each look, also when they did not change.
    void startRefusalChanged();
    void isWorkingChanged();
    void keychainLockedChanged();
    void workspaceEnabledChanged();
    void workspaceStatusChanged();
    // A load started by refresh() has ended.
    void refreshEnded(AccountModel::RefreshResult result);

private:
    // The stored switch of workspace sync, one per account.
    static inline const QString workspaceEnabledPrefix = QStringLiteral("workspaceEnabledV1.");

    struct Owned;

    QCoro::Task<RefreshResult> load(bool force);

    void setState(State state);
    void setNotice(std::optional<AccountNotice> notice);
    // Shows why the service on this computer did not start, after `before`: drawn again from
    // each later look at it, and gone once it is there.
    void setServiceNotice(const HostedError& failure, const QString& before = {});
    // What a look at the service found.
    void looked(const LocalService::Reached& reached);
    void setWorking(bool working);
    void setKeychainLocked(bool locked);
    void publishWorkspaceEnabled(bool enabled);
    void setWorkspaceStatus(const QString& status);
    bool canSyncWorkspace() const;
    // Signed in with a session (kind "google"), not only through an access code.
    bool hasSessionAccount() const;
    QCoro::Task<void> runWorkspaceSync(std::shared_ptr<std::stop_source> stop);
    QCoro::Task<void> runWorkspaceLoop(std::shared_ptr<std::stop_source> stop);
    void stopWorkspace();
    void credentialChanged();
    void interactiveSignIn();

    QCoro::Task<HostedTokenStore::Credential> credentialStatus();
    QCoro::Task<bool> removeItem(QString name);
    QCoro::Task<bool> clearAllItems();
    QCoro::Task<void> runSignIn(DesktopSignIn signIn, QString device, State previous,
                                std::shared_ptr<std::stop_source> stop);
    void signInStarted(const DesktopSignInStart& start);
    QCoro::Task<void> finishSignIn(SignInOutcome outcome, State previous,
                                   std::shared_ptr<std::stop_source> stop);
    void apply(const AccountView& view);
    void cache(const std::optional<AccountView>& view);
    QCoro::Task<void> signedOutUnlessAccessCode(AccountNotice notice);
    void refreshInBackground();
    QCoro::Task<void> showSitePage(QString path);
    void openInBrowser(const QUrl& page);

    std::unique_ptr<Owned> m_owned; // the preview's own services
    HostedAccountService* m_client;
    HostedTokenStore* m_tokens;
    Defaults* m_defaults;
    SignInClock m_clock;
    OpenURL m_openURL;
    LocalServiceStart m_localService;
    DeviceName m_deviceName;
    bool m_live;
    AccountWorkspace* m_workspace = nullptr;

    State m_state;
    std::optional<AccountNotice> m_notice;
    // The notice gives why the service did not start, after this text.
    std::optional<QString> m_noticeServiceStart;
    std::optional<QString> m_startRefusal;
    std::optional<HostedError> m_startFailure;
    bool m_isWorking = false;
    bool m_keychainLocked = false;
    bool m_workspaceEnabled = false;
    QString m_workspaceStatus;
    std::shared_ptr<std::stop_source> m_workspaceTask;  // the running sync
    std::shared_ptr<std::stop_source> m_workspaceTimer; // the 60-second loop
    std::shared_ptr<std::stop_source> m_signIn;         // the running sign-in
    std::optional<QDateTime> m_lastRefresh;
    std::optional<HostedError> m_lastLoadFailure;
    bool m_refreshing = false;
    quint64 m_signOuts = 0; // bumped at both ends of a sign-out and of a deletion's removal

    // Keyring reads and writes in the order they were asked for; the unlock on its own, since
    // it may wait for the user.
    QThreadPool m_keyring;
    QThreadPool m_unlock;
};

Q_DECLARE_METATYPE(AccountState)
Q_DECLARE_METATYPE(std::optional<AccountNotice>)
