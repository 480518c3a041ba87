#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

// A typed key/value store of settings and small data, one domain per JSON file in
// $XDG_CONFIG_HOME/Kelvane/ (mode 0600). Values keep their type; a typed read of a value of
// another type gives nothing ("a value that is not data gives nothing"). Not QSettings: that loses
// types.
//
// Every set takes the value in memory at once; the file form then writes the whole domain on a
// writer thread of its own (atomically, with fsync), so the caller never waits on the disk. Writes
// keep their order and are coalesced: a write starts from the latest state and covers every set
// before it. A failed write is logged, its state stays in memory and is written again at the next
// set and at `flush`, which the destructor calls.
//
// One object per domain file in a process: two would each write their own state over the other's.
// Hand the one object to every user; opening a domain that is already open throws.
//
// Not thread-safe: used from the thread that made it (the main thread), like the settings it
// holds.
class Defaults
{
public:
    using StringMap = QMap<QString, QString>;
    using Value = std::variant<QByteArray, QString, bool, double, QStringList, StringMap>;

    // The file-backed store of `domain` in `folder` (the folder is created 0700). An unreadable
    // file starts empty (what can be read of it is kept); at the first write the new file is
    // written first, then the old one is kept beside it as "<domain>.json.unreadable.<UTC time>".
    // Throws std::invalid_argument for a domain that is not a plain file name and
    // std::logic_error when the domain is already open in this process.
    static std::unique_ptr<Defaults> open(const QString& folder, const QString& domain);
    // The standard domain of the program: $XDG_CONFIG_HOME/Kelvane/<domain>.json.
    static std::unique_ptr<Defaults> standard(const QString& domain = QStringLiteral("ondrel"));
    // Kept in memory only, for tests and previews; writes are done (or fail) at once.
    static std::unique_ptr<Defaults> inMemory();

    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;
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

    // Takes the value and hands the domain to the writer. False when the value is refused (a
    // number JSON cannot hold: nothing changes) or when the domain is known not to be on disk: the
    // last write failed. The value is held in memory either way and written again at the next set
    // and at `flush`; a false result means "not saved yet", not "not set". The outcome of this
    // set's own write is known at `flush` (at once for the memory form).
    bool set(const QString& key, const Value& value);
    bool setData(const QString& key, const QByteArray& v) { return set(key, Value(v)); }
    bool setString(const QString& key, const QString& v) { return set(key, Value(v)); }
    bool setBool(const QString& key, bool v) { return set(key, Value(v)); }
    bool setNumber(const QString& key, double v) { return set(key, Value(v)); }
    bool setStringArray(const QString& key, const QStringList& v) { return set(key, Value(v)); }
    bool setStringMap(const QString& key, const StringMap& v) { return set(key, Value(v)); }
    bool remove(const QString& key);

    // Waits until every set so far is written, writing a failed state once more; true when the
    // domain is on disk. For quit (the destructor calls it too).
    bool flush();
    // Runs `done` on this object's thread once every set so far is on disk: from the event loop
    // soon after the write, or at the next set, remove or flush, whichever comes first. A state
    // that fails to be written holds `done` back until a later write succeeds; at destruction an
    // unwritten `done` is dropped. With `failed`, a failed write of that state runs `failed` in
    // place of `done`, so that the caller can give up.
    void whenWritten(std::function<void()> done, std::function<void()> failed = {});
    // While one lives, what is set stays in memory and reaches the writer when the last one ends:
    // a write holds all of those changes or none of them.
    class Together
    {
    public:
        explicit Together(Defaults& defaults)
            : m_defaults(defaults)
        {
            ++m_defaults.m_together;
        }
        ~Together();
        Together(const Together&) = delete;
        Together& operator=(const Together&) = delete;

    private:
        Defaults& m_defaults;
    };

    // Keeps `value` in a file of its own beside the domain, "<domain>.<name>.json", in the
    // domain's own format under the key "value" (so it opens as the domain "<domain>.<name>"),
    // on disk before this returns. An existing copy is never replaced: a taken name gets "-2", "-3"
    // and so on. The name given to the copy; nothing when it could not be written.
    std::optional<QString> keepAside(const QString& name, const Value& value);
    // The copies this object has kept, by name.
    const QMap<QString, Value>& keptAside() const { return m_keptAside; }

    // Tests: make every following write fail (file and memory forms alike, copies kept aside
    // too).
    void setWritesFail(bool fail) { m_writesFail = fail; }
    // Tests: runs on the writer thread before each write of the file form. Set it before the
    // first set.
    void setBeforeWrite(std::function<void()> hook) { m_beforeWrite = std::move(hook); }

    // Why the settings were neither read nor saved in this run (their file, or a folder on the
    // way to it, could be changed by someone else), as a sentence for the user naming the place,
    // who could change it and what to do; empty when they are read and saved. Drawn from the
    // latest look.
    const QString& refusal() const { return m_refusal; }
    // Looks again, off this object's thread, at the way to the settings of a run that refused
    // them, and then makes the refusal say what is true now: the place someone else could still
    // change and what mends it, or, once nothing, only that the settings wait for the next start
    // (they are still neither read nor saved in this run). A look that ends after a later one
    // changes nothing. Nothing to look at for settings that were read.
    virtual QCoro::Task<void> lookAgainAtRefusal();

protected:
    Defaults() = default;

    struct WriteState
    {
        quint64 written = 0;   // the newest generation on disk
        quint64 attempted = 0; // the newest generation whose write has ended
        bool failed = false;   // the last write failed
    };
    enum class Aside
    {
        kept,
        taken,
        failed
    };

    // Hands the whole domain over for writing; generations grow with each change.
    virtual void write(const QMap<QString, Value>& values, quint64 generation) = 0;
    // Returns once every generation handed over has been written or has failed.
    virtual void waitForWrites() {}
    virtual WriteState writeState() const = 0;
    virtual Aside writeAside(const QString& name, const Value& value) = 0;
    // Runs the `whenWritten` work whose state is on disk.
    void runWritten();

    bool writesFail() const { return m_writesFail; }
    void beforeWrite() const
    {
        if (m_beforeWrite)
            m_beforeWrite();
    }

    QMap<QString, Value> m_values;
    QString m_refusal;

private:
    // Hands the changed domain to the writer; the result of `set`.
    bool changed();

    quint64 m_generation = 0;
    int m_together = 0;
    bool m_heldBack = false;
    struct Waiting
    {
        quint64 generation;
        std::function<void()> done;
        std::function<void()> failed;
    };
    std::vector<Waiting> m_whenWritten;
    QMap<QString, Value> m_keptAside;
    std::atomic<bool> m_writesFail = false;
    std::function<void()> m_beforeWrite;
};
