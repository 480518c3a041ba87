// Questions and menus that run a loop of their own inside a note page's sheets: the notes shortcut
// drops the page while one is open, and neither the program nor the recording goes with it.
#include "audio/NoteAudioSource.h"
#include "desktop/DesktopFakes.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotesFixture.h"
#include "pages/notes/NotesScreen.h"
#include "support/TaskRunner.h"
#include "support/Wait.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace NotesFixture;

// A microphone that delivers 20 ms of silence every 20 ms, as a quiet room does.
class QuietRoom final : public NoteAudioSource
{
public:
    ~QuietRoom() override { stop(); }
    QString displayName() const override { return QStringLiteral("Desk microphone"); }
    void start() override
    {
        m_thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (onSamples)
                    onSamples(std::vector<float>(320, 0.0f));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void stop() override
    {
        m_thread.request_stop();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::jthread m_thread;
};

// A live controller with a "This room" recording running, and the screen at another note's page.
struct RecordingWithAnotherNote
{
    Controller controller{true, [](NotesEnvironment& env) {
                              env.makeMicrophone = [](bool) {
                                  return std::make_shared<QuietRoom>();
                              };
                              env.systemAudioSupported = [] { return false; };
                              env.requestMicrophone = []() -> QCoro::Task<bool> { co_return true; };
                              env.freeBytes = [] { return std::optional<qint64>(1'000'000'000); };
                              env.detectCall = [] { return CallHint{}; };
                              env.beginActivity = [](const QString&) {
                                  return NotesEnvironment::Activity(std::make_shared<int>(0));
                              };
                          }};
    NotesModel* notes = controller.model.get();
    FakeClipboard clipboard;
    std::unique_ptr<NotesScreen> screen;
    Note other = readyNote(QStringLiteral("Budget review"));

    RecordingWithAnotherNote()
    {
        // Long enough for the transcript to scroll.
        for (int i = 1; i < 200; ++i)
            other.turns.push_back({"you", i * 5000, i * 5000 + 4000, "Hello there, again."});
        controller.store->create(other);
        screen = std::make_unique<NotesScreen>(
            *notes, NotesActions::live(*notes, [] {}), [] { return Timestamp::now(); },
            NoteDetailView::factory(&clipboard));
        screen->resize(1000, 700);
        screen->show();
    }

    // False when the recording did not start or the other note's page did not open.
    bool start()
    {
        bool loaded = false;
        QCoro::connect(notes->load(), notes, [&] { loaded = true; });
        if (!waitUntil([&] { return loaded; }))
            return false;
        notes->requestRecording();
        if (!TaskRunner::run(notes->startRecording(NoteSource::room)) || !notes->recording())
            return false;
        notes->select(other.id);
        return page() != nullptr;
    }

    NoteDetailView* page() const { return qobject_cast<NoteDetailView*>(screen->notePage()); }

    // The page's "Save as text file…" dialog, open at `folder`.
    QFileDialog* openSaveDialog(const QString& folder)
    {
        std::unique_ptr<QMenu> share = page()->makeShareMenu();
        for (QAction* item : share->actions())
            if (item->text() == QStringLiteral("Save as text file…"))
                item->trigger();
        QFileDialog* dialog = screen->window()->findChild<QFileDialog*>();
        if (dialog) {
            dialog->setOption(QFileDialog::DontUseNativeDialog);
            dialog->setDirectory(folder);
        }
        return dialog;
    }
};

// Runs `step` once from the loop of the first question or menu that `match` accepts, as it shows.
void onceShown(std::function<bool(QWidget*)> match, std::function<void(QWidget*)> step)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, match, step] {
        QWidgetList shown = QApplication::topLevelWidgets();
        if (QWidget* popup = QApplication::activePopupWidget())
            shown.prepend(popup);
        for (QWidget* window : shown)
            if (window->isVisible() && match(window)) {
                poll->stop();
                poll->deleteLater();
                step(window);
                return;
            }
    });
    poll->start();
}

bool asks(QWidget* window, const QString& question)
{
    auto* box = qobject_cast<QMessageBox*>(window);
    return box && box->text().contains(question);
}

bool offers(QWidget* window, const QString& item)
{
    if (auto* menu = qobject_cast<QMenu*>(window))
        for (QAction* action : menu->actions())
            if (action->text().remove('&') == item)
                return true;
    return false;
}

void rightClick(QWidget* widget, QPoint at)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
}

QAbstractItemView* fileList(QFileDialog* dialog)
{
    return dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
}

// Every loop a note page can have running when the notes shortcut comes, with a recording running:
// the save dialog's own questions (replace a file that exists, delete a file from its list) and
// its list's menu, and the menu of the page's own scroll bar. The shortcut selects the recording
// and drops the page under the loop; the program goes on, nothing is written or deleted, and the
// recording runs on.
TEST(NotePageLoops, TheNotesShortcutDropsThePageUnderALoopOfItsOwn)
{
    struct Case
    {
        const char* name;
        std::function<bool(QWidget*)> shown;
        // Opens what runs the loop; returns when the loop has returned.
        std::function<void(NoteDetailView*, QFileDialog*, const QString& existing)> open;
    };
    const std::vector<Case> cases = {
        {"replace question",
         [](QWidget* w) { return asks(w, "already exists.\nDo you want to replace it?"); },
         [](NoteDetailView*, QFileDialog* dialog, const QString& existing) {
             dialog->selectFile(existing);
             static_cast<QDialog*>(dialog)->accept();
         }},
        {"delete question", [](QWidget* w) { return asks(w, "Are you sure you want to delete"); },
         [](NoteDetailView*, QFileDialog* dialog, const QString&) {
             QAbstractItemView* list = fileList(dialog);
             list->setFocus();
             list->setCurrentIndex(list->model()->index(0, 0, list->rootIndex()));
             QTest::keyClick(list, Qt::Key_Delete);
         }},
        {"file list menu", [](QWidget* w) { return offers(w, "Delete"); },
         [](NoteDetailView*, QFileDialog* dialog, const QString&) {
             rightClick(fileList(dialog)->viewport(), QPoint(5, 5));
         }},
        {"scroll bar menu", [](QWidget* w) { return offers(w, "Scroll here"); },
         [](NoteDetailView* page, QFileDialog* dialog, const QString&) {
             dialog->close();
             page->tabButtons()[1]->click();
             QScrollBar* bar = nullptr;
             waitUntil([&] {
                 for (QScrollBar* each : page->findChildren<QScrollBar*>())
                     if (each->isVisible() && each->orientation() == Qt::Vertical)
                         bar = each;
                 return bar != nullptr;
             });
             ASSERT_TRUE(bar) << "no scroll bar";
             rightClick(bar, QPoint(2, 2));
         }},
    };
    for (const Case& c : cases) {
        RecordingWithAnotherNote s;
        ASSERT_TRUE(s.start()) << c.name;
        const QUuid recordingID = s.notes->recording()->noteID;
        QTemporaryDir target;
        const QString existing = target.filePath(QStringLiteral("Budget review.txt"));
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("kept") == 4) << c.name;
        file.close();
        QPointer<QFileDialog> dialog = s.openSaveDialog(target.path());
        ASSERT_TRUE(dialog) << c.name;
        // The list holds the file before anything is asked of it.
        ASSERT_TRUE(waitUntil([&] {
            QAbstractItemView* list = fileList(dialog);
            return list && list->model()->rowCount(list->rootIndex()) == 1;
        })) << c.name;

        bool shown = false;
        bool dropped = false;
        onceShown(c.shown, [&](QWidget*) {
            shown = true;
            // The notes shortcut.
            s.notes->requestRecording();
            dropped = s.page() == nullptr;
        });
        bool returned = false;
        QTimer::singleShot(0, [&] {
            c.open(s.page(), dialog, existing);
            returned = true;
        });
        ASSERT_TRUE(waitUntil([&] { return returned; })) << c.name;
        EXPECT_TRUE(shown) << c.name;
        EXPECT_TRUE(dropped) << c.name;
        EXPECT_EQ(s.screen->mode(), NotesScreen::Mode::live) << c.name;
        // What was open went with the page, unanswered.
        EXPECT_TRUE(waitUntil([&] { return !dialog; })) << c.name;
        EXPECT_FALSE(QApplication::activeModalWidget()) << c.name;
        EXPECT_FALSE(QApplication::activePopupWidget()) << c.name;
        QFile kept(existing);
        EXPECT_TRUE(kept.open(QIODevice::ReadOnly) && kept.readAll() == "kept") << c.name;
        // The recording runs on: its clock moves.
        ASSERT_TRUE(s.notes->recording()) << c.name;
        EXPECT_EQ(s.notes->recording()->noteID, recordingID) << c.name;
        const qint64 then = s.notes->recording()->elapsedMs;
        EXPECT_TRUE(waitUntil([&] {
            return s.notes->recording() && s.notes->recording()->elapsedMs > then;
        })) << c.name;
        s.notes->stopRecording();
    }
}

} // namespace
