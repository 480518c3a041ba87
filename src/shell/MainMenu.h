#pragma once

#include <QString>

#include <functional>

class QMainWindow;

// The main window's menu bar: the application, Edit, Window and Help menus.
class MainMenu
{
public:
    // What the menu's own items do; the Edit items act on the focused widget and the Window items
    // on the window.
    struct Target
    {
        std::function<void()> about;
        std::function<void()> settings;
        std::function<void()> hide;
        std::function<void()> quit;
        std::function<void()> help;
    };

    // Builds the four menus into the window's menu bar.
    static void install(QMainWindow& window, Target target);
};
