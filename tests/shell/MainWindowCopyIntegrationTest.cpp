#include "desktop/TargetProcess.h"
#include "notes/store/NoteExport.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotePageFixture.h"
#include "platform/Defaults.h"
#include "shell/MainWindowController.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

using namespace NotePageTest;

namespace {

// What another program reads from an X selection ("clipboard" or "primary").
QString xSelection(const QString& selection)
{
    return QString::fromUtf8(runServingEvents(
        QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), selection}));
}

} // namespace

// A note's transcript in the real window, under its menu bar: text selected with the mouse is the
// X primary selection, and Ctrl+C, Ctrl+A, Edit → Copy, Edit → Select All and the context menu
// copy and select it, as another program reads it from the clipboard.
TEST(MainWindowCopy, PassageTextIsSelectedAndCopiedWithTheWindowsMenu)
{
    if (TestEnvironment::require("DISPLAY").isEmpty())
        GTEST_SKIP();
    auto defaults = Defaults::inMemory();
    RecordedActions recorded;
    const Note note = readyNote();
    NoteDetailView* page = nullptr;
    MainWindowController controller(*defaults, [&] {
        page =
            new NoteDetailView({note, NoteTab::transcript, false, std::nullopt, note.createdAt, {}},
                               recorded.actions(), {}, nullptr, nullptr);
        return page;
    });
    controller.show(AppSection::home);
    QMainWindow* window = controller.window();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(waitUntil([&] {
        return window->isActiveWindow() && page->transcriptTab() &&
               page->transcriptTab()->passages()->turnAt(3);
    }));
    QWindow* handle = window->windowHandle();
    const auto at = [&](qsizetype index, const QString& before) {
        return passagePoint(page->transcriptTab(), index, before, window);
    };
    const auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(handle, Qt::LeftButton, {}, from);
        QTest::mouseMove(handle, to);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, to);
    };
    const auto editItem = [&](const QString& title) {
        for (QAction* item : window->menuBar()->findChildren<QAction*>())
            if (item->text() == title)
                return item;
        return static_cast<QAction*>(nullptr);
    };
    // Waits until the X selection holds the text; false with what it held instead.
    const auto holds = [&](const QString& selection, const QString& text) {
        QString read;
        if (waitUntil([&] { return (read = xSelection(selection)) == text; }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << selection.toStdString() << " holds [" << read.toStdString() << "]";
    };
    const QString twoPassages =
        QStringLiteral("[0:08] You: Thanks. We ship the release on Friday, after review.\n"
                       "[0:12] Computer audio: Then the");
    const QString whole = NoteExport::transcript(note);

    drag(at(1, QString()), at(1, QStringLiteral("Thanks. We")));
    EXPECT_TRUE(holds(QStringLiteral("primary"), QStringLiteral("Thanks. We")));
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(holds(QStringLiteral("clipboard"), QStringLiteral("Thanks. We")));

    drag(at(1, QString()), at(2, QStringLiteral("Then the")));
    EXPECT_TRUE(holds(QStringLiteral("primary"), twoPassages));
    ASSERT_TRUE(editItem(QStringLiteral("Copy")));
    editItem(QStringLiteral("Copy"))->trigger();
    EXPECT_TRUE(holds(QStringLiteral("clipboard"), twoPassages));

    QTest::keyClick(handle, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(holds(QStringLiteral("primary"), whole));
    QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(holds(QStringLiteral("clipboard"), whole));

    // A click drops the selection; the menu's Select All takes every passage again.
    QTest::mouseClick(handle, Qt::LeftButton, {}, at(3, QStringLiteral("I")));
    ASSERT_TRUE(editItem(QStringLiteral("Select All")));
    editItem(QStringLiteral("Select All"))->trigger();
    EXPECT_TRUE(holds(QStringLiteral("primary"), whole));

    // The context menu of a passage.
    drag(at(3, QString()), at(3, QStringLiteral("I will")));
    QTest::mouseClick(handle, Qt::RightButton, {}, at(3, QStringLiteral("I")));
    ASSERT_TRUE(waitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }))
        << "no context menu";
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QStringList items;
    for (QAction* item : menu->actions())
        items << item->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Copy"), QStringLiteral("Select All")}));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[0]).center());
    EXPECT_TRUE(holds(QStringLiteral("clipboard"), QStringLiteral("I will")));
}
