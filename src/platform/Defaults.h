#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <variant>

// A typed key/value store of settings and small data, one domain per JSON file in
// $XDG_CONFIG_HOME/Kelvane/ (written atomically, mode 0600, on every set). Values keep their
// type; a typed read of a value of another type gives nothing ("a value that is not data
// gives nothing"). Not QSettings: that loses types.
//
// Not thread-safe: used from the main thread, like the settings it holds.
class Defaults
{
public:
    using StringMap = QMap<QString, QString>;
    using Value = std::variant<QByteArray, QString, bool, double, QStringList, StringMap>;

    // The file-backed store of `domain` in `folder` (the folder is created 0700). An
    // unreadable file starts empty (what can be read of it is kept) and is moved aside to
    // "<domain>.json.unreadable" at the first write, never overwritten.
    static std::unique_ptr<Defaults> open(const QString& folder, const QString& domain);
    // The standard domain of the program: $XDG_CONFIG_HOME/Kelvane/<domain>.json.
    static std::unique_ptr<Defaults> standard(const QString& domain = QStringLiteral("ondrel"));
    // Kept in memory only, for tests and previews.
    static std::unique_ptr<Defaults> inMemory();

    virtual ~Defaults();

    std::optional<Value> value(const QString& key) const;
    bool contains(const QString& key) const;
    QStringList keys() const;

    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<double> number(const QString& key) const;
    std::optional<QStringList> stringArray(const QString& key) const;
    // A map whose values are all text; any other value gives nothing.
    std::optional<StringMap> stringMap(const QString& key) const;
    // A stored Boolean. A number reads true when non-zero; a text reads true when, after leading
    // whitespace, it starts with "Y", "y", "T", "t" or a (signed) number whose first non-zero
    // digit exists; any other value reads false. Nothing when the key is missing.
    std::optional<bool> boolean(const QString& key) const;
    // Only the stored Boolean type (no reading of numbers or text).
    std::optional<bool> storedBool(const QString& key) const;

    // Each set writes the domain at once and reports whether the value was stored; on a failed
    // write the value in memory is left as it was before.
    bool set(const QString& key, const Value& value);
    bool setData(const QString& key, const QByteArray& v) { return set(key, Value(v)); }
    bool setString(const QString& key, const QString& v) { return set(key, Value(v)); }
    bool setBool(const QString& key, bool v) { return set(key, Value(v)); }
    bool setNumber(const QString& key, double v) { return set(key, Value(v)); }
    bool setStringArray(const QString& key, const QStringList& v) { return set(key, Value(v)); }
    bool setStringMap(const QString& key, const StringMap& v) { return set(key, Value(v)); }
    bool remove(const QString& key);

    // Tests: make every following write fail (file and memory forms alike).
    void setWritesFail(bool fail) { m_writesFail = fail; }

protected:
    Defaults() = default;
    // Persists the whole domain; false when it could not be written.
    virtual bool persist(const QMap<QString, Value>& values) = 0;

    QMap<QString, Value> m_values;

private:
    bool m_writesFail = false;
};
