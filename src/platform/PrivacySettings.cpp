/*
 * Turns a settings-page anchor into an installed desktop tool and starts that tool detached. The
 * lookup walks a constant table, tests the file system for each matching row and picks by the
 * desktop names split in the constructor. Nothing is cached: each query repeats the search, so a
 * tool installed or removed while the program runs is noticed at the next call. An object's own
 * state is fixed at construction, so its methods may be called in any order.
 */
#include "platform/PrivacySettings.h"

#include "platform/ChildProcess.h"
#include "platform/LogFile.h"
#include "platform/PathBytes.h"
#include "platform/PlaceRefusal.h"

#include <QByteArrayList>
#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPrivacySettings, "privacy-settings")

namespace {

struct Tool
{
    const char* anchor;
    const char* desktop; // the desktop it belongs to; nullptr for any
    const char* program;
    // Unused slots are nullptr and are skipped when the command is built; a tool needing a third
    // argument needs a larger array.
    std::array<const char*, 2> arguments;
};

// In order of preference within each desktop group.
constexpr std::array tools = {
    Tool{"Privacy_Microphone", "GNOME", "gnome-control-center", {"sound", nullptr}},
    Tool{"Privacy_Microphone", "KDE", "systemsettings", {"kcm_pulseaudio", nullptr}},
    Tool{"Privacy_Microphone", nullptr, "pavucontrol", {"--tab=4", nullptr}},
    Tool{"Privacy_Microphone", nullptr, "pavucontrol-qt", {"--tab=4", nullptr}},
    Tool{"Privacy_Accessibility", "GNOME", "gnome-control-center", {"universal-access", nullptr}},
    Tool{"Privacy_Accessibility", "KDE", "systemsettings", {"kcm_access", nullptr}},
};

// The program `name` in the first of `folders` (PATH when none) that holds it, runnable, by the
// folders' bytes: a folder named by bytes that are no text is looked in, never a look-alike of it.
// Only absolute folders count.
QString executable(const char* name, const QStringList& folders)
{
    QByteArrayList searched;
    for (const QString& folder : folders)
        searched.append(PathBytes::encode(folder));
    if (folders.isEmpty())
        searched = qgetenv("PATH").split(':');
    for (const QByteArray& folder : searched) {
        // This also drops the empty entries of PATH, which a shell would read as the working
        // folder, and the single empty entry left when PATH is unset.
        if (!folder.startsWith('/'))
            continue;
        const QByteArray path = folder + '/' + name;
        struct stat status = {};
        // The regular-file test matters because X_OK also succeeds on a folder that may be
        // entered. stat() follows links, so a link to a program counts.
        if (::stat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(path.constData(), X_OK) == 0)
            return PathBytes::decode(path);
    }
    return {};
}

} // namespace

PrivacySettings::PrivacySettings(QStringList searchPaths, QString currentDesktop)
    : m_searchPaths(std::move(searchPaths))
    , m_desktops(currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts))
{}

PrivacySettings PrivacySettings::standard()
{
    return PrivacySettings({}, qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

std::optional<PrivacySettings::Command> PrivacySettings::command(const QString& anchor) const
{
    // The first installed match, kept in case no tool of the running desktop turns up. On KDE with
    // both installed, gnome-control-center lands here first, the loop goes on, and systemsettings
    // is returned instead.
    std::optional<Command> fallback;
    for (const Tool& tool : tools) {
        if (anchor != QLatin1String(tool.anchor))
            continue;
        const QString program = executable(tool.program, m_searchPaths);
        if (program.isEmpty())
            continue;
        Command command{program, {}};
        for (const char* argument : tool.arguments)
            if (argument)
                command.arguments << QLatin1String(argument);
        const bool ours =
            tool.desktop &&
            std::any_of(m_desktops.begin(), m_desktops.end(), [&](const QString& desktop) {
                return desktop.compare(QLatin1String(tool.desktop), Qt::CaseInsensitive) == 0;
            });
        if (ours)
            return command;
        if (!fallback)
            fallback = command;
    }
    return fallback;
}

bool PrivacySettings::open(const QString& anchor) const
{
    const std::optional<Command> found = command(anchor);
    if (!found)
        return false;
    if (ChildProcess::startDetached(found->program, found->arguments))
        return true;
    const LogFile::AsShown shown;
    // The message brings its own quotation marks and an already escaped path; noquote() keeps the
    // stream from quoting and escaping them again.
    qCWarning(lcPrivacySettings).noquote()
        << QStringLiteral("Could not start “%1”").arg(PrivateFiles::shownPath(found->program));
    return false;
}
