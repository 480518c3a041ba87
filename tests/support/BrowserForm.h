#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// A page's form used in headless Chromium through WebDriver (browser_form.py beside this file),
// as a user would: "check:NAME=VALUE", "fill:NAME=VALUE", "click:BUTTON", "back" (the browser's
// Back button) and "value:NAME" (prints the field's value) steps in order.
namespace BrowserForm {

// The heading and text of the page shown afterwards, or why the browser failed. Options
// ("watch:passwords", "search:TEXT") may lead the steps; this browser serves these steps alone.
QString use(const QUrl& page, const QStringList& steps);

// One browser for several uses: a start of Chromium costs seconds, tens of them on a loaded
// machine.
class Session
{
public:
    explicit Session(const QStringList& options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The steps on `page`, or on the page shown when `page` is empty; as use() answers.
    QString use(const QUrl& page, const QStringList& steps);
    // Quits the browser; what the options report of its profile afterwards.
    QString quit();

private:
    QString request(const QByteArray& line);

    QProcess m_browser;
};

} // namespace BrowserForm
