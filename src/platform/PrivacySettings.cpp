#include "platform/PrivacySettings.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <array>

Q_LOGGING_CATEGORY(lcPrivacySettings, "privacy-settings")

namespace {

struct Tool
{
    const char* anchor;
    const char* desktop; // the desktop it belongs to; nullptr for any
    const char* program;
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
    std::optional<Command> fallback;
    for (const Tool& tool : tools) {
        if (anchor != QLatin1String(tool.anchor))
            continue;
        const QString program =
            QStandardPaths::findExecutable(QLatin1String(tool.program), m_searchPaths);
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
    if (QProcess::startDetached(found->program, found->arguments))
        return true;
    qCWarning(lcPrivacySettings) << "Could not start" << found->program;
    return false;
}
