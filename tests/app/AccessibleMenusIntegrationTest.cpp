// The menus and pop-ups of the real program as a screen reader meets them: found through the
// accessibility bus with their items' names and actions, and an item pressed there runs.
#include "NotesRoad.h"
#include "notes/store/NoteExport.h"

namespace {

class AccessibleMenus : public NotesRoad
{};

// A named element in a pop-up, as the accessibility bus shows it.
struct PopupElement
{
    QString role;
    QString name;
    QStringList actions;
};

// A pop-up window of the program on screen (a child of the application but a main window): its role
// and the named elements in it, in tree order.
struct Popup
{
    QString role;
    QList<PopupElement> elements;

    QStringList names() const
    {
        QStringList all;
        for (const PopupElement& e : elements)
            all.append(e.name);
        return all;
    }
};

QString runPopups(const QStringList& arguments)
{
    QProcess script;
    script.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/accessible_popups.py")} +
                     arguments);
    script.waitForFinished(20000);
    return QString::fromUtf8(script.readAllStandardOutput());
}

QList<Popup> popupsOf(qint64 pid)
{
    QList<Popup> popups;
    for (const QString& line : runPopups({QString::number(pid)}).split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split('\t');
        if (fields.size() < 4)
            continue;
        if (fields[0] == QLatin1String("0"))
            popups.append({fields[1], {}});
        else if (!popups.isEmpty())
            popups.last().elements.append(
                {fields[1], fields[2], fields[3].split(',', Qt::SkipEmptyParts)});
    }
    return popups;
}

// Whether `names` appear in `shown` in this order (others may come between).
bool inOrder(const QStringList& names, const QStringList& shown)
{
    qsizetype at = 0;
    for (const QString& name : names) {
        at = shown.indexOf(name, at);
        if (at < 0)
            return false;
        ++at;
    }
    return true;
}

// The program's tray icon on screen, where the tray shows it: its only small window.
std::optional<QRect> trayIcon(qint64 pid)
{
    std::optional<QRect> icon;
    waitUntil([&] {
        const QStringList windows =
            xdotool({"search", "--onlyvisible", "--pid", QString::number(pid)})
                .split('\n', Qt::SkipEmptyParts);
        for (const QString& window : windows) {
            const QStringList at = xdotool({"getwindowgeometry", "--shell", window}).split('\n');
            const auto value = [&](const char* key) {
                for (const QString& line : at)
                    if (line.startsWith(QLatin1String(key) + '='))
                        return line.section('=', 1).toInt();
                return 0;
            };
            const QRect box(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
            if (!box.isEmpty() && box.width() <= 64 && box.height() <= 64)
                icon = box;
        }
        return icon.has_value();
    });
    return icon;
}

QString clipboardText()
{
    QProcess reader;
    reader.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"});
    reader.waitForFinished(5000);
    return QString::fromUtf8(reader.readAllStandardOutput());
}

// Each menu and pop-up of a note page and the tray icon's pop-up, opened as a user opens them, is
// in the program's accessibility tree with its items named, a menu's items as menu items, each
// that does something with an action; Escape takes it out again. The note's "More actions" item
// "Copy transcript" pressed through the bus copies the transcript and closes the menu, as Return
// does. The sidebar's items and the note's tabs read as page tabs, the shown one selected.
TEST_F(AccessibleMenus, a_note_pages_menus_and_pop_ups_are_read_and_pressed_through_the_bus)
{
    NotesStore store(home.data() + QStringLiteral("/Kelvane/Notes"));
    // With its audio and a summary that cites the passage.
    Note note = budgetReview();
    note.source = NoteSource::room;
    note.audioFile = QStringLiteral("audio.m4a");
    HostedSummary summary;
    HostedSummaryOverview overview;
    overview.text = QStringLiteral("The budget needs a second look.");
    overview.evidence = {{QStringLiteral("The budget needs a look"), 0, 0}};
    summary.overview = overview;
    note.summary = summary;
    ASSERT_NO_THROW(store.create(note));

    const QString window = openMeetings(programEnvironment(home, fake));
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(waitFor(QStringLiteral("A call on this computer"))) << "no start sheet";
    keyboard.tap({XK_Escape});
    ASSERT_TRUE(click(waitFor(QStringLiteral("Budget review"))));
    const pid_t pid = pid_t(program->pid());

    const auto tab = [&](const QString& name, bool selected) {
        return waitFor([&](const Element& e) {
            return e.name == name && e.role == QStringLiteral("page tab") &&
                   e.selected == selected && !e.checked;
        });
    };
    EXPECT_TRUE(tab(QStringLiteral("Meetings"), true)) << "the sidebar's item";
    EXPECT_TRUE(tab(QStringLiteral("Words"), false)) << "the sidebar's item";
    EXPECT_TRUE(tab(QStringLiteral("Summary"), true)) << "the note's tab";
    EXPECT_TRUE(tab(QStringLiteral("Transcript"), false)) << "the note's tab";

    const QString menu = QStringLiteral("popup menu");
    // Each opened from the note's tab, after a click on what shows its opener; the last one from
    // the tray icon.
    const struct
    {
        const char* tab;
        const char* reveal;
        const char* opener;
        QString role;
        QStringList items;
        bool pressable;
    } popups[] = {
        {"Summary",
         nullptr,
         "More actions for this note",
         menu,
         {"Rename", "Copy follow-up email", "Refresh summary", "Copy transcript", "Remove audio…",
          "Delete…"},
         true},
        {"Summary", nullptr, "Share", menu, {"Copy as text", "Save as text file…"}, true},
        {"Summary",
         "Sources",
         "View source at 0:00",
         QStringLiteral("frame"),
         {"Source · 0:00", "The budget needs a look"},
         false},
        {"Transcript",
         nullptr,
         "Actions for passage at 0:00",
         menu,
         {"Edit text or speaker…", "Bookmark this moment", "Copy passage"},
         true},
        {nullptr, nullptr, nullptr, QString(), {"Dictate", "Open Ondrel"}, true},
    };
    for (const auto& row : popups) {
        SCOPED_TRACE(row.opener ? row.opener : "the tray icon");
        if (row.tab) {
            ASSERT_TRUE(click(waitFor(QString::fromUtf8(row.tab))));
            ASSERT_TRUE(tab(QString::fromUtf8(row.tab), true));
        }
        if (row.reveal) {
            ASSERT_TRUE(click(waitFor(QString::fromUtf8(row.reveal))));
        }
        ASSERT_TRUE(popupsOf(pid).isEmpty());
        if (row.opener) {
            ASSERT_TRUE(click(waitFor(QString::fromUtf8(row.opener))));
        } else {
            const std::optional<QRect> icon = trayIcon(pid);
            ASSERT_TRUE(icon) << "no tray icon";
            pointer.click(icon->center());
        }
        QList<Popup> shown;
        EXPECT_TRUE(waitUntil([&] {
            shown = popupsOf(pid);
            return shown.size() == 1 && inOrder(row.items, shown[0].names());
        })) << "shown: "
            << (shown.isEmpty() ? std::string("nothing")
                                : shown[0].role.toStdString() + " [" +
                                      shown[0].names().join(", ").toStdString() + "]");
        if (shown.size() == 1) {
            EXPECT_TRUE(row.role.isEmpty() || shown[0].role == row.role)
                << qPrintable(shown[0].role);
            for (const PopupElement& e : shown[0].elements) {
                EXPECT_TRUE(row.role != menu || e.role == QStringLiteral("menu item") ||
                            e.role == QStringLiteral("separator"))
                    << qPrintable(e.name) << " is a " << qPrintable(e.role);
                EXPECT_TRUE(!row.pressable || !row.items.contains(e.name) || !e.actions.isEmpty())
                    << qPrintable(e.name) << " has no action";
            }
        }
        keyboard.tap({XK_Escape});
        EXPECT_TRUE(waitUntil([&] { return popupsOf(pid).isEmpty(); })) << "Escape left it open";
    }

    // A menu of the menu bar stays its item's child, and only that.
    ASSERT_TRUE(click(waitFor(QStringLiteral("Edit"))));
    EXPECT_TRUE(waitFor(QStringLiteral("Select All"))) << "the Edit menu is not in the window";
    EXPECT_TRUE(popupsOf(pid).isEmpty()) << "the Edit menu is listed twice";
    keyboard.tap({XK_Escape});

    // Pressed through the bus, as a screen reader presses it.
    ASSERT_TRUE(click(waitFor(QStringLiteral("Summary"))));
    ASSERT_TRUE(click(waitFor(QStringLiteral("More actions for this note"))));
    ASSERT_TRUE(waitUntil([&] { return popupsOf(pid).size() == 1; }));
    ASSERT_EQ(runPopups({QString::number(pid), QStringLiteral("Copy transcript")}).trimmed(),
              QStringLiteral("pressed"));
    const QString transcript = NoteExport::transcript(note);
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == transcript; }))
        << "the clipboard holds [" << qPrintable(clipboardText()) << "]";
    EXPECT_TRUE(waitUntil([&] { return popupsOf(pid).isEmpty(); })) << "the menu stayed open";
}

} // namespace
