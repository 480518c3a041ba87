#include "shell/MainMenu.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>

namespace {

// What answers an edit slot of the focused widget: the widget itself (line edits, text edits and
// the like), or for copy and select all the text control a selectable label keeps inside it (a
// label has no such slots, and the menu's shortcuts take its keys before it sees them).
QObject* editTarget(QWidget* focused, const char* slot)
{
    const QByteArray signature = QByteArray(slot) + "()";
    if (focused->metaObject()->indexOfMethod(signature.constData()) >= 0)
        return focused;
    auto* label = qobject_cast<QLabel*>(focused);
    const bool readOnly = qstrcmp(slot, "copy") == 0 || qstrcmp(slot, "selectAll") == 0;
    if (!label || !readOnly || !(label->textInteractionFlags() & Qt::TextSelectableByMouse))
        return nullptr;
    for (QObject* child : label->children())
        if (!child->isWidgetType() &&
            child->metaObject()->indexOfMethod(signature.constData()) >= 0)
            return child;
    return nullptr;
}

// Runs the edit slot ("copy", "undo", ...) of the focused widget when it has one.
void editFocused(const char* slot)
{
    QWidget* focused = QApplication::focusWidget();
    QObject* target = focused ? editTarget(focused, slot) : nullptr;
    if (!target)
        return;
    QMetaObject::invokeMethod(target, slot);
    // Text selected with the keys is the X primary selection too, as the label's own Ctrl+A makes
    // it.
    auto* label = qobject_cast<QLabel*>(focused);
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (label && qstrcmp(slot, "selectAll") == 0 && clipboard->supportsSelection() &&
        label->hasSelectedText())
        clipboard->setText(label->selectedText()
                               .replace(QChar::ParagraphSeparator, u'\n')
                               .replace(QChar::LineSeparator, u'\n')
                               .replace(QChar::Nbsp, u' '),
                           QClipboard::Selection);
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
