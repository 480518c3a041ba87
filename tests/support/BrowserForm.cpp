/*
 * Runs a Python script as a child process and talks to it over its standard streams, one request
 * line at a time. A Session starts the script, sends each page's steps as a line of JSON, and ends
 * it with a blank line; request() carries both kinds and collects output up to the end mark. The
 * free use() wraps one such session around a single page.
 */
#include "support/BrowserForm.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString script = QStringLiteral(ONDREL_SOURCE_DIR "/tests/support/browser_form.py");

// A start of the browser and a page's steps, on a loaded machine.
constexpr int answerMs = 90000;

// Ends each of the session's answers, on a line of its own.
const QByteArray endOfAnswer = "\x04\n";

} // namespace

QString BrowserForm::use(const QUrl& page, const QStringList& steps)
{
    const auto option = [](const QString& s) {
        return s == QLatin1String("watch:passwords") || s.startsWith(QLatin1String("search:"));
    };
    QStringList options;
    QStringList pageSteps;
    for (const QString& s : steps)
        (option(s) ? options : pageSteps).append(s);
    Session browser(options);
    const QString shown = browser.use(page, pageSteps);
    return shown + browser.quit();
}

BrowserForm::Session::Session(const QStringList& options)
{
    // Error output joins the answers, so a Python traceback shows up in the text a test prints.
    m_browser.setProcessChannelMode(QProcess::MergedChannels);
    m_browser.start(QStringLiteral("/usr/bin/python3"),
                    QStringList{script, QStringLiteral("--session")} + options);
}

BrowserForm::Session::~Session()
{
    // After an explicit quit() the process has ended, and nothing more is sent.
    if (m_browser.state() != QProcess::NotRunning)
        quit();
}

QString BrowserForm::Session::use(const QUrl& page, const QStringList& steps)
{
    // Compact JSON holds no line breaks, so the newline added below is the only one and ends the
    // request.
    const QJsonObject line{{"url", page.toString()}, {"steps", QJsonArray::fromStringList(steps)}};
    return request(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

QString BrowserForm::Session::quit()
{
    const QString left = request("\n");
    m_browser.closeWriteChannel();
    if (!m_browser.waitForFinished(answerMs)) {
        m_browser.kill();
        m_browser.waitForFinished(5000);
    }
    return left;
}

QString BrowserForm::Session::request(const QByteArray& line)
{
    if (m_browser.state() == QProcess::NotRunning)
        return QStringLiteral("the browser is not running: ") +
               QString::fromUtf8(m_browser.readAll());
    m_browser.write(line);
    QByteArray answer;
    // One deadline covers the whole answer, however many pieces it arrives in.
    const QDeadlineTimer deadline(answerMs);
    while (!answer.endsWith(endOfAnswer)) {
        // A failed wait gives up only when nothing is left to read, so output already buffered is
        // still taken.
        if (!m_browser.waitForReadyRead(int(deadline.remainingTime())) &&
            m_browser.bytesAvailable() == 0) {
            m_browser.kill();
            m_browser.waitForFinished(5000);
            return QString::fromUtf8(answer + m_browser.readAll()) +
                   QStringLiteral("\nthe browser did not answer");
        }
        answer += m_browser.readAll();
    }
    answer.chop(endOfAnswer.size());
    return QString::fromUtf8(answer);
}
