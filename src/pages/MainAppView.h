#pragma once

#include "records/AppSection.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>

class AppModel;
class ShellNotes;
class SidebarView;

// The main window's content: the sidebar and the page of the model's selected section beside
// it. Each section's page comes from its factory and is built afresh whenever the section is
// selected; a section without a factory has no sidebar item and shows Home in its place.
class MainAppView : public QWidget
{
    Q_OBJECT

public:
    using PageFactory = std::function<QWidget*(AppModel&)>;

    struct Parts
    {
        std::map<AppSection, PageFactory> pages;
        // The account row at the foot of the sidebar, given the action that opens its page;
        // none: no row.
        std::function<QWidget*(std::function<void()> onAccount)> accountRow;
        // The meeting recording's badge and note selection; null: neither.
        ShellNotes* notes = nullptr;
    };

    MainAppView(AppModel& model, Parts parts, QWidget* parent = nullptr);

    SidebarView* sidebar() const { return m_sidebar; }
    // The page on show and its section.
    QWidget* page() const { return m_page; }
    AppSection shownSection() const { return m_shown; }
    // How many pages were made so far.
    int pagesBuilt() const { return m_pagesBuilt; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void select(AppSection section);
    void showSelectedSection();
    void updateBadge();

    AppModel& m_model;
    Parts m_parts;
    SidebarView* m_sidebar;
    QWidget* m_pageArea;
    QPointer<QWidget> m_page;
    AppSection m_shown = AppSection::home;
    int m_pagesBuilt = 0;
};
