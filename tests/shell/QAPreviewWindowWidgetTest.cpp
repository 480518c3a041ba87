/*
 * Checks how command-line switches choose a preview: which switch counts, what widget and size it
 * gives, which section it names, and that a main window preview goes through the model. The first
 * three tests run mode(), content() and mainSection() over tables of cases. The last one calls
 * show() itself and counts the windows made and visible.
 */
#include "app/AppModelFixture.h"
#include "shell/MainWindowController.h"
#include "shell/QAPreviewWindow.h"
#include "support/WidgetSnapshots.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

using namespace AppModelTest;

namespace {

class Previews : public Fixture
{};

TEST_F(Previews, the_first_preview_switch_in_argument_order_wins)
{
    // Switches such as --qa-compact and --qa-state-log name no preview and are passed over, so the
    // second case gives --qa-main=history although --qa-compact stands before it. A longer word
    // that merely begins with a switch, like --qa-mainly, selects nothing.
    const std::vector<std::pair<QStringList, std::optional<QString>>> cases = {
        {{"ondrel", "--qa-settings", "--qa-menu"}, "--qa-settings"},
        {{"ondrel", "--qa-compact", "--qa-main=history"}, "--qa-main=history"},
        {{"ondrel", "--qa-compact"}, std::nullopt},
        {{"ondrel", "--qa-state-log", "--qa-placement", "--qa-hud"}, "--qa-placement"},
        {{"ondrel", "--qa-mainly"}, std::nullopt},
    };
    for (const auto& [arguments, mode] : cases) {
        EXPECT_EQ(QAPreviewWindow::mode(arguments), mode) << arguments.join(' ').toStdString();
    }
}

TEST_F(Previews, each_switch_shows_its_content_at_its_size)
{
    AppModel& m = make(false);
    struct Case
    {
        QString mode;
        QSize size;
        bool transparent;
        std::optional<AppSection> section;
    };
    const std::vector<Case> cases = {
        {"--qa-menu", {300, 160}, false, std::nullopt},
        {"--qa-hud", {360, 58}, false, std::nullopt},
        {"--qa-hud-no-target", {360, 58}, false, std::nullopt},
        {"--qa-field-mic", {44, 44}, true, std::nullopt},
        {"--qa-field-mic-recording", {44, 44}, true, std::nullopt},
        {"--qa-field-mic-gallery", {420, 170}, false, std::nullopt},
        {"--qa-placement", {370, 58}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        m.setSelectedSection(AppSection::words);
        QAPreviewWindow::Content content = QAPreviewWindow::content(c.mode, m);
        // The test takes ownership of the raw pointer here, so each case's widget is deleted
        // before the next is built.
        std::unique_ptr<QWidget> widget(content.widget);
        ASSERT_TRUE(widget);
        EXPECT_EQ(content.size, c.size);
        EXPECT_EQ(content.transparent, c.transparent);
        if (c.section) {
            EXPECT_EQ(m.selectedSection(), *c.section);
        }
        widget->resize(content.size);
        // The case is const, so the prefix is cut from a copy: --qa-menu is written as
        // preview-menu.
        writeSnapshot(widget.get(), QStringLiteral("preview") + QString(c.mode).remove("--qa"));
    }
}

TEST_F(Previews, the_main_window_switches_name_a_section)
{
    // An unknown section name falls back to home, while a switch for another kind of preview gives
    // no section at all. That difference separates "main window, default page" from "not the main
    // window".
    const std::vector<std::pair<QString, std::optional<AppSection>>> cases = {
        {"--qa-settings", AppSection::settings}, {"--qa-main", AppSection::home},
        {"--qa-main=notes", AppSection::notes},  {"--qa-main=history", AppSection::history},
        {"--qa-main=nothing", AppSection::home}, {"--qa-menu", std::nullopt},
    };
    for (const auto& [mode, section] : cases)
        EXPECT_EQ(QAPreviewWindow::mainSection(mode), section) << mode.toStdString();
}

// Everything that shows the main window (the notes shortcut, the pill's clock, an alert's
// button) must find the preview as the one main window, not open a second.
TEST_F(Previews, the_main_window_preview_is_the_models_one_main_window)
{
    // Counts calls of the model's window factory; it must stay at one through both ways of showing
    // the window.
    int made = 0;
    AppModel& m = make(true, [&](AppModel::Environment& env) {
        env.shell.makeMainWindow = [&]() -> std::unique_ptr<MainWindowHost> {
            ++made;
            return std::make_unique<MainWindowController>(
                *defaults, [] { return new QLabel(QStringLiteral("main view")); });
        };
    });
    const auto shownWindows = [] {
        qsizetype shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            shown += w->isWindow() && w->isVisible();
        return shown;
    };
    // Other top-level widgets may already be visible, so the last check compares with this count.
    // It would also catch a window opened without the factory, which the made counter cannot see.
    const qsizetype before = shownWindows();
    QAPreviewWindow::show("--qa-main=notes", {"ondrel", "--qa-compact", "--qa-main=notes"}, m);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(m.selectedSection(), AppSection::notes);
    auto* controller = dynamic_cast<MainWindowController*>(m.mainWindowController());
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->isVisible());
    // The resize may take effect only after events have run, hence the wait. The size comes from
    // --qa-compact in the argument list, not from the mode.
    EXPECT_TRUE(waitUntil([&] {
        return controller->window()->centralWidget()->size() ==
               MainWindowController::minimumContentSize;
    })) << "not at the compact size";

    m.showMainWindow(AppSection::notes);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(shownWindows(), before + 1);
}

} // namespace
