/*
 * Decodes JSON strictly and writes it back as bytes, either compact or canonical. The Reader
 * methods fetch a key through required(), check its type and range, and throw a DecodeError naming
 * that key; enclosing records then prefix their own keys, so the message carries the full path.
 * Optional readers test for presence first and then run the matching required reader, so both
 * share one set of checks. The canonical writer walks a value recursively and appends to a single
 * buffer.
 */
#include "platform/JsonCoding.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace Json {

// m_what is built by message(), which reads the other two members, so it must stay declared after
// them in the class. Keeping the bytes as a member gives what() a pointer that lives as long as
// the exception.
DecodeError::DecodeError(const QString& problem, const QString& path)
    : m_problem(problem)
    , m_path(path)
    , m_what(message().toUtf8())
{}

QString DecodeError::message() const
{
    return m_path.isEmpty() ? m_problem : m_path + QStringLiteral(": ") + m_problem;
}

// Builds the path from the inside out: a failure at "model" passed through
// within("dictationSettings") becomes "dictationSettings.model". With an empty path the key stands
// alone, without a trailing dot.
DecodeError DecodeError::within(const QString& key) const
{
    return DecodeError(m_problem, m_path.isEmpty() ? key : key + u'.' + m_path);
}

namespace {

// Names only the innermost key; nested() and decodeArray() add the outer ones while the exception
// travels up.
DecodeError keyError(const QString& key, const char* problem)
{
    return DecodeError(QLatin1String(problem), key);
}

// Compares with the ASCII ranges, so digits of other scripts are refused.
bool isHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A JSON number that is a whole number and fits a 64-bit integer. QJsonValue keeps integers of
// the source text exactly, and reports a fraction or an overflow by falling back to the default,
// so two different defaults tell them apart without going through a double.
std::optional<qint64> wholeNumber(const QJsonValue& value)
{
    // For 5.5 the calls give 0 and 1, which differ, so the result is nothing. A real 0 gives 0
    // twice and a real 1 gives 1 twice, so neither is mistaken for a default.
    const qint64 a = value.toInteger(0);
    const qint64 b = value.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

// The checks run from type to wholeness to range, so the message names the first rule broken. The
// value is narrowed only after the range check: 3000000000 passes for quint32 and throws for
// qint32, while -1 does the opposite.
template <class T> T checkedInteger(const QString& key, const QJsonValue& value, const char* range)
{
    if (!value.isDouble())
        throw keyError(key, "expected a number");
    const auto whole = wholeNumber(value);
    if (!whole)
        throw keyError(key, "expected a whole number");
    if (!std::in_range<T>(*whole))
        throw keyError(key, range);
    return T(*whole);
}

} // namespace

QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> parseUuid(const QString& text)
{
    if (text.size() != 36)
        return std::nullopt;
    // Checks the shape by hand because QUuid::fromString also takes other spellings. Hyphens must
    // stand at 8, 13, 18 and 23, which splits the text into groups of 8, 4, 4, 4 and 12 hex
    // digits.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != u'-' : !isHex(text[i]))
            return std::nullopt;
    }
    // fromString reports failure as a null QUuid, which is also what all-zero text gives, so
    // validity is decided by the checks above and not by this result.
    const QUuid id = QUuid::fromString(text);
    return id;
}

Reader::Reader(const QJsonValue& value)
{
    if (!value.isObject())
        throw DecodeError(QStringLiteral("expected an object"));
    m_object = value.toObject();
}

bool Reader::has(const QString& key) const
{
    const QJsonValue v = m_object.value(key);
    // A missing key reads as Undefined and a stored null as Null; the optional readers treat both
    // as absent.
    return !v.isUndefined() && !v.isNull();
}

// Tells a missing key from a null one in the message, though both fail.
QJsonValue Reader::required(const QString& key) const
{
    const QJsonValue v = m_object.value(key);
    if (v.isUndefined())
        throw keyError(key, "missing");
    if (v.isNull())
        throw keyError(key, "null");
    return v;
}

QString Reader::string(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isString())
        throw keyError(key, "expected a string");
    return v.toString();
}

// Absence is settled before string() runs, so a present value of another type still throws instead
// of reading as nothing.
std::optional<QString> Reader::optString(const QString& key) const
{
    return ifPresent(key, &Reader::string);
}

bool Reader::boolean(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isBool())
        throw keyError(key, "expected true or false");
    return v.toBool();
}

std::optional<bool> Reader::optBoolean(const QString& key) const
{
    return ifPresent(key, &Reader::boolean);
}

double Reader::number(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isDouble())
        throw keyError(key, "expected a number");
    return v.toDouble();
}

std::optional<double> Reader::optNumber(const QString& key) const
{
    return ifPresent(key, &Reader::number);
}

qint64 Reader::int64(const QString& key) const
{
    return checkedInteger<qint64>(key, required(key), "out of range for a 64-bit integer");
}

std::optional<qint64> Reader::optInt64(const QString& key) const
{
    return ifPresent(key, &Reader::int64);
}

qint32 Reader::int32(const QString& key) const
{
    return checkedInteger<qint32>(key, required(key), "out of range for a 32-bit integer");
}

std::optional<qint32> Reader::optInt32(const QString& key) const
{
    return ifPresent(key, &Reader::int32);
}

quint32 Reader::uint32(const QString& key) const
{
    return checkedInteger<quint32>(key, required(key),
                                   "out of range for an unsigned 32-bit integer");
}

std::optional<quint32> Reader::optUint32(const QString& key) const
{
    return ifPresent(key, &Reader::uint32);
}

QUuid Reader::uuid(const QString& key) const
{
    // string() has already thrown for a missing, null or non-text value, so an empty result here
    // means badly formed text.
    const auto id = parseUuid(string(key));
    if (!id)
        throw keyError(key, "not an identifier");
    return *id;
}

std::optional<QUuid> Reader::optUuid(const QString& key) const
{
    return ifPresent(key, &Reader::uuid);
}

// Takes any JSON number, fractions and negatives included, as the seconds count.
Timestamp Reader::date(const QString& key) const
{
    return Timestamp{number(key)};
}

std::optional<Timestamp> Reader::optDate(const QString& key) const
{
    return ifPresent(key, &Reader::date);
}

QJsonArray Reader::array(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isArray())
        throw keyError(key, "expected an array");
    return v.toArray();
}

std::optional<QJsonArray> Reader::optArray(const QString& key) const
{
    return ifPresent(key, &Reader::array);
}

QJsonObject Reader::object(const QString& key) const
{
    const QJsonValue v = required(key);
    if (!v.isObject())
        throw keyError(key, "expected an object");
    return v.toObject();
}

std::optional<QJsonObject> Reader::optObject(const QString& key) const
{
    return ifPresent(key, &Reader::object);
}

QStringList Reader::stringList(const QString& key) const
{
    const QJsonArray a = array(key);
    QStringList out;
    out.reserve(a.size());
    for (const auto& v : a) {
        // One wrong element fails the whole list; the error names the key but not the element's
        // index. An empty array gives an empty list.
        if (!v.isString())
            throw keyError(key, "expected an array of strings");
        out.append(v.toString());
    }
    return out;
}

QJsonArray stringArray(const QStringList& list)
{
    return QJsonArray::fromStringList(list);
}

QJsonValue parse(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodeError(QStringLiteral("not JSON: ") + error.errorString());
    // The root is either an array or an object once parsing has succeeded, so what is not an array
    // is returned as an object.
    if (doc.isArray())
        return doc.array();
    return doc.object();
}

namespace {

void writeString(QByteArray& out, const QString& text)
{
    // The lower-case digits are part of the canonical bytes; changing their case would change
    // hashes of text with control characters.
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char byte : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative; without this cast they
        // would pass the test for control characters below and index hex out of bounds.
        const auto c = static_cast<unsigned char>(byte);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '/':
            out.append("\\/");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.append(hex[c >> 4]);
                out.append(hex[c & 0xf]);
            } else {
                out.append(byte);
            }
        }
    }
    out.append('"');
}

void writeNumber(QByteArray& out, const QJsonValue& value)
{
    // Integers parsed from text are held exactly (2^53 + 1 stays itself).
    const QVariant held = value.toVariant();
    if (held.typeId() == QMetaType::LongLong) {
        out.append(QByteArray::number(held.toLongLong()));
        return;
    }
    const double d = value.toDouble();
    if (!std::isfinite(d))
        throw std::invalid_argument("a number JSON cannot hold");
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    // 3.0 is written as 3 and negative zero as 0. From 2^53 on, neighbouring whole numbers share a
    // double, so larger values take the general path below.
    if (d == std::trunc(d) && std::fabs(d) < exactLimit) {
        out.append(QByteArray::number(qint64(d)));
        return;
    }
    char buffer[32];
    // to_chars ignores the locale and gives the shortest text that reads back as the same double,
    // at most 24 characters, so 32 are enough. It writes no terminator; the length comes from
    // written.ptr.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, written.ptr - buffer);
}

void writeCanonical(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    // Undefined has no JSON spelling, so it is written like null.
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append("null");
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double:
        writeNumber(out, value);
        break;
    case QJsonValue::String:
        writeString(out, value.toString());
        break;
    case QJsonValue::Array: {
        out.append('[');
        bool first = true;
        for (const QJsonValue& item : value.toArray()) {
            if (!first)
                out.append(',');
            first = false;
            writeCanonical(out, item);
        }
        out.append(']');
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // QJsonObject keeps its own order; QString's operator< compares UTF-16 units.
        QStringList keys = object.keys();
        std::sort(keys.begin(), keys.end());
        out.append('{');
        bool first = true;
        for (const QString& key : keys) {
            if (!first)
                out.append(',');
            first = false;
            writeString(out, key);
            out.append(':');
            writeCanonical(out, object.value(key));
        }
        out.append('}');
        break;
    }
    }
}

} // namespace

// Unlike serialize(), takes a bare string, number, boolean or null as well. If a number inside is
// not finite, the exception discards the partly filled buffer.
QByteArray canonical(const QJsonValue& value)
{
    QByteArray out;
    writeCanonical(out, value);
    return out;
}

std::optional<qint64> wholeInt64(const QJsonValue& value)
{
    // The type check must come first: for a string, toInteger would hand back its default, as it
    // does for a fraction.
    if (!value.isDouble())
        return std::nullopt;
    return wholeNumber(value);
}

QByteArray serialize(const QJsonValue& value)
{
    // QJsonDocument holds only an array or an object at its root, so other values throw. Keys keep
    // QJsonObject's order here and "/" is not escaped, so these bytes can differ from canonical()
    // and must not replace them for hashing.
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    throw std::invalid_argument("Json::serialize takes an object or an array");
}

} // namespace Json
