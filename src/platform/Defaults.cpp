#include "platform/Defaults.h"

#include "platform/AppFolders.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cmath>
#include <stdexcept>

namespace {

Q_LOGGING_CATEGORY(lcDefaults, "defaults")

// Each value is stored as {"type": ..., "value": ...} so that its type survives the round trip:
// JSON alone cannot tell data from text or a map of text from any other object.
const QString typeKey = QStringLiteral("type");
const QString valueKey = QStringLiteral("value");

struct TypeName
{
    static inline const QString data = QStringLiteral("data");
    static inline const QString string = QStringLiteral("string");
    static inline const QString boolean = QStringLiteral("bool");
    static inline const QString number = QStringLiteral("number");
    static inline const QString stringArray = QStringLiteral("stringArray");
    static inline const QString stringMap = QStringLiteral("stringMap");
};

template <class... F> struct Overloaded : F...
{
    using F::operator()...;
};

QJsonObject encode(const Defaults::Value& value)
{
    const auto tagged = [](const QString& type, const QJsonValue& v) {
        return QJsonObject{{typeKey, type}, {valueKey, v}};
    };
    return std::visit(Overloaded{
                          [&](const QByteArray& v) {
                              return tagged(TypeName::data, QString::fromLatin1(v.toBase64()));
                          },
                          [&](const QString& v) { return tagged(TypeName::string, v); },
                          [&](bool v) { return tagged(TypeName::boolean, v); },
                          [&](double v) { return tagged(TypeName::number, v); },
                          [&](const QStringList& v) {
                              return tagged(TypeName::stringArray, QJsonArray::fromStringList(v));
                          },
                          [&](const Defaults::StringMap& v) {
                              QJsonObject map;
                              for (auto it = v.begin(); it != v.end(); ++it)
                                  map.insert(it.key(), it.value());
                              return tagged(TypeName::stringMap, map);
                          },
                      },
                      value);
}

std::optional<Defaults::Value> decode(const QJsonValue& json)
{
    const QJsonObject object = json.toObject();
    const QString type = object.value(typeKey).toString();
    const QJsonValue value = object.value(valueKey);
    if (type == TypeName::data && value.isString()) {
        auto bytes = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
        if (bytes)
            return Defaults::Value(*bytes);
    } else if (type == TypeName::string && value.isString()) {
        return Defaults::Value(value.toString());
    } else if (type == TypeName::boolean && value.isBool()) {
        return Defaults::Value(value.toBool());
    } else if (type == TypeName::number && value.isDouble()) {
        return Defaults::Value(value.toDouble());
    } else if (type == TypeName::stringArray && value.isArray()) {
        QStringList list;
        for (const QJsonValue& item : value.toArray()) {
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return Defaults::Value(list);
    } else if (type == TypeName::stringMap && value.isObject()) {
        Defaults::StringMap map;
        const QJsonObject items = value.toObject();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (!it.value().isString())
                return std::nullopt;
            map.insert(it.key(), it.value().toString());
        }
        return Defaults::Value(map);
    }
    return std::nullopt;
}

// The Boolean reading of a text: leading white space, an optional sign and any zeros are
// skipped; then "Y", "y", "T", "t" or a digit 1 to 9 reads true, anything else false.
bool textReadsTrue(const QString& text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace())
        ++i;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    while (i < n && text[i] == QLatin1Char('0'))
        ++i;
    if (i == n)
        return false;
    const char16_t c = text[i].unicode();
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

class MemoryDefaults final : public Defaults
{
protected:
    bool persist(const QMap<QString, Value>&) override { return true; }
};

class FileDefaults final : public Defaults
{
public:
    FileDefaults(QString folder, const QString& domain)
        : m_folder(std::move(folder))
        , m_path(QDir(m_folder).filePath(domain + QStringLiteral(".json")))
    {
        try {
            PrivateFiles::ensureFolder(m_folder);
        } catch (const FileError& error) {
            // Reading may still work; the first set reports the failure to its caller.
            qCWarning(lcDefaults).noquote() << error.message();
        }
        load();
    }

protected:
    bool persist(const QMap<QString, Value>& values) override
    {
        QJsonObject object;
        for (auto it = values.begin(); it != values.end(); ++it)
            object.insert(it.key(), encode(it.value()));
        try {
            PrivateFiles::ensureFolder(m_folder);
            if (m_keepUnreadable)
                setUnreadableAside();
            PrivateFiles::writeAtomically(m_path, QJsonDocument(object).toJson());
            return true;
        } catch (const FileError& error) {
            qCWarning(lcDefaults).noquote() << error.message();
            return false;
        }
    }

private:
    void load()
    {
        QFile file(m_path);
        if (!file.exists())
            return;
        if (!file.open(QIODevice::ReadOnly)) {
            unreadable(file.errorString());
            return;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        if (!document.isObject()) {
            unreadable(parseError.error != QJsonParseError::NoError
                           ? parseError.errorString()
                           : QStringLiteral("not an object"));
            return;
        }
        const QJsonObject object = document.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (auto value = decode(it.value()))
                m_values.insert(it.key(), *value);
            else
                unreadable(QStringLiteral("the value of “%1” cannot be read").arg(it.key()));
        }
    }

    void unreadable(const QString& why)
    {
        qCWarning(lcDefaults).noquote()
            << QStringLiteral("Settings in “%1” cannot be read (%2); the file is kept beside the "
                              "new one at the next save.")
                   .arg(m_path, why);
        m_keepUnreadable = true;
    }

    // What could not be read is kept beside the new file rather than overwritten, so a user or
    // a later version can still recover it.
    void setUnreadableAside()
    {
        const QString aside = m_path + QStringLiteral(".unreadable");
        QFile::remove(aside);
        if (!QFile::rename(m_path, aside) && QFile::exists(m_path))
            throw FileError(
                QStringLiteral("Could not keep the unreadable settings “%1” aside.").arg(m_path));
        m_keepUnreadable = false;
    }

    QString m_folder;
    QString m_path;
    bool m_keepUnreadable = false;
};

} // namespace

std::unique_ptr<Defaults> Defaults::open(const QString& folder, const QString& domain)
{
    if (domain.isEmpty() || domain.contains(QLatin1Char('/')) ||
        domain.startsWith(QLatin1Char('.')))
        throw std::invalid_argument("a settings domain is one plain file name");
    return std::make_unique<FileDefaults>(folder, domain);
}

std::unique_ptr<Defaults> Defaults::standard(const QString& domain)
{
    return open(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                    .filePath(AppFolders::applicationFolderName),
                domain);
}

std::unique_ptr<Defaults> Defaults::inMemory()
{
    return std::make_unique<MemoryDefaults>();
}

Defaults::~Defaults() = default;

std::optional<Defaults::Value> Defaults::value(const QString& key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

bool Defaults::contains(const QString& key) const
{
    return m_values.contains(key);
}

QStringList Defaults::keys() const
{
    return m_values.keys();
}

namespace {
template <class T>
std::optional<T> typed(const QMap<QString, Defaults::Value>& values, const QString& key)
{
    const auto it = values.constFind(key);
    if (it == values.constEnd())
        return std::nullopt;
    if (const T* v = std::get_if<T>(&*it))
        return *v;
    return std::nullopt;
}
} // namespace

std::optional<QByteArray> Defaults::data(const QString& key) const
{
    return typed<QByteArray>(m_values, key);
}

std::optional<QString> Defaults::string(const QString& key) const
{
    return typed<QString>(m_values, key);
}

std::optional<double> Defaults::number(const QString& key) const
{
    return typed<double>(m_values, key);
}

std::optional<QStringList> Defaults::stringArray(const QString& key) const
{
    return typed<QStringList>(m_values, key);
}

std::optional<Defaults::StringMap> Defaults::stringMap(const QString& key) const
{
    return typed<StringMap>(m_values, key);
}

std::optional<bool> Defaults::storedBool(const QString& key) const
{
    return typed<bool>(m_values, key);
}

std::optional<bool> Defaults::boolean(const QString& key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return std::visit(Overloaded{
                          [](bool v) { return v; },
                          [](double v) { return v != 0; },
                          [](const QString& v) { return textReadsTrue(v); },
                          [](const auto&) { return false; },
                      },
                      *it);
}

bool Defaults::set(const QString& key, const Value& value)
{
    if (m_writesFail)
        return false;
    // JSON has no form for NaN or infinity; storing one would read back as something else.
    if (const double* number = std::get_if<double>(&value); number && !std::isfinite(*number))
        return false;
    QMap<QString, Value> next = m_values;
    next.insert(key, value);
    if (!persist(next))
        return false;
    m_values = std::move(next);
    return true;
}

bool Defaults::remove(const QString& key)
{
    if (!m_values.contains(key))
        return true;
    if (m_writesFail)
        return false;
    QMap<QString, Value> next = m_values;
    next.remove(key);
    if (!persist(next))
        return false;
    m_values = std::move(next);
    return true;
}
