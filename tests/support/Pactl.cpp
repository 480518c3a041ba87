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
    const auto set = [&](const QString& to) {
        pactl(server + QStringList{QStringLiteral("set-default-") + kind, to});
    };
    // Another of the server's sinks or sources, or none.
    const auto other = [&] {
        const QString list = pactl(
            server + QStringList{QStringLiteral("list"), QStringLiteral("short"), kind + 's'});
        for (const QString& line : list.split(QLatin1Char('\n'))) {
            const QString each = line.section(QLatin1Char('\t'), 1, 1);
            if (!each.isEmpty() && each != name) {
                return each;
            }
        }
        return QString();
    };
    // Said again while it does not hold: on PipeWire the session manager, not the pulse server,
    // chooses the default, and it may choose before it has seen a node that just appeared. And
    // PipeWire 0.3.65's pulse server at times goes on answering one client with the default it
    // had, though it has taken the new one and answers every new client with that: a change
    // away and back makes it answer anew.
    set(name);
    QDeadlineTimer again(1000);
    int tries = 0;
    const bool held = waitUntil([&] {
        if (reported() == name) {
            return true;
        }
        if (again.hasExpired()) {
            if (++tries % 2 == 0) {
                const QString away = other();
                if (!away.isEmpty()) {
                    set(away);
                }
            }
            set(name);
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
