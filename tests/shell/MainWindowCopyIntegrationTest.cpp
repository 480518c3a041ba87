#include "desktop/TargetProcess.h"
#include "notes/store/NoteExport.h"
#include "pages/HistoryView.h"
#include "pages/WordSuggestionReview.h"
#include "pages/notes/NoteDetailView.h"
#include "pages/notes/NotePageFixture.h"
#include "platform/Defaults.h"
#include "shell/MainWindowController.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolButton>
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

// Waits until the X selection holds the text; false with what it held instead.
testing::AssertionResult holds(const QString& selection, const QString& text)
{
    QString read;
    if (waitUntil([&] { return (read = xSelection(selection)) == text; }))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << selection.toStdString() << " holds [" << read.toStdString() << "]";
}

QAction* menuItem(QMainWindow* window, const QString& title)
{
    for (QAction* item : window->menuBar()->findChildren<QAction*>())
        if (item->text() == title)
            return item;
    return nullptr;
}

// The shown label that reads `text` (rich text labels carry it as their accessible name).
QLabel* labelReading(QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisible() && (label->text() == text || label->accessibleName() == text))
            return label;
    return nullptr;
}

} // namespace

// Every text the user can select in the window's pages, each a label: the note's summary, an
// action item, a decision, an answer, a dictation waiting in History, and a spelling's example in
// the Words sheet. Part of it dragged over is the X primary selection; Ctrl+C and Edit → Copy put
// it on the clipboard, and Ctrl+A and Edit → Select All take the whole text, as another program
// reads them.
TEST(MainWindowCopy, EveryTextThatCanBeSelectedIsCopiedWithTheWindowsMenu)
{
    if (TestEnvironment::require("DISPLAY").isEmpty())
        GTEST_SKIP();
    Note note = readyNote();
    note.summary->overview->text = QStringLiteral("The launch moves to Friday.");
    const std::vector<NoteQuestion> questions{
        question(QStringLiteral("Who writes the notes?"),
                 NoteQuestion::State::answered({{QStringLiteral("You write the release notes."),
                                                 30'000, QStringLiteral("I will write it up")}}))};
    TranscriptEntry waiting;
    waiting.id = QUuid::createUuid();
    waiting.createdAt = Timestamp::fromUnixSeconds(1'765'000'000);
    waiting.text = QStringLiteral("Push the branch to GitHub tonight.");
    WordSuggestion spelling;
    spelling.forms = {QStringLiteral("git hub")};
    spelling.preferred = QStringLiteral("GitHub");
    spelling.example = QStringLiteral("Push it to git hub now.");

    struct Case
    {
        const char* name;
        QString text;
        // The page in the window; a sheet over it opens once the window shows.
        std::function<QWidget*()> page;
        std::function<QWidget*(QWidget* window)> sheet;
    };
    RecordedActions recorded;
    const auto notePage = [&] {
        return new NoteDetailView(
            {note, NoteTab::summary, false, std::nullopt, note.createdAt, questions},
            recorded.actions(), {}, nullptr, nullptr);
    };
    const std::vector<Case> cases = {
        {"summary", QStringLiteral("The launch moves to Friday."), notePage, {}},
        {"action item", QStringLiteral("Write up the release notes"), notePage, {}},
        {"decision", QStringLiteral("Ship on Friday"), notePage, {}},
        {"answer", QStringLiteral("You write the release notes."), notePage, {}},
        {"history",
         waiting.text,
         [&] {
             return new PendingHistoryRow(waiting, false, false, QStringLiteral("Ondrel"), [] {});
         },
         {}},
        {"words", spelling.example, [] { return new QWidget; },
         [&](QWidget* window) -> QWidget* {
             auto* sheet = new WordSuggestionReview(
                 spelling, [](const QString&, const QStringList&) { return true; }, false, window);
             // Its example shown before it opens: the sheet comes up at its final size.
             sheet->exampleDisclosure()->click();
             sheet->open();
             return sheet;
         }},
    };
    auto defaults = Defaults::inMemory();
    for (const Case& c : cases) {
        MainWindowController controller(*defaults, c.page);
        controller.show(AppSection::home);
        QMainWindow* window = controller.window();
        QWidget* shown = window;
        if (c.sheet)
            shown = c.sheet(window);
        QApplication::setActiveWindow(shown);
        QLabel* label = nullptr;
        // A note's summary is built again once its groups are sorted out, off the main thread.
        ASSERT_TRUE(waitUntil([&] {
            label = labelReading(shown, c.text);
            return shown->isActiveWindow() && label &&
                   (!shown->findChild<NoteDetailView*>() ||
                    labelReading(shown, QStringLiteral("Ship on Friday")));
        })) << c.name;
        QWindow* handle = shown->windowHandle();
        // From before the first character to the middle of the text, on its first line.
        const int line = label->alignment() & Qt::AlignVCenter
                             ? label->height() / 2
                             : label->contentsRect().top() + label->fontMetrics().height() / 2;
        const QPoint from = label->mapTo(shown, QPoint(1, line));
        const QPoint to =
            label->mapTo(shown, QPoint(label->fontMetrics().horizontalAdvance(c.text) / 2, line));
        QTest::mousePress(handle, Qt::LeftButton, {}, from);
        QTest::mouseMove(handle, to);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, to);
        QString dragged;
        EXPECT_TRUE(waitUntil([&] {
            dragged = xSelection(QStringLiteral("primary"));
            return !dragged.isEmpty() && c.text.startsWith(dragged) && dragged != c.text;
        })) << c.name
            << ": primary holds [" << dragged.toStdString() << "]";

        const auto cleared = [&] {
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            return holds(QStringLiteral("clipboard"), QStringLiteral("before"));
        };
        EXPECT_TRUE(cleared()) << c.name;
        QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
        EXPECT_TRUE(holds(QStringLiteral("clipboard"), dragged)) << c.name << ": Ctrl+C";
        EXPECT_TRUE(cleared()) << c.name;
        ASSERT_TRUE(menuItem(window, QStringLiteral("Copy"))) << c.name;
        menuItem(window, QStringLiteral("Copy"))->trigger();
        EXPECT_TRUE(holds(QStringLiteral("clipboard"), dragged)) << c.name << ": Edit → Copy";

        QTest::keyClick(handle, Qt::Key_A, Qt::ControlModifier);
        EXPECT_TRUE(holds(QStringLiteral("primary"), c.text)) << c.name << ": Ctrl+A";
        QTest::keyClick(handle, Qt::Key_C, Qt::ControlModifier);
        EXPECT_TRUE(holds(QStringLiteral("clipboard"), c.text)) << c.name << ": Ctrl+A, Ctrl+C";
        // A click drops the selection; the menu's Select All takes the whole text again.
        QTest::mouseClick(handle, Qt::LeftButton, {}, to);
        ASSERT_TRUE(menuItem(window, QStringLiteral("Select All"))) << c.name;
        menuItem(window, QStringLiteral("Select All"))->trigger();
        EXPECT_TRUE(holds(QStringLiteral("primary"), c.text)) << c.name << ": Edit → Select All";
        EXPECT_TRUE(cleared()) << c.name;
        menuItem(window, QStringLiteral("Copy"))->trigger();
        EXPECT_TRUE(holds(QStringLiteral("clipboard"), c.text))
            << c.name << ": Edit → Select All, Edit → Copy";
        if (c.sheet)
            delete shown;
    }
}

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
