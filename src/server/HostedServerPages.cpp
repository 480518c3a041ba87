/*
 * Serves the HTML pages the user opens in a browser: the sign-in question, the speech engine
 * settings, and short library and help pages. decideSignIn records the user's choice in the
 * signIns entry that the program polls through desktop-claim. The settings run in a circle:
 * showSettings issues a form token, saveSettings checks it, writes the engine file, changes the
 * keyring and leaves a result, which showSettings shows once after a redirect. mutex covers the
 * sign-ins, tokens and engine state, while the results have outcomesMutex; the keyring is asked
 * with neither held.
 */
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"
#include "platform/Sha256.h"
#include "server/HostedServerState.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

using namespace HostedServerDetail;

namespace {

// Settings pages open in other tabs stay savable: each keeps its token until its own Save.
constexpr qsizetype settingsTokensKept = 4;

// A Save's outcome waits only for the redirect the browser follows at once; a page reloaded
// later shows the settings as they are.
constexpr auto outcomeLifetime = std::chrono::seconds(60);
// Bounds the results whose redirect was never followed; settingsOutcome drops the oldest to make
// room for a new one.
constexpr qsizetype outcomesKept = 8;

const QString outOfDateMessage =
    QStringLiteral("This page is out of date. Reload it and save again.");

const QString backToSettings =
    QStringLiteral("<p><a href=\"/settings\">Back to the speech engine settings</a></p>");

// A page kept in the browser's back/forward cache would come back as it was left (a typed key in
// its field, a spent token, the status from before a Save), and "no-store" does not keep every
// browser from keeping it. Its forms are emptied as it is left, and it is loaded anew when shown
// from that cache.
const QByteArray pageScript =
    "addEventListener('pagehide',()=>{for(const f of document.forms)f.reset()});"
    "addEventListener('pageshow',e=>{if(e.persisted)location.reload()});";

// The policy lets that script run and nothing else.
const std::string& contentSecurityPolicy()
{
    // Built once, on first use. The hash covers the exact bytes of pageScript, and htmlPage must
    // put the same bytes between the script tags: one added space and the browser would refuse to
    // run it. 'unsafe-inline' is needed for the style element in htmlPage and the style attribute
    // of the key field.
    static const std::string policy =
        "default-src 'none'; script-src 'sha256-" +
        Sha256::hash(pageScript).toBase64().toStdString() +
        "'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";
    return policy;
}

} // namespace

// The title is escaped here but the body is inserted as HTML, so callers must escape each piece of
// outside text they put into it.
void HostedServer::State::htmlPage(Response& res, int status, const QString& title,
                                   const QString& body)
{
    res.status = status;
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("Content-Security-Policy", contentSecurityPolicy());
    res.setHeader("X-Frame-Options", "DENY");
    // Not "no-referrer": with it a browser posts the page's own forms with "Origin: null",
    // which the handlers refuse. The address (with its poll id) still never leaves the site.
    res.setHeader("Referrer-Policy", "same-origin");
    // arg() with several arguments fills the places in one pass, so a "%3" that happens to stand
    // in the body stays as it is. Chained arg() calls would replace it with the script.
    const QString html =
        QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title>"
                       "<style>body{font-family:sans-serif;max-width:32em;margin:4em auto;"
                       "line-height:1.5}button{font-size:1em;padding:.4em 1.2em;"
                       "margin-right:.6em}</style><script>%3</script></head><body><h1>%1</h1>%2"
                       "</body></html>")
            .arg(htmlEscaped(title), body, QString::fromLatin1(pageScript));
    const QByteArray bytes = html.toUtf8();
    res.setContent(bytes.constData(), size_t(bytes.size()), "text/html; charset=utf-8");
}

// An unknown, an expired and an already decided sign-in get the same ending page, so a reload
// after the decision offers no form to send again.
void HostedServer::State::showSignIn(const Request& req, Response& res)
{
    std::lock_guard lock(mutex);
    dropExpiredSignIns();
    const QString pollId = QString::fromStdString(req.paramValue("poll"));
    const auto s = signIns.find(pollId);
    if (s == signIns.end() || s->decision != SignIn::Decision::pending)
        return htmlPage(res, 410, QStringLiteral("Sign-in ended"),
                        QStringLiteral("<p>This sign-in has ended. Start again from Ondrel.</p>"));
    // The device name was sent by the caller of desktop-start, hence the escaping. The form
    // returns both the poll id, which finds the entry, and the form token, which decideSignIn
    // demands before it accepts a decision.
    htmlPage(res, 200, QStringLiteral("Sign in to Ondrel"),
             QStringLiteral("<p>Sign in to Ondrel on <strong>%1</strong>?</p>"
                            "<form method=\"post\" action=\"/signin\">"
                            "<input type=\"hidden\" name=\"poll\" value=\"%2\">"
                            "<input type=\"hidden\" name=\"token\" value=\"%3\">"
                            "<button type=\"submit\" name=\"decision\" value=\"approve\">Continue"
                            "</button><button type=\"submit\" name=\"decision\" value=\"cancel\">"
                            "Cancel</button></form>%4")
                 .arg(htmlEscaped(s->device), htmlEscaped(pollId), htmlEscaped(s->formToken),
                      engine ? QString()
                             : QStringLiteral("<p>No speech engine is chosen yet: dictations "
                                              "wait in History until you choose one on the "
                                              "<a href=\"/settings\">settings page</a>.</p>")));
}

// Writes the choice into the sign-in entry and leaves the entry in place: the program learns of it
// at its next desktop-claim, and that call removes it.
void HostedServer::State::decideSignIn(const Request& req, Response& res)
{
    // A form posted by a page of another origin is refused even with a stolen token.
    const std::string origin = req.headerValue("Origin");
    // An absent Origin is let through, as not every client sends one; the form token still has to
    // match. The port is part of the comparison, so a page served from another port of this
    // computer is refused.
    if (!origin.empty() && origin != "http://127.0.0.1:" + std::to_string(pagePort))
        return htmlPage(res, 403, QStringLiteral("Not allowed"),
                        QStringLiteral("<p>This request did not come from the sign-in page.</p>"));
    std::lock_guard lock(mutex);
    dropExpiredSignIns();
    const auto s = signIns.find(QString::fromStdString(req.paramValue("poll")));
    const QString token = QString::fromStdString(req.paramValue("token"));
    const std::string decision = req.paramValue("decision");
    // The test for an empty formToken keeps a cleared token from matching a missing form field. A
    // decision other than the two known words is refused and leaves the entry pending.
    if (s == signIns.end() || s->decision != SignIn::Decision::pending || s->formToken.isEmpty() ||
        !sameSecret(token, s->formToken) || (decision != "approve" && decision != "cancel"))
        return htmlPage(res, 400, QStringLiteral("Sign-in ended"),
                        QStringLiteral("<p>This page is no longer valid. Start again from "
                                       "Ondrel.</p>"));
    // Spent by the first valid decision: a second click on either button ends at the check above.
    s->formToken.clear();
    if (decision == "approve") {
        s->decision = SignIn::Decision::approved;
        return htmlPage(res, 200, QStringLiteral("Signed in"),
                        QStringLiteral("<p>You can return to Ondrel now.</p>"));
    }
    s->decision = SignIn::Decision::cancelled;
    htmlPage(res, 200, QStringLiteral("Sign-in cancelled"),
             QStringLiteral("<p>Nothing was signed in. You can close this page.</p>"));
}

bool HostedServer::State::fromThisSiteOrTheUser(const Request& req)
{
    const std::string site = req.headerValue("Sec-Fetch-Site");
    return site.empty() || site == "none" || site == "same-origin";
}

// Reads engineKind, so callers hold mutex. hasKey is passed in because asking the keyring here
// would keep the lock taken while it answers.
QString HostedServer::State::engineStatus(bool hasKey) const
{
    if (engineKind == QLatin1String("outside"))
        return hasKey ? QStringLiteral("The outside speech service is chosen, and its key is "
                                       "stored in your keyring.")
                      : QStringLiteral("The outside speech service is chosen, but no key "
                                       "for it is stored in your keyring: dictations wait "
                                       "in History until you store one.");
    if (engineKind == QLatin1String("local"))
        return hasKey ? QStringLiteral("The local speech model is chosen; its clean-up uses "
                                       "the key stored in your keyring.")
                      : QStringLiteral("The local speech model is chosen; no key is stored "
                                       "in your keyring, so its clean-up runs the script "
                                       "passes alone.");
    return QStringLiteral("No speech engine is chosen yet: dictations wait in History until "
                          "you choose one.");
}

QString HostedServer::State::keyStatus(const StoredKey& key) const
{
    if (!key.stored)
        return QStringLiteral("No key is stored.");
    // Digests are compared, so the warning ends by itself once a different key is stored.
    if (!refusedKeyDigest.isEmpty() && key.digest == refusedKeyDigest)
        return QStringLiteral("A key is stored, and the outside service refused it the last "
                              "time it was used: enter another one.");
    return QStringLiteral("A key is stored. Enter another one to replace it.");
}

// Accepts 1 to 1000 printable ASCII characters without spaces: "abc-1" passes, "abc 1" does not.
// saveSettings trims the text first, so blanks picked up at its ends while pasting do not matter.
bool HostedServer::State::isKeyText(const QString& key)
{
    static const QRegularExpression form(QStringLiteral("^[\\x21-\\x7e]{1,1000}$"));
    return form.match(key).hasMatch();
}

// Each form shown takes one of the few token places, so requests coming from other sites are
// turned away first; otherwise such a site could push out the tokens of open tabs just by loading
// this page repeatedly.
void HostedServer::State::showSettings(const Request& req, Response& res)
{
    if (!fromThisSiteOrTheUser(req))
        return htmlPage(res, 403, QStringLiteral("Not allowed"),
                        QStringLiteral("<p>Open this page from Ondrel's Settings.</p>"));
    // An id that is unknown, expired or already read falls through to the form. A result is shown
    // with the status of its Save: a refused one appears here with 400, although the redirect
    // itself answered 303.
    if (const QString id = QString::fromStdString(req.paramValue("outcome")); !id.isEmpty())
        if (const auto outcome = takeOutcome(id))
            return htmlPage(res, outcome->status, outcome->title, outcome->body);
    const StoredKey key = storedKey();
    std::lock_guard lock(mutex);
    const QString formToken = randomToken();
    settingsFormTokens.append(formToken);
    // New tokens go to the end and the oldest leave from the front. With four kept, opening a
    // fifth page drops the first page's token, and a Save from that page is told it is out of
    // date.
    while (settingsFormTokens.size() > settingsTokensKept)
        settingsFormTokens.removeFirst();
    // When the address in force is not acceptable the field shows the default, so a Save that
    // leaves the field alone posts a usable address.
    const QString url = (OutsideSpeechService::isAcceptableBaseURL(engineURL)
                             ? engineURL
                             : OutsideSpeechService::defaultBaseURL)
                            .toString();
    // "None" does not go through this helper: it is marked when engineKind is empty.
    const auto checked = [this](const char* kind) {
        return engineKind == QLatin1String(kind) ? QStringLiteral(" checked") : QString();
    };
    // Without the model there is no button to choose it. saveSettings asks localInstalled() again,
    // because the model may have gone since the page was shown. The fragment's own %1 is filled
    // here, before it becomes part of the page.
    const QString local =
        localInstalled()
            ? QStringLiteral("<label><input type=\"radio\" name=\"engine\" "
                             "value=\"local\"%1> The local speech model on this computer "
                             "(its clean-up still uses the outside service when a key is "
                             "stored)</label><br>")
                  .arg(checked("local"))
            : QStringLiteral("<small>The local speech model is not installed (see the "
                             "README).</small><br>");
    // Placed after Save in the form: pressing Enter in a field uses a form's first submit button,
    // so Enter saves and does not remove the key.
    const QString removeKey = key.stored
                                  ? QStringLiteral("<button type=\"submit\" name=\"removeKey\" "
                                                   "value=\"1\">Remove the stored key</button>")
                                  : QString();
    // The key field is masked text, not a password field: browsers offer to keep a password
    // field in their own store, with the address beside it as the user name, whatever its
    // autocomplete says. Autocomplete off on the form and the field also keeps the typed key out
    // of the state a browser saves for the page to restore it.
    htmlPage(
        res, 200, QStringLiteral("Speech engine"),
        QStringLiteral("<p>Dictations need an engine. The outside speech service needs your "
                       "key for it, which this page stores in your keyring (account "
                       "\"groq\"); the service keeps it nowhere else.</p><p>%6</p>"
                       "<form method=\"post\" action=\"/settings\" autocomplete=\"off\">"
                       "<input type=\"hidden\" name=\"token\" value=\"%1\">"
                       "<p><label><input type=\"radio\" name=\"engine\" value=\"none\"%2> "
                       "None</label><br>%5<label><input type=\"radio\" name=\"engine\" "
                       "value=\"outside\"%3> Outside speech service</label> at "
                       "<input type=\"url\" name=\"baseURL\" size=\"36\" value=\"%4\">"
                       "</p><p><label>Key for the outside speech service <input "
                       "type=\"text\" name=\"key\" size=\"30\" autocomplete=\"off\" "
                       "spellcheck=\"false\" style=\"-webkit-text-security:disc\">"
                       "</label><br><small>%8</small></p>"
                       "<p><label>Model for summaries and questions (through the outside "
                       "service with either engine) <input type=\"text\" name=\"chatModel\" "
                       "size=\"30\" value=\"%7\"></label></p>"
                       "<button type=\"submit\">Save</button>%9</form>")
            .arg(htmlEscaped(formToken),
                 engineKind.isEmpty() ? QStringLiteral(" checked") : QString(), checked("outside"),
                 htmlEscaped(url), local, engineStatus(key.stored),
                 htmlEscaped(engineModel.isEmpty() ? OutsideSpeechService::chatModel : engineModel),
                 keyStatus(key), removeKey));
}

// Keeps the result under a random id and redirects to it, so the browser ends on a GET and a
// reload does not post the form again. It may be called with mutex held, as saveSettings does: it
// takes only outcomesMutex, and no code here takes mutex while holding that one.
void HostedServer::State::settingsOutcome(Response& res, int status, const QString& title,
                                          const QString& body)
{
    const QString id = randomToken();
    {
        std::lock_guard lock(outcomesMutex);
        const auto now = SteadyClock::now();
        for (auto i = outcomes.begin(); i != outcomes.end();)
            i = i->expires <= now ? outcomes.erase(i) : std::next(i);
        // Room is made before the insertion, so the number kept never passes outcomesKept. Results
        // all live equally long, so the one that expires first is the oldest.
        while (outcomes.size() >= outcomesKept)
            outcomes.erase(std::min_element(
                outcomes.begin(), outcomes.end(),
                [](const Outcome& a, const Outcome& b) { return a.expires < b.expires; }));
        outcomes.insert(id, Outcome{status, title, body + backToSettings, now + outcomeLifetime});
    }
    const QString next = QStringLiteral("/settings?outcome=") + id;
    // 303 tells the browser to fetch the next address with GET after the POST. The link in the
    // body serves a client that does not follow the Location header.
    htmlPage(res, 303, QStringLiteral("See Other"),
             QStringLiteral("<p><a href=\"%1\">Continue</a></p>").arg(next));
    res.setHeader("Location", next.toStdString());
}

// A result can be taken once: it is removed whether or not it is still valid, so reloading the
// address leads to the plain settings form.
std::optional<HostedServer::State::Outcome> HostedServer::State::takeOutcome(const QString& id)
{
    std::lock_guard lock(outcomesMutex);
    const auto found = outcomes.find(id);
    if (found == outcomes.end())
        return std::nullopt;
    // Copied first, because erase invalidates the iterator.
    Outcome outcome = *found;
    outcomes.erase(found);
    if (outcome.expires <= SteadyClock::now())
        return std::nullopt;
    return outcome;
}

// The reason is inserted as HTML, so callers escape the messages of exceptions before passing
// them.
void HostedServer::State::notSaved(Response& res, int status, const QString& why)
{
    settingsOutcome(res, status, QStringLiteral("Not saved"), QStringLiteral("<p>%1</p>").arg(why));
}

// Checks the whole form before changing anything, then writes the engine file, then changes the
// keyring; only when both have worked does it spend the token and load the new engine. mutex is
// held in separate stretches with the keyring calls outside them, so what was found in one stretch
// may no longer hold in the next.
void HostedServer::State::saveSettings(const Request& req, Response& res)
{
    const std::string origin = req.headerValue("Origin");
    if (!origin.empty() && origin != "http://127.0.0.1:" + std::to_string(pagePort))
        return htmlPage(res, 403, QStringLiteral("Not allowed"),
                        QStringLiteral("<p>This request did not come from the settings "
                                       "page.</p>"));
    const QString token = QString::fromStdString(req.paramValue("token"));
    const std::string choice = req.paramValue("engine");
    const QString address = QString::fromStdString(req.paramValue("baseURL"));
    // Strict mode makes a malformed address invalid instead of repairing it, so what is checked
    // and saved is what the user typed.
    const QUrl url(address, QUrl::StrictMode);
    const bool acceptableURL = OutsideSpeechService::isAcceptableBaseURL(url);
    const QString model = QString::fromStdString(req.paramValue("chatModel")).trimmed();
    const QString key = QString::fromStdString(req.paramValue("key")).trimmed();
    // The remove button submits the whole form: the engine choice is saved as well, and a key
    // typed into the field is ignored.
    const bool removeKey = req.paramValue("removeKey") == "1";
    // Asked before the lock is taken: the keyring may take a while.
    const bool keyHeld = storedKey().stored;
    // Call with mutex held. The token is searched for anew each time, because showSettings may
    // change the list whenever the lock is free, and an iterator from the first check could then
    // be stale.
    const auto issued = [this, &token] {
        return std::find_if(
            settingsFormTokens.begin(), settingsFormTokens.end(),
            [&token](const QString& t) { return !t.isEmpty() && sameSecret(token, t); });
    };
    {
        std::lock_guard lock(mutex);
        // The token is only checked here, not spent, so a Save that is refused or fails further on
        // leaves it valid for another try.
        if (issued() == settingsFormTokens.end())
            return settingsOutcome(
                res, 400, QStringLiteral("Not saved"),
                QStringLiteral("<p>%1</p><p>%2</p>").arg(outOfDateMessage, engineStatus(keyHeld)));
        // "none" disregards the address, and an unacceptable one is then left out of the file.
        // "local" may go without an address, but one that is given must be acceptable, as its
        // clean-up can still use the outside service. A missing or unknown engine value fits no
        // case and is refused.
        const bool valid =
            isModelName(model) &&
            (choice == "none" || (choice == "outside" && acceptableURL) ||
             (choice == "local" && localInstalled() && (address.isEmpty() || acceptableURL)));
        if (!valid)
            return notSaved(res, 400,
                            QStringLiteral("Open the settings page again and choose an "
                                           "engine with an https address (or http on this "
                                           "computer) and a model name without spaces."));
    }
    // Checked before the file is written, so a badly pasted key leaves both the file and the
    // keyring untouched.
    if (!removeKey && !key.isEmpty() && !isKeyText(key))
        return notSaved(res, 400,
                        QStringLiteral("The key was not stored: paste it again, without "
                                       "spaces or line breaks."));
    // The engine file first, then the keyring; when the keyring fails, the file is put back as it
    // was: a Save changes both or neither.
    const QString file = QDir(options.dataFolder).filePath(engineFile);
    QJsonObject saved{{"engine", QString::fromStdString(choice)}};
    if (acceptableURL)
        saved.insert("baseURL", url.toString());
    if (!model.isEmpty())
        saved.insert("chatModel", model);
    std::optional<QByteArray> before;
    try {
        std::lock_guard lock(mutex);
        // Keeps the earlier contents for putting the file back. If this is empty, putting back
        // means removing the new file.
        before = PrivateFiles::readOwn(file, 64 * 1024);
        PrivateFiles::writeAtomically(file, jsonBytes(saved));
    } catch (const FileError& e) {
        return notSaved(res, 500,
                        QStringLiteral("%1 Nothing was changed: neither the speech engine nor "
                                       "the key in your keyring.")
                            .arg(htmlEscaped(e.message())));
    }
    // The keyring may take a while (an unlock prompt): outside the lock, so the user's calls
    // go on meanwhile. Pages take turns, so no other Save runs before this one ends.
    std::optional<QString> keyringFailure;
    // A callback that is not set counts as a failure, like one that returns false. Removing
    // reports failure through its return value, storing by throwing.
    if (removeKey && !(options.removeEngineKey && options.removeEngineKey()))
        keyringFailure = QStringLiteral("The keyring could not remove the key. Unlock it and "
                                        "try again.");
    if (!removeKey && !key.isEmpty()) {
        try {
            if (!options.storeEngineKey)
                throw std::runtime_error("no keyring");
            options.storeEngineKey(key);
        } catch (const std::exception&) {
            keyringFailure = QStringLiteral("The keyring could not save the key. Try again.");
        }
    }
    std::lock_guard lock(mutex);
    // The engine in memory is still the earlier one, since loadEngine has not run yet: calls made
    // while the keyring was busy used it, and once the file is put back nothing needs reloading.
    if (keyringFailure) {
        try {
            if (before)
                PrivateFiles::writeAtomically(file, *before);
            else
                PathBytes::remove(file);
        } catch (const FileError& e) {
            // The engine file as saved stays in force: said as it is.
            loadEngine();
            return notSaved(res, 500,
                            QStringLiteral("%1 The speech engine is saved, but the earlier "
                                           "choice could not be put back (%2).")
                                .arg(*keyringFailure, htmlEscaped(e.message())));
        }
        return notSaved(res, 500, QStringLiteral("%1 Nothing was changed.").arg(*keyringFailure));
    }
    // The token may be gone by now: settings pages opened while the lock was free can have pushed
    // it out.
    const auto spent = issued();
    if (spent != settingsFormTokens.end())
        settingsFormTokens.erase(spent);
    loadEngine();
    const QString retry = QStringLiteral(" Dictations kept in History can be retried now.");
    QString outcome;
    // keyHeld dates from before the Save, so it is consulted only where the key was neither
    // removed nor replaced. engineStatus runs after loadEngine and so describes the new choice.
    if (removeKey)
        outcome = QStringLiteral("The speech engine is saved, and the key is removed from your "
                                 "keyring.");
    else if (!key.isEmpty())
        outcome = QStringLiteral("The speech engine and the key are saved.") + retry;
    else if (keyHeld)
        outcome = QStringLiteral("The speech engine is saved, and the key already stored in your "
                                 "keyring is kept.") +
                  retry;
    else
        outcome = QStringLiteral("The speech engine is saved. ") + engineStatus(false);
    settingsOutcome(res, 200, QStringLiteral("Saved"), QStringLiteral("<p>%1</p>").arg(outcome));
}

// Help is answered before the account is looked up, so it can be read before the first sign-in.
// The other pages need an account, and a path that is neither /support nor /review gets the
// library count.
void HostedServer::State::showLibrary(const std::string& path, Response& res)
{
    std::lock_guard lock(mutex);
    if (path == "/support")
        return htmlPage(res, 200, QStringLiteral("Ondrel help"),
                        QStringLiteral("<p>Ondrel's web service runs on this computer. Its "
                                       "library is kept in your data folder under "
                                       "Kelvane/service. See the README that came with Ondrel "
                                       "for setting up a speech engine.</p><p>Choose the "
                                       "speech engine on the <a href=\"/settings\">settings "
                                       "page</a>.</p>"));
    const auto id = store->accountId();
    if (!id)
        return htmlPage(res, 200, QStringLiteral("No account"),
                        QStringLiteral("<p>Sign in from Ondrel first.</p>"));
    if (path == "/review") {
        // Counted from the folder at each visit, one for each file in review/records, so no
        // separate counter has to be kept in step.
        const qsizetype records = PathBytes::names(QDir(store->folder()).filePath("review/records"),
                                                   {}, PathBytes::Kind::files)
                                      .size();
        return htmlPage(
            res, 200, QStringLiteral("Review archive"),
            QStringLiteral("<p>%1 review records are kept on this computer.</p>").arg(records));
    }
    htmlPage(res, 200, QStringLiteral("Your library"),
             QStringLiteral("<p>%1 items are saved in your library on this computer.</p>")
                 .arg(store->workspaceCount()));
}
