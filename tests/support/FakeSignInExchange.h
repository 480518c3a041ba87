#pragma once

#include "support/FakeHostedService.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <memory>

// The service's desktop sign-in exchange on a FakeHostedService: "desktop-start" registers the
// challenge and answers a poll id and the page to open; "desktop-claim" checks the verifier
// against the challenge (S256) and answers pending until the user has finished on the page,
// then the session and the account. A test's page opener "visits" the page through visit().
class FakeSignInExchange
{
public:
    enum class Visit
    {
        approve, // the user signs in
        cancel,  // the user cancels on the page
        expire,  // the user walks away; the service lets the sign-in expire
    };
    struct Options
    {
        qint64 expiresInSec = 600;
        qint64 intervalSec = 3;
        QString pageScheme = QStringLiteral("https");
        int pendingAfterVisit = 2; // claims still answered "pending" after an approval
        QJsonObject account;       // the "account" of the signed-in answer
    };

    FakeSignInExchange(FakeHostedService& service, Options options);
    ~FakeSignInExchange();

    // What the user does on `page` (the "authUrl" of a start).
    void visit(const QUrl& page, Visit what = Visit::approve);

    QString issuedSession() const; // the session of the last signed-in answer, if any
    int claimsAnswered() const;    // claims answered for a known poll with the right verifier
    int verifierMismatches() const;
    QString lastDevice() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
