// The service's log, as the real executable keeps it when the program starts it.
#include "LocalServiceFixture.h"

#include "platform/LogFile.h"
#include "platform/PrivateFiles.h"
#include "server/ServiceCertificate.h"
#include "server/ServiceStore.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <sys/stat.h>

namespace {

QString logOf(const QTemporaryDir& home)
{
    QFile file(home.filePath("state/Kelvane/") + LogFile::serviceLogName);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList captured;

void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured.append(message);
}

} // namespace

// What the service made anew or closed, and why, is in its log in the state folder, which the user
// can read after the fact: the start's own standard error goes nowhere.
TEST(ServiceLog, TheServiceSaysWhatItChangedInItsLog)
{
    struct Case
    {
        const char* name;
        std::function<void(const QDir& service)> plant;
        QString line;
    };
    const std::vector<Case> cases{
        {"key is a link",
         [](const QDir& service) {
             PrivateFiles::writeNew(service.filePath("elsewhere"), "a key of someone's");
             QFile::link(service.filePath("elsewhere"),
                         service.filePath(ServiceCertificate::keyFileName));
         },
         QStringLiteral("the service's key “KEY” is a link: a new key and certificate are made")},
        {"certificate is a pipe",
         [](const QDir& service) {
             ::mkfifo(QFile::encodeName(service.filePath(ServiceCertificate::certificateFileName))
                          .constData(),
                      0600);
         },
         QStringLiteral("the service's certificate “CERTIFICATE” is a pipe: a new key and "
                        "certificate are made")},
        {"folder open to others",
         [](const QDir& service) {
             QFile::link(QStringLiteral("/etc"), service.filePath("planted"));
             ::lchown(QFile::encodeName(service.filePath("planted")).constData(), 65534, 65534);
             ::chmod(QFile::encodeName(service.path()).constData(), 0777);
         },
         // Closed, and nothing in it removed: what they put there is refused where it is used.
         QStringLiteral("the folder “SERVICE” was open to others (everyone may write to it (mode "
                        "0777)): it is private now (mode 0700); nothing in it was removed or "
                        "changed")},
    };
    for (const Case& c : cases) {
        // (Another account's entry needs root to plant.)
        if (::getuid() != 0 && c.name == std::string("folder open to others"))
            continue;
        QTemporaryDir home;
        const LocalService::Options options = serviceIn(home);
        const QDir service(home.filePath("data/Kelvane/service"));
        PrivateFiles::ensureFolder(service.path());
        c.plant(service);

        const auto started = LocalService::ensureRunningNow(options);
        ASSERT_TRUE(started) << c.name;
        ::kill(pid_t(started->processId), SIGTERM);
        const QString log = logOf(home);
        QString line = c.line;
        line.replace("SERVICE", service.path())
            .replace("KEY", service.filePath(ServiceCertificate::keyFileName))
            .replace("CERTIFICATE", service.filePath(ServiceCertificate::certificateFileName));
        if (c.name == std::string("folder open to others")) {
            EXPECT_TRUE(QFileInfo(service.filePath("planted")).isSymLink());
        }
        EXPECT_TRUE(log.contains(line)) << c.name << "\n" << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("started as process %1 from %2")
                                     .arg(started->processId)
                                     .arg(QFileInfo(options.executable).canonicalFilePath())))
            << c.name;
        struct stat status = {};
        ASSERT_EQ(::stat(QFile::encodeName(home.filePath("state/Kelvane")).constData(), &status),
                  0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_STATE_HOME");
    }
}

// A start that fails says why in the log too, not only to the program that started it.
TEST(ServiceLog, AFailedStartIsLogged)
{
    QTemporaryDir home;
    const LocalService::Options options = serviceIn(home);
    const QString folder = home.filePath("data/Kelvane/service");
    QDir().mkpath(home.filePath("elsewhere"));
    QDir().mkpath(QFileInfo(folder).path());
    ASSERT_TRUE(QFile::link(home.filePath("elsewhere"), folder));
    QString failure;
    EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
    ASSERT_FALSE(failure.isEmpty());
    EXPECT_TRUE(logOf(home).contains("could not start: " + failure)) << logOf(home).toStdString();
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
}

// The program's own log says where the service logs when it starts it, or why it keeps none. The
// log's folder is taken as every folder of the program's: the user's own is made private however
// open it was, a link of the user's to a private folder is followed, and another account's or a
// link to a folder others may use is refused, named and left as it is.
TEST(ServiceLog, TheProgramsLogSaysWhereTheServiceLogs)
{
    ASSERT_EQ(::geteuid(), 0u) << "plants another account's folder";
    const struct
    {
        const char* name;
        mode_t folderMode; // 0: not made beforehand
        bool folderAtTheLog;
        const char* noLog; // null: kept; else why not, "%1" the folder, "%2" the one above
        bool sharedWithNobody = false;
        bool nobodys = false;
        bool link = false;
    } cases[] = {
        {"kept", 0, false, nullptr},
        {"open to others", 0777, false, nullptr},
        {"open to the user's own group", 0775, false, nullptr},
        {"open to the user's own group and nobody through an ACL", 0775, false, nullptr, true},
        {"another account's", 0777, false,
         "Could not use the folder “%1”: it belongs to nobody. Rename it out of the way (mv -T %1 "
         "%1.nobody); as it belongs to nobody, the administrator may have to remove it.",
         false, true},
        {"a link to a private folder", 0700, false, nullptr, false, false, true},
        {"a link to a folder others may use", 0755, false,
         "Could not use the folder “%1”: it is a link to “%3”: everyone may use it (mode 0755). "
         "Make that folder yours alone (chmod 700 %3), or remove the link (rm %1).",
         false, false, true},
        {"a folder in the log's place", 0700, true,
         "“%1/ondrel-service.log” is a folder, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const LocalService::Options options = serviceIn(home);
        const QString folder = home.filePath("state/Kelvane");
        // Where a link leads, or the folder itself.
        const QString made = c.link ? home.filePath("elsewhere") : folder;
        if (c.folderMode != 0) {
            QDir().mkpath(made);
            ::chmod(QFile::encodeName(made).constData(), c.folderMode);
            if (c.sharedWithNobody) {
                ASSERT_TRUE(FileChecks::shareThroughAcl(made, 65534));
            }
            if (c.nobodys) {
                ASSERT_EQ(::chown(QFile::encodeName(made).constData(), 65534, 65534), 0);
            }
            if (c.link) {
                QDir().mkpath(home.filePath("state"));
                ASSERT_TRUE(QFile::link(made, folder));
            }
        }
        if (c.folderAtTheLog)
            QDir().mkpath(folder + "/ondrel-service.log/inside");
        const mode_t modeBefore = mode_t(FileChecks::modeOf(made));
        captured.clear();
        const QtMessageHandler before = qInstallMessageHandler(capture);
        const auto started = LocalService::ensureRunningNow(options);
        qInstallMessageHandler(before);
        ASSERT_TRUE(started);
        ::kill(pid_t(started->processId), SIGTERM);
        const QString expected =
            QStringLiteral("starting %1 ").arg(options.executable) +
            (c.noLog ? QStringLiteral("(it keeps no log: %1)")
                           .arg(QString::fromUtf8(c.noLog)
                                    .replace("%3", made)
                                    .replace("%2", QFileInfo(folder).path())
                                    .replace("%1", folder))
                     : QStringLiteral("(its log: %1/ondrel-service.log)").arg(folder));
        EXPECT_TRUE(captured.contains(expected)) << captured.join('\n').toStdString();
        if (c.noLog) {
            // Left as it was, and no log anywhere.
            EXPECT_EQ(mode_t(FileChecks::modeOf(made)), modeBefore);
            EXPECT_EQ(QDir(made).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      c.folderAtTheLog ? QStringList{"ondrel-service.log"} : QStringList{});
        } else {
            // Opened, in a folder made private, before the service said it was ready; where a
            // link leads.
            EXPECT_TRUE(QFileInfo(made + "/ondrel-service.log").isFile());
            EXPECT_EQ(FileChecks::modeOf(made), 0700);
        }
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_STATE_HOME");
    }
}

// A start in the background that fails prints its reason as one line, every control, format and
// line-separator character of a planted name written as an escape and a backslash doubled: what
// shows it can be neither driven (colours, a bell, a carriage return), reordered nor forged.
TEST(ServiceLog, TheBackgroundStartPrintsItsReasonEscaped)
{
    ASSERT_EQ(::getuid(), 0u) << "plants a folder of another account";
    QTemporaryDir home;
    const QString name = QStringLiteral(u"n\x1B[31mRED\a\r\u2028\u202E\\n");
    const QString data = home.filePath(name);
    QDir().mkpath(data + "/Kelvane");
    ASSERT_EQ(::chown(QFile::encodeName(data + "/Kelvane").constData(), 65534, 65534), 0);
    QProcessEnvironment env = environmentIn(home.path());
    env.insert("XDG_DATA_HOME", data);
    QDir().mkpath(home.filePath("run"));
    QProcess service;
    service.setProcessEnvironment(env);
    service.start(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), {"--background"});
    ASSERT_TRUE(service.waitForFinished(20000));
    EXPECT_EQ(service.exitCode(), 1);
    const QString escaped =
        home.filePath(QStringLiteral("n\\x1B[31mRED\\x07\\r\\u{2028}\\u{202E}\\\\n"));
    // In the command, the very bytes, as bash's $'…' writes them.
    const QString word =
        "$'" + home.path() + R"(/n\x1B[31mRED\x07\x0D\xE2\x80\xA8\xE2\x80\xAE\\n/Kelvane)";
    EXPECT_EQ(QString::fromUtf8(service.readAllStandardOutput()),
              QStringLiteral("Could not use the program's folders: another user could change "
                             "“%1/Kelvane”: it belongs to nobody. Rename it out of the way (mv -T "
                             "%2' %2.nobody'); as it belongs to nobody, the administrator may have "
                             "to remove it.\n")
                  .arg(escaped, word));
}

// A refusal the library meets is said with its command as the window would show it: copied from
// the service's standard error or its log and run by bash, the command mends the very file, in a
// data home named in bytes that are no text.
TEST(ServiceLog, ALibraryRefusalsCommandRunsAsCopied)
{
    QTemporaryDir home;
    const FileChecks::BytesFolder data(home.path());
    ASSERT_TRUE(data.made);
    const QByteArray& cafe = data.path;
    ASSERT_EQ(::symlink(cafe.constData(), QFile::encodeName(home.filePath("data")).constData()), 0);
    ASSERT_EQ(::mkdir((cafe + "/Kelvane").constData(), 0700), 0);
    ASSERT_EQ(::mkdir((cafe + "/Kelvane/service").constData(), 0700), 0);
    // Its write-ahead log left open to others.
    const QByteArray wal =
        cafe + "/Kelvane/service/" + QFile::encodeName(ServiceStore::databaseFileName) + "-wal";
    ASSERT_TRUE(FileChecks::plantOpenFile(wal));
    QDir().mkpath(home.filePath("run"));
    QFile::setPermissions(home.filePath("run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString command =
        QStringLiteral(R"(chmod go-w $'%1/caf\xE9/Kelvane/service/service.sqlite-wal')")
            .arg(home.path());

    QProcess service;
    service.setProcessEnvironment(environmentIn(home.path()));
    service.start(QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service"), QStringList());
    QByteArray printed;
    const auto lineWith = [](const QString& text, const QString& part) {
        for (const QString& line : text.split(u'\n'))
            if (line.contains(part))
                return line;
        return QString();
    };
    const bool said = waitUntil([&] {
        printed += service.readAllStandardError();
        return !lineWith(QString::fromUtf8(printed), "chmod go-w ").isEmpty();
    });
    service.terminate();
    service.waitForFinished();
    ASSERT_TRUE(said) << printed.toStdString();

    const QString copied = FileChecks::commandIn(
        lineWith(QString::fromUtf8(printed), "does not read:"), QStringLiteral("chmod go-w "));
    EXPECT_EQ(copied.toStdString(), command.toStdString());
    EXPECT_EQ(
        FileChecks::commandIn(lineWith(logOf(home), "does not read:"), "chmod go-w ").toStdString(),
        command.toStdString());
    EXPECT_EQ(FileChecks::runByBash(copied), 0);
    struct stat status = {};
    ASSERT_EQ(::stat(wal.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}
