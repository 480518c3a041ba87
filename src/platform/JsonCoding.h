#pragma once

#include "platform/Timestamp.h"

#include <QByteArray>
#include <QException>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>
#include <vector>

// Strict JSON coding of stored records: no defaults, optional keys left out when absent,
// identifiers as upper-case hyphenated text, dates as seconds since 2001-01-01.
namespace Json {

// Thrown by the readers; a record's decoder lets it propagate so that the enclosing record
// and any list holding it fail as a whole. A QException, so it can cross a QFuture when a store
// is read on a worker pool.
class DecodeError : public QException
{
public:
    // `path` names the key that failed, from the outermost object: "dictationSettings.model".
    explicit DecodeError(const QString& problem, const QString& path = QString());

    QString message() const;
    const char* what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    DecodeError* clone() const override { return new DecodeError(*this); }

    // The same failure seen from the object that holds `key`.
    DecodeError within(const QString& key) const;

private:
    QString m_problem;
    QString m_path;
    QByteArray m_what;
};

// Upper-case, hyphenated, 36 characters, no braces.
QString uuidText(const QUuid& id);
// Accepts the 36-character hyphenated form in any case; braces and other forms fail.
std::optional<QUuid> parseUuid(const QString& text);

// A whole array of records; any element that fails fails the array.
template <class T> std::vector<T> decodeArray(const QJsonArray& array);

// Reads the keys of one JSON object. Required readers throw when the key is missing, null, of
// the wrong type or out of range; optional readers give nothing for a missing or null key and
// throw for a present value of the wrong type.
class Reader
{
public:
    // Throws unless `value` is an object.
    explicit Reader(const QJsonValue& value);
    explicit Reader(const QJsonObject& object)
        : m_object(object)
    {}

    const QJsonObject& object() const { return m_object; }
    bool has(const QString& key) const; // present and not null

    QString string(const QString& key) const;
    std::optional<QString> optString(const QString& key) const;
    bool boolean(const QString& key) const;
    std::optional<bool> optBoolean(const QString& key) const;
    double number(const QString& key) const;
    std::optional<double> optNumber(const QString& key) const;
    // Whole numbers only: 5.5 fails, so does a number outside the type's range.
    qint64 int64(const QString& key) const;
    std::optional<qint64> optInt64(const QString& key) const;
    qint32 int32(const QString& key) const;
    std::optional<qint32> optInt32(const QString& key) const;
    quint32 uint32(const QString& key) const;
    std::optional<quint32> optUint32(const QString& key) const;
    QUuid uuid(const QString& key) const;
    std::optional<QUuid> optUuid(const QString& key) const;
    Timestamp date(const QString& key) const;
    std::optional<Timestamp> optDate(const QString& key) const;
    QJsonArray array(const QString& key) const;
    std::optional<QJsonArray> optArray(const QString& key) const;
    QJsonObject object(const QString& key) const;
    std::optional<QJsonObject> optObject(const QString& key) const;
    QStringList stringList(const QString& key) const;

    // Decodes a nested record with T::fromJson(const QJsonValue&), which throws on failure.
    template <class T> T record(const QString& key) const
    {
        return nested(key, [&] { return T::fromJson(required(key)); });
    }
    template <class T> std::optional<T> optRecord(const QString& key) const
    {
        if (!has(key))
            return std::nullopt;
        return nested(key, [&] { return T::fromJson(m_object.value(key)); });
    }
    template <class T> std::vector<T> records(const QString& key) const
    {
        const QJsonArray a = array(key);
        return nested(key, [&] { return decodeArray<T>(a); });
    }
    template <class T> std::optional<std::vector<T>> optRecords(const QString& key) const
    {
        const auto a = optArray(key);
        if (!a)
            return std::nullopt;
        return nested(key, [&] { return decodeArray<T>(*a); });
    }

    // The value under `key`; throws when it is missing or null.
    QJsonValue required(const QString& key) const;

private:
    template <class T>
    std::optional<T> ifPresent(const QString& key, T (Reader::*read)(const QString&) const) const
    {
        if (!has(key))
            return std::nullopt;
        return (this->*read)(key);
    }

    template <class F> static auto nested(const QString& key, F&& decode)
    {
        try {
            return decode();
        } catch (const DecodeError& e) {
            throw e.within(key);
        }
    }

    QJsonObject m_object;
};

template <class T> std::vector<T> decodeArray(const QJsonArray& array)
{
    std::vector<T> out;
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        try {
            out.push_back(T::fromJson(array.at(i)));
        } catch (const DecodeError& e) {
            throw e.within(QString::number(i));
        }
    }
    return out;
}

template <class T> QJsonArray encodeArray(const std::vector<T>& items)
{
    QJsonArray out;
    for (const auto& item : items)
        out.append(item.toJson());
    return out;
}

// Values for writing.
inline QJsonValue date(Timestamp t)
{
    return QJsonValue(t.seconds);
}
inline QJsonValue uuid(const QUuid& id)
{
    return QJsonValue(uuidText(id));
}
QJsonArray stringArray(const QStringList& list);

// Writes `value` under `key` only when present; absent optionals are left out, never null.
template <class T, class F>
void insertOptional(QJsonObject& object, const QString& key, const std::optional<T>& value,
                    F&& encode)
{
    if (value)
        object.insert(key, encode(*value));
}
template <class T>
void insertOptional(QJsonObject& object, const QString& key, const std::optional<T>& value)
{
    if (value)
        object.insert(key, QJsonValue(*value));
}

// The canonical form of a value, the same bytes for the same content whatever order its keys
// were inserted in: object keys sorted by UTF-16 unit at every level, no white space, "/"
// written as "\/", control characters escaped by a fixed table, other text as UTF-8, whole
// numbers below 2^53 in magnitude (and integers held exactly) written as integers, any other
// number in its shortest round-trip form. Content hashes depend on these bytes. Throws
// std::invalid_argument for a number that is not finite.
QByteArray canonical(const QJsonValue& value);

// A JSON number that is a whole number within 64-bit range; nothing for a fraction, an
// out-of-range number or another type.
std::optional<qint64> wholeInt64(const QJsonValue& value);

// Parses a whole document (object or array) from bytes; throws DecodeError when it is not JSON.
QJsonValue parse(const QByteArray& bytes);
// Compact encoding of an object or array.
QByteArray serialize(const QJsonValue& value);

// Decodes a stored list of records from bytes; throws DecodeError when any element fails.
template <class T> std::vector<T> decodeList(const QByteArray& bytes)
{
    const QJsonValue v = parse(bytes);
    if (!v.isArray())
        throw DecodeError("expected an array");
    return decodeArray<T>(v.toArray());
}
template <class T> QByteArray encodeList(const std::vector<T>& items)
{
    return serialize(encodeArray(items));
}

} // namespace Json
