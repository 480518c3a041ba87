/*
 * Checks the main window's shell: the sidebar, the page beside it and the account row. Each test
 * builds a MainAppView from stub pages, a button as account row and a fake notes object, then
 * changes the section by click, accessibility action or model call. The model's selected section
 * is the shared state, and highlight and page have to agree with it after each change. Stub pages
 * carry their section's name as object name, which is how the tests tell what is on show.
 */
#include "app/AppModelFixture.h"
#include "pages/MainAppView.h"
#include "pages/ShellNotes.h"
#include "pages/SidebarView.h"
#include "support/WidgetSnapshots.h"
#include "ui/Theme.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace AppModelTest;

namespace {

// Stands in for the meetings page: the tests set the recording time by hand and count the calls to
// clearSelection().
class FakeNotes final : public ShellNotes
{
public:
    std::optional<qint64> recordingElapsedMs() const override { return elapsed; }
    void clearSelection() override { ++cleared; }
    // Stores the time before emitting, because the signal carries no value and listeners have to
    // read it back through recordingElapsedMs().
    void record(std::optional<qint64> ms)
    {
        elapsed = ms;
        emit recordingChanged();
    }

    // Empty means that nothing is being recorded; 0 is a recording that has just begun.
    std::optional<qint64> elapsed;
    int cleared = 0;
};

// A page that says which section it stands for.
MainAppView::PageFactory stub(const QString& name)
{
    // Captures the name by value, since the factory is kept and called long after stub() has
    // returned.
    return [name](AppModel&) {
        auto* page = new QLabel(name);
        page->setObjectName(name);
        return page;
    };
}

// Supplies the parts of a shell around the app fixture's model, and reads back what the shell
// shows.
struct Shell : Fixture
{
    // Only the listed sections get a factory; leaving one out is how a test makes a section
    // without a page.
    MainAppView::Parts parts(std::initializer_list<AppSection> sections)
    {
        MainAppView::Parts result;
        for (AppSection section : sections)
            result.pages[section] = stub(rawValue(section));
        // The row gets its click action from the shell, so a test can click it and see where the
        // shell goes.
        result.accountRow = [](std::function<void()> onAccount) {
            auto* row = new QPushButton(QStringLiteral("Account"));
            QObject::connect(row, &QPushButton::clicked, onAccount);
            row->setObjectName(QStringLiteral("account"));
            return row;
        };
        // A plain pointer to the fixture's member. The views are locals of the test bodies, so
        // they are gone before it is.
        result.notes = &meetings;
        return result;
    }

    static QString shownName(const MainAppView& view)
    {
        return view.page() ? view.page()->objectName() : QString();
    }

    // Collects every highlighted item rather than the first, so two highlights at once fail the
    // comparison. Sections without an item are skipped.
    static QStringList checkedItems(const MainAppView& view)
    {
        QStringList result;
        for (AppSection s : allCases<AppSection>())
            if (SidebarItem* item = view.sidebar()->item(s); item && item->isSelected())
                result << rawValue(s);
        return result;
    }

    FakeNotes meetings;
};

using enum AppSection;

} // namespace

TEST_F(Shell, settings_sits_at_the_bottom_above_the_rule_and_the_account_row)
{
    AppModel& m = make(false);
    // Filled by the first size and compared by the second; in the first pass value_or() compares
    // the gap with itself.
    std::optional<int> gapBelowSettings;
    for (const QSize size : {QSize(940, 600), QSize(1120, 1000)}) {
        MainAppView view(m, parts({home, notes, words, history, settings}));
        view.resize(size);
        view.show();
        ASSERT_TRUE(waitUntil([&] { return view.isVisible(); }));
        QWidget* account = view.findChild<QWidget*>(QStringLiteral("account"));
        ASSERT_TRUE(account);
        // geometry() is relative to the parent widget, so the comparisons below need the items and
        // the account row to be measured from the same origin.
        const QRect settingsItem = view.sidebar()->item(settings)->geometry();
        const QRect historyItem = view.sidebar()->item(history)->geometry();
        // The gap below Settings (padding, rule, account row) does not grow with the window.
        const int gap = account->geometry().top() - settingsItem.bottom();
        EXPECT_EQ(gap, gapBelowSettings.value_or(gap)) << size.height();
        EXPECT_GE(gap, 8 + 1 + 10);
        gapBelowSettings = gap;
        // QRect::bottom() is the last row inside the rect. At height 600 that is 600 - 12 - 1 =
        // 587, which leaves rows 588 to 599 free: a margin of 12.
        EXPECT_EQ(account->geometry().bottom(), size.height() - 12 - 1) << size.height();
        // A lower bound only, as the space between History and Settings is what grows with the
        // window.
        EXPECT_GE(settingsItem.top() - historyItem.bottom(), 12) << size.height();
        EXPECT_EQ(view.sidebar()->width(), 208);
        EXPECT_EQ(view.sidebar()->item(home)->geometry().top(), 52);
        writeSnapshot(&view, QStringLiteral("shell-%1x%2").arg(size.width()).arg(size.height()));
    }
}

TEST_F(Shell, clicks_and_outside_writes_move_the_highlight_and_the_page_together)
{
    AppModel& m = make(false);
    MainAppView view(m, parts({home, notes, words, history, settings}));
    view.resize(940, 600);
    view.show();
    EXPECT_EQ(shownName(view), "home");
    EXPECT_EQ(checkedItems(view), QStringList{"home"});

    QTest::mouseClick(view.sidebar()->item(history), Qt::LeftButton);
    EXPECT_EQ(m.selectedSection(), history);
    EXPECT_EQ(shownName(view), "history");
    EXPECT_EQ(checkedItems(view), QStringList{"history"});
    // The button's own checked state is tested besides isSelected(), since it is what assistive
    // tools read.
    EXPECT_TRUE(view.sidebar()->item(history)->isChecked());
    EXPECT_FALSE(view.sidebar()->item(home)->isChecked());

    // Clicking the section on show keeps it selected and its page.
    QWidget* historyPage = view.page();
    // A click on a checkable button normally toggles it, so a second click on the open section
    // could uncheck it.
    QTest::mouseClick(view.sidebar()->item(history), Qt::LeftButton);
    EXPECT_TRUE(view.sidebar()->item(history)->isChecked());
    // The same pointer: selecting the open section again must not build a new page and drop the
    // state of the old one.
    EXPECT_EQ(view.page(), historyPage);

    // A screen reader's action on an item (its toggle) does what a click does, on the open
    // section's item too.
    for (AppSection section : {settings, settings, history}) {
        // Settings comes twice in the list, so the second round acts on an item that is already
        // open.
        QAccessibleInterface* item =
            QAccessible::queryAccessibleInterface(view.sidebar()->item(section));
        ASSERT_TRUE(item && item->actionInterface());
        // Runs the first action the item offers; value(0) gives an empty name instead of failing
        // if there is none.
        item->actionInterface()->doAction(item->actionInterface()->actionNames().value(0));
        EXPECT_EQ(m.selectedSection(), section);
        EXPECT_EQ(checkedItems(view), QStringList{rawValue(section)});
        EXPECT_TRUE(view.sidebar()->item(section)->isChecked());
    }

    m.showMainWindow(words); // the tray and the menu select this way
    EXPECT_EQ(shownName(view), "words");
    EXPECT_EQ(checkedItems(view), QStringList{"words"});

    // Each selection makes the page afresh.
    const int built = view.pagesBuilt();
    // One change of section, one page built: a second build would mean that the shell reacted
    // twice to the same write.
    m.setSelectedSection(history);
    EXPECT_EQ(view.pagesBuilt(), built + 1);

    // The account row opens the settings.
    QTest::mouseClick(view.findChild<QWidget*>(QStringLiteral("account")), Qt::LeftButton);
    EXPECT_EQ(m.selectedSection(), settings);
    EXPECT_EQ(shownName(view), "settings");
    EXPECT_EQ(checkedItems(view), QStringList{"settings"});
    writeSnapshot(&view, QStringLiteral("shell-settings-selected"));
}

TEST_F(Shell, a_section_without_a_page_has_no_item_and_shows_home)
{
    AppModel& m = make(false);
    // Words arrives later: its factory alone puts its item in its place.
    for (bool withWords : {false, true}) {
        MainAppView::Parts given = parts({home, history, settings});
        // Added to the map last, yet its item has to appear between Home and History, so the place
        // must not depend on the order of adding.
        if (withWords)
            given.pages[words] = stub(QStringLiteral("words"));
        MainAppView view(m, std::move(given));
        view.resize(940, 600);
        view.show();
        EXPECT_FALSE(view.sidebar()->item(notes));
        EXPECT_EQ(bool(view.sidebar()->item(words)), withWords);

        m.setSelectedSection(notes);
        // The model itself falls back to home, not just the view, so other readers of the
        // selection see a section that exists.
        EXPECT_EQ(m.selectedSection(), home);
        EXPECT_EQ(shownName(view), "home");
        EXPECT_EQ(checkedItems(view), QStringList{"home"});

        m.setSelectedSection(words);
        EXPECT_EQ(shownName(view), withWords ? "words" : "home");
        if (withWords) {
            const int y = view.sidebar()->item(words)->geometry().top();
            EXPECT_GT(y, view.sidebar()->item(home)->geometry().top());
            EXPECT_LT(y, view.sidebar()->item(history)->geometry().top());
        }
        // Both passes share one model while each has its own view, so the selection is put back
        // before the next view is made.
        m.setSelectedSection(home);
    }
}

TEST_F(Shell, the_meetings_item_shows_a_running_recording)
{
    // Takes milliseconds and drops the fraction: 59'999 is still 0:59. Negative times show as
    // 0:00. Hours appear from 3'600'000 on, and only then are minutes padded: 3'725'000 ms is 3725
    // s, or 1 h, 2 min and 5 s.
    EXPECT_EQ(SidebarView::clock(0), "0:00");
    EXPECT_EQ(SidebarView::clock(-5000), "0:00");
    EXPECT_EQ(SidebarView::clock(59'999), "0:59");
    EXPECT_EQ(SidebarView::clock(61'000), "1:01");
    EXPECT_EQ(SidebarView::clock(3'599'000), "59:59");
    EXPECT_EQ(SidebarView::clock(3'600'000), "1:00:00");
    EXPECT_EQ(SidebarView::clock(3'725'000), "1:02:05");

    AppModel& m = make(false);
    MainAppView view(m, parts({home, notes, words, history, settings}));
    view.resize(940, 600);
    view.show();
    SidebarItem* meetingsItem = view.sidebar()->item(notes);
    EXPECT_FALSE(meetingsItem->badge());
    for (AppSection s : allCases<AppSection>())
        EXPECT_FALSE(view.sidebar()->item(s)->badge());

    // Moves away from the meetings section, so the badge is shown to work while another page is
    // open.
    m.setSelectedSection(history);
    // Zero has to give a badge, unlike the empty value further down, which removes it.
    meetings.record(0);
    EXPECT_EQ(meetingsItem->badge(), "0:00");
    meetings.record(3'725'000);
    EXPECT_EQ(meetingsItem->badge(), "1:02:05");
    writeSnapshot(view.sidebar(), QStringLiteral("sidebar-recording-badge"));
    for (AppSection s : {home, words, history, settings})
        EXPECT_FALSE(view.sidebar()->item(s)->badge());
    meetings.record(std::nullopt);
    EXPECT_FALSE(meetingsItem->badge());

    // Only the Meetings item returns the meetings page to its list.
    QTest::mouseClick(view.sidebar()->item(words), Qt::LeftButton);
    EXPECT_EQ(meetings.cleared, 0);
    QTest::mouseClick(meetingsItem, Qt::LeftButton);
    QTest::mouseClick(meetingsItem, Qt::LeftButton);
    // Two clicks, two calls: the second one hits the section already open, and that too must bring
    // back the list.
    EXPECT_EQ(meetings.cleared, 2);
    EXPECT_EQ(m.selectedSection(), notes);
}

TEST_F(Shell, a_page_that_switches_the_section_from_its_own_button_survives_the_switch)
{
    AppModel& m = make(false);
    // Home is left out here because the test supplies its own factory for it below.
    MainAppView::Parts given = parts({history, settings});
    given.pages[home] = [](AppModel& model) {
        auto* button = new QPushButton(QStringLiteral("Open settings"));
        button->setObjectName(QStringLiteral("home"));
        // The button is also the connection's context, so the connection ends with it. The lambda
        // runs inside the button's click and uses the button after the switch, so the shell may
        // not delete the old page at once.
        QObject::connect(button, &QPushButton::clicked, button, [&model, button] {
            model.setSelectedSection(AppSection::settings);
            button->setText(QStringLiteral("still here")); // touches itself after the switch
        });
        return button;
    };
    MainAppView view(m, std::move(given));
    view.resize(940, 600);
    view.show();
    // Turns null by itself when the page is destroyed, which makes the last check possible.
    QPointer<QWidget> homePage = view.page();
    QTest::mouseClick(homePage, Qt::LeftButton);
    EXPECT_EQ(shownName(view), "settings");
    // Deleted once control is back in the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(homePage.isNull());
}
