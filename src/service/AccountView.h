#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

class Defaults;

// The signed-in account as the web service describes it. Read leniently: only the identity and
// the two allowance objects are required; every number may come whole or fractional, and a
// missing or unreadable optional value takes its default. Every number of a read view is >= 0.
struct AccountView
{
    struct Account
    {
        QString id;
        QString email;
        QString kind = QStringLiteral("google"); // "google", "invite", or as the service says
        friend bool operator==(const Account&, const Account&) = default;
    };
    struct Limits
    {
        qint64 dictationSeconds = 0;
        qint64 notesSeconds = 0;
        bool notesEnabled = false;
        qint64 summaries = 0;
        friend bool operator==(const Limits&, const Limits&) = default;
    };
    struct Usage
    {
        QString period;
        qint64 dictationSeconds = 0;
        qint64 notesSeconds = 0;
        qint64 summaries = 0;
        QString resetsAt; // RFC 3339, may be empty
        friend bool operator==(const Usage&, const Usage&) = default;
    };
    struct Remaining
    {
        qint64 dictationSeconds = 0;
        qint64 notesSeconds = 0;
        friend bool operator==(const Remaining&, const Remaining&) = default;
    };

    Account account;
    Limits limits;
    Usage usage;
    Remaining remaining;
    bool reviewArchive = false;
    // What the service says must be done before a dictation can be transcribed (store a key,
    // choose an engine): its "engine" object with "ready" false. Nothing when it reports its
    // engine ready or does not say.
    std::optional<QString> engineProblem;

    // Throws Json::DecodeError when the top level, "account", "limits" or "usage" is not an
    // object, or "id" is not text.
    static AccountView fromJson(const QJsonValue& value);
    // Every member, always; "engine" only with a problem.
    QJsonObject toJson() const;

    // The cached copy in the user defaults, as UTF-8 JSON data.
    static inline const QString cacheKey = QStringLiteral("hostedAccountViewV1");
    // Nothing when the key is absent or does not decode.
    static std::optional<AccountView> cached(const Defaults& defaults);
    bool writeCache(Defaults& defaults) const;

    QString avatarInitial() const;
    QString sidebarSummary() const;
    QString dictationCaption() const;
    QString notesCaption() const;

    friend bool operator==(const AccountView&, const AccountView&) = default;
};
