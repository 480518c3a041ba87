// The main window of the real program: each section shown, the sidebar by a click and by its
// accessible action, and the words page driven as a user drives it.
#include "DictationRoad.h"
#include "support/FileChecks.h"

#include <sys/stat.h>

namespace {

class MainViewRoad : public DictationRoad
{};

// How many pixels differ in the part of the window right of the sidebar.
int pageChanges(const QImage& a, const QImage& b)
{
    int changed = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); y += 4)
        for (int x = 320; x < std::min(a.width(), b.width()); x += 4)
            changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

// Each section of the main view as the program shows it, and the sidebar switching pages when
// clicked.
TEST_F(MainViewRoad, the_main_view_shows_each_section_and_the_sidebar_switches_pages)
{
    for (const QString section : {"home", "history", "words", "settings", "notes"}) {
        const QString window = openMainWindow(QStringLiteral("--qa-main=") + section);
        ASSERT_FALSE(window.isEmpty());
        QImage shown;
        // Painted: the page's title and text stand out from its ground.
        ASSERT_TRUE(waitUntil(
            [&] {
                shown = grabWindow(window, section);
                if (shown.isNull())
                    return false;
                QImage ground(shown.size(), shown.format());
                ground.fill(shown.pixel(shown.width() - 40, shown.height() - 40));
                return pageChanges(shown, ground) > 200;
            },
            10000));
        EXPECT_GT(shown.width(), 900);
        if (section == QLatin1String("home")) {
            AtSpiAccessibility accessibility;
            ASSERT_TRUE(clickNamed(accessibility, program->pid(), QStringLiteral("History")));
            ASSERT_TRUE(waitUntil(
                [&] {
                    return pageChanges(shown, grabWindow(window, "home-clicked-history")) > 1000;
                },
                10000));
        }
        ASSERT_TRUE(program->terminate());
        program.reset();
    }
}

// A screen reader opens each sidebar page as a click does: asked for its action, an item (a page
// tab) opens its page and reads as the one selected; asked again, it stays selected.
TEST_F(MainViewRoad, the_sidebars_accessible_action_opens_the_page_as_a_click_does)
{
    ASSERT_FALSE(openMainWindow(QStringLiteral("--qa-main=home")).isEmpty());
    AtSpiAccessibility accessibility;
    const qint64 pid = program->pid();
    ASSERT_TRUE(waitUntil([&] { return bool(accessibility.focusedElement(qint32(pid))); }, 10000));
    const struct
    {
        const char* item;
        const char* shownOnlyThere;
    } pages[] = {{"History", "No dictations yet"},
                 {"Settings", "Privacy"},
                 {"History", "No dictations yet"}};
    for (const auto& page : pages) {
        const QString item = QString::fromLatin1(page.item);
        ASSERT_TRUE(pressNamed(pid, {item})) << page.item;
        EXPECT_TRUE(waitUntil(
            [&] { return bool(findNamed(accessibility, pid, page.shownOnlyThere)); }, 10000))
            << page.item << " did not open";
        EXPECT_TRUE(waitUntil([&] { return shownSelected(pid, item) == true; })) << page.item;
        EXPECT_TRUE(
            waitUntil([&] { return shownSelected(pid, QStringLiteral("Dictation")) == false; }));
    }
    // The open page's own item asked again: still open, still selected.
    ASSERT_TRUE(pressNamed(pid, {QStringLiteral("History")}));
    EXPECT_TRUE(waitUntil([&] { return shownSelected(pid, QStringLiteral("History")) == true; }));
    EXPECT_TRUE(findNamed(accessibility, pid, QStringLiteral("No dictations yet")));
}

// The words page as a user has it: the voice test spoken into the microphone fills "Mistaken
// text" with what the service heard, and a proposed spelling reviewed and saved joins the
// dictionary and leaves the list.
TEST_F(MainViewRoad, the_words_page_tests_a_voice_and_saves_a_reviewed_spelling)
{
    // A dictation in the history that proposes "GitHub".
    ASSERT_TRUE(home.addDictation(QStringLiteral("Push it to GitHub now.")));
    fake.on(QStringLiteral("dictate"), answer(QStringLiteral("Cubernetes")));
    const QString window = openMainWindow(QStringLiteral("--qa-main=words"));
    ASSERT_FALSE(window.isEmpty());
    AtSpiAccessibility accessibility;
    const qint64 pid = program->pid();
    ASSERT_TRUE(waitUntil([&] { return bool(accessibility.focusedElement(qint32(pid))); }, 10000))
        << "the words page holds no focus";
    ASSERT_TRUE(waitUntil(
        [&] { return bool(findNamed(accessibility, pid, "Review spellings for GitHub")); }));
    grabWindow(window, QStringLiteral("words"));

    // The voice test: the phrase is recorded, sent and heard as "Cubernetes".
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Test voice")));
    ASSERT_TRUE(waitUntil([&] { return bool(findNamed(accessibility, pid, "Stop")); }, 10000));
    ASSERT_TRUE(SpeechPlayback::play(speech));
    grabWindow(window, QStringLiteral("words-test-recording"));
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Stop")));
    ASSERT_TRUE(waitUntil(
        [&] {
            const AccessibleRef field =
                findNamed(accessibility, pid, QStringLiteral("Mistaken text (optional)"));
            return field && field->value() == QStringLiteral("Cubernetes");
        },
        20000));
    EXPECT_EQ(dictations().size(), 1);
    grabWindow(window, QStringLiteral("words-test-result"));

    // Review, type the spelling, save: the entry is listed and the suggestion is gone.
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Review spellings for GitHub")));
    ASSERT_TRUE(waitUntil([&] {
        const AccessibleRef focused = accessibility.focusedElement(qint32(pid));
        return focused && focused->title() == QStringLiteral("Preferred spelling");
    }));
    xdotool({"type", "--delay", "20", "GitHub"});
    ASSERT_TRUE(waitUntil([&] {
        const AccessibleRef focused = accessibility.focusedElement(qint32(pid));
        return focused && focused->value() == QStringLiteral("GitHub");
    }));
    ASSERT_TRUE(clickNamed(accessibility, pid, QStringLiteral("Save spelling")));
    ASSERT_TRUE(
        waitUntil([&] { return bool(findNamed(accessibility, pid, "Edit GitHub")); }, 10000));
    EXPECT_FALSE(findNamed(accessibility, pid, "Review spellings for GitHub"));
    grabWindow(window, QStringLiteral("words-saved"));
}

} // namespace

// Settings another account could write to are neither read nor saved: the home page says so,
// naming the file, who could change it and what to do, and the file stays as it was.
TEST_F(MainViewRoad, settings_another_account_could_change_are_said_on_the_home_page)
{
    const QString file = home.settingsFile();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    const QByteArray planted =
        R"({"outsideSpeechServiceURL": {"type": "string", "value": "http://127.0.0.1:9"}})";
    ASSERT_TRUE(FileChecks::writeFile(file, planted));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    ASSERT_TRUE(FileChecks::shareThroughAcl(file, 65534));
    const QString sentence =
        QStringLiteral("Ondrel did not read its settings and will not save them: Could not use "
                       "“%1”: another user could change “%1”: nobody may write to it through an "
                       "ACL entry. Take the entry away (setfacl -b %1). Until then it runs with "
                       "its first settings.")
            .arg(file);

    ASSERT_FALSE(openMainWindow(QStringLiteral("--qa-main=home")).isEmpty());
    AtSpiAccessibility accessibility;
    EXPECT_TRUE(
        waitUntil([&] { return bool(findNamed(accessibility, program->pid(), sentence)); }, 10000))
        << "the home page does not say why the settings were not read";
    EXPECT_TRUE(program->lines.join('\n').contains(sentence));
    ASSERT_TRUE(program->terminate());
    program.reset();
    EXPECT_EQ(FileChecks::contents(file), planted);
}
