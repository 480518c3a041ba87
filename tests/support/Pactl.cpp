#include "support/Pactl.h"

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
