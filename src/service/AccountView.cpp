/*
 * Turns the web service's account JSON into an AccountView, writes a view back out as JSON for the
 * user defaults, and words the short texts drawn from it. Decoding is the one gate: a cached copy
 * goes through the same checks as any other JSON. Structural faults throw Json::DecodeError, while
 * a bad optional member quietly takes its default. The encoder uses the decoder's key names, so a
 * member added to one side must be added to the other or it is lost in the cache.
 */
#include "service/AccountView.h"

#include "platform/Defaults.h"
#include "platform/JsonCoding.h"
#include "platform/Text.h"
#include "service/AccountFormat.h"
#include "service/HostedError.h"
#include "service/ServiceSentence.h"

#include <QJsonDocument>

#include <cmath>

namespace {

// A member read as a whole number: a finite number below 1e15 in magnitude, rounded half away
// from zero; anything else absent. Absent and negative give 0. The limit holds for integers too
// (Qt cannot tell the integer 10000000000000000 from 1e16), which keeps every sum far from
// overflow.
qint64 wholeNumber(const QJsonObject& object, const QString& key)
{
    // A missing key yields an undefined value, and a number sent as text is a string: neither is a
    // double, so both end as 0.
    const QJsonValue v = object.value(key);
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    // Must come before the rounding, as std::llround has no defined result for NaN, infinity or a
    // value outside its range.
    if (!std::isfinite(d) || std::fabs(d) >= 1e15)
        return 0;
    // 90.5 gives 91, and -3 gives 0.
    return std::max<qint64>(std::llround(d), 0);
}

// The fallback replaces a missing or non-text member only; an empty string that was sent is kept.
QString text(const QJsonObject& object, const QString& key, const QString& fallback = {})
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : fallback;
}

// Throws where toObject() alone would turn a wrong type into an empty object and so into an
// account of zeros. An object that is present but empty passes.
QJsonObject requiredObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    if (!v.isObject())
        throw Json::DecodeError(QStringLiteral("expected an object"), key);
    return v.toObject();
}

} // namespace

AccountView AccountView::fromJson(const QJsonValue& value)
{
    if (!value.isObject())
        throw Json::DecodeError(QStringLiteral("expected an object"));
    const QJsonObject top = value.toObject();
    const QJsonObject account = requiredObject(top, QStringLiteral("account"));
    const QJsonObject limits = requiredObject(top, QStringLiteral("limits"));
    const QJsonObject usage = requiredObject(top, QStringLiteral("usage"));

    AccountView view;
    // Not read through text(), since a default id would let different accounts share one identity;
    // AccountModel builds the key of its per-account saving switch from it.
    const QJsonValue id = account.value(QStringLiteral("id"));
    if (!id.isString())
        throw Json::DecodeError(QStringLiteral("expected text"), QStringLiteral("account.id"));
    view.account.id = id.toString();
    view.account.email = text(account, QStringLiteral("email"));
    // A missing kind counts as "google", which AccountModel takes for an account that can save its
    // workspace.
    view.account.kind = text(account, QStringLiteral("kind"), QStringLiteral("google"));

    view.limits.dictationSeconds = wholeNumber(limits, QStringLiteral("dictationSeconds"));
    view.limits.notesSeconds = wholeNumber(limits, QStringLiteral("notesSeconds"));
    // An explicit boolean wins, even false beside a nonzero allowance. Otherwise the allowance
    // read just above decides: 3600 seconds turns notes on, 0 turns them off.
    const QJsonValue notesEnabled = limits.value(QStringLiteral("notesEnabled"));
    view.limits.notesEnabled =
        notesEnabled.isBool() ? notesEnabled.toBool() : view.limits.notesSeconds != 0;
    view.limits.summaries = wholeNumber(limits, QStringLiteral("summaries"));

    view.usage.period = text(usage, QStringLiteral("period"));
    view.usage.dictationSeconds = wholeNumber(usage, QStringLiteral("dictationSeconds"));
    view.usage.notesSeconds = wholeNumber(usage, QStringLiteral("notesSeconds"));
    view.usage.summaries = wholeNumber(usage, QStringLiteral("summaries"));
    view.usage.resetsAt = text(usage, QStringLiteral("resetsAt"));

    // Only a literal false reports a problem. A missing engine becomes an empty object whose
    // "ready" is undefined, which does not equal false.
    const QJsonObject engine = top.value(QStringLiteral("engine")).toObject();
    if (engine.value(QStringLiteral("ready")) == QJsonValue(false)) {
        // Not ready without a line to show reads as an outage, as a 503 without one does.
        view.engineProblem =
            ServiceSentence::shown(text(engine, QStringLiteral("message")))
                .value_or(HostedError::unavailable().message(HostedContext::account));
    }

    // Figures that were sent are taken as they are, even when they differ from limit minus usage;
    // a member missing inside the object gives 0 and is not derived.
    const QJsonValue remaining = top.value(QStringLiteral("remaining"));
    if (remaining.isObject()) {
        const QJsonObject r = remaining.toObject();
        view.remaining.dictationSeconds = wholeNumber(r, QStringLiteral("dictationSeconds"));
        view.remaining.notesSeconds = wholeNumber(r, QStringLiteral("notesSeconds"));
    } else {
        // Usage may exceed the limit: 3600 allowed and 4000 used leaves 0, not -400.
        view.remaining.dictationSeconds =
            std::max<qint64>(view.limits.dictationSeconds - view.usage.dictationSeconds, 0);
        view.remaining.notesSeconds =
            std::max<qint64>(view.limits.notesSeconds - view.usage.notesSeconds, 0);
    }
    const QJsonValue review = top.value(QStringLiteral("reviewArchive"));
    view.reviewArchive = review.isBool() && review.toBool();
    return view;
}

QJsonObject AccountView::toJson() const
{
    QJsonObject out{
        {"account",
         QJsonObject{{"id", account.id}, {"email", account.email}, {"kind", account.kind}}},
        {"limits", QJsonObject{{"dictationSeconds", limits.dictationSeconds},
                               {"notesSeconds", limits.notesSeconds},
                               {"notesEnabled", limits.notesEnabled},
                               {"summaries", limits.summaries}}},
        {"usage", QJsonObject{{"period", usage.period},
                              {"dictationSeconds", usage.dictationSeconds},
                              {"notesSeconds", usage.notesSeconds},
                              {"summaries", usage.summaries},
                              {"resetsAt", usage.resetsAt}}},
        {"remaining", QJsonObject{{"dictationSeconds", remaining.dictationSeconds},
                                  {"notesSeconds", remaining.notesSeconds}}},
        {"reviewArchive", reviewArchive},
    };
    // "ready" has to be written as false, because fromJson looks at the message only then.
    if (engineProblem)
        out.insert("engine", QJsonObject{{"ready", false}, {"message", *engineProblem}});
    return out;
}

std::optional<AccountView> AccountView::cached(const Defaults& defaults)
{
    // An unreadable entry is left in place and reads as no cache until writeCache replaces it.
    const auto data = defaults.data(cacheKey);
    if (!data)
        return std::nullopt;
    try {
        return fromJson(Json::parse(*data));
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

// One key serves every account, so writing a view replaces whichever account was cached before.
bool AccountView::writeCache(Defaults& defaults) const
{
    return defaults.setData(cacheKey, QJsonDocument(toJson()).toJson(QJsonDocument::Compact));
}

QString AccountView::avatarInitial() const
{
    // Takes a whole grapheme, so a letter with a combining accent is not split.
    QString letter;
    if (!account.email.isEmpty())
        letter = Text::graphemePrefix(account.email, 1);
    else if (account.kind == QLatin1String("invite"))
        letter = QStringLiteral("A");
    else
        letter = QStringLiteral("O"); // of the display name, Ondrel
    return Text::uppercased(letter);
}

QString AccountView::sidebarSummary() const
{
    // An empty text means notes are off; with notes on and nothing left, the sentence is still
    // returned.
    if (!limits.notesEnabled)
        return {};
    return AccountFormat::compact(remaining.notesSeconds) + QStringLiteral(" of Notes left");
}

QString AccountView::dictationCaption() const
{
    return AccountFormat::duration(usage.dictationSeconds) +
           QStringLiteral(" used · unlimited (fair use)");
}

QString AccountView::notesCaption() const
{
    // Stays empty when resetsAt gives no day, so the caption just ends after "left". The day is
    // taken in UTC: in a zone behind it, a reset at midnight UTC would show as the day before.
    QString renewal;
    if (const auto day = AccountFormat::day(usage.resetsAt, QTimeZone::utc()))
        renewal = QStringLiteral(" · renews ") + *day;
    return AccountFormat::duration(remaining.notesSeconds) + QStringLiteral(" of ") +
           AccountFormat::duration(limits.notesSeconds) + QStringLiteral(" left") + renewal;
}
