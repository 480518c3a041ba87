/*
 * Builds buttons, meters, symbol icons, fonts and the palette inside a running GUI application and
 * compares their sizes and colours with what Theme returns. Expected values sit in local case
 * tables, and each case goes through the real widget or icon code; the half-opacity check also
 * reads back a rendered pixel. Many looks are handed to writeSnapshot under a descriptive name
 * besides, or drawn onto one sheet of symbols. The palette test applies the theme to the shared
 * application object, so style and palette stay changed for whatever runs after it in the same
 * process.
 */
#include "support/WidgetSnapshots.h"
#include "ui/Meters.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QStyle>
#include <QtMath>

#include <gtest/gtest.h>

namespace {

// Paints onto an opaque canvas colour, so a half-transparent widget comes out blended with the
// background it would have in the window.
QImage render(QWidget* widget, qreal ratio)
{
    // The image is sized in device pixels: a 50 by 30 widget at ratio 2 needs 100 by 60.
    QImage image(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    // Must come before painting. Otherwise the painter would work at ratio 1 and fill just the top
    // left quarter of a ratio 2 image.
    image.setDevicePixelRatio(ratio);
    image.fill(Theme::canvas());
    // Passing DrawChildren alone leaves out DrawWindowBackground, which is on by default and would
    // paint over the canvas fill.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace

// Theme's fonts carry point sizes, while the design sizes are pixels. The test converts back with
// points * dpi / 72, so at 96 dpi a 26 pixel title is a font of 19.5 points.
TEST(ThemeFonts, SizesAreLogicalPixels)
{
    // primaryScreen() is null without a screen, so a QGuiApplication with a platform plugin has to
    // be running.
    const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
    struct Case
    {
        const char* name;
        QFont font;
        qreal size;
        QFont::Weight weight;
    } cases[] = {
        {"screenTitle", Theme::screenTitle(), 26, QFont::DemiBold},
        {"sectionTitle", Theme::sectionTitle(), 17, QFont::DemiBold},
        {"body", Theme::body(), 14.5, QFont::Normal},
        {"secondary", Theme::secondary(), 12.5, QFont::Normal},
        {"meta", Theme::meta(), 11.5, QFont::Normal},
        {"overline", Theme::overline(), 11, QFont::Bold},
        {"label", Theme::label(), 13, QFont::DemiBold},
        {"rowTitle", Theme::rowTitle(), 13.5, QFont::Medium},
    };
    for (const Case& c : cases) {
        // pointSizeF() is -1 for a font given in pixels, so a font built with setPixelSize would
        // fail here even at the right size.
        EXPECT_NEAR(c.font.pointSizeF() * dpi / 72.0, c.size, 0.01) << c.name;
        EXPECT_EQ(c.font.weight(), c.weight) << c.name;
    }
}

// Runs three kinds in two sizes through the states normal, pressed and disabled. The order
// matters, since each state is set on the same button and has to be undone before the next.
TEST(ThemedButton, SizesColoursAndDisabledLook)
{
    struct Case
    {
        ThemedButtonKind kind;
        const char* name;
        // The stop kind signals a press by fading its own colour to 0.8 opacity; the other two
        // switch to a different opaque colour.
        QColor label, normal, pressed;
    } cases[] = {
        {ThemedButtonKind::primary, "primary", Theme::onAccent(), Theme::accent(),
         Theme::accentPressed()},
        {ThemedButtonKind::quiet, "quiet", Theme::ink(), Theme::raised(), Theme::line()},
        {ThemedButtonKind::stop, "stop", Theme::onRecording(), Theme::recording(),
         QColor::fromRgbF(1.0f, 100 / 255.f, 124 / 255.f, 0.8f)},
    };
    for (const Case& c : cases) {
        for (bool large : {false, true}) {
            ThemedButton button(QStringLiteral("Try again"), c.kind, large);
            // No layout holds the button, so it has to be given its preferred size before height
            // and width mean anything.
            button.resize(button.sizeHint());
            const int inset = large ? 18 : 12;
            EXPECT_EQ(button.height(), large ? 38 : 30) << c.name;
            // The advance is fractional and is rounded up, so the last glyph is not clipped: an
            // advance of 60.2 gives 61 + 2 * 12 = 85 for a small button.
            EXPECT_EQ(
                button.width(),
                qCeil(QFontMetricsF(button.font()).horizontalAdvance(QStringLiteral("Try again"))) +
                    2 * inset)
                << c.name;
            EXPECT_NEAR(button.font().pointSizeF() * button.logicalDpiY() / 72.0, large ? 14 : 13,
                        0.01);
            EXPECT_EQ(button.labelColor(), c.label) << c.name;
            EXPECT_EQ(button.backgroundColor(), c.normal) << c.name;
            const QString size = large ? QStringLiteral("large") : QStringLiteral("small");
            writeSnapshot(&button, QStringLiteral("button-%1-%2").arg(c.name, size));
            button.setDown(true);
            // Compared as 8-bit channels, because QColor holds 16 bits a channel and a fraction
            // may round differently there. An opacity of 0.8 becomes 204.
            EXPECT_EQ(button.backgroundColor().rgba(), c.pressed.rgba()) << c.name;
            writeSnapshot(&button, QStringLiteral("button-%1-%2-pressed").arg(c.name, size));
            // Released first, so that the disabled snapshot does not show the pressed colour.
            button.setDown(false);
            button.setEnabled(false);
            writeSnapshot(&button, QStringLiteral("button-%1-%2-disabled").arg(c.name, size));
        }
    }
    // Disabled keeps its colours at half opacity: a pixel inside the fill (left of the label)
    // is half way between the canvas and the accent.
    ThemedButton button(QStringLiteral("Go"), ThemedButtonKind::primary);
    button.resize(button.sizeHint());
    button.setEnabled(false);
    for (qreal ratio : {1.0, 2.0}) {
        // The point is in logical pixels: 5 lies within the 12 pixel inset and 15 is half of the
        // height of 30. At ratio 2 it becomes device pixel (10, 30), the same spot.
        const QColor pixel = render(&button, ratio).pixelColor(QPoint(5, 15) * ratio);
        // Red should be 89 and blue 140; the tolerance of 2 absorbs rounding in the blend.
        EXPECT_NEAR(pixel.red(), (23 + 155) / 2, 2) << ratio;
        EXPECT_NEAR(pixel.blue(), (29 + 251) / 2, 2) << ratio;
    }
}

TEST(ThemedButton, ItsSizeHintHoldsTheWholeTitle)
{
    // The label area is the button less its insets (18 large, 12 small); a title that does not
    // fit there is drawn cut with an ellipsis.
    for (const char* title :
         {"Press shortcut…", "Alt+Space", "Ctrl+Alt+Shift+F12", "Open History", "Try again"}) {
        for (bool large : {false, true}) {
            // The titles are UTF-8, and one of them ends in an ellipsis of its own.
            ThemedButton button(QString::fromUtf8(title), ThemedButtonKind::quiet, large);
            const int labelWidth = button.sizeHint().width() - 2 * (large ? 18 : 12);
            // elidedText returns its input unchanged when it fits. Comparing whole strings, not
            // looking for an ellipsis, keeps the title that already ends in one from failing.
            EXPECT_EQ(button.fontMetrics()
                          .elidedText(button.text(), Qt::ElideRight, labelWidth)
                          .toStdString(),
                      button.text().toStdString())
                << title << (large ? " large" : " small");
        }
    }
}

// The looks go to snapshots; the accessible name is the one value asserted.
TEST(ThemeMeters, Snapshots)
{
    // Adding a meter to the layout makes the strip its parent, so the meters created with new are
    // deleted with it.
    QWidget strip;
    auto* layout = new QHBoxLayout(&strip);
    // 1.5 lies beyond full scale, and the meter added after the loop has no bars.
    for (double level : {0.0, 0.26, 0.7, 1.5})
        layout->addWidget(new LevelMeter(level, Theme::accent(), 8));
    layout->addWidget(new LevelMeter(0.5, Theme::accent(), 0));
    strip.resize(strip.sizeHint());
    writeSnapshot(&strip, QStringLiteral("level-meters"));
    // Covers empty, barely started, partly used, full and overdrawn. The number goes into the
    // name, as in usage-meter-0.45.
    for (double fraction : {0.0, 0.001, 0.45, 1.0, 1.7}) {
        UsageMeter meter(QStringLiteral("Dictation this week"), QStringLiteral("12 of 60 min"),
                         fraction);
        meter.resize(300, meter.sizeHint().height());
        EXPECT_EQ(meter.accessibleName(), QStringLiteral("Dictation this week"));
        writeSnapshot(&meter, QStringLiteral("usage-meter-%1").arg(fraction));
    }
}

TEST(Symbols, EveryNamePaintsSharplyAtBothRatios)
{
    const QStringList names{"mic",
                            "mic.fill",
                            "mic.slash.fill",
                            "mic.circle.fill",
                            "stop.fill",
                            "xmark",
                            "line.3.horizontal",
                            "waveform",
                            "waveform.circle.fill",
                            "record.circle.fill",
                            "macwindow",
                            "exclamationmark.triangle.fill",
                            "doc.on.clipboard",
                            "checkmark.circle.fill",
                            "text.cursor",
                            "paperclip",
                            "arrow.up.circle.fill",
                            "person.crop.circle",
                            "key.fill",
                            "mic.badge.plus",
                            "lock.fill",
                            "ellipsis",
                            "checkmark",
                            "clock.arrow.circlepath",
                            "character.book.closed",
                            "slider.horizontal.3",
                            "doc.on.doc",
                            "quote.bubble",
                            "circle",
                            "circle.fill",
                            "largecircle.fill.circle",
                            "flag",
                            "speaker.wave.2",
                            "magnifyingglass"};
    // Each symbol gets a cell of 28 logical pixels. The 34 names make a strip 952 wide, doubled to
    // 1904 by 56 device pixels.
    QImage sheet(QSize(names.size() * 28, 28) * 2, QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(2);
    sheet.fill(Theme::surface());
    QPainter sheetPainter(&sheet);
    for (qsizetype i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(Symbols::exists(names[i]));
        const QIcon icon = Symbols::icon(names[i], 16, Theme::ink());
        for (qreal ratio : {1.0, 2.0}) {
            // Asking for 16 by 16 at ratio 2 has to yield 32 by 32 pixels, not a small pixmap to
            // be stretched later.
            const QPixmap pixmap = icon.pixmap(QSize(16, 16), ratio);
            EXPECT_EQ(pixmap.size(), QSize(16, 16) * ratio) << names[i].toStdString();
            const QImage image = pixmap.toImage();
            int opaque = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    opaque += qAlpha(image.pixel(x, y)) > 128;
            // Guards against blank icons: more than a thirtieth of the pixels must be over half
            // opaque, so at least 9 of 256 at ratio 1 and 35 of 1024 at ratio 2.
            EXPECT_GT(opaque, image.width() * image.height() / 30) << names[i].toStdString();
        }
        // A 20 pixel symbol with a margin of 4 fills the 28 pixel cell, so the second one starts
        // at x = 32.
        Symbols::paint(sheetPainter, names[i], QRectF(i * 28 + 4, 4, 20, 20), Theme::ink());
    }
    // The painter has to finish before the image it draws on is saved.
    sheetPainter.end();
    EXPECT_FALSE(Symbols::exists(QStringLiteral("gear")));
    // QImage::save does not create directories. The path is joined at compile time, so the build
    // has to define the macro as a string literal.
    QDir().mkpath(QStringLiteral(ONDREL_BUILD_DIR "/snapshots"));
    sheet.save(QStringLiteral(ONDREL_BUILD_DIR "/snapshots/symbols@2x.png"));
}

TEST(ThemePalette, FusionInTheThemeColours)
{
    const QPalette palette = Theme::palette();
    EXPECT_EQ(palette.color(QPalette::Window), Theme::canvas());
    EXPECT_EQ(palette.color(QPalette::WindowText), Theme::ink());
    EXPECT_EQ(palette.color(QPalette::Base), Theme::field());
    EXPECT_EQ(palette.color(QPalette::Button), Theme::raised());
    EXPECT_EQ(palette.color(QPalette::Highlight), Theme::accent());
    EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Text), Theme::quiet());
    // The checks above read a palette object; from here on the application itself is changed.
    Theme::apply(*qApp);
    EXPECT_EQ(QApplication::style()->name(), QStringLiteral("fusion"));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), Theme::canvas());
}
