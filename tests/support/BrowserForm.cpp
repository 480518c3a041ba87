#include "support/BrowserForm.h"

#include <QProcess>

QString BrowserForm::use(const QUrl& page, const QStringList& steps)
{
    QProcess browser;
    browser.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{QStringLiteral(ONDREL_SOURCE_DIR "/tests/support/browser_form.py"),
                              page.toString()} +
                      steps);
    if (!browser.waitForFinished(90000)) {
        browser.kill();
        browser.waitForFinished(5000);
        return QStringLiteral("the browser did not finish");
    }
    return QString::fromUtf8(browser.readAllStandardOutput() + browser.readAllStandardError());
}
