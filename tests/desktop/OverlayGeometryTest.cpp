/*
 * Checks the geometry that places overlay panels and a microphone button beside another
 * application's text field. Two coordinate systems meet here: accessibility frames have y growing
 * down from the top of the primary screen, overlay frames have y growing up from its bottom, so a
 * frame converts as 800 - y - height on these screens. The early tests cover pure rectangle
 * arithmetic; the later ones build small trees of fake accessible nodes, convert their frames,
 * collect nearby controls as obstacles and probe a candidate spot with a fake hit test.
 */
#include "desktop/AXOverlayGeometry.h"
#include "desktop/AccessibleTree.h"
#include "desktop/FieldMicrophonePlacement.h"
#include "desktop/OverlayScreenSelection.h"
#include "desktop/RecordingHUDPlacement.h"

#include <gtest/gtest.h>

namespace {

// Two screens side by side in overlay coordinates: the primary 1000 x 800 with a 30-high bar
// at its top, a second 800 x 600 to its right, bottoms aligned.
QList<OverlayScreen> twoScreens()
{
    // Each entry is the full frame, then the visible frame. The primary's visible height is 770
    // because y grows upwards, so the bar takes the highest 30 units and the origin stays at 0.
    return {{QRectF(0, 0, 1000, 800), QRectF(0, 0, 1000, 770)},
            {QRectF(1000, 0, 800, 600), QRectF(1000, 0, 800, 600)}};
}

// The two process ids must differ: the hit test tells the overlay's own elements from the target
// application's by them.
constexpr qint32 appPid = 4242;
constexpr qint32 ownPid = 1;

} // namespace

TEST(OverlayScreenSelection, ChoosesByCentreThenLargestOverlap)
{
    const QList<QRectF> screens{QRectF(0, 0, 100, 100), QRectF(100, 0, 100, 100)};
    struct Case
    {
        QRectF rect;
        std::optional<qsizetype> expected;
    } cases[] = {
        {QRectF(10, 10, 0, 20), std::nullopt},    // no width
        {QRectF(10, 10, 20, 0), std::nullopt},    // no height
        {QRectF(120, 10, 20, 20), 1},             // centre on the second
        {QRectF(80, 10, 60, 20), 1},              // centre at 110: second
        {QRectF(60, 90, 60, 40), 0},              // centre (90, 110) on none; 40x10 vs 20x10
        {QRectF(80, 90, 40, 40), 0},              // centre (100, 110) on none; a tie: the earlier
        {QRectF(300, 300, 10, 10), std::nullopt}, // overlaps nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(OverlayScreenSelection::index(c.rect, screens), c.expected) << c.rect.x();
    // With no screens there is no index to give, so callers must handle an empty result even for a
    // rectangle of normal size.
    EXPECT_EQ(OverlayScreenSelection::index(QRectF(0, 0, 10, 10), {}), std::nullopt);
}

TEST(RecordingHUDPlacement, KeepsPanelEightInsideAndLowEdgeWinsWhenTooBig)
{
    const QRectF visible(100, 50, 300, 200);
    const QSizeF panel(100, 40);
    struct Case
    {
        QPointF origin;
        QPointF expected;
    } cases[] = {
        {{150, 80}, {150, 80}},   // inside
        {{0, 0}, {108, 58}},      // past the low edges
        {{900, 900}, {292, 202}}, // past the high edges: 400 - 100 - 8, 250 - 40 - 8
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecordingHUDPlacement::clampedOrigin(c.origin, panel, visible), c.expected);
    // The panel is 400 wide in a 300-wide area, so the high limit, 400 - 400 - 8 = -8, falls below
    // the low one, 100 + 8 = 108. The low limit has to be applied last, and it gives 108 whatever
    // x was asked for.
    for (qreal x : {-500.0, 150.0, 900.0})
        EXPECT_EQ(RecordingHUDPlacement::clampedOrigin({x, 60}, QSizeF(400, 40), visible).x(), 108);
}

TEST(FieldMicrophonePlacement, CandidateOrderForFieldHeights)
{
    const QSizeF button(44, 44);
    const QRectF visible(0, 0, 1000, 800);
    struct Case
    {
        // The middle offset centres the 44-high button on the field: (22 - 44) / 2 = -11 and (60 -
        // 44) / 2 = 8. The other two lie equally far above and below it, the higher first. At
        // height 44 all three coincide and must collapse to one candidate.
        qreal height;
        QList<qreal> ys; // offsets from the field's minY, right side then left side
    } cases[] = {
        {22, {0, -11, -22}},
        {44, {0}},
        {60, {10, 8, 6}},
    };
    for (const Case& c : cases) {
        const QRectF target(300, 400, 200, c.height);
        QList<QRectF> asked;
        const auto origin = FieldMicrophonePlacement::origin(button, target, visible, {},
                                                             [&](const QRectF& candidate) {
                                                                 asked.append(candidate);
                                                                 // Refusing each candidate makes the search run
                                                                 // through its whole list, so the recorded order is
                                                                 // the full order of preference.
                                                                 return false;
                                                             });
        EXPECT_FALSE(origin);
        ASSERT_EQ(asked.size(), c.ys.size() * 2) << c.height;
        for (qsizetype i = 0; i < asked.size(); ++i) {
            const bool right = i < c.ys.size();
            // The gap to the field is 6 on both sides: 300 + 200 + 6 = 506 on the right, 300 - 6 -
            // 44 = 250 on the left.
            EXPECT_EQ(asked[i].x(), right ? 506 : 250) << c.height << " " << i;
            EXPECT_DOUBLE_EQ(asked[i].y() - 400, c.ys[i % c.ys.size()]) << c.height << " " << i;
        }
    }
    // The first of several close values stays and the input order is kept, since that order is the
    // preference. 1.4 goes because of 1, and 2.6 because of 3, but 1.6 stays although it is just
    // 0.2 from the dropped 1.4.
    EXPECT_EQ(FieldMicrophonePlacement::uniqueValues({1, 1.4, 1.6, 3, 2.6}),
              (QList<qreal>{1, 1.6, 3}));
}

TEST(FieldMicrophonePlacement, PrefersRightThenLeftAndRefusesWhatCannotFit)
{
    const QSizeF button(44, 44);
    const QRectF visible(0, 0, 1000, 800);
    const auto clear = [](const QRectF&) { return true; };
    // Right of the field, bottom-aligned (c = 0 for a 30-high field).
    EXPECT_EQ(
        FieldMicrophonePlacement::origin(button, QRectF(300, 400, 200, 44), visible, {}, clear),
        QPointF(506, 400));
    // Flush with the right edge: the left side.
    EXPECT_EQ(
        FieldMicrophonePlacement::origin(button, QRectF(700, 400, 300, 44), visible, {}, clear),
        QPointF(650, 400));
    // Too wide for either side, too thin, a screen smaller than the button plus 12.
    EXPECT_FALSE(
        FieldMicrophonePlacement::origin(button, QRectF(20, 400, 960, 44), visible, {}, clear));
    // A field 1 unit wide, or 1 unit high in the next check, gets no button even though there is
    // room around it and the clearness test accepts anything.
    EXPECT_FALSE(
        FieldMicrophonePlacement::origin(button, QRectF(300, 400, 1, 44), visible, {}, clear));
    EXPECT_FALSE(
        FieldMicrophonePlacement::origin(button, QRectF(300, 400, 200, 1), visible, {}, clear));
    // The button needs 44 + 12 = 56 units, one more than this 55 x 55 screen has.
    EXPECT_FALSE(FieldMicrophonePlacement::origin(button, QRectF(0, 0, 10, 10),
                                                  QRectF(0, 0, 55, 55), {}, clear));
    // A control whose enlarged frame covers every right-hand candidate sends it left; the
    // clearness test is never asked about those.
    int asked = 0;
    const auto origin =
        FieldMicrophonePlacement::origin(button, QRectF(300, 400, 200, 60), visible,
                                         {QRectF(508, 380, 30, 100)}, [&](const QRectF&) {
                                             ++asked;
                                             return true;
                                         });
    // The right-hand candidates span x 506 to 550 and y 406 to 454, all crossing the control at x
    // 508 to 538. The first left-hand one is then taken: x = 300 - 50, y = 400 + 10, the first
    // offset for a 60-high field.
    EXPECT_EQ(origin, QPointF(250, 410));
    EXPECT_EQ(asked, 1);
}

TEST(AXOverlayGeometry, FramesFlipOnThePrimaryScreen)
{
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(100, 50, 200, 30));
    // 800 - 50 - 30 = 720. Without screens the height to flip on counts as 0, which gives 0 - 50 -
    // 30 = -80 in the next check rather than no frame; a node that has no frame gives none.
    EXPECT_EQ(AXOverlayGeometry::appKitFrame(field, twoScreens()), QRectF(100, 720, 200, 30));
    EXPECT_EQ(AXOverlayGeometry::appKitFrame(field, {}), QRectF(100, -80, 200, 30));
    EXPECT_FALSE(AXOverlayGeometry::appKitFrame(
        AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup")), twoScreens()));

    // The window's screen when the element's own frame lies on none.
    auto window =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXWindow"), QRectF(1100, 300, 400, 300));
    auto lost =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(5000, 0, 10, 10));
    lost->windowNode = window;
    // The window's frame flips to y = 800 - 300 - 300 = 200 and spans x 1100 to 1500, which puts
    // it on the second screen.
    EXPECT_EQ(AXOverlayGeometry::screenContaining(AccessibleRef(lost), twoScreens()), 1);
}

TEST(AXOverlayGeometry, FloatingOriginPicksElementThenPointerThenMainScreen)
{
    const QSizeF panel(360, 58);
    const QList<OverlayScreen> screens = twoScreens();
    // Its centre flips to (1250, 290), on the second screen, while the pointer passed below is on
    // the primary. The expected origin therefore shows that the element outranks the pointer.
    auto onSecond =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(1200, 500, 100, 20));
    // Top-right of the second screen's visible frame: 1800 - 360 - 18, 600 - 58 - 12.
    EXPECT_EQ(AXOverlayGeometry::floatingOrigin(panel, onSecond, screens, QPointF(10, 10), 0),
              QPointF(1422, 530));
    EXPECT_EQ(AXOverlayGeometry::floatingOrigin(panel, nullptr, screens, QPointF(1500, 10), 0),
              QPointF(1422, 530));
    // Pointer nowhere: the main screen, below its 30-high bar.
    EXPECT_EQ(AXOverlayGeometry::floatingOrigin(panel, nullptr, screens, std::nullopt, 0),
              QPointF(622, 700));
    // With no screens an empty area at the origin stands in, so the margins alone remain: 0 - 360
    // - 18 = -378 and 0 - 58 - 12 = -70.
    EXPECT_EQ(AXOverlayGeometry::floatingOrigin(panel, nullptr, {}, std::nullopt, std::nullopt),
              QPointF(-378, -70));
}

TEST(AXOverlayGeometry, InteractiveByRoleOrAction)
{
    // Pins the size of the role set, so adding or removing a role has to be a deliberate change
    // here too.
    EXPECT_EQ(AXOverlayGeometry::interactiveRoles().size(), 14);
    auto button = AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"));
    auto group = AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"));
    EXPECT_TRUE(AXOverlayGeometry::isInteractive(button));
    EXPECT_FALSE(AXOverlayGeometry::isInteractive(group));
    for (const char* action : {"AXPress", "AXConfirm", "AXShowMenu", "AXPick"}) {
        // One matching action is enough, wherever it stands in the list; AXScroll alone, checked
        // below, does not make a group a control.
        group->actions = QStringList{QStringLiteral("AXScroll"), QString::fromLatin1(action)};
        EXPECT_TRUE(AXOverlayGeometry::isInteractive(group)) << action;
    }
    group->actions = QStringList{QStringLiteral("AXScroll")};
    EXPECT_FALSE(AXOverlayGeometry::isInteractive(group));
    // An element that reports neither a role nor actions counts as not interactive.
    group->roleValue.reset();
    group->actions.reset();
    EXPECT_FALSE(AXOverlayGeometry::isInteractive(group));
}

TEST(AXOverlayGeometry, NearbyControlsSkipTheFieldAndVisitSharedElementsOnce)
{
    // Accessibility coordinates: a field at (300, 100) 200 x 30 in a toolbar group.
    auto window =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXWindow"), QRectF(0, 0, 1000, 700));
    auto bar =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(250, 80, 400, 70));
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 100, 200, 30));
    auto send =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"), QRectF(510, 100, 30, 30));
    auto farButton =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"), QRectF(620, 100, 20, 20));
    auto label =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXStaticText"), QRectF(260, 100, 30, 30));
    auto attach =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(262, 104, 20, 20));
    // A plain group becomes an obstacle through its action, not its role.
    attach->actions = QStringList{QStringLiteral("AXPress")};
    window->add(bar);
    bar->add(field);
    bar->add(send);
    bar->add(farButton);
    bar->add(label);
    // The send button is reachable twice: through the bar and through the window.
    window->kids.append(send);
    // The static text is no obstacle itself, but the search must still go through it to find the
    // control inside.
    label->add(attach);

    const QList<OverlayScreen> screens = twoScreens();
    const auto frame = AXOverlayGeometry::appKitFrame(field, screens);
    ASSERT_TRUE(frame);
    const QList<QRectF> found = AXOverlayGeometry::nearbyInteractiveFrames(field, *frame, screens);
    // The field itself is interactive and in the zones, but never an obstacle; the far button
    // lies outside both zones.
    EXPECT_EQ(found, (QList<QRectF>{QRectF(510, 670, 30, 30), QRectF(262, 676, 20, 20)}));
    // Reading children is counted on the fake node. A second read would mean that the shared
    // button was visited once for each path leading to it.
    EXPECT_EQ(send->childReads, 1);
}

TEST(AXOverlayGeometry, HitTestBlocksOnControlsOrFailuresButNotOnOwnWindows)
{
    const QList<OverlayScreen> screens = twoScreens();
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 100, 200, 30));
    auto pane =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(0, 0, 1000, 700));
    auto label = AccessibleTreeNode::make(appPid, QStringLiteral("AXStaticText"));
    auto button = AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"));
    auto icon = AccessibleTreeNode::make(appPid, QStringLiteral("AXImage"));
    button->add(icon);
    pane->add(label);
    auto own = AccessibleTreeNode::make(ownPid, QStringLiteral("AXButton"));
    const QRectF candidate(506, 670, 44, 44);

    // Builds a hit test that gives the same element at any point. A null reference inside the
    // optional means that nothing was hit, which leaves the spot free; an empty optional means
    // that the query failed, which blocks it.
    auto always = [](AccessibleRef hit) {
        return [hit](const QPointF&) { return std::optional<AccessibleRef>(hit); };
    };
    using Geo = AXOverlayGeometry::HitTest;
    EXPECT_TRUE(AXOverlayGeometry::candidateHasNoInteractiveControl(candidate, field, screens,
                                                                    always(label), ownPid));
    EXPECT_TRUE(AXOverlayGeometry::candidateHasNoInteractiveControl(candidate, field, screens,
                                                                    always(nullptr), ownPid));
    // This element has the button role, which would block if it belonged to the application. The
    // process id has to be considered before the role, or the overlay's own windows would rule out
    // places for it.
    EXPECT_TRUE(AXOverlayGeometry::candidateHasNoInteractiveControl(candidate, field, screens,
                                                                    always(own), ownPid));
    // The field has an interactive role too, but a hit on it must not block its own button.
    EXPECT_TRUE(AXOverlayGeometry::candidateHasNoInteractiveControl(candidate, field, screens,
                                                                    always(field), ownPid));
    // An image inside a button: the button, one level up, blocks.
    EXPECT_FALSE(AXOverlayGeometry::candidateHasNoInteractiveControl(candidate, field, screens,
                                                                     always(icon), ownPid));
    EXPECT_FALSE(AXOverlayGeometry::candidateHasNoInteractiveControl(
        candidate, field, screens, Geo([](const QPointF&) { return std::nullopt; }), ownPid));

    // Nine samples, x outer, inset 5, in accessibility coordinates (H = 800).
    QList<QPointF> points;
    AXOverlayGeometry::candidateHasNoInteractiveControl(
        candidate, field, screens,
        [&](const QPointF& p) {
            points.append(p);
            // The label never blocks, so no sample gives a reason to stop before the ninth.
            return std::optional<AccessibleRef>(label);
        },
        ownPid);
    ASSERT_EQ(points.size(), 9);
    // The candidate spans y 670 to 714 in overlay coordinates. Inset by 5, its rows are 675, 692
    // and 709, which flip to 125, 108 and 91; the columns are 511, 528 and 545.
    EXPECT_EQ(points[0], QPointF(511, 125));
    EXPECT_EQ(points[1], QPointF(511, 108));
    EXPECT_EQ(points[2], QPointF(511, 91));
    EXPECT_EQ(points[8], QPointF(545, 91));
}

TEST(AXOverlayGeometry, NearbySearchStopsAt96ElementsAndDepthTwo)
{
    const QList<OverlayScreen> screens = twoScreens();
    auto parent =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(0, 0, 900, 600));
    auto field =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 100, 200, 30));
    parent->add(field);
    // The buttons stand 5 units right of the field and overlap its rows, so the visit limit, not
    // distance, cuts the result short. The steps of 0.1 keep their frames distinct.
    for (int i = 0; i < 150; ++i)
        parent->add(AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"),
                                             QRectF(505, 90 + i * 0.1, 20, 20)));
    const auto frame = AXOverlayGeometry::appKitFrame(field, screens);
    // The parent and the field count as visited: 94 of the buttons are reached.
    EXPECT_EQ(AXOverlayGeometry::nearbyInteractiveFrames(field, *frame, screens).size(), 94);

    // Children are read only down to depth 2: a button three groups down stays unseen.
    auto top = AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(0, 0, 900, 600));
    auto inner =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXTextField"), QRectF(300, 100, 200, 30));
    top->add(inner);
    auto a = AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(500, 90, 60, 60));
    auto b = AccessibleTreeNode::make(appPid, QStringLiteral("AXGroup"), QRectF(500, 90, 60, 60));
    auto deep =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"), QRectF(505, 95, 20, 20));
    auto shallow =
        AccessibleTreeNode::make(appPid, QStringLiteral("AXButton"), QRectF(530, 95, 20, 20));
    top->add(a);
    a->add(b);
    a->add(shallow);
    // This button is nearer to the field than the shallow one, so its absence from the result
    // comes from depth alone. The shallow one is found at y = 800 - 95 - 20 = 685.
    b->add(deep);
    const auto innerFrame = AXOverlayGeometry::appKitFrame(inner, screens);
    EXPECT_EQ(AXOverlayGeometry::nearbyInteractiveFrames(inner, *innerFrame, screens),
              (QList<QRectF>{QRectF(530, 685, 20, 20)}));
}
