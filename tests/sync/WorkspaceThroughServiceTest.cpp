// Two computers of one account kept in step through the local web service: every kind both
// ways, edits and removals, full lists, conflicts, settings and failed writes.
#include "WorkspaceServiceFixture.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <utility>

TEST_F(WorkspaceThroughServiceTest, EveryKindTravelsBothWays)
{
    const QUuid word = QUuid::createUuid();
    a->sync.data.importWord(PersonalDictionaryEntry{word, "Kelvane", {"kel vane"}}, word);
    const QUuid snippet = QUuid::createUuid();
    a->sync.data.importSnippet(VoiceSnippet{snippet, "sig", "Regards"}, snippet);
    TranscriptEntry dictation;
    dictation.id = QUuid::createUuid();
    dictation.text = "from a";
    dictation.source = "Editor";
    a->sync.data.addHistory(dictation);
    a->sync.notes.create(note("Standup"));
    a->defaults->setString("dictationStyle", "polished");
    const QUuid fromB = QUuid::createUuid();
    b->sync.data.importWord(PersonalDictionaryEntry{fromB, "Zanzibar", {}}, fromB);

    pass(*a);
    pass(*b);
    // B's own settings were saved as a copy; its settings are now A's.
    EXPECT_EQ(b->defaults->string("dictationStyle"), "polished");
    pass(*a);
    EXPECT_EQ(a->spellings(), QStringList({"Kelvane", "Zanzibar"}));
    EXPECT_EQ(b->spellings(), a->spellings());
    ASSERT_EQ(b->sync.data.snippets().size(), 1u);
    EXPECT_EQ(b->sync.data.snippets()[0].expansion, "Regards");
    ASSERT_EQ(b->sync.data.history().size(), 1u);
    EXPECT_EQ(b->sync.data.history()[0].text, "from a");
    ASSERT_EQ(b->sync.notes.loadAll().size(), 1u);
    EXPECT_EQ(b->sync.notes.loadAll()[0].transcriptText(), "Standup said");

    // A second account is refused on a computer that already saved for this one.
    try {
        TaskRunner::run(a->sync.sync("someone-else", bearer.token));
        ADD_FAILURE() << "another account's pass ran";
    } catch (const WorkspaceSync::SyncError& e) {
        EXPECT_TRUE(e.message.startsWith("This computer’s saved library belongs to another"));
    }
}

TEST_F(WorkspaceThroughServiceTest, EditsAndRemovalsMeetAsTheyShould)
{
    const QUuid word = QUuid::createUuid();
    const QUuid gone = QUuid::createUuid();
    a->sync.data.importWord(PersonalDictionaryEntry{word, "colour", {}}, word);
    a->sync.data.importWord(PersonalDictionaryEntry{gone, "obsolete", {}}, gone);
    const Note shared = note("Review");
    a->sync.notes.create(shared);
    Note recorded = note("Recorded");
    recorded.audioRemoved = false;
    recorded.sections = {NoteSection{0, 0, 2000, true, true, "x", {}}};
    a->sync.notes.create(recorded);
    both();
    ASSERT_TRUE(b->sync.notes.load(recorded.id));

    // The same word edited on both computers: one copy, on both.
    a->sync.data.importWord(PersonalDictionaryEntry{word, "color", {}}, word);
    b->sync.data.importWord(PersonalDictionaryEntry{word, "colors", {}}, word);
    // A removes a word and a note.
    a->sync.data.removeDictionaryEntry(gone);
    a->sync.notes.deleteNote(shared.id);
    both();
    pass(*b);
    EXPECT_EQ(a->spellings(), b->spellings());
    EXPECT_EQ(a->spellings().filter(" (saved copy)").size(), 1);
    EXPECT_FALSE(b->spellings().contains("obsolete"));
    EXPECT_TRUE(b->sync.notes.load(shared.id)); // notes are never removed from another computer

    // Deleted in the web library: B keeps the note whose sections hold its recording.
    QFile wav(b->sync.notes.sectionAudioURL(recorded.id, 0));
    ASSERT_TRUE(wav.open(QIODevice::WriteOnly));
    wav.close();
    const QJsonObject record{
        {"id", Json::uuidText(recorded.id).toLower()}, {"kind", "note"}, {"deleted", true}};
    const QJsonObject body{{"action", "workspace-save"},
                           {"accountId", account},
                           {"record", record},
                           {"expectedVersion", 1},
                           {"mutationId", Json::uuidText(QUuid::createUuid())}};
    const HttpResponse removed = post("account", QJsonDocument(body).toJson(QJsonDocument::Compact),
                                      {{"Content-Type", "application/json"},
                                       {"Authorization", "Bearer " + bearer.token.toUtf8()}});
    ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    pass(*b);
    EXPECT_TRUE(b->sync.notes.load(recorded.id));
    pass(*a);
    EXPECT_FALSE(a->sync.notes.load(recorded.id)); // no recording there
}

TEST_F(WorkspaceThroughServiceTest, FullListsNeverDeleteAnotherComputersEntries)
{
    // A's own entries sort after B's, where a full list used to cut.
    for (const char* w : {"zeta", "zulu"}) {
        const QUuid id = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{id, w, {}}, id);
    }
    const QUuid mine = QUuid::createUuid();
    a->sync.data.importSnippet(VoiceSnippet{mine, "zz", "from a"}, mine);
    pass(*a);
    // B joins with full lists.
    for (int i = 0; i < AppDataStore::maxWords; ++i) {
        const QUuid id = QUuid::createUuid();
        b->sync.data.importWord(
            PersonalDictionaryEntry{id, QString("word%1").arg(i, 3, 10, QChar('0')), {}}, id);
    }
    for (int i = 0; i < AppDataStore::maxSnippets; ++i) {
        const QUuid id = QUuid::createUuid();
        b->sync.data.importSnippet(VoiceSnippet{id, QString("t%1").arg(i, 2, 10, QChar('0')), "b"},
                                   id);
    }
    const QStringList wordsOfB = b->spellings();
    const QStringList snippetsOfB = b->snippets();
    pass(*b);
    // Each is told how many it could not add.
    EXPECT_EQ(b->sync.notice(), "2 words and 1 snippet from your account could not be added "
                                "here: the list is full. They stay in your account.");
    pass(*a);
    EXPECT_EQ(a->sync.notice(), "2 words and 1 snippet from your account could not be added "
                                "here: the list is full. They stay in your account.");
    pass(*b);
    pass(*a);
    // Nothing new was read, and the entries are still not here.
    EXPECT_EQ(a->sync.notice(), "2 words and 1 snippet from your account could not be added "
                                "here: the list is full. They stay in your account.");

    // Nothing deleted anywhere: B keeps its own, A keeps its own, the web library has both.
    EXPECT_EQ(b->spellings(), wordsOfB);
    EXPECT_EQ(b->snippets(), snippetsOfB);
    EXPECT_TRUE(a->spellings().contains("zeta") && a->spellings().contains("zulu"));
    EXPECT_TRUE(a->snippets().contains("zz=from a"));
    EXPECT_EQ(a->spellings().size(), AppDataStore::maxWords);
    EXPECT_EQ(webTitles("word").size(), AppDataStore::maxWords + 2);
    EXPECT_EQ(webTitles("snippet").size(), AppDataStore::maxSnippets + 1);

    // A makes room: what it could not take arrives, and B takes A's entries once A's deletions
    // make room there.
    for (int i = 0; i < 3; ++i)
        a->sync.data.removeDictionaryEntry(a->sync.data.dictionaryEntries().front().id);
    for (int i = 0; i < 2; ++i)
        a->sync.data.removeSnippet(a->sync.data.snippets().front().id);
    pass(*a);
    EXPECT_EQ(a->sync.notice(), "");
    pass(*b);
    EXPECT_EQ(b->sync.notice(), "");
    EXPECT_EQ(a->spellings().size(), AppDataStore::maxWords - 1);
    EXPECT_EQ(a->snippets().size(), AppDataStore::maxSnippets - 1);
    EXPECT_EQ(b->spellings(), a->spellings());
    EXPECT_EQ(b->snippets(), a->snippets());
    QStringList words;
    for (const QString& w : webTitles("word"))
        words << w.chopped(1); // the text of a word is empty
    EXPECT_EQ(words, a->spellings());
    EXPECT_EQ(webTitles("snippet"), a->snippets());
}

TEST_F(WorkspaceThroughServiceTest, ASnippetEditedOnTwoComputersKeepsBothVersions)
{
    const QUuid sig = QUuid::createUuid();
    a->sync.data.importSnippet(VoiceSnippet{sig, "sig", "Regards"}, sig);
    both();
    a->sync.data.importSnippet(VoiceSnippet{sig, "sig", "Best, A"}, sig);
    b->sync.data.importSnippet(VoiceSnippet{sig, "sig", "Cheers, B"}, sig);
    both();
    pass(*b);
    const QStringList expected{"sig (saved copy)=Cheers, B", "sig=Best, A"};
    EXPECT_EQ(a->snippets(), expected);
    EXPECT_EQ(b->snippets(), expected);
    EXPECT_EQ(webTitles("snippet"), expected);
}

// A word as long as a spelling may be: the copy's spelling must still differ from it.
TEST_F(WorkspaceThroughServiceTest, ALongWordEditedOnTwoComputersKeepsBothVersions)
{
    const QString spelling = QString("k").repeated(AppDataStore::maxSpellingLength);
    const QUuid word = QUuid::createUuid();
    a->sync.data.importWord(PersonalDictionaryEntry{word, spelling, {}}, word);
    both();
    a->sync.data.importWord(PersonalDictionaryEntry{word, spelling, {"from a"}}, word);
    b->sync.data.importWord(PersonalDictionaryEntry{word, spelling, {"from b"}}, word);
    both();
    pass(*b);
    const QString copy =
        QString("k").repeated(AppDataStore::maxSpellingLength - 13) + " (saved copy)";
    EXPECT_EQ(a->spellings(), QStringList({copy, spelling}));
    EXPECT_EQ(b->spellings(), a->spellings());
    EXPECT_EQ(webTitles("word"), QStringList({copy + "=", spelling + "="}));
}

TEST_F(WorkspaceThroughServiceTest, AJoiningComputerNeverChangesTheSettingsOfTheOthers)
{
    a->defaults->setString("dictationStyle", "polished");
    a->defaults->setString("dictationLanguage", "de");
    pass(*a);
    b->defaults->setString("dictationStyle", "casual");
    b->defaults->setString("dictationLanguage", "fr");
    pass(*b);
    pass(*a);
    pass(*b);
    EXPECT_EQ(a->defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(a->defaults->string("dictationLanguage"), "de");
    // B takes the library's settings; its own choice stays as a copy in the web library.
    EXPECT_EQ(b->defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(b->defaults->string("dictationLanguage"), "de");
    EXPECT_EQ(webSettings(), QStringList({"Writing settings (saved copy):casual/fr",
                                          "Writing settings:polished/de"}));
}

TEST_F(WorkspaceThroughServiceTest, AStyleNobodyChoseIsNeverSent)
{
    // Nobody chose: nothing is sent, nothing is written.
    both();
    EXPECT_EQ(webSettings(), QStringList());
    for (Computer* c : {a.get(), b.get()}) {
        EXPECT_FALSE(c->defaults->contains("dictationStyle"));
        EXPECT_FALSE(c->defaults->contains("dictationLanguage"));
    }

    // A chooses; B, and a computer joining later that chose nothing, take the library's
    // without a copy of a style nobody chose.
    a->defaults->setString("dictationStyle", "polished");
    pass(*a);
    pass(*b);
    const QString file = endpointFile();
    Computer joining(folder.filePath("c"), [file] { return LocalServiceEndpoint::read(file); });
    pass(joining);
    pass(*a);
    for (Computer* c : {a.get(), b.get(), &joining})
        EXPECT_EQ(c->defaults->string("dictationStyle"), "polished");
    EXPECT_EQ(webSettings(), QStringList{"Writing settings:polished/auto"});
    // Both defaults, read by every computer, are the program's.
    const auto settingsOf = [](Computer& c) {
        return c.sync.records().back().value("data").toObject();
    };
    EXPECT_EQ(settingsOf(joining).value("mode"), "polished");
    Computer fresh(folder.filePath("d"), {});
    EXPECT_EQ(settingsOf(fresh).value("mode"), "exact");
    EXPECT_EQ(settingsOf(fresh).value("language"), "auto");
}

TEST_F(WorkspaceThroughServiceTest, APassWhoseStateCannotBeWrittenEndsWithItsError)
{
    const QString file = endpointFile();
    Computer c(
        folder.filePath("c"), [file] { return LocalServiceEndpoint::read(file); },
        Defaults::open(folder.filePath("c/settings"), "ondrel"));
    const QUuid word = QUuid::createUuid();
    c.sync.data.importWord(PersonalDictionaryEntry{word, "Kelvane", {}}, word);
    ASSERT_TRUE(c.defaults->flush());
    c.defaults->setWritesFail(true);

    bool ended = false;
    std::optional<QString> error;
    const auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await c.sync.sync(account, bearer.token);
        } catch (const WorkspaceSync::SyncError& e) {
            error = e.message;
        }
        ended = true;
    };
    auto task = run();
    ASSERT_TRUE(waitUntil([&] { return ended; }, 20000)) << "the pass never ended";
    EXPECT_EQ(error, "Account saving could not write its progress on this computer. Your local "
                     "work is kept.");
    EXPECT_FALSE(c.sync.busy);
    EXPECT_TRUE(web().isEmpty()); // the save waits until its outbox is on disk

    // Once the disk takes writes again, the next pass runs as usual.
    c.defaults->setWritesFail(false);
    pass(c);
    pass(*b);
    EXPECT_EQ(b->spellings(), QStringList{"Kelvane"});
}

namespace {

std::atomic<int> unsavedLines = 0;
QtMessageHandler otherHandler = nullptr;

void countUnsaved(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (QLatin1String(context.category) == QLatin1String("defaults") &&
        message.startsWith("The settings could not be saved"))
        ++unsavedLines;
    if (otherHandler)
        otherHandler(type, context, message);
}

} // namespace

// A disk that refuses the settings is reported once, not once for every record a pass applies;
// once it takes them again, the next refusal is reported again.
TEST_F(WorkspaceThroughServiceTest, SettingsThatCannotBeSavedAreReportedOncePerFailure)
{
    for (int i = 0; i < 40; ++i) {
        const QUuid id = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{id, QString("word%1").arg(i), {}}, id);
    }
    pass(*a);
    const QString settings = folder.filePath("c/settings");
    const QString file = endpointFile();
    Computer c(
        folder.filePath("c"), [file] { return LocalServiceEndpoint::read(file); },
        Defaults::open(settings, "ondrel"));
    ASSERT_TRUE(c.defaults->flush());
    // A folder where the settings file was: every write of it fails.
    const QString domain = settings + "/ondrel.json";
    const auto breakDisk = [&] {
        QFile::remove(domain);
        ASSERT_TRUE(QDir().mkpath(domain + "/in-the-way"));
    };
    otherHandler = qInstallMessageHandler(countUnsaved);
    // The disk fails once the pass writes what it received: at every record after the first.
    const auto failingPass = [&] {
        bool broken = false;
        c.sync.afterWrite = [&](const QString&) {
            if (!std::exchange(broken, true))
                breakDisk();
        };
        const auto error =
            TaskRunner::errorOf<WorkspaceSync::SyncError>(c.sync.sync(account, bearer.token));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, WorkspaceSync::stateNotSavedMessage);
        c.sync.afterWrite = nullptr;
    };
    failingPass();
    EXPECT_EQ(c.spellings().size(), 40);
    EXPECT_EQ(unsavedLines.load(), 1);

    ASSERT_TRUE(QDir(domain).removeRecursively());
    pass(c);
    // New records to receive.
    for (int i = 0; i < 40; ++i) {
        const QUuid id = QUuid::createUuid();
        a->sync.data.importWord(PersonalDictionaryEntry{id, QString("more%1").arg(i), {}}, id);
    }
    pass(*a);
    failingPass();
    qInstallMessageHandler(otherHandler);
    EXPECT_EQ(unsavedLines.load(), 2);
    ASSERT_TRUE(QDir(domain).removeRecursively());
}

TEST_F(WorkspaceThroughServiceTest, FourComputersEndWithOneEqualLibrary)
{
    const QString file = endpointFile();
    std::vector<std::unique_ptr<Computer>> computers;
    const QStringList names{"a", "b", "c", "d"};
    const QStringList styles{"polished", "excited", "clean", "casual"};
    for (int n = 0; n < 4; ++n) {
        auto c = std::make_unique<Computer>(folder.filePath("four/" + names[n]),
                                            [file] { return LocalServiceEndpoint::read(file); });
        for (int i = 0; i < 5; ++i) {
            const QUuid id = QUuid::createUuid();
            c->sync.data.importWord(
                PersonalDictionaryEntry{id, names[n] + "word" + QString::number(i), {}}, id);
        }
        for (int i = 0; i < 3; ++i) {
            const QUuid id = QUuid::createUuid();
            c->sync.data.importSnippet(
                VoiceSnippet{id, names[n] + "sig" + QString::number(i), "text"}, id);
        }
        for (int i = 0; i < 2; ++i) {
            TranscriptEntry entry;
            entry.id = QUuid::createUuid();
            entry.createdAt = Timestamp::fromUnixSeconds(1.7e9 + n * 10 + i);
            entry.text = names[n] + " dictation " + QString::number(i);
            c->sync.data.addHistory(entry);
            c->sync.notes.create(note(names[n] + " note " + QString::number(i)));
        }
        c->defaults->setString("dictationStyle", styles[n]);
        computers.push_back(std::move(c));
    }
    // Every computer joins in turn, then two rounds.
    for (int round = 0; round < 3; ++round)
        for (auto& c : computers)
            pass(*c);

    const auto local = [](Computer& c) {
        QMap<QString, QStringList> kinds;
        for (const auto& r : c.sync.records())
            kinds[r.value("kind").toString()] << r.value("title").toString();
        return kinds;
    };
    const QStringList kinds{"word", "snippet", "dictation", "note"};
    QMap<QString, QStringList> web;
    for (const QJsonValue& v : this->web())
        web[v["kind"].toString()] << v["title"].toString();
    for (auto& list : web)
        list.sort();
    for (int n = 0; n < 4; ++n) {
        QMap<QString, QStringList> mine = local(*computers[n]);
        for (auto& list : mine)
            list.sort();
        std::printf("computer %s: %lld words, %lld snippets, %lld dictations, %lld notes, style "
                    "%s\n",
                    qPrintable(names[n]), qlonglong(mine["word"].size()),
                    qlonglong(mine["snippet"].size()), qlonglong(mine["dictation"].size()),
                    qlonglong(mine["note"].size()),
                    qPrintable(*computers[n]->defaults->string("dictationStyle")));
        for (const QString& kind : kinds)
            EXPECT_EQ(mine[kind], web[kind]) << names[n].toStdString() << " " << kind.toStdString();
        EXPECT_EQ(computers[n]->defaults->string("dictationStyle"), "polished");
    }
    std::printf("web: %lld words, %lld snippets, %lld dictations, %lld notes, %lld settings\n",
                qlonglong(web["word"].size()), qlonglong(web["snippet"].size()),
                qlonglong(web["dictation"].size()), qlonglong(web["note"].size()),
                qlonglong(web["settings"].size()));
    EXPECT_EQ(web["word"].size(), 20);
    EXPECT_EQ(web["snippet"].size(), 12);
    EXPECT_EQ(web["dictation"].size(), 8);
    EXPECT_EQ(web["note"].size(), 8);
    // The library's settings and the three joining computers' choices, kept as copies.
    EXPECT_EQ(web["settings"],
              QStringList({"Writing settings", "Writing settings (saved copy)",
                           "Writing settings (saved copy)", "Writing settings (saved copy)"}));
    for (const QString& kind : kinds)
        EXPECT_EQ(QSet<QString>(web[kind].begin(), web[kind].end()).size(), web[kind].size())
            << kind.toStdString() << " doubled";

    // An idle round saves nothing.
    const qint64 revision = webRevision();
    for (auto& c : computers)
        pass(*c);
    EXPECT_EQ(webRevision(), revision);
}
