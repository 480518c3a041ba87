// The real program started on a data folder another account could have changed: the folder is
// made private and nothing in it is removed or changed (what another account put there is refused
// where it would be used), a link to a shared folder is refused without closing or clearing
// that folder, and a folder above it open to a shared group keeps the service from starting,
// which every place that needs the service says with the service's own reason.
#include "AccessibleClicks.h"
#include "ProgramProcess.h"
#include "service/ConnectionStore.h"
#include "service/LocalServiceEndpoint.h"
#include "support/FileChecks.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

mode_t modeOf(const QString& path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool plant(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool giveTo(const QString& path, uid_t uid = nobody)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

// The elements of the program's focused window named `name` whose role is `role` (any role when
// empty), as a screen reader finds them.
QList<AccessibleRef> allNamed(AtSpiAccessibility& accessibility, qint64 pid, const QString& name,
                              const QString& role = {})
{
    QList<AccessibleRef> found;
    const AccessibleRef focused = accessibility.focusedElement(qint32(pid));
    const AccessibleRef window = focused ? focused->window() : nullptr;
    std::vector<std::pair<AccessibleRef, int>> stack;
    if (window)
        stack.emplace_back(window, 0);
    while (!stack.empty()) {
        const auto [element, depth] = stack.back();
        stack.pop_back();
        if (element->title() == name && !element->isHidden() &&
            (role.isEmpty() || element->role() == role))
            found.append(element);
        if (depth < 40)
            for (const AccessibleRef& child : element->children())
                stack.emplace_back(child, depth + 1);
    }
    return found;
}

// The names a screen reader finds on the program's screen, in every window of it.
QStringList namesOnScreen(qint64 pid)
{
    QProcess tree;
    tree.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/accessible_tree.py"), QString::number(pid)});
    tree.waitForFinished(20000);
    QStringList names;
    for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split(u'\n'))
        names.append(line.section(u'\t', 1, 1));
    return names;
}

// The whole screen, written into the build folder for a reviewer.
void grabScreen(const QString& name)
{
    const QString folder = TestEnvironment::buildPath(QStringLiteral("snapshots"));
    QDir().mkpath(folder);
    QGuiApplication::primaryScreen()->grabWindow(0).save(folder + QStringLiteral("/program-") +
                                                         name + QStringLiteral(".png"));
}

class PlantedFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestEnvironment::require("DISPLAY");
        TestEnvironment::require("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_EQ(::getuid(), 0u) << "needs root to act as another user";
        for (const char* folder : {"run", "config", "data", "cache"})
            ASSERT_TRUE(QDir().mkpath(home.filePath(folder)));
        QFile::setPermissions(home.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void TearDown() override
    {
        if (HasFailure() && program)
            std::fprintf(stderr, "program output:\n%s\n", qPrintable(program->lines.join('\n')));
        program.reset();
    }

    void startProgram(const QStringList& more = {},
                      const std::function<void(QProcessEnvironment&)>& adjust = {})
    {
        QProcessEnvironment env =
            inOwnFolders(QProcessEnvironment::systemEnvironment(), home.path());
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath("state"));
        if (adjust)
            adjust(env);
        // Its own service, the one built beside it.
        env.remove(QStringLiteral("ONDREL_SERVICE_BASE_URL"));
        program = std::make_unique<Program>(env, QStringLiteral(ONDREL_PROGRAM),
                                            QStringList{"--qa-hotkey-log"} + more, home.path());
        ASSERT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
    }

    bool said(const QString& part) const
    {
        return waitUntil([&] {
            for (const QString& line : program->lines) {
                if (line.contains(part))
                    return true;
            }
            return false;
        });
    }

    QString data() const { return home.filePath("data/Kelvane"); }

    // Finds the main window and gives it the focus, for `named`.
    void openWindow()
    {
        window = waitForMainWindow();
        ASSERT_FALSE(window.isEmpty());
        xdotool({"windowactivate", "--sync", window});
        accessibility.emplace();
    }

    // What the program's window shows of `name`, once the window has the focus the search starts
    // from: activated again while it has not (on a busy machine it was seen without it).
    QList<AccessibleRef> named(const QString& name, const QString& role = {})
    {
        const qint64 pid = program->pid();
        const bool focused = waitUntil([&] {
            if (accessibility->focusedElement(qint32(pid)))
                return true;
            xdotool({"windowactivate", window});
            return false;
        });
        EXPECT_TRUE(focused) << "the window never had the focus: "
                             << xdotool({"getactivewindow", "getwindowname"}).toStdString();
        return allNamed(*accessibility, pid, name, role);
    }

    QTemporaryDir home;
    std::unique_ptr<Program> program;
    std::optional<AtSpiAccessibility> accessibility;
    QString window;
};

} // namespace

// Open to everyone, with another account's environment and model in it: made private, and said
// so; their entries and the user's stay as they are.
TEST_F(PlantedFolders, AnOpenDataFolderIsMadePrivateWithNothingInItRemoved)
{
    ASSERT_TRUE(plant(data() + "/qwen-venv/bin/python", "#!/bin/sh\n"));
    ASSERT_TRUE(plant(data() + "/models/Qwen3-ASR-1.7B-bf16/model.safetensors", "weights"));
    for (const char* planted :
         {"qwen-venv", "qwen-venv/bin", "qwen-venv/bin/python", "models",
          "models/Qwen3-ASR-1.7B-bf16", "models/Qwen3-ASR-1.7B-bf16/model.safetensors"})
        ASSERT_TRUE(giveTo(QDir(data()).filePath(planted))) << planted;
    ASSERT_TRUE(plant(data() + "/Notes/mine.txt", "the user's own"));
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0777), 0);
    const char* const kept[] = {"qwen-venv", "qwen-venv/bin/python", "models",
                                "models/Qwen3-ASR-1.7B-bf16/model.safetensors", "Notes/mine.txt"};
    QHash<QString, mode_t> modeBefore;
    for (const char* entry : kept) {
        modeBefore.insert(entry, modeOf(QDir(data()).filePath(entry)));
        ASSERT_NE(modeBefore.value(entry), 0u) << entry;
    }

    startProgram();
    EXPECT_TRUE(said(QStringLiteral("the folder “%1” was open to others (everyone may write to it "
                                    "(mode 0777)): it is private now (mode 0700); nothing in it "
                                    "was removed or changed")
                         .arg(data())));
    EXPECT_EQ(modeOf(data()), 0700u);
    for (const char* entry : kept)
        EXPECT_EQ(modeOf(QDir(data()).filePath(entry)), modeBefore.value(entry)) << entry;
}

// A link in its place to a shared folder that others may write to (as the temporary folder is):
// refused with the reason; the shared folder keeps its mode and what others have in it.
TEST_F(PlantedFolders, ALinkToASharedFolderIsRefused)
{
    const QString shared = home.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    ASSERT_TRUE(plant(shared + "/someone's file", "theirs"));
    ASSERT_TRUE(giveTo(shared + "/someone's file"));
    ASSERT_TRUE(QFile::link(shared, data()));

    startProgram();
    EXPECT_TRUE(said(QStringLiteral("folders: Could not use the program's folders: “%1” is a link "
                                    "to “%2”: everyone may write to it (mode 1777). Make that "
                                    "folder yours alone (chmod 700 %2), or remove the link (rm "
                                    "%1).")
                         .arg(data(), shared)));
    EXPECT_EQ(modeOf(shared), 01777u);
    EXPECT_NE(modeOf(shared + "/someone's file"), 0u);
}

// Open to the user's own group alone (root's, here), as a umask of 002 makes it: no one else could
// change it, and it is made private all the same, and said so.
TEST_F(PlantedFolders, AFolderOpenToTheUsersOwnGroupIsMadePrivateAndSaidSo)
{
    ASSERT_EQ(::getegid(), 0u) << "counts on root's group, root's alone";
    ASSERT_TRUE(plant(data() + "/Notes/mine.txt", "the user's own"));
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0775), 0);

    startProgram();
    EXPECT_TRUE(said(QStringLiteral("the folder “%1” was mode 0775, though no one else could "
                                    "change it: it is private now (mode 0700); nothing in it was "
                                    "removed or changed")
                         .arg(data())));
    EXPECT_EQ(modeOf(data()), 0700u);
}

// The data and settings folders' parents open to a shared group, as umask 002 leaves them: the
// service refuses to start and the settings are not read. One refusal names both with one
// command, first on the home page at start, after "Sign in to Ondrel", for the shortcut and in the
// connection check; never the network's.
TEST_F(PlantedFolders, AFolderOpenToASharedGroupIsSaidWhereverTheServiceIsMissing)
{
    constexpr gid_t shared = 65534;
    const group* sharedGroup = ::getgrgid(shared);
    ASSERT_TRUE(sharedGroup);
    const QString parent = home.filePath("data");
    const QString settings = home.filePath("config");
    for (const QString& folder : {parent, settings}) {
        QDir().mkpath(folder);
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), uid_t(-1), shared), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
    }
    const QString group = QString::fromLocal8Bit(sharedGroup->gr_name);
    const QString refusal =
        QStringLiteral("Could not use the program's folders: another user could change 2 folders "
                       "on their way. Take their write access away (chmod go-w %1 %2). “%1”: the "
                       "group “%3” may write to it (mode 0775); “%2”: the group “%3” may write to "
                       "it (mode 0775).")
            .arg(parent, settings, group);
    const QString sentence = QStringLiteral("Ondrel’s web service didn’t start: ") + refusal;
    const QString network =
        QStringLiteral("Couldn’t reach Ondrel. Check your internet connection and try again.");
    const QString refused = QStringLiteral("local-service: the local service did not start:");
    const auto refusals = [&] {
        return std::count_if(program->lines.cbegin(), program->lines.cend(),
                             [&](const QString& line) { return line.startsWith(refused); });
    };

    // Signed out, whatever an earlier test on these services left in the keyring: a stored
    // session or access code shows another step, with no "Sign in to Ondrel".
    ConnectionStore connections;
    ASSERT_TRUE(connections.remove(QStringLiteral("session")));
    ASSERT_TRUE(connections.remove(QStringLiteral("accessCode")));

    startProgram({"--qa-state-log", "--qa-main=home"});
    openWindow();
    const qint64 pid = program->pid();

    // At start: the home page says it, before the settings' own refusal.
    EXPECT_TRUE(waitUntil([&] { return !named(refusal).isEmpty(); })) << "at start";
    // Other work at launch may ask for the service too.
    ASSERT_TRUE(waitUntil([&] { return refusals() >= 1; }));
    const auto atLaunch = refusals();

    // "Sign in to Ondrel": the service is asked again, and its sentence comes back.
    std::optional<QRectF> button;
    ASSERT_TRUE(waitUntil([&] {
        const auto buttons = named("Sign in to Ondrel", "AXButton");
        button = buttons.isEmpty() ? std::nullopt : buttons.first()->frame();
        return button && !button->isEmpty();
    }));
    // No --sync: on a busy machine its wait outlasted the tool's 5 s, and no click was sent; the
    // server takes the move and the click in order all the same.
    const QPoint centre = button->center().toPoint();
    xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
    ASSERT_TRUE(waitUntil([&] { return refusals() > atLaunch; })) << "the sign-in asked nothing";
    EXPECT_TRUE(waitUntil([&] { return !named(refusal).isEmpty(); })) << "after sign-in";
    EXPECT_TRUE(named(network).isEmpty());

    // The shortcut: the start is refused with the sentence, in the phase and its alert.
    xdotool({"key", "--clearmodifiers", "ctrl+alt+space"});
    EXPECT_TRUE(program->waitForLine(QStringLiteral("qa phase=failed: ") + sentence, 30000))
        << "the shortcut";

    // The connection check, under the account section that says it too.
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Settings")}));
    ASSERT_TRUE(waitUntil([&] { return bool(findNamed(*accessibility, pid, "Check")); }));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Check")}));
    EXPECT_TRUE(waitUntil([&] { return named(sentence).size() == 2; })) << "the connection check";
    EXPECT_TRUE(named("Sign in to use Ondrel").isEmpty());
    EXPECT_TRUE(named(network).isEmpty());

    // The command as shown, run while the program runs, and the check again: every notice of the
    // refusal goes, the failed dictation's too; the settings' own says only that they wait for
    // the next start.
    const qsizetype command = refusal.indexOf(QStringLiteral("(chmod go-w ")) + 1;
    ASSERT_GT(command, 0);
    ASSERT_EQ(
        QProcess::execute("/bin/bash",
                          {"-c", refusal.mid(command, refusal.indexOf(").", command) - command)}),
        0);
    // A check that failed offers to try again.
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Retry")}));
    EXPECT_TRUE(waitUntil([&] {
        return named(sentence).isEmpty() && !named("Sign in to use Ondrel").isEmpty();
    })) << "the check after the mend";
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Dictation")}));
    EXPECT_TRUE(waitUntil([&] {
        return !named("Ondrel did not read its settings when it started and will not save them "
                      "until you quit it and open it again.")
                    .isEmpty();
    })) << "the home page after the mend";
    EXPECT_TRUE(named(refusal).isEmpty());
}

// `su` without "-" leaves another user's runtime dir, and umask 002 the state folder open to a
// shared group: the runtime folder, in the state folder, is refused. The service is asked all the
// same, and its own reason reaches the program, for the shortcut too (never the network's), and
// another user's runtime dir is left alone.
TEST_F(PlantedFolders, ARefusedRuntimeFolderIsSaidWithTheServicesReason)
{
    constexpr gid_t shared = 65534;
    ASSERT_TRUE(giveTo(home.filePath("run")));
    const QString state = home.filePath("state");
    ASSERT_TRUE(QDir().mkpath(state));
    ASSERT_EQ(::chown(QFile::encodeName(state).constData(), uid_t(-1), shared), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(state).constData(), 0775), 0);
    const QString reason =
        QStringLiteral("Could not use the program's folders: another user could change “%1”: the "
                       "group “%2” may write to it (mode 0775). Take their write access away "
                       "(chmod go-w %1).")
            .arg(state, QString::fromLocal8Bit(::getgrgid(shared)->gr_name));
    // Signed out, whatever an earlier test on these services left in the keyring: with a stored
    // session the shortcut records first and fails only at the transcription.
    ConnectionStore connections;
    ASSERT_TRUE(connections.remove(QStringLiteral("session")));
    ASSERT_TRUE(connections.remove(QStringLiteral("accessCode")));

    startProgram({"--qa-state-log"});
    // The program's own check logs it as it is: a command in it runs as shown.
    EXPECT_TRUE(said(QStringLiteral("folders: ") + reason));
    EXPECT_TRUE(said(QStringLiteral("local-service: the local service did not start: ") + reason));
    xdotool({"key", "--clearmodifiers", "ctrl+alt+space"});
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::any_of(
                program->lines.cbegin(), program->lines.cend(), [&](const auto& line) {
                    return line.startsWith("qa phase=failed: ") && line.endsWith(reason);
                });
        },
        30000))
        << "the shortcut";
    EXPECT_TRUE(QDir(home.filePath("run")).isEmpty());
}

// Only the settings' folder open to others, named in bytes that are not text: the service, which
// does not need it, starts, and the program's own look names it all the same, at start and after
// the service has been asked again (the connection check). The standard error says it as the
// window does: the command copied from there and run by bash mends the very folder.
TEST_F(PlantedFolders, TheSettingsFolderAloneOpenIsSaidOnceTheServiceRuns)
{
    const QString settings = home.filePath("config");
    const QByteArray open = QFile::encodeName(home.path()) + "/conf\xe9\xef\xbb\xbf";
    ASSERT_TRUE(QDir(settings).removeRecursively());
    ASSERT_EQ(::mkdir(open.constData(), 0777), 0);
    ASSERT_EQ(::chmod(open.constData(), 0777), 0);
    ASSERT_EQ(::symlink(open.constData(), QFile::encodeName(settings).constData()), 0);
    const QString shown = home.path() + QStringLiteral(R"(/conf\xE9\u{FEFF})");
    const QString command =
        QStringLiteral(R"(chmod go-w $'%1/conf\xE9\xEF\xBB\xBF')").arg(home.path());
    const QString refusal =
        QStringLiteral("Could not use the program's folders: another user could change “%1”: "
                       "everyone may write to it (mode 0777). Take their write access away (%2).")
            .arg(shown, command);
    // Signed out, whatever an earlier test on these services left in the keyring.
    ConnectionStore connections;
    ASSERT_TRUE(connections.remove(QStringLiteral("session")));
    ASSERT_TRUE(connections.remove(QStringLiteral("accessCode")));

    startProgram({"--qa-main=home"});
    EXPECT_TRUE(said(QStringLiteral("folders: ") + refusal));
    EXPECT_TRUE(said(QStringLiteral("defaults: Ondrel did not read its settings and will not save "
                                    "them: Could not use the folder “%1/Kelvane”: another user "
                                    "could change “%2”: everyone may write to it (mode 0777). Take "
                                    "their write access away (%3).")
                         .arg(settings, shown, command)));
    openWindow();
    const qint64 pid = program->pid();
    EXPECT_TRUE(waitUntil([&] { return !named(refusal).isEmpty(); })) << "at start";

    // The check asks for the service, which starts; it is done once it says what is missing.
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Settings")}));
    ASSERT_TRUE(waitUntil([&] { return bool(findNamed(*accessibility, pid, "Check")); }));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Check")}));
    ASSERT_TRUE(waitUntil([&] { return !named("Sign in to use Ondrel").isEmpty(); }));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Dictation")}));
    EXPECT_TRUE(waitUntil([&] { return !named(refusal).isEmpty(); })) << "after the check";

    // Copied from the standard error's settings line, as the window shows it.
    QString copied;
    for (const QString& line : program->lines)
        if (line.startsWith(QStringLiteral("defaults: ")))
            copied = FileChecks::commandIn(line, QStringLiteral("chmod go-w "));
    EXPECT_EQ(copied.toStdString(), command.toStdString());
    EXPECT_EQ(FileChecks::runByBash(copied), 0);
    struct stat status = {};
    ASSERT_EQ(::stat(open.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

// Five folders open to a shared group, as umask 002 leaves them, and the settings file too: each
// notice of the refusal (the home page, Account, the check, the shortcut's alert, which a screen
// reader reads whole) says what the latest look found. One folder mended by hand leaves the other
// four named everywhere; the rest mended as shown, they go, and the settings' own refusal names
// the file, then, mended too, says only that the settings wait for the next start.
TEST_F(PlantedFolders, EveryNoticeOfARefusalSaysWhatTheLatestLookFound)
{
    constexpr gid_t shared = 65534;
    const QString local = home.filePath("local");
    const QString data = home.filePath("local/share");
    const QString settingsFile = home.filePath("config/Kelvane/ondrel.json");
    ASSERT_TRUE(plant(settingsFile, R"({"style": {"type": "string", "value": "exact"}})"));
    for (const QString& open : {local, data, home.filePath("local/state"), home.filePath("config"),
                                home.filePath("cache"), settingsFile}) {
        QDir().mkpath(open == settingsFile ? QFileInfo(open).path() : open);
        ASSERT_EQ(::chown(QFile::encodeName(open).constData(), uid_t(-1), shared), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), open == settingsFile ? 0664 : 0775),
                  0);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(home.filePath("config/Kelvane")).constData(), 0700), 0);
    const QString group = QString::fromLocal8Bit(::getgrgid(shared)->gr_name);
    ConnectionStore connections;
    ASSERT_TRUE(connections.remove(QStringLiteral("session")));
    ASSERT_TRUE(connections.remove(QStringLiteral("accessCode")));

    startProgram({"--qa-state-log", "--qa-main=home"}, [&](QProcessEnvironment& env) {
        env.insert(QStringLiteral("XDG_DATA_HOME"), data);
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath("local/state"));
    });
    openWindow();
    const qint64 pid = program->pid();
    // How many elements of the main window are named `name`.
    const auto shown = [&](const QString& name) { return named(name).size(); };
    const QString didNotStart = QStringLiteral("Ondrel’s web service didn’t start: ");
    // How many elements a screen reader finds named `name` in all the program's windows: the
    // alert's among them.
    const auto read = [&](const QString& name) { return namesOnScreen(pid).count(name); };
    // Runs the command a refusal shows, as shown.
    const auto runShown = [](const QString& refusal) {
        return FileChecks::runByBash(FileChecks::commandIn(refusal, "chmod go-w ")) == 0;
    };

    // The program's own look at start, as it logs it: what the home page shows.
    const QString opening = QStringLiteral("Could not use the program's folders: ");
    QString five;
    ASSERT_TRUE(waitUntil([&] {
        for (const QString& line : program->lines)
            if (line.contains(QStringLiteral("folders: ") + opening))
                five = line.mid(line.indexOf(opening));
        return !five.isEmpty();
    }));
    EXPECT_TRUE(five.contains("another user could change 5 folders on their way"))
        << five.toStdString();
    EXPECT_TRUE(waitUntil([&] { return shown(five) == 1; })) << "the home page at start";
    grabScreen("notices-start");

    // The shortcut: its alert gives the reason, and a screen reader reads it whole.
    xdotool({"key", "--clearmodifiers", "ctrl+alt+space"});
    ASSERT_TRUE(
        program->waitForLine(QStringLiteral("qa phase=failed: ") + didNotStart + five, 30000));
    EXPECT_TRUE(waitUntil([&] { return read(didNotStart + five) == 1; })) << "the alert";
    // Its window is named after its title too.
    EXPECT_GE(read(QStringLiteral("Recording did not start")), 1);
    grabScreen("notices-alert");
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Settings")}));
    ASSERT_TRUE(waitUntil([&] { return bool(findNamed(*accessibility, pid, "Check")); }));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Check")}));
    EXPECT_TRUE(waitUntil([&] { return shown(didNotStart + five) == 2; })) << "Account, the check";

    // One folder mended by hand, and the check again: Account, the check and the alert name the
    // other four alone.
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0755), 0);
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Retry")}));
    QString four;
    EXPECT_TRUE(waitUntil([&] {
        for (const QString& name : namesOnScreen(pid))
            if (name.startsWith(didNotStart) && name != didNotStart + five)
                four = name.mid(didNotStart.size());
        return !four.isEmpty() && read(didNotStart + four) == 3;
    })) << "Account, the check and the alert after a part was mended: "
        << four.toStdString();
    EXPECT_TRUE(four.contains("another user could change 4 folders on their way"))
        << four.toStdString();
    EXPECT_FALSE(four.contains(QStringLiteral("“%1”").arg(data))) << four.toStdString();
    EXPECT_EQ(read(didNotStart + five), 0);
    grabScreen("notices-part-mended-settings");
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Dictation")}));
    EXPECT_TRUE(waitUntil([&] { return shown(four) == 1; })) << "the home page";
    EXPECT_EQ(shown(five), 0);
    grabScreen("notices-part-mended-home");

    // The rest mended as shown: every notice of it goes, the alert with it; the settings' own
    // refusal names their file now.
    ASSERT_TRUE(runShown(four));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Settings")}));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Retry")}));
    EXPECT_TRUE(waitUntil([&] {
        return shown(didNotStart + four) == 0 && shown("Sign in to use Ondrel") == 1;
    })) << "the check after the mend";
    EXPECT_TRUE(waitUntil([&] { return read(QStringLiteral("Recording did not start")) == 0; }))
        << "the alert after the mend";
    EXPECT_EQ(read(didNotStart + four), 0);
    grabScreen("notices-mended-settings");
    const QString fileRefusal =
        QStringLiteral("Ondrel did not read its settings and will not save them: Could not use "
                       "“%1”: another user could change “%1”: the group “%2” may write to it (mode "
                       "0664). Take their write access away (chmod go-w %1). Until then it runs "
                       "with its first settings.")
            .arg(settingsFile, group);
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Dictation")}));
    EXPECT_TRUE(waitUntil([&] { return shown(fileRefusal) == 1; })) << "the home page";
    EXPECT_EQ(shown(four), 0);
    grabScreen("notices-mended-home");

    // The settings file mended as shown: a page shown looks again.
    ASSERT_TRUE(runShown(fileRefusal));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Settings")}));
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("Dictation")}));
    EXPECT_TRUE(waitUntil([&] {
        return shown("Ondrel did not read its settings when it started and will not save them "
                     "until you quit it and open it again.") == 1;
    })) << "the home page after the file was mended";
    EXPECT_EQ(shown(fileRefusal), 0);
    grabScreen("notices-settings-mended-home");
}

// A data home whose name is bytes that are no UTF-8: refused by that name while others may
// change it, with a command that mends it as printed; then the program and the service it starts
// use that very folder, and no twin named by a replacement character appears beside it.
TEST_F(PlantedFolders, AFolderNamedByBytesThatAreNoTextIsTheOneUsed)
{
    const QByteArray named = QFile::encodeName(home.path()) + "/caf\xE9";
    const QByteArray twin = QFile::encodeName(home.path()) + "/caf\xEF\xBF\xBD";
    ASSERT_EQ(::mkdir(named.constData(), 0777), 0);
    ASSERT_EQ(::chmod(named.constData(), 0777), 0);
    const auto exists = [](const QByteArray& path) {
        struct stat status = {};
        return ::lstat(path.constData(), &status) == 0;
    };
    // The environment as bytes: bash makes the name from its escape.
    const auto start = [&] {
        QProcessEnvironment env =
            inOwnFolders(QProcessEnvironment::systemEnvironment(), home.path());
        env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath("state"));
        env.remove(QStringLiteral("ONDREL_SERVICE_BASE_URL"));
        program = std::make_unique<Program>(
            env, QStringLiteral("/bin/bash"),
            QStringList{"-c", R"sh(export XDG_DATA_HOME="$(printf '%b' "$1")"; exec "$0" "$2")sh",
                        QStringLiteral(ONDREL_PROGRAM), home.path() + "/caf\\xE9/data",
                        "--qa-hotkey-log"},
            home.path());
        ASSERT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
    };

    start();
    const QString command = QStringLiteral("chmod go-w $'%1/caf\\xE9'").arg(home.path());
    EXPECT_TRUE(said(QStringLiteral("another user could change “%1/caf\\xE9”: everyone may write "
                                    "to it (mode 0777)")
                         .arg(home.path())));
    EXPECT_TRUE(said(command));
    EXPECT_FALSE(exists(twin));
    program.reset();

    QProcess bash;
    bash.start(QStringLiteral("/bin/bash"), {"-c", command});
    ASSERT_TRUE(bash.waitForFinished(10000));
    ASSERT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    struct stat status = {};
    ASSERT_EQ(::stat(named.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    start();
    EXPECT_TRUE(waitUntil([&] { return exists(named + "/data/Kelvane/service"); }, 60000));
    EXPECT_FALSE(exists(twin));
    EXPECT_FALSE(said(QStringLiteral("another user could change")));

    program.reset();
    if (const auto service = LocalServiceEndpoint::read(home.filePath("run/Kelvane/") +
                                                        LocalServiceEndpoint::fileName)) {
        ::kill(pid_t(service->processId), SIGTERM);
        EXPECT_TRUE(waitUntil([&] { return ::kill(pid_t(service->processId), 0) != 0; }, 30000));
    }
    // A name Qt cannot spell is removed by its bytes.
    bash.start(QStringLiteral("/bin/bash"),
               {"-c", R"sh(rm -rf -- "$(printf '%b' "$0")")sh", home.path() + "/caf\\xE9"});
    EXPECT_TRUE(bash.waitForFinished(10000));
    EXPECT_FALSE(exists(named));
}
