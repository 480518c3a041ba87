#pragma once

#include <QString>
#include <QUrl>

namespace SiteAddress {

// A page of the product's web site: the web service's host followed by `path` ("/app/").
QUrl page(const QString& path);

// What the user does in the sign-in page that opened. The product's page signs in with Google;
// the local service's own page has only its "Continue" button.
QString signInInstruction();

} // namespace SiteAddress
