#include "LocalServiceFixture.h"

#include "platform/Sha256.h"
#include "server/ServiceStore.h"

#include <QJsonArray>

namespace {

class LibraryTest : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        LocalServiceTest::SetUp();
        accountId = signIn().account.id;
    }

    std::pair<int, QJsonObject> call(const QString& path, QJsonObject body)
    {
        if (path == QLatin1String("account") && !body.contains("accountId"))
            body.insert("accountId", accountId);
        const HttpResponse r =
            post(path, QJsonDocument(body).toJson(QJsonDocument::Compact),
                 {{"Content-Type", "application/json"}, {"Authorization", authorization()}});
        return {r.status, json(r)};
    }
    std::pair<int, QJsonObject> save(const QJsonObject& record, qint64 expected,
                                     const QString& mutation)
    {
        return call("account", QJsonObject{{"action", "workspace-save"},
                                           {"record", record},
                                           {"expectedVersion", expected},
                                           {"mutationId", mutation}});
    }
    std::pair<int, QJsonObject> read(qint64 since)
    {
        return call("account", QJsonObject{{"action", "workspace-read"}, {"sinceRevision", since}});
    }
    static QJsonObject word(const QString& title)
    {
        return QJsonObject{{"id", "0e3b1b2c-5f6a-4c1d-9e8f-1a2b3c4d5e6f"},
                           {"kind", "word"},
                           {"title", title},
                           {"text", ""},
                           {"createdAt", 0},
                           {"data", QJsonObject{{"spokenForms", QJsonArray{"kel vane"}}}}};
    }

    QString accountId;
};

} // namespace

TEST_F(LibraryTest, WorkspaceSavesAreVersionedIdempotentAndReadByRevision)
{
    const QJsonObject empty{{"revision", 0}, {"records", QJsonArray{}}};
    EXPECT_EQ(read(-1), std::pair(200, empty));

    const auto first = save(word("Kelvane"), 0, "A1");
    ASSERT_EQ(first.first, 200);
    // Answered and read back exactly as sent plus "version": no "deleted" on a live record, so
    // the client's hash of it equals the one it saved.
    QJsonObject saved = word("Kelvane");
    saved.insert("version", 1);
    EXPECT_EQ(first.second.value("record").toObject(), saved);
    EXPECT_EQ(read(-1).second.value("records").toArray(), QJsonArray{saved});
    // The same mutation again, its answer lost: the same answer, nothing saved twice.
    EXPECT_EQ(save(word("Kelvane"), 0, "A1"), first);
    EXPECT_EQ(read(-1).second.value("revision").toInteger(), 1);

    // Saved from an old version: refused with the library's record.
    const auto stale = save(word("Kelvan"), 0, "A2");
    EXPECT_EQ(stale.first, 409);
    EXPECT_EQ(stale.second.value("record").toObject().value("title"), "Kelvane");
    EXPECT_EQ(stale.second.value("record").toObject().value("version").toInteger(), 1);

    const auto removed = save(
        QJsonObject{{"id", word("").value("id")}, {"kind", "word"}, {"deleted", true}}, 1, "A3");
    ASSERT_EQ(removed.first, 200);
    EXPECT_EQ(removed.second.value("record").toObject().value("version").toInteger(), 2);
    // A reader that saw revision 1 learns of the deletion; a first read does not list it.
    const auto since = read(1).second;
    EXPECT_EQ(since.value("revision").toInteger(), 2);
    ASSERT_EQ(since.value("records").toArray().size(), 1);
    EXPECT_EQ(since.value("records")[0].toObject().value("deleted"), true);
    EXPECT_TRUE(read(-1).second.value("records").toArray().isEmpty());
    EXPECT_TRUE(read(2).second.value("records").toArray().isEmpty());
    // A revision this library never had: everything, with 409.
    EXPECT_EQ(read(7).first, 409);
}

TEST_F(LibraryTest, ASaveOfTheStoredContentAnswersItsVersionWhateverWasExpected)
{
    ASSERT_EQ(save(word("Kelvane"), 0, "C1").first, 200);
    ASSERT_EQ(save(word("Kelvane 2"), 1, "C2").first, 200);
    // A client that lost its baseline sends the same content from version 0: no conflict, no
    // new version, nothing changed in the library.
    const auto same = save(word("Kelvane 2"), 0, "C3");
    EXPECT_EQ(same.first, 200);
    EXPECT_EQ(same.second.value("record").toObject().value("version").toInteger(), 2);
    EXPECT_EQ(read(-1).second.value("revision").toInteger(), 2);
    // Other content from a stale version is still refused.
    EXPECT_EQ(save(word("Kelvane 3"), 0, "C4").first, 409);

    const QJsonObject tombstone{{"id", word("").value("id")}, {"kind", "word"}, {"deleted", true}};
    ASSERT_EQ(save(tombstone, 2, "C5").first, 200);
    const auto again = save(tombstone, 0, "C6");
    EXPECT_EQ(again.first, 200);
    EXPECT_EQ(again.second.value("record").toObject().value("version").toInteger(), 3);
    EXPECT_EQ(read(-1).second.value("revision").toInteger(), 3);
}

TEST_F(LibraryTest, WorkspaceCallsOfAnotherAccountOrShapeAreRefused)
{
    const auto other = call("account", QJsonObject{{"action", "workspace-read"},
                                                   {"sinceRevision", -1},
                                                   {"accountId", "someone-else"}});
    EXPECT_EQ(other.first, 409);
    EXPECT_EQ(other.second.value("error"), "account_changed");
    EXPECT_EQ(save(QJsonObject{{"id", "x"}, {"kind", "film"}}, 0, "B1").first, 400);
    EXPECT_EQ(save(QJsonObject{{"kind", "word"}}, 0, "B2").first, 400);
    EXPECT_EQ(save(word("w"), 0, "").first, 400);
    EXPECT_EQ(read(-2).first, 400);
    EXPECT_EQ(
        call("account", QJsonObject{{"action", "workspace-read"}, {"sinceRevision", 1.5}}).first,
        400);
}

TEST_F(LibraryTest, ReviewPiecesMustMatchTheirDigestAndCommitsTheirPieces)
{
    const QByteArray piece(2'000'000, 'p');
    const QString digest = QString::fromLatin1(Sha256::hash(piece).toHex());
    auto chunk = [&](const QString& hash, const QByteArray& data) {
        return call("review", QJsonObject{{"action", "chunk"},
                                          {"hash", hash},
                                          {"data", QString::fromLatin1(data.toBase64())}});
    };
    const QJsonObject saved{{"saved", true}};
    EXPECT_EQ(chunk(digest, piece).second, saved);
    EXPECT_EQ(chunk(digest, "other").second.value("error"), "hash_mismatch");
    EXPECT_EQ(chunk("ABC", piece).second.value("error"), "invalid_hash");
    const QByteArray over = piece + "p";
    EXPECT_EQ(chunk(QString::fromLatin1(Sha256::hash(over).toHex()), over).second.value("error"),
              "chunk_too_large");

    auto commit = [&](const QJsonArray& chunks) {
        return call(
            "review",
            QJsonObject{
                {"action", "commit"},
                {"manifest", QJsonObject{{"id", "r1"},
                                         {"files", QJsonArray{QJsonObject{{"chunks", chunks}}}}}}});
    };
    // A piece the service no longer holds (gone with a deleted account) is never sent again:
    // the commit is kept, with the piece noted as missing, so the uploads behind it go on.
    EXPECT_EQ(commit({QString(64, 'a'), digest}).second, saved);
    EXPECT_EQ(ServiceStore(dataFolder()).reviewMissing("r1"), QStringList{QString(64, 'a')});
    EXPECT_EQ(commit({digest}).second, saved);
    EXPECT_TRUE(ServiceStore(dataFolder()).reviewMissing("r1").isEmpty());
    EXPECT_EQ(commit({"not a digest"}).second.value("error"), "invalid_manifest");
    EXPECT_EQ(call("review", QJsonObject{{"action", "commit"}, {"manifest", QJsonObject{}}})
                  .second.value("error"),
              "invalid_manifest");
}
