/*
 * Builds the page widgets directly, without the rest of the program, and checks their texts,
 * optional parts, colours and sizes. Most are never shown: they are resized from their size hints,
 * measured, and handed to writeSnapshot under a name of their own. The last two tests show a page
 * and let events run before they measure, because the column's width and the scroll bar follow
 * from layout.
 */
#include "support/Wait.h"
#include "support/WidgetSnapshots.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

TEST(PageComponents, HeadingsAndRowsFollowTheirTexts)
{
    EXPECT_EQ(Overline(QStringLiteral("Latest transcript")).text(),
              QStringLiteral("LATEST TRANSCRIPT"));

    // An empty subtitle is still shown; only an absent one is left out.
    PageHeader withEmpty(QStringLiteral("Settings"), QString());
    // QString() is a null string but still a value in the optional, so the label exists with no
    // text; std::nullopt alone leaves it out.
    ASSERT_TRUE(withEmpty.subtitleLabel());
    EXPECT_EQ(withEmpty.subtitleLabel()->text(), QString());
    EXPECT_FALSE(PageHeader(QStringLiteral("Settings"), std::nullopt).subtitleLabel());

    // An empty detail shows the title alone, in a row 32 high.
    ThemeRow bare(QStringLiteral("Sound effects"), QString(),
                  new ThemedButton(QStringLiteral("Test"), ThemedButtonKind::quiet));
    // Unlike the header's subtitle, an empty detail counts as none.
    EXPECT_FALSE(bare.detailLabel());
    // The row is never shown, so it has to be brought to its size hint before its height means
    // anything.
    bare.adjustSize();
    EXPECT_EQ(bare.height(), 32);
    auto* detailed =
        new ThemeRow(QStringLiteral("Field microphone"),
                     QStringLiteral("Shows a microphone beside the text field you are in."),
                     new Chip(QStringLiteral("On"), Chip::Tone::success));
    ASSERT_TRUE(detailed->detailLabel());

    ThemeSection section(QStringLiteral("Dictation"), {detailed});
    section.resize(480, section.sizeHint().height());
    writeSnapshot(&section, QStringLiteral("theme-section-with-row"));
    PageHeader header(QStringLiteral("Home"),
                      QStringLiteral("Press Ctrl+Alt+Space anywhere to dictate."));
    header.resize(480, header.sizeHint().height());
    writeSnapshot(&header, QStringLiteral("page-header"));
}

TEST(PageComponents, ChipsEmptyStatesAndIssues)
{
    // Each tone with the text and fill colour expected of it. The name marks a failure and ends
    // the snapshot's name, as in "chip-warning".
    const struct
    {
        Chip::Tone tone;
        const char* name;
        QColor text, fill;
    } tones[] = {
        {Chip::Tone::neutral, "neutral", Theme::muted(), Theme::raised()},
        {Chip::Tone::accent, "accent", Theme::accent(), Theme::accentSoft()},
        {Chip::Tone::warning, "warning", Theme::warning(), Theme::warningSoft()},
        {Chip::Tone::recording, "recording", Theme::recording(), Theme::recordingSoft()},
        {Chip::Tone::success, "success", Theme::success(), Theme::successSoft()},
    };
    for (const auto& t : tones) {
        EXPECT_EQ(Chip::textColor(t.tone), t.text) << t.name;
        EXPECT_EQ(Chip::fillColor(t.tone), t.fill) << t.name;
        Chip chip(QStringLiteral("Saved"), t.tone);
        chip.resize(chip.sizeHint());
        EXPECT_EQ(chip.height(), 20);
        writeSnapshot(&chip, QStringLiteral("chip-%1").arg(t.name));
    }

    // The button needs both a title and an action.
    int runs = 0;
    // The action holds a reference to runs, so runs is declared first and outlives the button.
    InlineIssue both(QStringLiteral("The microphone is not available."), QStringLiteral("Retry"),
                     [&] { ++runs; });
    ASSERT_TRUE(both.actionButton());
    // click() calls the action before it returns, so the count can be read without turning the
    // event loop.
    both.actionButton()->click();
    EXPECT_EQ(runs, 1);
    // First a title with an empty action, then an action with no title: either gap leaves the
    // button out.
    EXPECT_FALSE(InlineIssue(QStringLiteral("x"), QStringLiteral("Retry"), {}).actionButton());
    EXPECT_FALSE(InlineIssue(QStringLiteral("x"), std::nullopt, [] {}).actionButton());
    both.resize(480, both.sizeHint().height());
    writeSnapshot(&both, QStringLiteral("inline-issue"));

    EmptyState empty(QStringLiteral("waveform"), QStringLiteral("No dictations yet"),
                     QStringLiteral("Your dictations appear here, with their recordings until "
                                    "they are transcribed."));
    empty.resize(empty.sizeHint());
    writeSnapshot(&empty, QStringLiteral("empty-state"));
    InlineEmptyState inlineEmpty(QStringLiteral("mic"), QStringLiteral("No words yet"));
    inlineEmpty.resize(inlineEmpty.sizeHint());
    writeSnapshot(&inlineEmpty, QStringLiteral("inline-empty-state"));

    QLineEdit field;
    field.setPlaceholderText(QStringLiteral("Type to test"));
    applyThemeFieldBackground(&field);
    // The height is taken after the background is applied, so whatever that changes in the hint
    // counts towards the 36.
    field.resize(300, field.sizeHint().height());
    EXPECT_GE(field.height(), 36);
    writeSnapshot(&field, QStringLiteral("theme-field"));
}

TEST(PageComponents, DetailPageKeepsItsColumnLeftOnWideWindows)
{
    auto* header = new PageHeader(QStringLiteral("Settings"), std::nullopt);
    DetailPage page({header});
    page.resize(1400, 600);
    page.show();
    // Layout runs from posted events; without this wait the column could still have its old
    // geometry. The same holds after the second resize.
    QTest::qWait(10);
    EXPECT_EQ(page.column()->x(), 0);
    // At 1400 wide the column stops at 860 and the other 540 stay free on its right; at 600, below
    // that limit, it fills the page.
    EXPECT_EQ(page.column()->width(), 860);
    // Measured in the content widget's coordinates: 40 from the left and 34 from the top.
    EXPECT_EQ(header->mapTo(page.widget(), QPoint(0, 0)), QPoint(40, 34));
    page.resize(600, 600);
    QTest::qWait(10);
    // Nothing to scroll: no scroll bar takes width from the column.
    EXPECT_EQ(page.column()->width(), 600);
}

TEST(PageComponents, PageScrollShowsItsScrollBarOnlyWhenThereIsSomethingToScroll)
{
    auto* content = new QWidget;
    content->setMinimumHeight(200);
    PageScroll page(content);
    page.resize(500, 400);
    page.show();
    // A child of a hidden window is never visible, so without a shown page the next check would
    // pass whatever the scroll bar did.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(page.verticalScrollBar()->isVisible());
    content->setMinimumHeight(900);
    // The new minimum height reaches the scroll area through a posted event, so the bar is waited
    // for. 900 exceeds the page's 400, while 200 and 100 fit.
    EXPECT_TRUE(waitUntil([&] { return page.verticalScrollBar()->isVisible(); }));
    content->setMinimumHeight(100);
    EXPECT_TRUE(waitUntil([&] { return !page.verticalScrollBar()->isVisible(); }));
}
