#include "support/Pactl.h"

#include "support/Wait.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <gtest/gtest.h>

QString pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    // The bound is for a server that hangs: at a load of 50 a call can take seconds.
    if (!process.waitForFinished(60000)) {
        ADD_FAILURE() << "pactl " << arguments.join(QLatin1Char(' ')).toStdString()
                      << " did not finish";
        process.kill();
        process.waitForFinished();
        return {};
    }
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool makeDefault(const QString& kind, const QString& name, const std::function<QString()>& reported,
                 const QStringList& server)
{
    // Said again while it does not hold: on PipeWire the session manager, not the pulse server,
    // chooses the default, and it may choose before it has seen a node that just appeared.
    const QStringList set = server + QStringList{QStringLiteral("set-default-") + kind, name};
    pactl(set);
    QDeadlineTimer again(1000);
    const bool held = waitUntil([&] {
        if (reported() == name) {
            return true;
        }
        if (again.hasExpired()) {
            pactl(set);
            again.setRemainingTime(1000);
        }
        return false;
    });
    if (!held) {
        QString defaults;
        for (const QString& line :
             pactl(server + QStringList{QStringLiteral("info")}).split(QLatin1Char('\n'))) {
            defaults += line.startsWith(QLatin1String("Default ")) ? line + QLatin1Char(';') : "";
        }
        ADD_FAILURE() << "the default " << kind.toStdString() << " did not become "
                      << name.toStdString() << "; the server reports " << defaults.toStdString()
                      << " the program sees " << reported().toStdString();
    }
    return held;
}
