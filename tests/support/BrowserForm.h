#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

// A page's form used in headless Chromium through WebDriver (browser_form.py beside this file),
// as a user would: "check:NAME=VALUE", "fill:NAME=VALUE" and "click:BUTTON" steps in order.
namespace BrowserForm {

// The heading and text of the page shown afterwards, or why the browser failed.
QString use(const QUrl& page, const QStringList& steps);

} // namespace BrowserForm
