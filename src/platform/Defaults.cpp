#include "platform/Defaults.h"

#include "platform/AppFolders.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PrivateFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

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

QByteArray encodeDomain(const QMap<QString, Defaults::Value>& values)
{
    QJsonObject object;
    for (auto it = values.begin(); it != values.end(); ++it)
        object.insert(it.key(), encode(it.value()));
    return QJsonDocument(object).toJson();
}

QString utcStamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

class MemoryDefaults final : public Defaults
{
protected:
    void write(const QMap<QString, Value>&, quint64 generation) override
    {
        if (writesFail()) {
            m_state.failed = true;
        } else {
            m_state.written = generation;
            m_state.failed = false;
        }
        m_state.attempted = generation;
    }
    WriteState writeState() const override { return m_state; }
    Aside writeAside(const QString& name, const Value&) override
    {
        if (writesFail())
            return Aside::failed;
        return keptAside().contains(name) ? Aside::taken : Aside::kept;
    }

private:
    WriteState m_state;
};

// The domain files open in this process: a second object over one of them would lose writes.
class OpenDomains
{
public:
    static bool claim(const QString& path)
    {
        const std::lock_guard lock(mutex());
        return paths().insert(path).second;
    }
    static void release(const QString& path)
    {
        const std::lock_guard lock(mutex());
        paths().erase(path);
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::set<QString>& paths()
    {
        static std::set<QString> p;
        return p;
    }
};

const QString refusedUntilRestart =
    QStringLiteral("Ondrel did not read its settings when it started and will not save them until "
                   "you quit it and open it again.");

// The settings are neither read nor saved in this run, because of `why`: the place, who else
// could change it and what to do.
QString refusedFor(const QString& why)
{
    return QStringLiteral("Ondrel did not read its settings and will not save them: %1 Until then "
                          "it runs with its first settings.")
        .arg(why);
}

// The refusal as the way to the settings is now, found as the start finds it: the folder refused
// for any cause, the file when someone else could change it; once neither, that the settings wait
// for the next start. A walk and nothing else: on any thread.
QString refusalNow(const QString& folder, const QString& path)
{
    try {
        PrivateFiles::checkFolder(folder);
    } catch (const FileError& error) {
        return refusedFor(error.message());
    }
    try {
        // Nothing is read: the checked walk to the file is the look.
        PrivateFiles::readTrustedIfThere(path, 0);
    } catch (const FileError& error) {
        if (error.systemError() == EPERM)
            return refusedFor(error.message());
    }
    return refusedUntilRestart;
}

class FileDefaults final : public Defaults
{
public:
    FileDefaults(QString folder, const QString& domain)
        : m_folder(std::move(folder))
        , m_domain(domain)
    {
        try {
            PrivateFiles::ensureFolder(m_folder);
        } catch (const FileError& error) {
            // A folder someone else could change may hold their file: nothing in it is read, and
            // nothing saved over it.
            refuse(error.message());
        }
        m_path =
            QDir(QFileInfo(m_folder).absoluteFilePath()).filePath(domain + QStringLiteral(".json"));
        // The folder as the system names it, only to know two spellings of one path as one domain.
        const QString canonical = PathBytes::canonical(m_folder);
        m_claim = canonical.isEmpty() ? m_path
                                      : QDir(canonical).filePath(domain + QStringLiteral(".json"));
        if (!OpenDomains::claim(m_claim))
            throw std::logic_error(
                QStringLiteral("the settings “%1” are already open in this process")
                    .arg(PrivateFiles::shownPath(m_claim))
                    .toStdString());
        load();
        m_writer = std::thread([this] { writeLoop(); });
        m_looking.setMaxThreadCount(1);
    }

    ~FileDefaults() override
    {
        flush();
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_writer.join();
        OpenDomains::release(m_claim);
    }

protected:
    void write(const QMap<QString, Value>& values, quint64 generation) override
    {
        {
            const std::lock_guard lock(m_mutex);
            // Only the latest state matters: it covers every set before it.
            m_pending = values;
            m_pendingGeneration = generation;
        }
        m_wake.notify_all();
    }

    void waitForWrites() override
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return !m_pending && !m_writing; });
    }

    WriteState writeState() const override
    {
        const std::lock_guard lock(m_mutex);
        return m_state;
    }

    Aside writeAside(const QString& name, const Value& value) override
    {
        if (writesFail() || m_refused)
            return Aside::failed;
        try {
            PrivateFiles::ensureFolder(m_folder);
            PrivateFiles::writeNew(QDir(m_folder).filePath(m_domain + QLatin1Char('.') + name +
                                                           QStringLiteral(".json")),
                                   encodeDomain({{QStringLiteral("value"), value}}));
            return Aside::kept;
        } catch (const FileError& error) {
            if (error.systemError() == EEXIST)
                return Aside::taken;
            const LogFile::AsShown shown;
            qCWarning(lcDefaults).noquote() << error.message();
            return Aside::failed;
        }
    }

private:
    void writeLoop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending || m_stopping; });
            if (!m_pending)
                return;
            const QMap<QString, Value> values = std::move(*m_pending);
            const quint64 generation = m_pendingGeneration;
            m_pending.reset();
            m_writing = true;
            lock.unlock();

            const bool written = writeFile(values);

            lock.lock();
            m_writing = false;
            if (written)
                m_state.written = generation;
            m_state.attempted = generation;
            m_state.failed = !written;
            m_done.notify_all();
            // Work waiting for this state runs on the owner's thread, also when it failed; the
            // context goes only after this thread has ended.
            if (QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    &m_context, [this] { runWritten(); }, Qt::QueuedConnection);
        }
    }

    // Runs on the writer thread.
    bool writeFile(const QMap<QString, Value>& values)
    {
        beforeWrite();
        if (writesFail() || m_refused)
            return false;
        try {
            PrivateFiles::ensureFolder(m_folder);
            PrivateFiles::writeAtomically(m_path, encodeDomain(values), [this] {
                if (m_keepUnreadable)
                    keepUnreadableFile();
            });
            m_keepUnreadable = false;
            m_failing = false;
            return true;
        } catch (const FileError& error) {
            // Once per failure: every set while the disk refuses would say the same again.
            const LogFile::AsShown shown;
            if (!m_failing)
                qCWarning(lcDefaults).noquote()
                    << QStringLiteral("The settings could not be saved; they are kept and saved "
                                      "again at the next change. %1")
                           .arg(error.message());
            m_failing = true;
            return false;
        }
    }

    QCoro::Task<void> lookAgainAtRefusal() override
    {
        if (!m_refused)
            co_return;
        const quint64 look = ++m_looks;
        const QPointer<QObject> alive(&m_context);
        // A walk can wait on a slow or hung file system: never on the owner's thread.
        QFuture<QString> looking = QtConcurrent::run(
            &m_looking, [folder = m_folder, path = m_path] { return refusalNow(folder, path); });
        const QString now = co_await looking;
        if (!alive || look != m_looks || now == m_refusal)
            co_return;
        // Read now, the settings would override what this run has already used and shown: at
        // most the refusal stops asking for what is mended.
        m_refusal = now;
        const LogFile::AsShown shown;
        qCInfo(lcDefaults).noquote() << m_refusal;
    }

    void load()
    {
        if (m_refused)
            return;
        // Read only when no one but this user (and root) could have changed it, on the whole way
        // to it: another account's file could send the key and the audio elsewhere.
        std::optional<QByteArray> bytes;
        try {
            bytes = PrivateFiles::readTrustedIfThere(m_path, qint64(1) << 31);
        } catch (const FileError& error) {
            if (error.systemError() == EPERM)
                refuse(error.message());
            else
                unreadable(error.message());
            return;
        }
        if (!bytes)
            return;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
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
                unreadable(QStringLiteral("the value of “%1” cannot be read")
                               .arg(PrivateFiles::shownPath(it.key())));
        }
    }

    // The settings are neither read nor saved in this run: the user is told why and what to do.
    void refuse(const QString& why)
    {
        m_refused = true;
        m_refusal = refusedFor(why);
        // Its command as the window shows it.
        const LogFile::AsShown shown;
        qCWarning(lcDefaults).noquote() << m_refusal;
    }

    // `why` as shown: a FileError's sentence, or the parser's words and names made safe.
    void unreadable(const QString& why)
    {
        const LogFile::AsShown shown;
        qCWarning(lcDefaults).noquote()
            << QStringLiteral("Settings in “%1” cannot be read (%2); the file is kept beside the "
                              "new one at the next save.")
                   .arg(PrivateFiles::shownPath(m_path), why);
        m_keepUnreadable = true;
    }

    // What could not be read is kept beside the new file, never overwritten or deleted, so a user
    // or a later version can still recover it. Runs once the new file is on disk and before it
    // replaces the old one.
    void keepUnreadableFile()
    {
        const QByteArray from = PathBytes::encode(m_path);
        const QString stem = m_path + QStringLiteral(".unreadable.") + utcStamp();
        for (int n = 1; n < 1000; ++n) {
            const QString aside = n == 1 ? stem : stem + QLatin1Char('-') + QString::number(n);
            // A second name for the old file costs no space, so it works on a full disk too.
            if (::link(from.constData(), PathBytes::encode(aside).constData()) == 0)
                return;
            if (errno == EEXIST)
                continue;
            if (errno == ENOENT)
                return; // nothing left to keep
            // A file system without hard links: copy it.
            QFile old;
            if (!PathBytes::openForReading(old, m_path))
                throw FileError(
                    QStringLiteral("Could not keep the unreadable settings “%1” aside: %2.")
                        .arg(PrivateFiles::shownPath(m_path),
                             QString::fromLocal8Bit(std::strerror(errno))));
            try {
                PrivateFiles::writeNew(aside, old.readAll());
                return;
            } catch (const FileError& error) {
                if (error.systemError() != EEXIST)
                    throw;
            }
        }
        throw FileError(QStringLiteral("Could not keep the unreadable settings “%1” aside.")
                            .arg(PrivateFiles::shownPath(m_path)));
    }

    QString m_folder;
    QString m_domain;
    QString m_path;
    QString m_claim;
    // Set before the writer starts, never after: the writer reads it, the text may change.
    bool m_refused = false;
    quint64 m_looks = 0;
    QThreadPool m_looking;
    // Read and changed only by the writer once it runs.
    bool m_keepUnreadable = false;
    bool m_failing = false; // the last write failed and said so

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::optional<QMap<QString, Value>> m_pending;
    quint64 m_pendingGeneration = 0;
    bool m_writing = false;
    bool m_stopping = false;
    WriteState m_state;
    QObject m_context;
    std::thread m_writer;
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
    return open(QDir(AppFolders::standardConfigHome()).filePath(AppFolders::applicationFolderName),
                domain);
}

QCoro::Task<void> Defaults::lookAgainAtRefusal()
{
    co_return;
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
    // JSON has no form for NaN or infinity; storing one would read back as something else.
    if (const double* number = std::get_if<double>(&value); number && !std::isfinite(*number))
        return false;
    m_values.insert(key, value);
    return changed();
}

bool Defaults::remove(const QString& key)
{
    if (!m_values.contains(key))
        return !writeState().failed;
    m_values.remove(key);
    return changed();
}

bool Defaults::changed()
{
    if (m_together > 0) {
        m_heldBack = true;
        return !writeState().failed;
    }
    write(m_values, ++m_generation);
    runWritten();
    return !writeState().failed;
}

Defaults::Together::~Together()
{
    if (--m_defaults.m_together == 0 && m_defaults.m_heldBack) {
        m_defaults.m_heldBack = false;
        m_defaults.changed();
    }
}

bool Defaults::flush()
{
    waitForWrites();
    if (writeState().failed) {
        write(m_values, m_generation);
        waitForWrites();
    }
    runWritten();
    return !writeState().failed;
}

void Defaults::whenWritten(std::function<void()> done, std::function<void()> failed)
{
    m_whenWritten.push_back({m_generation, std::move(done), std::move(failed)});
    runWritten();
}

void Defaults::runWritten()
{
    const WriteState state = writeState();
    std::vector<std::function<void()>> ready;
    std::erase_if(m_whenWritten, [&](Waiting& item) {
        if (item.generation <= state.written) {
            ready.push_back(std::move(item.done));
            return true;
        }
        if (item.failed && state.failed && item.generation <= state.attempted) {
            ready.push_back(std::move(item.failed));
            return true;
        }
        return false;
    });
    for (const auto& done : ready)
        done();
}

std::optional<QString> Defaults::keepAside(const QString& name, const Value& value)
{
    for (int n = 1; n < 1000; ++n) {
        const QString taken = n == 1 ? name : name + QLatin1Char('-') + QString::number(n);
        if (m_keptAside.contains(taken))
            continue;
        switch (writeAside(taken, value)) {
        case Aside::kept:
            m_keptAside.insert(taken, value);
            return taken;
        case Aside::taken:
            continue;
        case Aside::failed:
            return std::nullopt;
        }
    }
    return std::nullopt;
}
