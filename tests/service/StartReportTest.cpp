#include "service/StartReport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using PrivateFiles::Mend;
using PrivateFiles::PlacesRefusal;

// A report is taken only when it is whole and says why: one that was cut, does not read, or says
// nothing is never shown as data, in part or as an empty object, and its reason says so.
TEST(StartReport, OnlyAWholeReportIsTakenForItsData)
{
    const PlacesRefusal refused{
        {{"/h/.config", "everyone may write to it (mode 0777)", Mend::takeWriteAway, {}}}};
    QJsonObject withPlaces = QJsonDocument::fromJson(refused.toJson()).object();
    withPlaces.insert("reason", refused.render());
    const QByteArray whole = QJsonDocument(withPlaces).toJson(QJsonDocument::Compact);
    // At the bound, and a byte past it.
    const auto ofSize = [](qsizetype size) {
        const QByteArray frame = R"({"reason":""})";
        return QByteArray(R"({"reason":")") + QByteArray(size - frame.size(), 'x') + "\"}";
    };
    const QString cut = QStringLiteral("its reason was longer than the 262144 bytes that are read, "
                                       "so it is not shown");
    const QString unreadable = QStringLiteral("its reason could not be read");
    const struct
    {
        const char* name;
        QByteArray bytes;
        QString reason;
        bool places;
    } cases[] = {
        {"places and their sentence", whole + "\n", refused.render(), true},
        {"a reason alone", R"({"reason":"another copy holds its lock"})",
         "another copy holds its lock", false},
        {"as long as may be read", ofSize(StartReport::maxBytes), QString(262144 - 13, u'x'),
         false},
        {"cut", ofSize(StartReport::maxBytes + 1), cut, false},
        {"cut within its places", whole.left(whole.size() / 2), unreadable, false},
        {"no object", "[1]", unreadable, false},
        {"an empty object", "{}", unreadable, false},
        {"a reason that is no text", R"({"reason":7})", unreadable, false},
        {"places that do not read",
         R"({"reason":"x","places":[{"path":"not base64!","who":"x","mend":"takeWriteAway"}]})",
         unreadable, false},
        {"nothing", "", QStringLiteral("it ended without saying why"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StartReport report = StartReport::read(c.bytes);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.refusal.has_value(), c.places);
        if (c.places) {
            EXPECT_EQ(*report.refusal, refused);
        }
        // What the background start prints for the program reads back the same.
        const StartReport again = StartReport::read(report.json);
        EXPECT_EQ(again.reason, report.reason);
        EXPECT_EQ(again.refusal, report.refusal);
        EXPECT_FALSE(report.json.contains('\n'));
    }
}
