// The service's executable as a user or a script runs it.
#include "LocalServiceFixture.h"

#include "platform/AppFolders.h"
#include "platform/PrivateFiles.h"
#include "service/LocalServiceEndpoint.h"
#include "service/StartReport.h"
#include "support/FileChecks.h"
#include "support/Wait.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const QString usage = QStringLiteral(
    "Usage: ondrel-service [--background [--report-json]]\n"
    "Runs this user's own local web service for Ondrel until it is stopped (SIGTERM, SIGINT or\n"
    "SIGHUP). The program starts it when nothing answers.\n"
    "\n"
    "  --background  return once the service is ready, and leave it running on its own; a start\n"
    "                that fails prints its reason and exits with status 1\n"
    "  --report-json with --background: print that reason as one JSON object (\"reason\", and\n"
    "                \"places\" when folders others could change are refused), for the program\n"
    "  --help        print this and exit\n");

const QString service = QStringLiteral(ONDREL_BUILD_DIR "/ondrel-service");

// Only a hang reaches this: a start on a loaded machine takes seconds.
constexpr int hang = 90'000;

QProcessEnvironment preparedHome(const QTemporaryDir& home)
{
    QDir().mkpath(home.filePath("run"));
    QFile::setPermissions(home.filePath("run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return environmentIn(home.path());
}

const QString probe = QStringLiteral(ONDREL_BUILD_DIR "/tests/server/service_start_probe");

// What `arguments` make the service print on its standard output, run in `env`, and its status.
std::pair<int, QByteArray> printed(const QProcessEnvironment& env, const QStringList& arguments)
{
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(service, arguments);
    if (!run.waitForFinished(hang)) {
        run.kill();
        run.waitForFinished();
        return {-1, {}};
    }
    return {run.exitCode(), run.readAllStandardOutput()};
}

// What the program makes of a start in `env`, as it finds or starts the service: its failure.
QString programsFailure(const QProcessEnvironment& env, const QString& home)
{
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(probe, {service, home + "/run/Kelvane"});
    run.waitForFinished(hang);
    return QJsonDocument::fromJson(run.readAllStandardOutput())
        .object()
        .value("failure")
        .toString();
}

// What the open descriptors of `pid` name, by number.
std::map<int, std::string> openFiles(qint64 pid)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    std::map<int, std::string> files;
    for (const QString& fd : QDir(folder).entryList(QDir::Files | QDir::System))
        files[fd.toInt()] = QFile::symLinkTarget(folder + '/' + fd).toStdString();
    return files;
}

} // namespace

// A script captures what the background start prints, as "$(ondrel-service --background 2>&1)":
// it gets it as soon as the service is ready, or the reason the service could not start, and the
// service keeps none of the descriptors it was given, its standard ones nor others.
TEST(ServiceCommandLine, TheBackgroundStartReturnsWhatItPrintsAndKeepsNoneOfItsCallersFiles)
{
    const struct
    {
        const char* name;
        bool refused; // the data folder is a link, which the service refuses
    } cases[] = {{"ready", false}, {"refused", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const QProcessEnvironment env = preparedHome(home);
        const QString given = home.filePath("given");
        QFile(given).open(QIODevice::WriteOnly);
        if (c.refused) {
            QDir().mkpath(home.filePath("elsewhere"));
            QDir().mkpath(home.filePath("data/Kelvane"));
            ASSERT_TRUE(
                QFile::link(home.filePath("elsewhere"), home.filePath("data/Kelvane/service")));
        }
        // Its standard input and descriptor 8 are a file of the caller's, descriptor 7 the
        // capture's pipe, as its standard output and error are.
        QProcess shell;
        shell.setProcessEnvironment(env);
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"),
                     QStringLiteral("printed=$(\"$0\" --background <\"$1\" 2>&1 7>&1 8<\"$1\"); "
                                    "echo \"status $?\"; printf '%s' \"$printed\""),
                     service, given});
        const bool returned = shell.waitForFinished(hang);
        const auto announced =
            LocalServiceEndpoint::read(home.filePath("run/Kelvane/ondrel-service.json"));
        if (!returned)
            shell.kill();
        const QStringList printed =
            QString::fromUtf8(shell.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        ASSERT_TRUE(returned) << "the capture waits for the service to stop";
        ASSERT_GE(printed.size(), 2) << printed.join('\n').toStdString();
        if (c.refused) {
            EXPECT_EQ(printed.first().toStdString(), "status 1");
            // After what the start said on its standard error, the reason it gives.
            EXPECT_EQ(printed.last().toStdString(),
                      QStringLiteral("Could not use the folder “%1”: it is a link.")
                          .arg(home.filePath("data/Kelvane/service"))
                          .toStdString());
            EXPECT_FALSE(announced);
            continue;
        }
        EXPECT_EQ(printed.first().toStdString(), "status 0") << printed.join('\n').toStdString();
        // Ready when it returned: announced, and answering there.
        ASSERT_TRUE(announced);
        EXPECT_TRUE(LocalService::answers(*announced));
        std::map<int, std::string> files = openFiles(announced->processId);
        for (const int standard : {0, 1, 2})
            EXPECT_EQ(files[standard], "/dev/null") << standard;
        for (const auto& [fd, file] : files)
            EXPECT_NE(file, given.toStdString()) << fd;
        ::kill(pid_t(announced->processId), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(announced->processId), 0) != 0; }, hang));
    }
}

// Asked for its usage it prints it and starts nothing; an argument it does not know is refused
// with the usage, as a command-line tool does.
TEST(ServiceCommandLine, TheUsageIsPrintedOnRequestAndForAnArgumentNotKnown)
{
    const struct
    {
        QStringList arguments;
        int status;
        QString output;
        QString error;
    } cases[] = {
        {{"--help"}, 0, usage, {}},
        {{"--background", "--help"}, 0, usage, {}},
        {{"--bogus"}, 2, {}, "ondrel-service: unknown argument “--bogus”\n\n" + usage},
        {{"--background", "-x\x1B[2J"},
         2,
         {},
         "ondrel-service: unknown argument “-x\\x1B[2J”\n\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QTemporaryDir home;
        QProcess run;
        run.setProcessEnvironment(preparedHome(home));
        run.start(service, c.arguments);
        const bool ended = run.waitForFinished(hang);
        if (!ended)
            run.kill();
        ASSERT_TRUE(ended) << "it started the service";
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), c.status);
        EXPECT_EQ(QString::fromUtf8(run.readAllStandardOutput()).toStdString(),
                  c.output.toStdString());
        EXPECT_EQ(QString::fromUtf8(run.readAllStandardError()).toStdString(),
                  c.error.toStdString());
        // Nothing made: no runtime folder, no log.
        EXPECT_FALSE(QFileInfo::exists(home.filePath("run/Kelvane")));
        EXPECT_FALSE(QFileInfo::exists(home.filePath("state")));
    }
}

// A link of the user's in place of a folder of the program's is followed to a private folder of
// theirs, as for the data folder, and a runtime dir that is not the user's (su without "-" leaves
// another user's) is no runtime dir: each start goes through, keeping its files where they lead. A
// cache folder refused stops no start either: only a local request needs it.
TEST(ServiceCommandLine, TheUsersLinksAndARuntimeDirNotTheirsStopNoStart)
{
    ASSERT_EQ(::geteuid(), 0u) << "plants another account's folder";
    const auto linkToMine = [](const QTemporaryDir& home, const QString& link) {
        QDir().mkpath(home.filePath("mine"));
        QDir().mkpath(QFileInfo(home.filePath(link)).path());
        return ::chmod(QFile::encodeName(home.filePath("mine")).constData(), 0700) == 0 &&
               QFile::link(home.filePath("mine"), home.filePath(link));
    };
    const struct
    {
        const char* name;
        std::function<bool(const QTemporaryDir&)> plant;
        const char* announced; // where the service says where it answers
        const char* kept;      // what it made where the link leads
    } cases[] = {
        {"the cache folder", [&](const auto& home) { return linkToMine(home, "cache/Kelvane"); },
         "run/Kelvane/ondrel-service.json", "mine/Service Worker"},
        {"the state folder", [&](const auto& home) { return linkToMine(home, "state/Kelvane"); },
         "run/Kelvane/ondrel-service.json", "mine/ondrel-service.log"},
        {"the runtime folder", [&](const auto& home) { return linkToMine(home, "run/Kelvane"); },
         "mine/ondrel-service.json", "mine/ondrel-service.lock"},
        {"the cache folder is a link to a folder others may use",
         [&](const auto& home) {
             return linkToMine(home, "cache/Kelvane") &&
                    ::chmod(QFile::encodeName(home.filePath("mine")).constData(), 0755) == 0;
         },
         "run/Kelvane/ondrel-service.json", "state/Kelvane/ondrel-service.log"},
        {"the runtime dir is another account's",
         [](const auto& home) {
             return ::chown(QFile::encodeName(home.filePath("run")).constData(), 65534, 65534) == 0;
         },
         "state/Kelvane/run/ondrel-service.json", "state/Kelvane/ondrel-service.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const QProcessEnvironment env = preparedHome(home);
        ASSERT_TRUE(c.plant(home));
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(service, {QStringLiteral("--background")});
        const bool ended = run.waitForFinished(hang);
        if (!ended)
            run.kill();
        ASSERT_TRUE(ended) << "it started the service";
        EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
        const auto announced = LocalServiceEndpoint::read(home.filePath(c.announced));
        ASSERT_TRUE(announced);
        EXPECT_TRUE(LocalService::answers(*announced));
        EXPECT_TRUE(QFileInfo::exists(home.filePath(c.kept)));
        ::kill(pid_t(announced->processId), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(announced->processId), 0) != 0; }, hang));
        // Another account's runtime dir is left as it was.
        EXPECT_EQ(QDir(home.filePath("run")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QFileInfo(home.filePath("run/Kelvane")).exists() ? QStringList{"Kelvane"}
                                                                   : QStringList{});
    }
}

// A start that refuses folders says so once, on one line: the log's folder, refused too, is one of
// the places of that refusal, never a sentence of its own before it. Refused alone, the log's
// folder stops no start and is said once.
TEST(ServiceCommandLine, ARefusedStartSaysItsOneRefusalOnce)
{
    QTemporaryDir root;
    // Others may enter it: a folder in one no one else may enter is out of their reach.
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString home = root.filePath("home");
    const QProcessEnvironment env = environmentIn(home);
    for (const char* folder : {"/run", "/data", "/state"})
        ASSERT_TRUE(QDir().mkpath(home + folder));
    ASSERT_EQ(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);
    const auto said = [&] {
        QProcess run;
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(service, {QStringLiteral("--background")});
        EXPECT_TRUE(run.waitForFinished(hang));
        return std::pair(run.exitCode(),
                         QString::fromUtf8(run.readAll()).split(u'\n', Qt::SkipEmptyParts));
    };

    for (const char* open : {"/data", "/state"})
        ASSERT_EQ(::chmod(QFile::encodeName(home + open).constData(), 0777), 0);
    QString whole;
    try {
        AppFolders(home + "/data", home + "/config", home + "/run", home + "/state",
                   home + "/cache")
            .ensureForStart();
    } catch (const PlacesRefused& e) {
        whole = e.message();
    }
    ASSERT_TRUE(whole.contains(home + "/state")) << whole.toStdString();
    const auto [status, lines] = said();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, QStringList{whole}) << lines.join(u'\n').toStdString();

    ASSERT_EQ(::chmod(QFile::encodeName(home + "/data").constData(), 0700), 0);
    const auto [started, startLines] = said();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(startLines.filter(QStringLiteral("Could not use")),
              QStringList{QStringLiteral("ondrel-service: Could not use the folder “%1/state/"
                                         "Kelvane”: another user could change “%1/state”: "
                                         "everyone may write to it (mode 0777). Take their write "
                                         "access away (chmod go-w %1/state).")
                              .arg(home)})
        << startLines.join(u'\n').toStdString();
    if (const auto announced =
            LocalServiceEndpoint::read(home + "/run/Kelvane/" + LocalServiceEndpoint::fileName)) {
        ::kill(pid_t(announced->processId), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(announced->processId), 0) != 0; }, hang));
    }
}

// A refusal that names five places from a home of 200 characters is several kilobytes long: the
// background start prints it whole, as JSON for the program and as its sentence for a person, and
// the program shows it whole. One longer than both read is said to be cut, never shown in part or
// as an empty report.
TEST(ServiceCommandLine, ALongRefusalIsPrintedWholeOrSaidToBeCut)
{
    QTemporaryDir root;
    const auto homeOf = [&](const QString& home) {
        for (const char* folder : {"", "/data", "/config", "/cache", "/state"}) {
            EXPECT_TRUE(QDir().mkpath(home + folder));
            EXPECT_EQ(::chmod(QFile::encodeName(home + folder).constData(), 0777), 0);
        }
        QDir().mkpath(home + "/run");
        EXPECT_EQ(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);
        return environmentIn(home);
    };
    {
        const QString home =
            root.path() + '/' + QString(200 - root.path().size() - 1, QLatin1Char('h'));
        ASSERT_EQ(home.size(), 200);
        const QProcessEnvironment env = homeOf(home);
        const auto [status, json] = printed(env, {"--background", "--report-json"});
        EXPECT_EQ(status, 1);
        EXPECT_GT(json.size(), 4096);
        EXPECT_TRUE(json.endsWith('\n'));
        const StartReport report = StartReport::read(json);
        ASSERT_TRUE(report.refusal) << json.toStdString();
        std::set<QByteArray> named;
        for (const auto& place : report.refusal->places)
            named.insert(place.path);
        std::set<QByteArray> open;
        for (const char* folder : {"", "/data", "/config", "/cache", "/state"})
            open.insert(QFile::encodeName(home + folder));
        EXPECT_EQ(named, open);
        const QString sentence = report.refusal->render();
        EXPECT_EQ(report.reason, sentence);
        EXPECT_EQ(printed(env, {"--background"}).second.toStdString(),
                  (sentence + '\n').toStdString());
        EXPECT_EQ(programsFailure(env, home).toStdString(), sentence.toStdString());
    }

    // So deep that the refusal, naming every open folder on the way, is longer than is read.
    QString deep = root.path() + "/deep";
    while (deep.size() < 3800)
        deep += '/' + QString(60, QLatin1Char('d'));
    const QProcessEnvironment env = homeOf(deep);
    for (QString folder = deep; folder != root.path(); folder = QFileInfo(folder).path())
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    try {
        AppFolders(deep + "/data", deep + "/config", deep + "/run", deep + "/state",
                   deep + "/cache")
            .ensureForStart();
        FAIL() << "the start was not refused";
    } catch (const PlacesRefused& e) {
        ASSERT_GT(e.refusal().toJson().size() + e.message().toUtf8().size(), StartReport::maxBytes);
    }
    const QString cut = QStringLiteral("its reason was longer than the 262144 bytes that are read, "
                                       "so it is not shown");
    const auto [status, json] = printed(env, {"--background", "--report-json"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(json.toStdString(), (R"({"reason":")" + cut + "\"}\n").toUtf8().toStdString());
    EXPECT_EQ(printed(env, {"--background"}).second.toStdString(), (cut + '\n').toStdString());
    EXPECT_EQ(programsFailure(env, deep).toStdString(), cut.toStdString());
}

// A report crosses two pipes on its way to the program, the service's own and the program's, each
// smaller than a report may be: up to the bound it arrives whole, from the real service and from
// a stand-in that prints it itself, and one byte more is said to be longer than is read.
TEST(ServiceCommandLine, AReportUpToTheBoundArrivesWholeThroughThePipes)
{
    QTemporaryDir home;
    QProcessEnvironment env = preparedHome(home);
    const QByteArray longer = "its reason was longer than the 262144 bytes that are read, so it "
                              "is not shown";
    const QString standIn = home.filePath("stand-in/ondrel-service");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(standIn).path()));
    QFile script(standIn);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ncat \"$0.report\"\nexit 1\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    LocalService::Options options;
    options.endpointFile = home.filePath("stand-in/ondrel-service.json");
    options.executable = standIn;

    const struct
    {
        qsizetype bytes;
        bool whole;
    } cases[] = {{60'000, true}, {65'536, true}, {70'000, true}, {262'144, true}, {262'145, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const QByteArray json = R"({"reason":")" + QByteArray(c.bytes - 13, 'r') + "\"}";
        ASSERT_EQ(json.size(), c.bytes);
        // The program shows the first 300 characters of a reason that was read whole.
        const std::string shown = c.whole ? std::string(300, 'r') : longer.toStdString();

        env.insert("ONDREL_SERVICE_TEST_REPORT_BYTES", QString::number(c.bytes));
        const auto [status, printedJson] = printed(env, {"--background", "--report-json"});
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(printedJson == (c.whole ? json : R"({"reason":")" + longer + "\"}") + '\n')
            << printedJson.size();
        EXPECT_EQ(programsFailure(env, home.path()).toStdString(), shown);

        QFile report(standIn + ".report");
        ASSERT_TRUE(report.open(QIODevice::WriteOnly | QIODevice::Truncate));
        report.write(json + '\n');
        report.close();
        QString failure;
        EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
        EXPECT_EQ(failure.toStdString(), shown);
    }
}

// What something else at the service's place prints is no report: the program never shows it as
// the service's reason, in part or whole.
TEST(ServiceCommandLine, WhatIsNoReportIsNeverShownAsOne)
{
    QTemporaryDir folder;
    for (const char* printed : {R"({"reason":"cut sho)", "{}", "plain words"}) {
        SCOPED_TRACE(printed);
        const QString executable = folder.filePath("ondrel-service");
        QFile script(executable);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        script.write(QByteArray("#!/bin/sh\nprintf '%s\\n' '") + printed + "'\nexit 1\n");
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        LocalService::Options options;
        options.endpointFile = folder.filePath("ondrel-service.json");
        options.executable = executable;
        QString failure;
        EXPECT_FALSE(LocalService::ensureRunningNow(options, &failure));
        EXPECT_EQ(failure.toStdString(), "its reason could not be read");
    }
}

// Whoever stops reading what the background start prints holds it no longer than its bound,
// whatever the descriptor: here its standard output is a pipe that is full, blocking as a shell's
// is, and never read. The start waits 10 s for room; a start held until the reader reads never
// returns.
TEST(ServiceCommandLine, AReaderThatStopsReadingHoldsTheBackgroundStartOnlyToItsBound)
{
    QTemporaryDir home;
    const QProcessEnvironment env = preparedHome(home);
    // A start that is refused, and prints why: the data folder is a link.
    QDir().mkpath(home.filePath("elsewhere"));
    QDir().mkpath(home.filePath("data/Kelvane"));
    ASSERT_TRUE(QFile::link(home.filePath("elsewhere"), home.filePath("data/Kelvane/service")));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    while (::write(ends[1], "x", 1) == 1) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) & ~O_NONBLOCK), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<QByteArray> variables;
    for (const QString& variable : env.toStringList())
        variables.push_back(variable.toUtf8());
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const QByteArray program = QFile::encodeName(service);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>("--background"),
                    const_cast<char*>("--report-json"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);

    int status = -1;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    EXPECT_TRUE(ended) << "held by the reader";
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(ends[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// A data home named with U+FEFF at the start, inside or at the end of a name is that folder and no
// other: left open to everyone it is refused by its own name, beside a private look-alike without
// the mark, and its command, run as printed, closes it alone; then the service keeps its files in
// it, and the look-alike is never used.
TEST(ServiceCommandLine, AFolderNamedWithAByteOrderMarkIsUsedAndRefusedAsItself)
{
    QTemporaryDir root;
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    // The name as bytes, as shown, and as a command's word writes it.
    const struct
    {
        const char* bytes;
        const char* shown;
        const char* word;
    } names[] = {
        {"\xEF\xBB\xBF"
         "data",
         R"(\u{FEFF}data)", R"(\xEF\xBB\xBFdata)"},
        {"da\xEF\xBB\xBF"
         "ta",
         R"(da\u{FEFF}ta)", R"(da\xEF\xBB\xBFta)"},
        {"data\xEF\xBB\xBF", R"(data\u{FEFF})", R"(data\xEF\xBB\xBF)"},
    };
    int homes = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(name.shown);
        const QString home = root.filePath(QStringLiteral("home%1").arg(++homes));
        ASSERT_TRUE(QDir().mkpath(home + "/run"));
        ASSERT_EQ(::chmod(QFile::encodeName(home + "/run").constData(), 0700), 0);
        const QByteArray marked = QFile::encodeName(home) + '/' + name.bytes;
        const QByteArray alike = QFile::encodeName(home) + "/data";
        ASSERT_EQ(::mkdir(marked.constData(), 0700), 0);
        ASSERT_EQ(::chmod(marked.constData(), 0777), 0);
        ASSERT_EQ(::mkdir(alike.constData(), 0700), 0);
        QProcessEnvironment env = environmentIn(home);
        env.insert("XDG_DATA_HOME", QString::fromUtf8(marked));

        const auto [refused, said] = printed(env, {"--background"});
        EXPECT_EQ(refused, 1);
        const QString shown = home + '/' + QString::fromUtf8(name.shown);
        const QString word = "$'" + home + '/' + QString::fromLatin1(name.word) + "'";
        EXPECT_EQ(QString::fromUtf8(said).toStdString(),
                  QStringLiteral("Could not use the program's folders: another user could change "
                                 "“%1”: everyone may write to it (mode 0777). Take their write "
                                 "access away (chmod go-w %2).\n")
                      .arg(shown, word)
                      .toStdString());
        const QString command = FileChecks::commandIn(QString::fromUtf8(said), "chmod go-w ");
        EXPECT_EQ(FileChecks::runByBash(command), 0) << command.toStdString();
        struct stat status = {};
        ASSERT_EQ(::stat(marked.constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(alike.constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);

        const auto [started, startSaid] = printed(env, {"--background"});
        EXPECT_EQ(started, 0) << startSaid.toStdString();
        EXPECT_EQ(::stat((marked + "/Kelvane/service").constData(), &status), 0);
        EXPECT_TRUE(QDir(QFile::decodeName(alike)).isEmpty());
        if (const auto announced = LocalServiceEndpoint::read(home + "/run/Kelvane/" +
                                                              LocalServiceEndpoint::fileName)) {
            ::kill(pid_t(announced->processId), SIGTERM);
            EXPECT_TRUE(
                waitUntil([&] { return ::kill(pid_t(announced->processId), 0) != 0; }, hang));
        }
    }
}
