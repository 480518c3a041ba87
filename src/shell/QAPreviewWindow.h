#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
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

// The content and size a mode shows. `mainView` makes the main window's content at the model's
// selected section; none when the program has none yet.
Content content(const QString& mode, const QStringList& arguments, AppModel& model,
                const std::function<QWidget*(AppModel&)>& mainView);

// Builds the window for the mode and shows it; it lives until the process ends.
void show(const QString& mode, const QStringList& arguments, AppModel& model,
          const std::function<QWidget*(AppModel&)>& mainView);

} // namespace QAPreviewWindow
