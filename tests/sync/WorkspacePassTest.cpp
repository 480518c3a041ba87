/*
 * Runs whole sync passes against a web library the test controls and checks what both sides hold
 * afterwards. SetUp swaps the transport, so requests land in web.requests and are answered from
 * web.records or a scripted reply. A test fills the local library through the fixture helpers and
 * the web one through web.put, may plant a stored state, then runs a pass and compares the
 * results. The stored state is a pass's memory for the next: the baseline of agreed versions and
 * hashes, the last revision read, and the outbox of a save still unanswered.
 */
#include "sync/WorkspaceSync.h"

#include "WebLibrary.h"
#include "WorkspaceFixture.h"
#include "platform/OperationCancelled.h"
#include "platform/PrivateFiles.h"
#include "platform/TransportError.h"
#include "support/FileSizeLimit.h"
#include "support/TaskRunner.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>

namespace {

const QString uid = "acct-1";

// Has the same fields and empty values as the record a pass builds for a word without spoken
// forms. The merge test hashes it as the baseline, so a field that differed would make an unedited
// word look edited here.
QJsonObject wordRecord(const QString& id, const QString& spelling, qint64 version)
{
    return {{"id", id},          {"kind", "word"},
            {"title", spelling}, {"text", ""},
            {"createdAt", 0},    {"data", QJsonObject{{"spokenForms", QJsonArray{}}}},
            {"version", version}};
}

} // namespace

class WorkspacePassTest : public WorkspaceFixture
{
protected:
    void SetUp() override { sync().transport = web.transport(); }

    void pass() { TaskRunner::run(sync().sync(uid, "token")); }
    // The failure sentence of a pass, or empty when it succeeded.
    QString failedPass()
    {
        // Only SyncError becomes text. A FileError or TransportError still leaves the method and
        // fails a test that did not expect it.
        try {
            pass();
        } catch (const WorkspaceSync::SyncError& e) {
            return e.message;
        }
        return QString();
    }
    QJsonObject state() const
    {
        // A state that was never stored, or does not parse, comes out as an empty object, so a
        // check that a key is absent holds for it too.
        return QJsonDocument::fromJson(defaults->data("workspaceStateV1." + uid).value_or(""))
            .object();
    }
    void setState(const QJsonObject& s)
    {
        defaults->setData("workspaceStateV1." + uid, QJsonDocument(s).toJson());
    }
    QStringList spellings()
    {
        QStringList out;
        for (const auto& w : sync().data.dictionaryEntries())
            out << w.spelling;
        return out;
    }

    WebLibrary web;
};

// The word, snippet, dictation, note and settings give five saves after one read, six requests in
// all. The saves expect version 0 because the web holds none of these records yet.
TEST_F(WorkspacePassTest, AFirstPassSavesEveryRecordAndTheNextSavesNothing)
{
    addWord("Kubernetes", {});
    addSnippet("sig", "Regards");
    addDictation("hello there", 1000);
    writeNote(makeNote(NoteState::ready));
    defaults->setString("dictationStyle", "polished");
    QSignalSpy changed(&sync(), &WorkspaceSync::changed);

    pass();
    ASSERT_EQ(web.requests.size(), 6);
    EXPECT_EQ(web.requests[0].value("sinceRevision"), -1);
    const QRegularExpression upper("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
    for (const auto& save : web.saves()) {
        EXPECT_EQ(save.value("expectedVersion"), 0);
        EXPECT_EQ(save.value("accountId"), uid);
        EXPECT_TRUE(upper.match(save.value("mutationId").toString()).hasMatch());
    }
    EXPECT_EQ(changed.size(), 1);
    EXPECT_FALSE(state().contains("outbox"));
    EXPECT_EQ(state().value("revision"), 0); // what the read answered, before the saves
    EXPECT_EQ(defaults->string("workspaceLocalOwnerV1"), uid);

    web.requests.clear();
    pass();                            // reads back its own saves, all agreed
    ASSERT_EQ(web.requests.size(), 1); // the read alone
    EXPECT_EQ(web.requests[0].value("sinceRevision"), 0);
    // The five saves moved the web from revision 0 to 5, and only this second read brings the 5
    // into the state.
    EXPECT_EQ(state().value("revision"), 5);
    EXPECT_EQ(changed.size(), 2); // also when nothing changed
}

// One pass settles all the rows together. A web version above the baseline's 1 means the web
// changed, and a local hash other than the baseline's means this computer did. A word missing here
// was deleted here if it has a baseline entry, and is new on the web if it has none.
TEST_F(WorkspacePassTest, TheMergeRules)
{
    // One word per row of the rules; the baseline and the web library set up as the row needs.
    struct Row
    {
        const char* name;
        bool local;       // the word exists here
        bool localEdited; // ...and differs from the baseline
        bool baseline;    // a baseline entry exists (version 1)
        qint64 remoteVersion;
        bool applied; // the web's spelling reaches this computer (row 8: after its copy)
        QString baselineVersionAfter;
    };
    const std::vector<Row> table{
        {"3 new on the web", false, false, false, 1, true, "1"},
        {"4 deleted here, changed on the web", false, false, true, 2, true, "2"},
        {"5 deleted here, unchanged on the web", false, false, true, 1, false, "2"},
        {"6 unchanged on the web", true, true, true, 1, false, "2"},
        {"7 changed on the web only", true, false, true, 2, true, "2"},
        {"8 changed on both sides", true, true, true, 2, true, "2"},
    };
    QJsonObject baseline;
    QMap<QString, QUuid> ids;
    QMap<QString, QString> webSpellings;
    for (const Row& row : table) {
        const QUuid id =
            row.local ? addWord(QString("local%1").arg(ids.size()), {}) : QUuid::createUuid();
        ids[row.name] = id;
        const QString key = lower(id);
        if (row.baseline) {
            // The baseline hash is that of the record as this computer last agreed it.
            QJsonObject agreed = wordRecord(key, QString("local%1").arg(ids.size() - 1), 1);
            // The version belongs to the service and is not part of what is hashed. Left in, the
            // hash would match no local record, and row 7 would come out as changed on both sides.
            agreed.remove("version");
            baseline.insert(key, QJsonObject{{"hash", WorkspaceSync::hash(agreed)},
                                             {"version", 1},
                                             {"kind", "word"},
                                             {"deleted", false}});
        }
        if (row.localEdited)
            sync().data.importWord(
                PersonalDictionaryEntry{id, QString("edited%1").arg(ids.size()), {}}, id);
        webSpellings[row.name] = QString("web%1").arg(ids.size());
        // Each put raises the stored version by one, so two puts give version 2 even though the
        // record passed in says 0.
        for (qint64 v = 0; v < row.remoteVersion; ++v)
            web.put(wordRecord(key, webSpellings[row.name], 0));
    }
    setState({{"baseline", baseline}, {"revision", 0}, {"historyImportV2", true}});

    pass();
    const QStringList here = spellings();
    const QJsonObject after = state().value("baseline").toObject();
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const QString key = lower(ids[row.name]);
        EXPECT_EQ(here.contains(webSpellings[row.name]), row.applied);
        // Rows 5 and 6 start at version 1 on both sides and end at 2 because the pass's own
        // deletion or save raised it.
        EXPECT_EQ(QString::number(after.value(key).toObject()["version"].toInteger()),
                  row.baselineVersionAfter);
    }
    // Row 8: the save against the old version is refused, and the local edit becomes a copy in
    // both libraries while the word itself takes the web's version.
    const QString conflicted = lower(ids["8 changed on both sides"]);
    int copies = 0;
    for (const auto& stored : web.records) {
        if (stored.record.value("title").toString().endsWith(" (saved copy)"))
            ++copies;
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(here.filter(" (saved copy)").size(), 1);
    EXPECT_TRUE(here.contains(web.records[conflicted].record.value("title").toString()));
    // Row 5: a word deleted here is deleted from the web library.
    EXPECT_TRUE(web.records[lower(ids["5 deleted here, unchanged on the web"])]
                    .record.value("deleted")
                    .toBool());
    EXPECT_FALSE(state().contains("outbox"));
}

// The 55 waiting dictations stay, and the history ends at 60, so five web entries fit: numbers 5
// to 9, the newest by createdAt.
TEST_F(WorkspacePassTest, OnlyTheNewestDictationsTheHistoryHasRoomFor)
{
    for (int i = 0; i < 55; ++i)
        addDictation(QString("waiting %1").arg(i), 1000 + i, QString("rec"));
    QStringList remote;
    for (int i = 0; i < 10; ++i) {
        const QString id = newId();
        remote << id;
        web.put({{"id", id},
                 {"kind", "dictation"},
                 {"text", QString("web %1").arg(i)},
                 {"createdAt", 1e12 + i}});
    }
    // This one is the newest of all but blank, so it must not use up a place. If it did, number 5
    // would be left out.
    web.put({{"id", newId()}, {"kind", "dictation"}, {"text", "  "}, {"createdAt", 2e12}});
    pass();
    const QJsonObject baseline = state().value("baseline").toObject();
    // An entry left out for lack of room gets no baseline either. With a baseline and no local
    // copy, the next pass would take it for a deletion made here and delete it from the web.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(baseline.contains(remote[i]), i >= 5) << i;
    EXPECT_EQ(sync().data.history().size(), 60u);
}

// In the first row 194 letters and the emoji make 195 characters, leaving room for five of the
// suffix. In the second, 199 letters and the emoji already make 200, so none of it fits.
TEST_F(WorkspacePassTest, ConflictCopyTitlesAreCutToTwoHundredCharacters)
{
    const QString emoji = QStringLiteral("\U0001F44D\U0001F3FD"); // one character, four units
    struct Row
    {
        QString title;
        QString copy;
    };
    const std::vector<Row> table{
        {QString(194, u'a') + emoji, QString(194, u'a') + emoji + " (sav"},
        {QString(199, u'b') + emoji, QString(199, u'b') + emoji},
    };
    for (const Row& row : table) {
        Note note = makeNote(NoteState::ready, row.title);
        writeNote(note);
        // The web library already holds another version of it.
        web.put({{"id", lower(note.id)}, {"kind", "note"}, {"title", "web"}, {"text", "web"}});
    }
    // No baseline is planted, so the pass knows no agreed version of either note, while the web
    // already holds their ids. That clash makes the copies.
    setState({{"historyImportV2", true}, {"revision", web.revision}});
    pass();
    QStringList copies;
    for (const auto& stored : web.records) {
        const QString title = stored.record.value("title").toString();
        // The original ids keep the web's own title, so these prefixes pick out the copies alone.
        if (title.startsWith("aaa") || title.startsWith("bbb"))
            copies << title;
    }
    copies.sort();
    EXPECT_EQ(copies, QStringList({table[0].copy, table[1].copy}));
    const QRegularExpression lowerId("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$");
    for (const auto& key : web.records.keys())
        EXPECT_TRUE(key == "writing-settings" || lowerId.match(key).hasMatch())
            << key.toStdString();
}

TEST_F(WorkspacePassTest, AnApplyThatFailsMidMergeKeepsTheBaselineSoNothingIsDoubled)
{
    addWord("alpha", {});
    pass(); // agreed: the word is in both libraries
    const QJsonObject agreed = state();
    // The web changes the word and adds a note; writing the note here fails (a full disk).
    QString word;
    for (auto it = web.records.begin(); it != web.records.end(); ++it)
        if (it->record.value("kind") == "word")
            word = it.key();
    web.put(wordRecord(word, "alpha-web", 0));
    const QString note = newId();
    web.put({{"id", note}, {"kind", "note"}, {"title", "N"}, {"text", QString(4096, u'n')}});
    QSignalSpy changed(&sync(), &WorkspaceSync::changed);
    {
        // The limit holds for this scope only: the note's 4096 letters cannot be written under it,
        // and the retry below needs it gone.
        FileSizeLimit full(64);
        EXPECT_THROW(pass(), FileError);
    }
    // The word took the web's version; its baseline says so, the read's revision does not move.
    EXPECT_EQ(spellings(), QStringList{"alpha-web"});
    EXPECT_EQ(changed.size(), 1);
    const QJsonObject kept = state();
    // Had the revision moved on, the next read would start after the note and miss it. Had the
    // word's baseline stayed at 1, the applied spelling would look like a local edit and end in a
    // saved copy.
    EXPECT_EQ(kept.value("revision"), agreed.value("revision"));
    EXPECT_EQ(kept["baseline"].toObject()[word].toObject()["version"].toInteger(), 2);

    const int savesBefore = int(web.saves().size());
    pass();
    EXPECT_EQ(web.saves().size(), savesBefore); // the word is not saved against its old version
    EXPECT_TRUE(notes().load(*Json::parseUuid(note)));
    for (const auto& stored : web.records)
        EXPECT_FALSE(stored.record.value("title").toString().contains("(saved copy)"));
}

// A damaged list taken for an empty one would make agreed words look deleted here, so the pass
// must stop before it sends anything.
TEST_F(WorkspacePassTest, AnUnreadableWordListEndsThePassBeforeTheRead)
{
    defaults->setData("personalDictionaryV2", "{damaged");
    EXPECT_EQ(failedPass(), "Account saving is unavailable. Your local work is kept.");
    EXPECT_TRUE(web.requests.isEmpty());
}

// The first pass stores its account as the owner. Another account is turned away before any
// request, gets no state of its own, and leaves the first account's state byte for byte as it was.
TEST_F(WorkspacePassTest, TheLibraryBelongsToTheFirstAccount)
{
    pass();
    const QByteArray first = defaults->data("workspaceStateV1." + uid).value_or("");
    web.requests.clear();
    try {
        TaskRunner::run(sync().sync("acct-2", "token"));
        ADD_FAILURE() << "a second account's pass ran";
    } catch (const WorkspaceSync::SyncError& e) {
        EXPECT_EQ(e.message, "This computer’s saved library belongs to another account. Use the "
                             "web library for this sign-in.");
    }
    EXPECT_TRUE(web.requests.isEmpty());
    EXPECT_FALSE(defaults->contains("workspaceStateV1.acct-2"));
    EXPECT_EQ(defaults->data("workspaceStateV1." + uid), first);
    EXPECT_FALSE(sync().busy);
}

TEST_F(WorkspacePassTest, AnUnansweredSaveIsSentFirstWithItsOwnMutationId)
{
    addWord("beta", {});
    // Failing the save and not the read lets the pass get far enough to store an outbox.
    web.before = [](const QJsonObject& body) {
        if (body.value("action") == "workspace-save")
            throw TransportError(TransportError::Kind::connectionLost);
    };
    EXPECT_THROW(pass(), TransportError);
    const QJsonObject outbox = state().value("outbox").toObject();
    ASSERT_FALSE(outbox.isEmpty());

    web.before = nullptr;
    web.requests.clear();
    pass();
    ASSERT_GE(web.requests.size(), 2);
    // The pass cannot know whether the lost save arrived. The same mutation id lets a repeat be
    // recognised, and sending it before the read settles it before anything new is merged.
    EXPECT_EQ(web.requests[0].value("mutationId"), outbox.value("mutationId"));
    EXPECT_EQ(web.requests[1].value("action"), "workspace-read");
    EXPECT_FALSE(state().contains("outbox"));
}

// A deletion refused because the item was edited elsewhere meanwhile: the edit wins and comes
// back here, and the pass goes on with what it read and saves.
TEST_F(WorkspacePassTest, ARefusedDeletionGivesWayToTheEdit)
{
    const QUuid id = addWord("gamma", {});
    pass();
    sync().data.removeDictionaryEntry(id);
    addWord("delta", {});
    web.put(wordRecord(lower(id), "gamma-web", 0)); // changed on the web meanwhile
    // The empty read hides the web's edit. The pass therefore sends the deletion against version 1
    // while the web is at 2, and the clash shows up as a refused save instead of being settled in
    // the merge.
    web.scripted = {{200, {{"revision", 0}, {"records", QJsonArray{}}}}};
    EXPECT_EQ(failedPass(), QString());
    EXPECT_FALSE(state().contains("outbox"));
    EXPECT_EQ(spellings(), QStringList({"delta", "gamma-web"}));
    QStringList webSpellings;
    for (const auto& stored : web.records)
        webSpellings << stored.record.value("title").toString();
    webSpellings.sort();
    EXPECT_EQ(webSpellings, QStringList({"delta", "gamma-web"}));

    web.requests.clear();
    pass();
    EXPECT_TRUE(web.saves().isEmpty()) << "an idle pass saved";
}
