#include "service/SiteAddress.h"

#include "service/HostedClient.h"

QUrl SiteAddress::page(const QString& path)
{
    // The service lives under "/api/" on the site's host; an absolute path replaces it.
    return HostedClient::productionBaseURL().resolved(QUrl(path));
}

QString SiteAddress::signInInstruction()
{
    return HostedClient::buildUsesLocalService()
               ? QStringLiteral("Sign in in the page that opened, then press Continue there.")
               : QStringLiteral("Sign in with Google in the page that opened, then press "
                                "Continue there.");
}
