// Notes another computer sent, in the running program's window: two data folders signed in to one
// local web service, A with its application model, notes controller and main window, B with its
// workspace sync alone. A's passes reach the model as in the program, through the sync's change
// notice.
#include "app/AppModelFixture.h"
#include "app/SilentNotes.h"
#include "notes/controller/NotesModel.h"
#include "notes/store/NotesStore.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/NotesListColumn.h"
#include "pages/notes/NotesScreen.h"
#include "shell/MainWindowController.h"
#include "support/TestEnvironment.h"
#include "sync/WorkspaceServiceFixture.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>

namespace {

// A's application model over the fakes of the model's own tests.
struct ModelSide : AppModelTest::Fixture
{
    void TestBody() override {}
};

class WorkspaceNotesWindow : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        if (TestEnvironment::require("DISPLAY").isEmpty())
            GTEST_SKIP();
        LocalServiceTest::SetUp();
        client = makeClient();
        account = signIn().account.id;
        const QString file = endpointFile();
        const auto endpoint = [file] { return LocalServiceEndpoint::read(file); };
        b = std::make_unique<Computer>(folder.filePath("b"), endpoint);

        const QString notesRoot = folder.filePath("a/Notes");
        const auto lock = std::make_shared<std::mutex>();
        syncA = std::make_unique<WorkspaceSync>(*side.defaults, side.pending, notesRoot, lock,
                                                endpoint);
        NotesEnvironment env = silent.environment(std::make_shared<NotesStore>(notesRoot, lock));
        notes = std::make_unique<NotesModel>(std::move(env), true);
        AppModel& model = side.make(true, [this](AppModel::Environment& appEnv) {
            appEnv.notes = notes.get();
            appEnv.hasNotesRecorder = true;
        });
        // As the program wires it.
        QObject::connect(syncA.get(), &WorkspaceSync::changed, &model, &AppModel::reloadSavedData);
        ASSERT_TRUE(waitUntil([&] { return notes->isLoaded(); }));

        window = std::make_unique<MainWindowController>(*side.defaults, [this] {
            screen = new NotesScreen(
                *notes, NotesActions::live(*notes, [] {}), [] { return Timestamp::now(); },
                NoteDetailView::factory(nullptr));
            return screen;
        });
        window->show(AppSection::notes);
        QApplication::setActiveWindow(window->window());
        ASSERT_TRUE(waitUntil([&] { return window->window()->isActiveWindow(); }));
    }

    void TearDown() override
    {
        window.reset();
        side.model.reset();
        notes.reset();
        syncA.reset();
        b.reset();
    }

    void passA() { TaskRunner::run(syncA->sync(account, bearer.token)); }
    void passB() { TaskRunner::run(b->sync.sync(account, bearer.token)); }

    // B's new note, sent; A's pass then receives it.
    Note addOnB(const QString& title)
    {
        Note n;
        n.id = QUuid::createUuid();
        n.title = title;
        n.state = NoteState::ready;
        n.createdAt = Timestamp::now();
        n.durationMs = 2000;
        n.turns = {NoteTurn{"you", 0, 2000, title + " said"}};
        b->sync.notes.create(n);
        return n;
    }
    void renameOnB(const QUuid& id, const QString& title)
    {
        ASSERT_TRUE(b->sync.notes.update(id, [&](Note& n) {
            n.title = title;
            n.titleEdited = true;
        }));
    }
    // A note deleted in the web library, as another client of the account deletes it: a
    // computer sends no deletion of its notes.
    void deleteOnWeb(const QUuid& id)
    {
        const QString webId = Json::uuidText(id).toLower();
        qint64 version = 0;
        for (const QJsonValue& v : web())
            if (v["id"].toString() == webId)
                version = v["version"].toInteger();
        ASSERT_GT(version, 0);
        const QJsonObject body{
            {"action", "workspace-save"},
            {"accountId", account},
            {"record", QJsonObject{{"id", webId}, {"kind", "note"}, {"deleted", true}}},
            {"expectedVersion", version},
            {"mutationId", Json::uuidText(QUuid::createUuid())}};
        const HttpResponse removed = post("account", Json::canonical(body), headers());
        ASSERT_EQ(removed.status, 200) << removed.body.toStdString();
    }
    QJsonArray web()
    {
        const QJsonObject body{
            {"action", "workspace-read"}, {"accountId", account}, {"sinceRevision", -1}};
        return json(post("account", Json::canonical(body), headers())).value("records").toArray();
    }
    QList<QPair<QByteArray, QByteArray>> headers() const
    {
        return {{"Content-Type", "application/json"}, {"Authorization", authorization()}};
    }

    // The titles of the rows the window's list shows.
    QStringList rows() const
    {
        QStringList out;
        for (const NoteRow* row : screen->list()->rows())
            out << row->content().title;
        out.sort();
        return out;
    }
    NoteDetailView* page() const { return qobject_cast<NoteDetailView*>(screen->notePage()); }
    // Every store step queued so far has run and been published: a highlight of the recording,
    // which goes through the same worker, is shown.
    bool storeSettled()
    {
        const QUuid id = notes->recording()->noteID;
        const auto count = [&] {
            for (const Note& n : notes->notes())
                if (n.id == id)
                    return n.highlights.size();
            return std::size_t(0);
        };
        const std::size_t before = count();
        notes->addHighlight();
        return waitUntil([&] { return count() > before; });
    }

    ModelSide side;
    AppModelTest::SilentNotes silent;
    QString account;
    std::unique_ptr<Computer> b;
    std::unique_ptr<WorkspaceSync> syncA;
    std::unique_ptr<NotesModel> notes;
    std::unique_ptr<MainWindowController> window;
    NotesScreen* screen = nullptr;
};

} // namespace

// A note added, renamed and deleted on another computer: A's list and open note page follow,
// and a menu or a sheet open on the page stays open while the note changes under it.
TEST_F(WorkspaceNotesWindow, ANoteFromAnotherComputerIsAddedChangedAndDeletedInTheWindow)
{
    passA();
    const Note standup = addOnB("Standup");
    passB();
    passA();
    ASSERT_TRUE(waitUntil([&] { return rows() == QStringList{"Standup"}; }))
        << rows().join('|').toStdString();

    // Its page, with the page's menu open.
    notes->select(standup.id);
    ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
    const QPointer<NoteDetailView> shown = page();
    shown->moreButton()->click();
    ASSERT_TRUE(waitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }));
    const QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());

    renameOnB(standup.id, "Standup, edited on B");
    passB();
    passA();
    ASSERT_TRUE(waitUntil(
        [&] { return shown && shown->titleLabel()->accessibleName() == "Standup, edited on B"; }));
    EXPECT_EQ(page(), shown.data()) << "the page was made again";
    EXPECT_TRUE(menu && menu->isVisible()) << "the open menu went";

    // The delete confirmation, a sheet of the page, open through a second change.
    for (QAction* item : menu->actions())
        if (item->text() == QStringLiteral("Delete…"))
            item->trigger();
    ASSERT_TRUE(
        waitUntil([&] { return shown->confirmation() && shown->confirmation()->isVisible(); }));
    const QPointer<QMessageBox> sheet = shown->confirmation();
    renameOnB(standup.id, "Standup, edited twice on B");
    passB();
    passA();
    ASSERT_TRUE(waitUntil([&] {
        return shown && shown->titleLabel()->accessibleName() == "Standup, edited twice on B";
    }));
    EXPECT_TRUE(sheet && sheet->isVisible()) << "the open sheet went";
    sheet->reject();

    // Deleted in the web library: the page goes back to the list, which no longer has it.
    deleteOnWeb(standup.id);
    passA();
    ASSERT_TRUE(waitUntil([&] { return !shown && screen->mode() == NotesScreen::Mode::list; }));
    EXPECT_EQ(notes->selectedID(), std::nullopt);
    EXPECT_EQ(rows(), QStringList{});
    EXPECT_FALSE(notes->store().load(standup.id));
}

// While A records, its passes still store what B sent, but the window's notes stay as they were;
// the first pass after the recording shows them.
TEST_F(WorkspaceNotesWindow, DuringARecordingTheNotesAreShownOnlyAfterIt)
{
    const Note kept = addOnB("Kept");
    const Note gone = addOnB("Gone");
    passB();
    passA();
    ASSERT_TRUE(waitUntil([&] {
        return rows() == QStringList{"Gone", "Kept"};
    })) << rows().join('|').toStdString();

    notes->requestRecording();
    ASSERT_TRUE(TaskRunner::run(notes->startRecording(NoteSource::room)));
    notes->select(std::nullopt); // the list, with the live row
    ASSERT_TRUE(waitUntil([&] { return screen->mode() == NotesScreen::Mode::list; }));
    const QStringList during = rows();
    ASSERT_EQ(during.size(), 3) << during.join('|').toStdString();

    const Note added = addOnB("Added");
    renameOnB(kept.id, "Kept, edited on B");
    passB();
    deleteOnWeb(gone.id);
    passA();
    EXPECT_TRUE(notes->store().load(added.id)) << "the pass did not store B's note";
    EXPECT_FALSE(notes->store().load(gone.id));
    ASSERT_TRUE(storeSettled());
    EXPECT_EQ(rows().join('|').toStdString(), during.join('|').toStdString());

    notes->stopRecording();
    ASSERT_FALSE(notes->recording());
    passA();
    ASSERT_TRUE(waitUntil([&] {
        const QStringList now = rows();
        return now.contains("Added") && now.contains("Kept, edited on B") &&
               !now.contains("Gone") && now.size() == 3;
    })) << rows().join('|').toStdString();
}
