#pragma once

#include <QString>
#include <QUrl>

namespace SiteAddress {

// A page of the product's web site: the web service's host followed by `path` ("/app/").
QUrl page(const QString& path);

} // namespace SiteAddress
