#include "app/AppModelFixture.h"
#include "shell/QAPreviewWindow.h"
#include "support/WidgetSnapshots.h"

#include <QLabel>

using namespace AppModelTest;

namespace {

class Previews : public Fixture
{};

TEST_F(Previews, the_first_preview_switch_in_argument_order_wins)
{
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
    const auto mainView = [](AppModel&) -> QWidget* {
        return new QLabel(QStringLiteral("main view"));
    };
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
        {"--qa-settings", {1120, 720}, false, AppSection::settings},
        {"--qa-main", {1120, 720}, false, AppSection::home},
        {"--qa-main=history", {1120, 720}, false, AppSection::history},
        {"--qa-main=nothing", {1120, 720}, false, AppSection::home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        m.setSelectedSection(AppSection::words);
        QAPreviewWindow::Content content =
            QAPreviewWindow::content(c.mode, {"ondrel", c.mode}, m, mainView);
        std::unique_ptr<QWidget> widget(content.widget);
        ASSERT_TRUE(widget);
        EXPECT_EQ(content.size, c.size);
        EXPECT_EQ(content.transparent, c.transparent);
        if (c.section) {
            EXPECT_EQ(m.selectedSection(), *c.section);
        }
        widget->resize(content.size);
        writeSnapshot(widget.get(), QStringLiteral("preview") + QString(c.mode).remove("--qa"));
    }
    QAPreviewWindow::Content compact =
        QAPreviewWindow::content("--qa-main", {"ondrel", "--qa-compact", "--qa-main"}, m, mainView);
    delete compact.widget;
    EXPECT_EQ(compact.size, QSize(940, 600));
}

} // namespace
