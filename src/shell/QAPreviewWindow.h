#pragma once

#include "records/AppSection.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

class AppModel;
class QWidget;

// Developer previews: one component on its own with sample values, started by a "--qa-" switch.
namespace QAPreviewWindow {

// The preview window switch the launch shows: the first argument that is one of the fixed list
// or begins with "--qa-main=".
std::optional<QString> mode(const QStringList& arguments);

struct Content
{
    QWidget* widget = nullptr;
    QSize size;
    bool transparent = false;
};

// The section a preview of the main window opens at ("--qa-settings", "--qa-main",
// "--qa-main=SECTION"); none for the other modes.
std::optional<AppSection> mainSection(const QString& mode);

// The content and size a panel's mode shows.
Content content(const QString& mode, AppModel& model);

// Shows the mode: the model's own main window at its section (at the smallest content size with
// "--qa-compact"), or a window of its own for a panel, which lives until the process ends.
void show(const QString& mode, const QStringList& arguments, AppModel& model);

} // namespace QAPreviewWindow
