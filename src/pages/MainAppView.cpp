/*
 * Keeps a sidebar and a single page in step with the section selected in the model. A sidebar
 * choice goes through select() to the model, whose change signal runs showSelectedSection(); that
 * drops the old page and builds the new one from its factory. Recording changes take a separate
 * path, through updateBadge() to the sidebar.
 */
#include "pages/MainAppView.h"

#include "app/AppModel.h"
#include "pages/ShellNotes.h"
#include "pages/SidebarView.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>

MainAppView::MainAppView(AppModel& model, Parts parts, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_parts(std::move(parts))
{
    // Only sections with a callable factory are listed, so an entry holding an empty function gets
    // no sidebar item.
    QList<AppSection> listed;
    for (const auto& [section, factory] : m_parts.pages)
        if (factory)
            listed.append(section);
    QWidget* accountRow = nullptr;
    if (m_parts.accountRow) {
        // The row may keep this callback, so it holds a guarded pointer and does nothing once the
        // view is gone.
        QPointer<MainAppView> self(this);
        accountRow = m_parts.accountRow([self] {
            if (self)
                self->m_model.setSelectedSection(AppSection::settings);
        });
    }
    m_sidebar = new SidebarView(listed, accountRow);
    m_sidebar->onSelect = [this](AppSection section) { select(section); };
    m_pageArea = new QWidget;
    m_pageArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* pageLayout = new QVBoxLayout(m_pageArea);
    pageLayout->setContentsMargins(0, 0, 0, 0);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_sidebar);
    row->addWidget(m_pageArea, 1);

    connect(&model, &AppModel::selectedSectionChanged, this, &MainAppView::showSelectedSection);
    if (m_parts.notes)
        connect(m_parts.notes, &ShellNotes::recordingChanged, this, &MainAppView::updateBadge);
    updateBadge();
    showSelectedSection();
}

void MainAppView::select(AppSection section)
{
    // The meetings page opens on its list.
    if (section == AppSection::notes && m_parts.notes)
        m_parts.notes->clearSelection();
    m_model.setSelectedSection(section);
}

void MainAppView::showSelectedSection()
{
    AppSection section = m_model.selectedSection();
    const auto has = [this](AppSection s) {
        const auto it = m_parts.pages.find(s);
        return it != m_parts.pages.end() && it->second;
    };
    if (!has(section) && section != AppSection::home) {
        // A section this window has no page for shows Home, and the model says so too.
        section = AppSection::home;
        // If the model signals the change at once, this call runs showSelectedSection() again and
        // the nested run builds Home. The check after it then stops the outer run from repeating
        // the work.
        m_model.setSelectedSection(section);
        if (m_model.selectedSection() == section && m_page && m_shown == section)
            return;
    }
    if (m_page && m_shown == section)
        return;
    m_shown = section;
    m_sidebar->setSelected(section);
    if (m_page) {
        // A page may be what asked for the switch (one of its buttons): let it finish first.
        m_page->hide();
        m_pageArea->layout()->removeWidget(m_page);
        m_page->deleteLater();
        m_page = nullptr;
    }
    // Home without a factory leaves the page area empty, with the sidebar already updated.
    if (!has(section))
        return;
    m_page = m_parts.pages[section](m_model);
    ++m_pagesBuilt;
    if (m_page)
        m_pageArea->layout()->addWidget(m_page);
}

void MainAppView::updateBadge()
{
    // Stays empty without notes or a running recording, which takes the badge away.
    std::optional<QString> elapsed;
    if (m_parts.notes)
        if (const std::optional<qint64> ms = m_parts.notes->recordingElapsedMs())
            elapsed = SidebarView::clock(*ms);
    m_sidebar->setRecordingElapsed(elapsed);
}

void MainAppView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::canvas());
}
