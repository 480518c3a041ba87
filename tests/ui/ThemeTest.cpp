/*
 * Pins the theme's colours as plain numbers and checks the arithmetic behind the meters without
 * creating a widget. The colour table fixes the values that tests comparing one Theme function
 * with another cannot catch. The meter tests feed MeterRules ordinary, boundary and out-of-range
 * input and compare the widths, heights and colours it returns.
 */
#include "ui/Theme.h"
#include "ui/Meters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Several names share one colour, so changing one means checking its partners: onAccent and
// windowBackground equal canvas, field equals sidebar, you equals accent and them equals success.
// The soft colours repeat their base at 0.14 opacity.
TEST(Theme, PaletteValues)
{
    struct Case
    {
        const char* name;
        QColor color;
        int r, g, b;
        double opacity;
    } cases[] = {
        {"canvas", Theme::canvas(), 23, 24, 29, 1},
        {"sidebar", Theme::sidebar(), 19, 20, 25, 1},
        {"surface", Theme::surface(), 30, 32, 39, 1},
        {"raised", Theme::raised(), 39, 42, 51, 1},
        {"line", Theme::line(), 45, 47, 56, 1},
        {"ink", Theme::ink(), 247, 247, 250, 1},
        {"muted", Theme::muted(), 167, 170, 179, 1},
        {"quiet", Theme::quiet(), 125, 128, 139, 1},
        {"accent", Theme::accent(), 155, 138, 251, 1},
        {"accentPressed", Theme::accentPressed(), 129, 112, 234, 1},
        {"onAccent", Theme::onAccent(), 23, 24, 29, 1},
        {"recording", Theme::recording(), 255, 100, 124, 1},
        {"onRecording", Theme::onRecording(), 26, 11, 15, 1},
        {"success", Theme::success(), 112, 216, 154, 1},
        {"warning", Theme::warning(), 242, 191, 104, 1},
        {"accentSoft", Theme::accentSoft(), 155, 138, 251, 0.14},
        {"recordingSoft", Theme::recordingSoft(), 255, 100, 124, 0.14},
        {"warningSoft", Theme::warningSoft(), 242, 191, 104, 0.14},
        {"successSoft", Theme::successSoft(), 112, 216, 154, 0.14},
        {"field", Theme::field(), 19, 20, 25, 1},
        {"you", Theme::you(), 155, 138, 251, 1},
        {"them", Theme::them(), 112, 216, 154, 1},
        {"windowBackground", Theme::windowBackground(), 23, 24, 29, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.color.red(), c.r) << c.name;
        EXPECT_EQ(c.color.green(), c.g) << c.name;
        EXPECT_EQ(c.color.blue(), c.b) << c.name;
        // The tolerance leaves room for 8-bit storage: 0.14 rounds to 36 / 255 = 0.1412.
        EXPECT_NEAR(c.color.alphaF(), c.opacity, 0.002) << c.name;
    }
}

// On a track of 300 a fraction of 0.001 would give 0.3, which is raised to the minimum of 4, while
// zero, negative and NaN give no fill. The warning colour begins at exactly 1: 0.999 still has the
// accent.
TEST(MeterRules, UsageFill)
{
    // Comparisons with NaN are false, so it can slip through a plain range clamp; the expected
    // result is an empty fill.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double fraction;
        qreal width;
        bool warning;
    } cases[] = {
        {0, 0, false},  {0.001, 4, false}, {0.5, 150, false}, {0.999, 299.7, false},
        {1, 300, true}, {1.7, 300, true},  {-0.3, 0, false},  {nan, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(MeterRules::usageFillWidth(c.fraction, 300), c.width, 1e-9) << c.fraction;
        EXPECT_EQ(MeterRules::usageFillColor(c.fraction),
                  c.warning ? Theme::warning() : Theme::accent())
            << c.fraction;
    }
    // The minimum wins over the track: a track 2 wide still gets a fill of 4.
    EXPECT_EQ(MeterRules::usageFillWidth(1, 2), 4);
}

// A bar reached in part is lit: 0.26 of 8 bars is 2.08, so three light up. Unlit bars are 5 high.
TEST(MeterRules, LevelBars)
{
    const auto bars = MeterRules::levelBars(0.26, 8);
    // Has to stop the test on failure, as the loop indexes eight bars.
    ASSERT_EQ(bars.size(), 8);
    const qreal lit[] = {6, 12, 16};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(bars[i].lit, i < 3) << i;
        EXPECT_EQ(bars[i].height, i < 3 ? lit[i] : 5) << i;
    }
    // 1.5 counts as full. With ten bars the heights start over after the eighth, so the last two
    // are 6 and 12 again.
    const auto full = MeterRules::levelBars(1.5, 10);
    const qreal pattern[] = {6, 12, 16, 14, 10, 7, 12, 9, 6, 12};
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(full[i].lit);
        EXPECT_EQ(full[i].height, pattern[i]);
    }
    for (const auto& bar : MeterRules::levelBars(-2, 4))
        EXPECT_FALSE(bar.lit);
    // A count of zero or less gives an empty list.
    EXPECT_TRUE(MeterRules::levelBars(0.5, 0).isEmpty());
    EXPECT_TRUE(MeterRules::levelBars(0.5, -3).isEmpty());
}
