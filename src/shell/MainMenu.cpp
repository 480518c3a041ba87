#include "shell/MainMenu.h"

#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>

namespace {

// Runs the edit slot ("copy", "undo", ...) of the focused widget when it has one: line edits,
// text edits and the like.
void editFocused(const char* slot)
{
    QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return;
    const QByteArray signature = QByteArray(slot) + "()";
    if (focused->metaObject()->indexOfMethod(signature.constData()) >= 0)
        QMetaObject::invokeMethod(focused, slot);
}

void add(QMenu* menu, const QString& title, const QKeySequence& key, std::function<void()> run)
{
    QAction* action = menu->addAction(title);
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, menu, [run = std::move(run)] {
        if (run)
            run();
    });
}

} // namespace

void MainMenu::install(QMainWindow& window, Target target)
{
    QMenuBar* bar = window.menuBar();
    bar->clear();

    QMenu* application = bar->addMenu(QStringLiteral("Ondrel"));
    add(application, QStringLiteral("About Ondrel"), {}, target.about);
    application->addSeparator();
    add(application, QStringLiteral("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
        target.settings);
    application->addSeparator();
    add(application, QStringLiteral("Hide Ondrel"), QKeySequence(Qt::CTRL | Qt::Key_H),
        target.hide);
    application->addSeparator();
    add(application, QStringLiteral("Quit Ondrel"), QKeySequence(Qt::CTRL | Qt::Key_Q),
        target.quit);

    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    add(edit, QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z),
        [] { editFocused("undo"); });
    add(edit, QStringLiteral("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
        [] { editFocused("redo"); });
    edit->addSeparator();
    add(edit, QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X),
        [] { editFocused("cut"); });
    add(edit, QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C),
        [] { editFocused("copy"); });
    add(edit, QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V),
        [] { editFocused("paste"); });
    add(edit, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A),
        [] { editFocused("selectAll"); });

    QMenu* windows = bar->addMenu(QStringLiteral("Window"));
    add(windows, QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W),
        [w = &window] { w->close(); });
    add(windows, QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M),
        [w = &window] { w->showMinimized(); });

    QMenu* help = bar->addMenu(QStringLiteral("Help"));
    add(help, QStringLiteral("Ondrel Help"), QKeySequence(Qt::Key_F1), target.help);
}
