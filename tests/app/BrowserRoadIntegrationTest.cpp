// Dictation into a stock Chromium, started without any accessibility switch, as users run it:
// its address bar and a text area of a page.
#include "ProgramDesktop.h"
#include "desktop/XTestKeyboard.h"
#include "platform/AtSpiAccessibility.h"
#include "platform/X11WindowSystem.h"
#include "support/SpeechPlayback.h"

#include <QProcess>
#include <QTemporaryDir>

#include <optional>

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace {

const QString transcript = QStringLiteral("Dictated into the browser.");
// Chromium's start, a walk of its tree and a dictation's way into the page each took up to
// 10 s at loads of 33 to 90 on eight cores; only a hang reaches this.
constexpr int hangBound = 90000;

class BrowserRoad : public ProgramRoad
{
protected:
    void SetUp() override
    {
        ProgramRoad::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        fake.on(QStringLiteral("dictate"),
                FakeHostedService::json(200, QJsonObject{{"transcript", transcript}}));
        speech = SpeechPlayback::speechFile(QStringLiteral("Dictated into the browser."),
                                            scratch.path());
        ASSERT_FALSE(speech.isEmpty());
        ASSERT_TRUE(writePage(QString()));

        program = std::make_unique<Program>(
            programEnvironment(home, fake), QStringLiteral(ONDREL_PROGRAM),
            QStringList{"--qa-state-log", "--qa-hotkey-log", "--qa-target-log"});
        ASSERT_TRUE(program->waitReady()) << "the program did not grab its shortcut";
    }

    // A text area over the whole page holding `text`, focused when the page loads with the
    // caret at its end.
    bool writePage(const QString& text)
    {
        QFile page(scratch.filePath("page.html"));
        if (!page.open(QIODevice::WriteOnly))
            return false;
        page.write("<!doctype html><meta charset='utf-8'><title>Ondrel page</title><textarea "
                   "autofocus style='position:fixed;inset:0;width:100%;height:100%'>" +
                   text.toHtmlEscaped().toUtf8() +
                   "</textarea><script>const t = document.querySelector('textarea'); "
                   "t.setSelectionRange(t.value.length, t.value.length);</script>");
        return true;
    }

    // Chromium in front with the page loaded; `environment` as a user's session has it.
    void
    startBrowser(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        browser.setProcessEnvironment(environment);
        browser.setStandardOutputFile(QProcess::nullDevice());
        browser.setStandardErrorFile(QProcess::nullDevice());
        browser.start(QStringLiteral("/usr/bin/chromium"),
                      {"--no-sandbox", "--disable-gpu", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", "--user-data-dir=" + profile.path(),
                       QUrl::fromLocalFile(scratch.filePath("page.html")).toString()});
        ASSERT_TRUE(browser.waitForStarted());
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto front = windows.frontmostApplication();
                return front && front->processIdentifier == browser.processId() &&
                       xdotool({"getactivewindow", "getwindowname"}).startsWith("Ondrel page");
            },
            hangBound))
            << "Chromium did not come to the front";
    }

    void TearDown() override
    {
        browser.terminate();
        if (!browser.waitForFinished(10000))
            browser.kill();
        browser.waitForFinished(5000);
        ProgramRoad::TearDown();
    }

    struct Fields
    {
        QString address;
        QString page;
    };
    // The fields as the reader saw them; nothing when it did not finish its walk. A loaded
    // machine makes it slow, and a read cut short must not pass for an empty field.
    std::optional<Fields> readFields()
    {
        QProcess read;
        read.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/chromium_fields.py"),
                    QString::number(browser.processId())});
        if (!read.waitForFinished(hangBound) || read.exitStatus() != QProcess::NormalExit ||
            read.exitCode() != 0)
            return std::nullopt;
        const QStringList lines = QString::fromUtf8(read.readAllStandardOutput()).split('\n');
        return Fields{lines.value(0), lines.value(1)};
    }
    // The fields, for a failure's message.
    Fields fields() { return readFields().value_or(Fields{"(unread)", "(unread)"}); }
    // True once a read of the fields satisfies `holds`.
    bool fieldsBecome(const std::function<bool(const Fields&)>& holds)
    {
        return waitUntil(
            [&] {
                const auto read = readFields();
                return read && holds(*read);
            },
            hangBound);
    }

    // Speaks one dictation between two presses of the shortcut.
    bool speak()
    {
        const qsizetype before = program->lines.count(QStringLiteral("qa phase=recording"));
        keyboard.tap({XK_Control_L, XK_Alt_L, XK_space});
        if (!program->waitForLines(QStringLiteral("qa phase=recording"), before + 1))
            return false;
        if (!SpeechPlayback::play(speech))
            return false;
        keyboard.tap({XK_Control_L, XK_Alt_L, XK_space});
        return true;
    }

    // Speaks one dictation; true once `landed` holds.
    bool dictate(const std::function<bool(const Fields&)>& landed)
    {
        return speak() && fieldsBecome(landed);
    }

    // Moves the focus with `keys` (or a click into the page when there are none) and waits
    // until the program has taken the field with `role` as its target, as a user who looks
    // before pressing the shortcut.
    bool focusField(const QString& role, const std::function<void()>& move)
    {
        const QString line = "target role=" + role + " subrole=nil selectedTextSettable=false";
        const qsizetype before = program->lines.count(line);
        move();
        return program->waitForLines(line, before + 1);
    }

    bool dictateIntoAddressBar()
    {
        if (!focusField("AXTextField", [&] { keyboard.tap({XK_Control_L, XK_l}); }))
            return false;
        return dictate([](const Fields& f) { return f.address == transcript; });
    }

    // A second dictation into the address bar, the caret still after the first.
    bool dictateAgainIntoAddressBar()
    {
        return dictate([](const Fields& f) { return f.address == transcript + ' ' + transcript; });
    }

    // The page field's text grows by one dictation, one space after what it held.
    bool dictateIntoPage()
    {
        QString held;
        if (!fieldsBecome([&](const Fields& f) {
                held = f.page;
                return true;
            }))
            return false;
        const QString expected = held.isEmpty() ? transcript : held + ' ' + transcript;
        return dictate([&](const Fields& f) { return f.page == expected; });
    }

    // Back from the address bar to the page's field, with the caret after its text.
    bool clickPage()
    {
        return focusField("AXTextArea", [&] {
            keyboard.tap({XK_Escape});
            const QStringList geometry =
                xdotool({"getactivewindow", "getwindowgeometry", "--shell"}).split('\n');
            int x = 0, y = 0, width = 0, height = 0;
            for (const QString& line : geometry) {
                const QString value = line.section('=', 1);
                if (line.startsWith("X="))
                    x = value.toInt();
                else if (line.startsWith("Y="))
                    y = value.toInt();
                else if (line.startsWith("WIDTH="))
                    width = value.toInt();
                else if (line.startsWith("HEIGHT="))
                    height = value.toInt();
            }
            xdotool({"mousemove", QString::number(x + width / 2),
                     QString::number(y + height * 3 / 4), "click", "1"});
        });
    }

    QTemporaryDir scratch;
    QTemporaryDir profile;
    QString speech;
    QProcess browser;
    X11WindowSystem windows;
    XTestKeyboard keyboard;
};

} // namespace

TEST_F(BrowserRoad, a_dictation_lands_in_the_page_field_and_in_the_address_bar)
{
    ASSERT_NO_FATAL_FAILURE(startBrowser());
    EXPECT_TRUE(dictateIntoPage()) << fields().page.toStdString();
    EXPECT_TRUE(dictateIntoAddressBar()) << fields().address.toStdString();
}

// A browser that stays out of accessibility (as one started before it was switched on): the
// transcript waits for a field, which the program knows will not come.
TEST_F(BrowserRoad, a_browser_started_outside_accessibility_is_known_to_show_no_field)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ACCESSIBILITY_ENABLED", "0");
    ASSERT_NO_FATAL_FAILURE(startBrowser(environment));
    AtSpiAccessibility accessibility;
    EXPECT_FALSE(accessibility.showsApplication(qint32(browser.processId())));
    EXPECT_TRUE(accessibility.joinsOnceRestarted(qint32(browser.processId())));
    ASSERT_TRUE(speak());
    // Which sentence the prompt shows is the model's choice, tested with it.
    EXPECT_TRUE(program->waitForLine("qa phase=awaiting-placement", hangBound));
}

// The address bar drops the leading space of pasted text: the separating space must still land.
TEST_F(BrowserRoad, two_dictations_into_the_address_bar_are_one_space_apart)
{
    ASSERT_NO_FATAL_FAILURE(startBrowser());
    ASSERT_TRUE(dictateIntoAddressBar()) << fields().address.toStdString();
    EXPECT_TRUE(dictateAgainIntoAddressBar()) << fields().address.toStdString();
}

// After an emoji, a percent sign, a German closing quote and a dash between spaces the dictation
// comes one space apart.
TEST_F(BrowserRoad, a_dictation_after_an_emoji_a_sign_a_quote_or_a_dash_is_one_space_apart)
{
    ASSERT_TRUE(writePage(QStringLiteral("great \U0001F44D")));
    ASSERT_NO_FATAL_FAILURE(startBrowser());
    ASSERT_TRUE(fieldsBecome(
        [](const Fields& f) { return f.page.endsWith(QStringLiteral("\U0001F44D")); }));
    EXPECT_TRUE(dictateIntoPage()) << fields().page.toStdString();
    for (const QString& typed :
         {QStringLiteral(" 50%"), QStringLiteral(" Er sagte \u201EHallo\u201C"),
          QStringLiteral(" wait \u2014")}) {
        ASSERT_TRUE(pasteText(typed));
        ASSERT_TRUE(fieldsBecome([&](const Fields& f) { return f.page.endsWith(typed); }))
            << fields().page.toStdString();
        EXPECT_TRUE(dictateIntoPage()) << fields().page.toStdString();
    }
}

// The figure for the record: two dictations into each field, ten times, the texts read back.
TEST_F(BrowserRoad, DISABLED_figures_two_dictations_ten_times_into_each_field)
{
    ASSERT_NO_FATAL_FAILURE(startBrowser());
    const QString twice = transcript + ' ' + transcript;
    int page = 0;
    int address = 0;
    for (int round = 0; round < 10; ++round) {
        keyboard.tap({XK_Control_L, XK_a});
        keyboard.tap({XK_BackSpace});
        ASSERT_TRUE(fieldsBecome([](const Fields& f) { return f.page.isEmpty(); }));
        if (dictateIntoPage())
            dictateIntoPage();
        const QString pageText = fields().page;
        page += pageText == twice;
        if (dictateIntoAddressBar())
            dictateAgainIntoAddressBar();
        const QString addressText = fields().address;
        address += addressText == twice;
        std::printf("round %d page field: [%s]\nround %d address bar: [%s]\n", round,
                    qPrintable(pageText), round, qPrintable(addressText));
        ASSERT_TRUE(clickPage());
    }
    std::printf("one space between two dictations, of 10: page field %d, address bar %d\n", page,
                address);
    for (const QString& line : program->lines)
        if (line.startsWith("insertion"))
            std::printf("%s\n", qPrintable(line));
    EXPECT_EQ(page, 10);
    EXPECT_EQ(address, 10);
}
