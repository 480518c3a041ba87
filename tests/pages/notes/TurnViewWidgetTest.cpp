/*
 * Checks how one transcript passage is measured, coloured and painted. Geometry, header text and
 * colours are checked through static functions, mostly on a `TurnView::Content`, so they need no
 * widget; the long-passage and snapshot tests build real views and render them. Measuring and
 * painting are held to the same layout: the height a view asks for has to fit what it draws.
 */
#include "pages/notes/TurnView.h"
#include "support/WidgetSnapshots.h"
#include "ui/PageFrame.h"
#include "ui/Theme.h"

#include <QImage>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using Emphasis = TurnView::Emphasis;

NoteTurn turn(const QString& speaker, qint64 startMs, const QString& text)
{
    return NoteTurn{speaker, startMs, startMs + 4000, text};
}

TEST(TurnView, EmphasisChangesColoursOnly)
{
    const QString text = QStringLiteral("We agreed to ship the draft on Friday and review it again "
                                        "on Monday with the whole team.");
    struct Case
    {
        Emphasis emphasis;
        QColor text;
        QColor background;
    };
    const Case cases[] = {{Emphasis::normal, Theme::ink(), Qt::transparent},
                          {Emphasis::playing, Theme::ink(), Theme::surface()},
                          {Emphasis::dimmed, Theme::muted(), Qt::transparent}};
    for (bool header : {true, false}) {
        // The normal passage is the baseline. The other emphases must give the same height at each
        // width and the same text rectangle, so that a passage can become playing or dimmed
        // without its neighbours moving.
        const TurnView::Content first{turn("them", 65'000, text), "Computer audio",
                                      Emphasis::normal, header};
        for (const Case& c : cases) {
            TurnView::Content content = first;
            content.emphasis = c.emphasis;
            EXPECT_EQ(TurnView::textColor(c.emphasis), c.text);
            EXPECT_EQ(TurnView::backgroundColor(c.emphasis), c.background);
            for (int width : {200, 420})
                EXPECT_EQ(TurnView::heightFor(content, width), TurnView::heightFor(first, width));
            EXPECT_EQ(TurnView::textRect(content, {420, 90}), TurnView::textRect(first, {420, 90}));
        }
    }
}

TEST(TurnView, HeaderShowsTheNameWhenGivenAndTheStartClock)
{
    struct Case
    {
        qint64 startMs;
        const char* name;
        bool header;
        const char* expected;
    };
    // Milliseconds are cut off, not rounded: 3'599'999 is 3599 whole seconds, so 59:59, and one
    // millisecond more brings in the hour field. An empty name leaves the clock without a leading
    // space, and with `header` false the text is empty although a name is given.
    const Case cases[] = {{5'000, "You", true, "You 0:05"},
                          {3'599'999, "Computer audio", true, "Computer audio 59:59"},
                          {3'600'000, "Dana", true, "Dana 1:00:00"},
                          {125'000, "", true, "2:05"},
                          {125'000, "You", false, ""}};
    for (const Case& c : cases) {
        const TurnView::Content content{turn("you", c.startMs, "Hello"), c.name, Emphasis::normal,
                                        c.header};
        EXPECT_EQ(TurnView::headerText(content), QString::fromUtf8(c.expected)) << c.startMs;
    }
    // Without a header the text starts right below the top inset.
    const TurnView::Content bare{turn("you", 0, "Hello"), "You", Emphasis::normal, false};
    EXPECT_EQ(TurnView::textRect(bare, {300, 60}).top(), TurnView::verticalInset);
}

TEST(TurnView, SpeakerColourFollowsTheExactKey)
{
    EXPECT_EQ(TurnView::speakerColor("them"), Theme::them());
    // A key that differs from `them` only in case must not match it; like the unrelated keys here,
    // it falls back to the `you` colour.
    for (const char* key : {"Them", "THEM", "you", "room", "unclear", "named-1234"})
        EXPECT_EQ(TurnView::speakerColor(QString::fromLatin1(key)), Theme::you()) << key;
}

TEST(TurnView, ALongPassageWrapsOverAllItsLines)
{
    const QString sentence = QStringLiteral("Every word of this passage has to stay visible. ");
    const TurnView::Content one{turn("you", 0, sentence), "You", Emphasis::normal, true};
    // The factor of 8 asked for below stays well under 20, since the header and insets count once
    // however long the text is.
    const TurnView::Content many{turn("you", 0, sentence.repeated(20)), "You", Emphasis::normal,
                                 true};
    // Twenty sentences at a narrow width take many more lines than one.
    EXPECT_GT(TurnView::heightFor(many, 300), TurnView::heightFor(one, 300) * 8);

    // The last rows of the drawn view hold ink: nothing was cut at the bottom.
    TurnView view(many.turn, many.speakerName, many.emphasis, many.showsHeader);
    // Given exactly the height the view asks for at this width, so a measured height that is too
    // small would cut off the painted text.
    view.resize(300, view.heightForWidth(300));
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::black);
    view.render(&image);
    // Stays -1 if nothing bright is painted, which fails the check. Rows are scanned from the top,
    // so the last hit is the lowest row with a pixel whose gray is above 100.
    int lastInk = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) > 100)
                lastInk = y;
    // Leaves room for the bottom inset plus 20 pixels, as the glyphs of the last line need not
    // reach its lower edge.
    EXPECT_GT(lastInk, image.height() - TurnView::verticalInset - 20);
}

TEST(TurnView, Snapshots)
{
    for (bool header : {true, false}) {
        QWidget column;
        column.setFixedWidth(460);
        paintOnCanvas(&column);
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setSpacing(0);
        layout->addWidget(new TurnView(turn("you", 4'000,
                                            "Let's start with the budget for the "
                                            "second quarter."),
                                       "You", Emphasis::dimmed, header));
        layout->addWidget(new TurnView(turn("them", 3'600'000,
                                            "The numbers came in this "
                                            "morning; marketing is over by "
                                            "about twelve percent."),
                                       "Computer audio", Emphasis::playing, header));
        // The empty name gives a header of the clock alone, 1:00:12 for 3'612 seconds.
        layout->addWidget(new TurnView(turn("room", 3'612'000, "Then we cut the trade fair."), "",
                                       Emphasis::normal, header));
        column.adjustSize();
        writeSnapshot(&column, header ? "turn-view-emphases-header" : "turn-view-emphases-bare");
    }
}

} // namespace
