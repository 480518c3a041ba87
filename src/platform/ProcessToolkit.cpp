#include "platform/ProcessToolkit.h"

#include <QFile>

namespace ProcessToolkit {

bool joinsAccessibility(QByteArrayView maps)
{
    // A version suffix follows each name ("libgtk-3.so.0"), and a path precedes it.
    // GTK, Qt, then the ATK bridge that Chromium and Electron carry (GTK 3 too).
    static constexpr const char* bridges[] = {
        "/libgtk-3.so", "/libgtk-4.so", "/libQt5Gui.so", "/libQt6Gui.so", "/libatk-bridge-2.0.so",
    };
    for (const char* bridge : bridges)
        if (maps.contains(QByteArrayView(bridge)))
            return true;
    return false;
}

bool joinsAccessibility(qint32 processIdentifier)
{
    if (processIdentifier <= 0)
        return false;
    // A file of the kernel's, read from memory: no disk is touched.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(processIdentifier));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    return joinsAccessibility(maps.readAll());
}

} // namespace ProcessToolkit
