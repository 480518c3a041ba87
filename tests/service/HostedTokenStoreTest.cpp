/*
 * Exercises the token store, which decides whether a session token or an access code is in force
 * and caches that decision. The store talks to a scripted keyring through four callbacks (read,
 * save, remove and interactive read), and the tests count those calls to tell a cached answer from
 * a fresh one. An unanswered read is kept apart from a missing item throughout, because only a
 * definite result may be cached. Saving, clearing and invalidating move the revision; a successful
 * `authorize` fills the cache without moving it.
 */
#include "service/HostedTokenStore.h"
#include "records/TranscriptionServiceError.h"
#include "service/MemoryCredentials.h"
#include "support/FakeHostedService.h"

#include <QHash>
#include <QList>
#include <gtest/gtest.h>

using Status = HostedTokenStore::Status;

namespace {

// Different fill characters give different tokens of valid form, so a test can tell an old session
// from a new one.
QString session(char fill = 's')
{
    return FakeHostedService::sessionToken(fill);
}
QString code(char fill = 'c')
{
    return FakeHostedService::accessCode(fill);
}

// A keyring whose answers the test sets per item, counting what is asked.
struct ScriptedKeyring
{
    QHash<QString, CredentialLookup> answers;
    // Answers for the interactive read alone. An item not listed here falls back to `answers`, and
    // then to missing.
    QHash<QString, CredentialLookup> interactiveAnswers;
    QList<QString> lookups;
    QList<QString> authorizations;
    bool refuseSaves = false;
    // Runs inside the prompt, before its answer is returned, so a test can change the store while
    // `authorize` is still waiting.
    std::function<void()> duringAuthorize;

    // The callbacks hold `this`, so the keyring must outlive the store built from them and must
    // not be moved.
    CredentialBackend backend()
    {
        return {[this](const QString& name) {
                    lookups.append(name);
                    return answers.value(name, CredentialLookup::missing());
                },
                [this](const QString& value, const QString& name) {
                    // Throws before anything is inserted, so a refused save leaves the old item in
                    // the keyring.
                    if (refuseSaves)
                        throw TranscriptionServiceError::bridgeUnavailable("refused");
                    answers.insert(name, CredentialLookup::value(value));
                },
                [this](const QString& name) {
                    answers.remove(name);
                    return true;
                },
                [this](const QString& name) {
                    authorizations.append(name);
                    if (duringAuthorize)
                        duringAuthorize();
                    return interactiveAnswers.value(
                        name, answers.value(name, CredentialLookup::missing()));
                }};
    }
};

class HostedTokenStoreTest : public ::testing::Test
{
protected:
    ScriptedKeyring keyring;
    int pauses = 0;
    // Declared last because it is built from `keyring` and its pause callback counts in `pauses`;
    // members are initialized in declaration order and destroyed in reverse. The callback returns
    // at once, so retries take no real time.
    HostedTokenStore store{keyring.backend(), [this](auto) { ++pauses; }};
};

} // namespace

TEST_F(HostedTokenStoreTest, ResolvesWhichCredentialIsInForce)
{
    struct Case
    {
        const char* name;
        CredentialLookup session;
        CredentialLookup code;
        HostedTokenStore::Credential expected;
    };
    // The form of a token counts as well as its presence. A session with a trailing space is
    // passed over in favour of the access code, and a session token stored as the access code is
    // not accepted, which leaves nothing in force.
    const std::vector<Case> cases = {
        {"nothing stored",
         CredentialLookup::missing(),
         CredentialLookup::missing(),
         {Status::none, {}}},
        {"both valid",
         CredentialLookup::value(session()),
         CredentialLookup::value(code()),
         {Status::session, session()}},
        {"session of the wrong form",
         CredentialLookup::value(session() + " "),
         CredentialLookup::value(code()),
         {Status::accessCode, code()}},
        {"access code with the session prefix",
         CredentialLookup::missing(),
         CredentialLookup::value(session()),
         {Status::none, {}}},
    };
    for (const auto& c : cases) {
        // A new keyring and store for each case, since a cached result would otherwise carry over
        // into the next one.
        ScriptedKeyring k;
        k.answers = {{"session", c.session}, {"accessCode", c.code}};
        HostedTokenStore s(k.backend(), [](auto) {});
        EXPECT_EQ(s.current(), c.expected) << c.name;
        // Remembers the number of reads so far; the second `current()` must not add to it.
        const auto asked = k.lookups.size();
        EXPECT_EQ(s.current(), c.expected) << c.name;
        EXPECT_EQ(k.lookups.size(), asked) << c.name << ": a resolved store read the keyring again";
    }
}

TEST_F(HostedTokenStoreTest, BearerForTheClient)
{
    const auto provider = store.credentialsProvider();
    EXPECT_EQ(provider(), HostedBearer::none());
    store.saveSession(session());
    EXPECT_EQ(provider(), HostedBearer::withToken(session()));
    keyring.answers = {{"session", CredentialLookup::unknown()}};
    // The saved session is cached, so without this the changed keyring would not be noticed.
    store.invalidate();
    // The session is unread and no access code is stored. That is reported as locked, not as none,
    // since a session may well exist.
    EXPECT_EQ(store.bearer(), HostedBearer::locked());
}

// An access code read while the session could not be read serves that request only: once the
// keyring answers, the session token is back in force.
TEST_F(HostedTokenStoreTest, AccessCodeStandsInForAnUnreadSessionWithoutBeingCached)
{
    keyring.answers = {{"session", CredentialLookup::unknown()},
                       {"accessCode", CredentialLookup::value(code())}};
    EXPECT_EQ(store.current(), (HostedTokenStore::Credential{Status::accessCode, code()}));
    // A readable access code ends the search at once, without the retries an unanswered keyring
    // would cause.
    EXPECT_EQ(pauses, 0);

    keyring.answers["session"] = CredentialLookup::value(session());
    EXPECT_EQ(store.current(), (HostedTokenStore::Credential{Status::session, session()}));
}

TEST_F(HostedTokenStoreTest, UnansweredKeyringIsRetriedFourTimesAndNotCached)
{
    keyring.answers = {{"session", CredentialLookup::unknown()},
                       {"accessCode", CredentialLookup::unknown()}};
    EXPECT_EQ(store.current().status, Status::unknown);
    EXPECT_EQ(keyring.lookups.count("session"), 4);
    // Four attempts have three gaps between them. The second call below starts over and brings the
    // reads to 8, because an unknown result is not cached.
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(store.current().status, Status::unknown);
    EXPECT_EQ(keyring.lookups.count("session"), 8);

    // One item readable and missing, the other unread: still unknown, never "none".
    keyring.answers["session"] = CredentialLookup::missing();
    EXPECT_EQ(store.current().status, Status::unknown);
}

TEST_F(HostedTokenStoreTest, SaveClearAndInvalidateMoveTheRevision)
{
    store.saveSession(session());
    EXPECT_EQ(store.revision(), 1u);
    EXPECT_EQ(keyring.answers.value("session"), CredentialLookup::value(session()));
    EXPECT_EQ(store.current().status, Status::session);

    // Put into the keyring behind the store's back, so `clearAll` has to remove both items and not
    // just the one the store has seen.
    keyring.answers.insert("accessCode", CredentialLookup::value(code()));
    store.clearAll();
    EXPECT_EQ(store.revision(), 2u);
    EXPECT_TRUE(keyring.answers.isEmpty());
    EXPECT_EQ(store.current(), (HostedTokenStore::Credential{Status::none, {}}));

    keyring.lookups.clear();
    keyring.answers.insert("accessCode", CredentialLookup::value(code()));
    // The cache still says "none" from the clearing above, so the new access code only becomes
    // visible after this.
    store.invalidate();
    EXPECT_EQ(store.revision(), 3u);
    EXPECT_EQ(store.current().status, Status::accessCode);
    EXPECT_FALSE(keyring.lookups.isEmpty());
}

TEST_F(HostedTokenStoreTest, RefusedSaveKeepsThePreviousSession)
{
    store.saveSession(session('a'));
    keyring.refuseSaves = true;
    EXPECT_THROW(store.saveSession(session('b')), TranscriptionServiceError);
    // The failed save must change neither the cache nor the revision, so session 'a' stays in
    // force and observers see no change.
    EXPECT_EQ(store.current().token, session('a'));
    EXPECT_EQ(store.revision(), 1u);
}

TEST_F(HostedTokenStoreTest, AuthorizeReadsInteractively)
{
    // The ordinary read stays unanswered while the interactive one succeeds, so the token can only
    // have come from the prompt.
    keyring.answers = {{"session", CredentialLookup::unknown()}};
    keyring.interactiveAnswers = {{"session", CredentialLookup::value(session())}};
    EXPECT_TRUE(store.authorize());
    keyring.lookups.clear();
    EXPECT_EQ(store.current(), (HostedTokenStore::Credential{Status::session, session()}));
    // With the lookups cleared beforehand, an empty list proves that `current` used what
    // `authorize` cached.
    EXPECT_TRUE(keyring.lookups.isEmpty());
    EXPECT_EQ(store.revision(), 0u);
}

TEST_F(HostedTokenStoreTest, AuthorizeFailsWithoutChangingTheCache)
{
    // The session read still refused: no access-code prompt follows.
    keyring.interactiveAnswers = {{"session", CredentialLookup::unknown()},
                                  {"accessCode", CredentialLookup::value(code())}};
    EXPECT_FALSE(store.authorize());
    EXPECT_EQ(keyring.authorizations, QList<QString>{"session"});

    // Nothing stored.
    ScriptedKeyring empty;
    HostedTokenStore emptyStore(empty.backend(), [](auto) {});
    EXPECT_FALSE(emptyStore.authorize());
    // A missing session lets the prompt go on to the access code, whereas the refused session
    // above stopped it.
    EXPECT_EQ(empty.authorizations, (QList<QString>{"session", "accessCode"}));
    // Had the failed attempt cached "none", this change would be hidden and the status would not
    // be unknown.
    empty.answers = {{"session", CredentialLookup::unknown()}};
    EXPECT_EQ(emptyStore.current().status, Status::unknown); // nothing was cached
}

// A sign-out or a new sign-in during the prompt wins over what the prompt read.
TEST_F(HostedTokenStoreTest, AuthorizeLosesAgainstAChangeMeanwhile)
{
    // The prompt itself reads a valid but older session; `authorize` must still return false,
    // because the save made meanwhile is newer.
    keyring.interactiveAnswers = {{"session", CredentialLookup::value(session('o'))}};
    keyring.duringAuthorize = [this] { store.saveSession(session('n')); };
    EXPECT_FALSE(store.authorize());
    EXPECT_EQ(store.current().token, session('n'));

    // The same with a sign-out: caching the session read by the prompt would sign the user in
    // again.
    keyring.duringAuthorize = [this] { store.clearAll(); };
    EXPECT_FALSE(store.authorize());
    EXPECT_EQ(store.current().status, Status::none);
}

TEST(MemoryCredentials, BacksATokenStore)
{
    // With `true` as second argument, ordinary reads go unanswered until `authorize` has been
    // called. The shared pointer lets the test look at the stored values while the backend uses
    // them.
    auto memory =
        std::make_shared<MemoryCredentials>(QHash<QString, QString>{{"accessCode", code()}}, true);
    HostedTokenStore store(CredentialBackend::memory(memory), [](auto) {});
    EXPECT_EQ(store.current().status, Status::unknown);
    EXPECT_TRUE(store.authorize());
    EXPECT_EQ(store.current(), (HostedTokenStore::Credential{Status::accessCode, code()}));
    store.saveSession(session());
    EXPECT_EQ(memory->values().value("session"), session());
    store.clearAll();
    EXPECT_TRUE(memory->values().isEmpty());
}
