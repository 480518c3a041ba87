#pragma once

// The program installed as a user installs it, and its local service set up as a user does it
// in the browser: the engine chosen on its settings page and a sign-in approved on its sign-in
// page.

#include "service/DesktopSignIn.h"
#include "service/HostedClient.h"
#include "service/LocalServiceEndpoint.h"
#include "support/BrowserForm.h"
#include "support/TaskRunner.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Installs the build under `prefix`; whether ondrel and its service are there.
inline bool installInto(const QString& prefix)
{
    QProcess install;
    install.start(QStringLiteral(ONDREL_CMAKE),
                  {"--install", ONDREL_BUILD_DIR, "--prefix", prefix});
    EXPECT_TRUE(install.waitForFinished(120000));
    EXPECT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();
    return install.exitCode() == 0 && QFile::exists(prefix + "/bin/ondrel") &&
           QFile::exists(prefix + "/bin/ondrel-service");
}

// Chooses the outside engine at `engineURL` for the service announced in `announcement`, with
// `key` typed into the page when one is given, then signs in; the new session, or nothing (with
// the failure recorded).
inline std::optional<QString> chooseEngineAndSignIn(const QString& announcement,
                                                    const QUrl& engineURL, const QString& key = {})
{
    const auto endpoint = LocalServiceEndpoint::read(announcement);
    EXPECT_TRUE(endpoint) << "no service announced";
    if (!endpoint)
        return std::nullopt;
    QStringList steps{"check:engine=outside", "fill:baseURL=" + engineURL.toString()};
    if (!key.isEmpty())
        steps.append("fill:key=" + key);
    steps.append("click:Save");
    BrowserForm::Session browser;
    const QString saved = browser.use(endpoint->pageURL("/settings"), steps);
    EXPECT_TRUE(saved.startsWith("Saved\n")) << saved.toStdString();
    HostedClient client(
        nullptr, [announcement] { return LocalServiceEndpoint::read(announcement); },
        [] { return HostedBearer::none(); });
    const QString verifier = *DesktopSignIn::randomVerifier();
    const DesktopSignInStart start = TaskRunner::run(
        client.desktopStart(DesktopSignIn::challenge(verifier), QStringLiteral("road")));
    const QString approved = browser.use(start.authURL, {"click:Continue"});
    EXPECT_TRUE(approved.startsWith("Signed in\n")) << approved.toStdString();
    const DesktopClaim claim = TaskRunner::run(client.desktopClaim(start.pollId, verifier));
    EXPECT_EQ(claim.kind, DesktopClaim::Kind::signedIn);
    if (!saved.startsWith("Saved\n") || claim.kind != DesktopClaim::Kind::signedIn)
        return std::nullopt;
    return claim.session;
}

} // namespace
