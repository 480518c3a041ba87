#include "service/SiteAddress.h"

#include "service/HostedClient.h"

QUrl SiteAddress::page(const QString& path)
{
    // The service lives under "/api/" on the site's host; an absolute path replaces it.
    return HostedClient::productionBaseURL().resolved(QUrl(path));
}
