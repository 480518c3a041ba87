/*
 * Turns the output of a failed start into a report that has a reason in every case. A whole,
 * consistent object is taken over; anything else is replaced by a sentence saying why it cannot be
 * shown, and json is rebuilt to match.
 */
#include "service/StartReport.h"

#include <QJsonDocument>
#include <QJsonObject>

StartReport StartReport::read(const QByteArray& bytes)
{
    const QByteArray line = bytes.trimmed();
    StartReport report;
    if (line.size() <= maxBytes) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        report.reason = object.value(QStringLiteral("reason")).toString();
        // Refused places that are present but unreadable fail the comparison below, so the whole
        // report is replaced, its reason included.
        report.refusal = PrivateFiles::PlacesRefusal::fromJson(line);
        // Places that do not read are no refusal to show.
        if (!report.reason.isEmpty() &&
            object.contains(QStringLiteral("places")) == report.refusal.has_value()) {
            // Written anew: JSON escapes every control character.
            report.json = QJsonDocument(object).toJson(QJsonDocument::Compact);
            return report;
        }
        // Places may have been read although the reason was empty; they are dropped so that the
        // substitute reason stands alone.
        report.refusal.reset();
    }
    if (line.size() > maxBytes)
        report.reason = QStringLiteral("its reason was longer than the %1 bytes that are read, so "
                                       "it is not shown")
                            .arg(maxBytes);
    else if (line.isEmpty())
        report.reason = QStringLiteral("it ended without saying why");
    else
        report.reason = QStringLiteral("its reason could not be read");
    report.json = QJsonDocument(QJsonObject{{QStringLiteral("reason"), report.reason}})
                      .toJson(QJsonDocument::Compact);
    return report;
}
