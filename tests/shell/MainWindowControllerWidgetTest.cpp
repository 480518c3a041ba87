/*
 * Drives a MainWindowController through showing, closing, minimizing and its menus, and checks
 * what becomes of its window. The fixture's make() gives the controller a page factory and
 * callbacks that count or record into fixture fields, so a test acts on the controller and then
 * reads those fields. Closed windows are deleted later rather than at once, so tests hold them in
 * a QPointer and wait with windowGivenBack(). Controllers made in one test share the fixture's
 * defaults, which is how a saved frame passes from one to the next.
 */
#include "platform/Defaults.h"
#include "shell/MainWindowController.h"
#include "support/Wait.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

class MainWindowControllerTest : public testing::Test
{
protected:
    // The factory and callbacks write to the fixture, so the controller must not outlive it; tests
    // keep it in a local. The callbacks are set after construction, so nothing reported by the
    // constructor is counted.
    std::unique_ptr<MainWindowController> make()
    {
        auto controller = std::make_unique<MainWindowController>(*m_defaults, [this] {
            ++m_made;
            m_edit = new QLineEdit;
            return m_edit.data();
        });
        controller->onSelectSection = [this](AppSection s) { m_sections.push_back(s); };
        controller->onVisibilityChanged = [this] { ++m_visibilityChanges; };
        return controller;
    }
    // Takes the first action under the menu bar whose title matches exactly, whatever menu it is
    // in; a title not found is recorded as a failure.
    QAction* action(MainWindowController& controller, const QString& title)
    {
        for (QAction* item : controller.window()->menuBar()->findChildren<QAction*>())
            if (item->text() == title)
                return item;
        ADD_FAILURE() << "no menu item " << title.toStdString();
        return nullptr;
    }

    std::unique_ptr<Defaults> m_defaults = Defaults::inMemory();
    // Counts runs of the page factory, which shows how many times a window's content was made.
    int m_made = 0;
    int m_visibilityChanges = 0;
    std::vector<AppSection> m_sections;
    // Becomes null when the field is deleted, which shows that the content went with its window.
    QPointer<QLineEdit> m_edit;
};

} // namespace

// Deferred deletions run once the event loop is back at the level they were asked from.
static bool windowGivenBack(const QPointer<QMainWindow>& window)
{
    return waitUntil([&] {
        // A null receiver delivers the waiting deletions of all objects, not only the window's.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.isNull();
    });
}

TEST_F(MainWindowControllerTest, TheWindowIsMadeWhenShownAndGivenBackWithItsPagesOnceClosed)
{
    auto controller = make();
    QPointer<QMainWindow> window = controller->window();
    EXPECT_EQ(m_made, 1);
    EXPECT_FALSE(controller->isVisible()) << "made hidden";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ondrel"));

    controller->show(AppSection::home);
    EXPECT_TRUE(controller->isVisible());
    // Measured on the central widget, so the menu bar's height is not part of the 1120 by 720.
    EXPECT_EQ(window->centralWidget()->size(), QSize(1120, 720));
    // It cannot be made smaller than its minimum content area.
    window->resize(200, 200);
    EXPECT_GE(window->centralWidget()->width(), 940);
    EXPECT_GE(window->centralWidget()->height(), 600);

    window->close();
    EXPECT_FALSE(controller->isVisible());
    ASSERT_TRUE(windowGivenBack(window)) << "the closed window was kept";
    EXPECT_TRUE(m_edit.isNull()) << "its content was kept";
    // Asking for the window after a close does not make a new one; the show() below does, which
    // brings m_made to 2.
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_FALSE(controller->isVisible());
    EXPECT_FALSE(controller->isMiniaturized());

    controller->show(AppSection::settings);
    EXPECT_TRUE(controller->isVisible());
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(m_made, 2);
    EXPECT_FALSE(m_edit.isNull());
    EXPECT_EQ(m_sections, (std::vector{AppSection::home, AppSection::settings}));

    // Hidden from its menu, it goes too; minimized, it stays.
    window = controller->window();
    controller->orderOut();
    ASSERT_TRUE(windowGivenBack(window));
    controller->show(AppSection::home);
    window = controller->window();
    window->showMinimized();
    // Runs waiting events and deletions, so a window given up on minimizing would be gone by the
    // check below.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(controller->window(), window.data());
}

// A window whose dialog is running its own loop is never deleted under it: a close asked from
// inside that loop leaves the window for a later close.
TEST_F(MainWindowControllerTest, AWindowUnderARunningDialogIsNotDeleted)
{
    auto controller = make();
    controller->show(AppSection::home);
    QPointer<QMainWindow> window = controller->window();
    // As a child of the window the dialog would be deleted with it, in the middle of its own
    // exec().
    auto* dialog = new QDialog(window); // the window's own, as a sheet is
    // Starts false: were the dialog deleted with its window, the inner timer would never fire and
    // the test would fail.
    bool keptWhileRunning = false;
    // Fires only once exec() runs its loop, so the close is asked from inside it.
    QTimer::singleShot(0, dialog, [&] {
        controller->orderOut();
        // Leaves the controller 50 ms to act on the close, then forces waiting deletions, so the
        // window is seen to survive both.
        QTimer::singleShot(50, dialog, [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            keptWhileRunning = !window.isNull() && window == controller->window();
            // Ends exec(); until then the locals captured by reference stay alive.
            dialog->reject();
        });
    });
    dialog->exec();
    EXPECT_TRUE(keptWhileRunning);
    ASSERT_FALSE(window.isNull());
    // Shown and closed again once the dialog is gone, it is given back.
    controller->show(AppSection::home);
    window->close();
    EXPECT_TRUE(windowGivenBack(window));
}

TEST_F(MainWindowControllerTest, ShowingClosingMinimizingAndRestoringReportVisibility)
{
    auto controller = make();
    controller->show(AppSection::home);
    // Read without running events in between: the show has reported by the time it returns, as has
    // the minimize below.
    EXPECT_EQ(m_visibilityChanges, 1);

    controller->window()->showMinimized();
    EXPECT_TRUE(controller->isMiniaturized());
    EXPECT_EQ(m_visibilityChanges, 2);
    controller->show(AppSection::history); // restores
    EXPECT_FALSE(controller->isMiniaturized());
    EXPECT_GE(m_visibilityChanges, 4) << "the restore and the show each report";

    // The count so far is only known to be at least 4, so the close is measured from here. It
    // reports nothing at once and exactly one change later, when events run.
    const int before = m_visibilityChanges;
    controller->window()->close();
    EXPECT_EQ(m_visibilityChanges, before) << "reported once the window has closed";
    EXPECT_TRUE(waitUntil([&] { return m_visibilityChanges == before + 1; }))
        << m_visibilityChanges - before;
}

TEST_F(MainWindowControllerTest, TheFrameIsKeptAndBroughtBackOntoAPresentScreen)
{
    {
        // The block ends the first controller, so the frame read back by the next one can only
        // come from the shared defaults.
        auto controller = make();
        controller->show(AppSection::home);
        controller->window()->setGeometry(40, 50, 1000, 700);
        controller->window()->close();
    }
    // The key is written out instead of taken from frameKey, so a change of the key fails here.
    // The value is x, y, width and height: 40 50 1000 700.
    EXPECT_EQ(m_defaults->string(QStringLiteral("KelvaneMainWindowV1")),
              QStringLiteral("40 50 1000 700"));
    EXPECT_EQ(make()->window()->geometry(), QRect(40, 50, 1000, 700));

    // Left on a screen that is gone.
    m_defaults->setString(MainWindowController::frameKey, QStringLiteral("5000 -3000 1000 700"));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect placed = make()->window()->geometry();
    EXPECT_EQ(placed.size(), QSize(1000, 700));
    // Only the top left corner has to be on the screen; the size is kept, so a small screen may
    // not hold the whole window.
    EXPECT_TRUE(available.contains(placed.topLeft())) << placed.x() << "," << placed.y();

    // Unreadable frames are ignored.
    for (const char* text : {"1 2 3", "a b c d", "0 0 0 700", "1 2 3 4 5"}) {
        SCOPED_TRACE(text);
        // In order: too few numbers, no numbers, a width of 0, and one number too many. None gives
        // a frame.
        EXPECT_FALSE(MainWindowController::parseFrame(QString::fromLatin1(text)));
    }
}

TEST_F(MainWindowControllerTest, TheMenuBar)
{
    auto controller = make();
    // Title and key of each item in order; "-" is a separator.
    const std::vector<std::pair<QString, QStringList>> expected = {
        {QStringLiteral("Ondrel"),
         {QStringLiteral("About Ondrel|"), QStringLiteral("-"), QStringLiteral("Settings…|Ctrl+,"),
          QStringLiteral("-"), QStringLiteral("Hide Ondrel|Ctrl+H"), QStringLiteral("-"),
          QStringLiteral("Quit Ondrel|Ctrl+Q")}},
        {QStringLiteral("Edit"),
         {QStringLiteral("Undo|Ctrl+Z"), QStringLiteral("Redo|Ctrl+Shift+Z"), QStringLiteral("-"),
          QStringLiteral("Cut|Ctrl+X"), QStringLiteral("Copy|Ctrl+C"),
          QStringLiteral("Paste|Ctrl+V"), QStringLiteral("Select All|Ctrl+A")}},
        {QStringLiteral("Window"),
         {QStringLiteral("Close|Ctrl+W"), QStringLiteral("Minimize|Ctrl+M")}},
        {QStringLiteral("Help"), {QStringLiteral("Ondrel Help|F1")}},
    };
    std::vector<std::pair<QString, QStringList>> actual;
    for (QAction* top : controller->window()->menuBar()->actions()) {
        QStringList items;
        // Gives "Quit Ondrel|Ctrl+Q", or "About Ondrel|" for an item without a key. toString()
        // uses the portable form by default, so the keys read the same in every language.
        for (QAction* item : top->menu()->actions())
            items << (item->isSeparator()
                          ? QStringLiteral("-")
                          : item->text() + QLatin1Char('|') + item->shortcut().toString());
        actual.emplace_back(top->text(), items);
    }
    EXPECT_EQ(actual, expected);

    QStringList called;
    // The menus exist by now, so the items have to look up these callbacks when triggered, not
    // when built.
    controller->onAbout = [&] { called << QStringLiteral("about"); };
    controller->onSettings = [&] { called << QStringLiteral("settings"); };
    controller->onQuit = [&] { called << QStringLiteral("quit"); };
    controller->onHelp = [&] { called << QStringLiteral("help"); };
    // The titles are decoded as UTF-8 because of the ellipsis in "Settings…"; action() needs an
    // exact match.
    for (const char* title : {"About Ondrel", "Settings…", "Quit Ondrel", "Ondrel Help"})
        action(*controller, QString::fromUtf8(title))->trigger();
    EXPECT_EQ(called, (QStringList{QStringLiteral("about"), QStringLiteral("settings"),
                                   QStringLiteral("quit"), QStringLiteral("help")}));

    controller->show(AppSection::home);
    action(*controller, QStringLiteral("Minimize"))->trigger();
    EXPECT_TRUE(controller->isMiniaturized());
    // Each of these items takes the window off the screen, so it is shown again before the next
    // one is tried.
    controller->show(AppSection::home);
    action(*controller, QStringLiteral("Hide Ondrel"))->trigger();
    EXPECT_FALSE(controller->isVisible());
    controller->show(AppSection::home);
    action(*controller, QStringLiteral("Close"))->trigger();
    EXPECT_FALSE(controller->isVisible());
}

TEST_F(MainWindowControllerTest, EditItemsActOnTheFocusedField)
{
    auto controller = make();
    controller->show(AppSection::home);
    QApplication::setActiveWindow(controller->window());
    m_edit->setFocus();
    // The edit items work on the focused field, and focus may arrive only after events have run.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == m_edit; }));
    m_edit->insert(QStringLiteral("Grüße"));

    action(*controller, QStringLiteral("Select All"))->trigger();
    EXPECT_EQ(m_edit->selectedText(), QStringLiteral("Grüße"));
    // Also fills the clipboard that Paste reads at the end. Undo takes back the cut alone and Redo
    // repeats it, so the field is empty before Paste and the final text can only come from the
    // clipboard.
    action(*controller, QStringLiteral("Cut"))->trigger();
    EXPECT_EQ(m_edit->text(), QString());
    action(*controller, QStringLiteral("Undo"))->trigger();
    EXPECT_EQ(m_edit->text(), QStringLiteral("Grüße"));
    action(*controller, QStringLiteral("Redo"))->trigger();
    EXPECT_EQ(m_edit->text(), QString());
    action(*controller, QStringLiteral("Paste"))->trigger();
    EXPECT_EQ(m_edit->text(), QStringLiteral("Grüße"));
}
