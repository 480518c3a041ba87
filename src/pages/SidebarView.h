#pragma once

#include "records/AppSection.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

// One section in the sidebar: symbol, title and, for the meetings item, the recording badge.
class SidebarItem : public QAbstractButton
{
    Q_OBJECT

public:
    explicit SidebarItem(AppSection section, QWidget* parent = nullptr);

    AppSection section() const { return m_section; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    void setBadge(const std::optional<QString>& elapsed);
    const std::optional<QString>& badge() const { return m_badge; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppSection m_section;
    bool m_selected = false;
    std::optional<QString> m_badge;
};

// The main window's sidebar: the listed sections at the top, Settings at the bottom above a
// rule and the account row. Holds no state beyond what it is told to show.
class SidebarView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int sidebarWidth = 208;

    static QString title(AppSection section);
    static QString symbol(AppSection section);
    // A recording's running time: "m:ss" under an hour, "h:mm:ss" from one hour on.
    static QString clock(qint64 ms);

    // Lists `sections` (in the sidebar's order); `accountRow` may be null.
    SidebarView(const QList<AppSection>& sections, QWidget* accountRow, QWidget* parent = nullptr);

    void setSelected(AppSection section);
    // The recording badge of the meetings item; none hides it.
    void setRecordingElapsed(const std::optional<QString>& elapsed);

    // Null for a section that is not listed.
    SidebarItem* item(AppSection section) const;

    std::function<void(AppSection)> onSelect;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::map<AppSection, SidebarItem*> m_items;
};
