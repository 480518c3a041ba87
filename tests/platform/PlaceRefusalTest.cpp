/*
 * Checks how folders that others could tamper with are reported to the user, and that the commands
 * offered really work. The first test compares quoted and displayed paths with pinned text and has
 * bash read the quoted ones back. The second pins the sentences built from hand-made places and
 * sends those places through JSON and back. The last one opens real folders to everyone, takes the
 * command out of the resulting refusal, runs it and expects the next start to succeed.
 */
#include "platform/PlaceRefusal.h"
#include "platform/AppFolders.h"
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using PrivateFiles::Mend;
using PrivateFiles::PlacesRefusal;
using PrivateFiles::RefusedPlace;

namespace {

// What bash makes of `word`: the bytes of the one argument it passes on.
QByteArray asBashSees(const QString& word)
{
    // The word is pasted into the script unescaped, so its own quoting has to hold. Bash's printf
    // reuses %s for further arguments, so an unquoted /home/a b would come back as /home/ab and
    // fail the comparison.
    QProcess bash;
    bash.start("/bin/bash", {"-c", "printf %s " + word});
    bash.waitForFinished();
    return bash.readAllStandardOutput();
}

// Follows links and keeps the permission bits with setuid, setgid and sticky. A path that can't be
// read gives 0, which never equals the mode expected below.
mode_t modeOf(const QByteArray& path)
{
    struct stat status = {};
    return ::stat(path.constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

// A command the user is told to run names the very bytes, runs as shown and shows no control
// character; text that only shows a path escapes what is not printable UTF-8.
TEST(PlaceRefusal, PathsAreBytesUntilShownAndWordsRunAsShown)
{
    const struct
    {
        // Some literals are split because a C++ hex escape takes every hex digit that follows: in
        // "\xbfdata" the d and a would become part of the escape.
        QByteArray path;
        // Three forms occur: bare, single-quoted for spaces and shell characters, and $'...' once
        // a byte has to be escaped. Within single quotes an apostrophe closes the quote, stands in
        // double quotes and opens the quote again; within $'...' it takes a backslash. Bash reads
        // at most two hex digits after \x, so \xBFdata is the byte BF followed by "data".
        QString word;
        QString shown;
    } cases[] = {
        {"/home/ann/.local", "/home/ann/.local", "/home/ann/.local"},
        {"/home/a b", "'/home/a b'", "/home/a b"},
        {"/home/nc it's home", R"('/home/nc it'"'"'s home')", "/home/nc it's home"},
        {"/h/$(touch PWNED)`x`;", "'/h/$(touch PWNED)`x`;'", "/h/$(touch PWNED)`x`;"},
        {"/h/caf\xc3\xa9", "'/h/caf\xc3\xa9'", "/h/caf\xc3\xa9"},
        {"/h/caf\xe9", R"($'/h/caf\xE9')", R"(/h/caf\xE9)"},
        {"/h/a\nb\x1b[2J'\\", R"($'/h/a\x0Ab\x1B[2J\'\\')", R"(/h/a\nb\x1B[2J'\\)"},
        // A byte-order mark is a character like any other: a decoder drops one at its start.
        {"/h/\xef\xbb\xbf"
         "data",
         R"($'/h/\xEF\xBB\xBFdata')", R"(/h/\u{FEFF}data)"},
        {"\xef\xbb\xbf/h", R"($'\xEF\xBB\xBF/h')", R"(\u{FEFF}/h)"},
        {"/h/da\xef\xbb\xbf"
         "ta",
         R"($'/h/da\xEF\xBB\xBFta')", R"(/h/da\u{FEFF}ta)"},
        {"/h/\xef\xbb\xbf\xef\xbb\xbf", R"($'/h/\xEF\xBB\xBF\xEF\xBB\xBF')",
         R"(/h/\u{FEFF}\u{FEFF})"},
        {"/h/\xef\xbb"
         "x",
         R"($'/h/\xEF\xBBx')", R"(/h/\xEF\xBBx)"},
        {"/h/\xef\xbb\xbf\xe9", R"($'/h/\xEF\xBB\xBF\xE9')", R"(/h/\u{FEFF}\xE9)"},
        {"/h/r\xe2\x80\xae"
         "ev",
         R"($'/h/r\xE2\x80\xAEev')", R"(/h/r\u{202E}ev)"},
        {"/h/l\xe2\x80\xa8s", R"($'/h/l\xE2\x80\xA8s')", R"(/h/l\u{2028}s)"},
        {"/h/c1\xc2\x85", R"($'/h/c1\xC2\x85')", R"(/h/c1\u{85})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(PrivateFiles::shellWord(c.path), c.word);
        EXPECT_EQ(PrivateFiles::shownPath(c.path), c.shown);
        // The pinned word fixes the spelling; this proves that the spelling still means the same
        // bytes to a shell.
        EXPECT_EQ(asBashSees(PrivateFiles::shellWord(c.path)), c.path);
    }
}

// The sentences and the advice each mend gives, pinned; the value survives the service's report
// with its bytes.
TEST(PlaceRefusal, RendersEveryPlaceWithOneCommandAndTravelsAsData)
{
    // The values are, in order, the path, the reason, the mend, the owner's name and, for links,
    // the folder linked to. The last two stay empty where the mend doesn't need them.
    const RefusedPlace open{
        "/h/.local", "the group “staff” may write to it (mode 0775)", Mend::takeWriteAway, {}};
    // Named as an advice would be: the advice comes from the value, never from the name.
    const RefusedPlace acl{"/h/notes (setfacl -b copy)",
                           "nobody may write to it through an ACL entry",
                           Mend::takeEntriesAway,
                           {}};
    // The owner's name also becomes the suffix of the new name, so this folder is to be moved to
    // the same path with .nobody added.
    const RefusedPlace taken{"/h/.cache/Kelvane\xe9", "it belongs to nobody", Mend::renameAside,
                             "nobody"};
    const RefusedPlace root{
        "/srv", "everyone may write to it (mode 0777)", Mend::administrator, {}};
    // The user's links in place of the program's folders: to another account's folder, and to
    // a folder of the user's that others may use.
    const RefusedPlace theirs{"/h/.local/share/Kelvane", "it belongs to nobody", Mend::removeLink,
                              "nobody", "/srv/x\xe9"};
    // Two paths matter here: chmod has to name the target, /h/my state, while rm has to name the
    // link.
    const RefusedPlace linked{"/h/.local/state/Kelvane",
                              "everyone may use it (mode 0755)",
                              Mend::closeLinked,
                              {},
                              "/h/my state"};
    // The user's link in place of a note's folder, to another account's: nothing is made again.
    const RefusedPlace note{"/h/Notes/n'1", "it belongs to nobody", Mend::removeLinkAlone, "nobody",
                            "/home/nob/n"};
    // Another account's home met by root: theirs, never moved for the program.
    const RefusedPlace home{"/home/u", "it belongs to u", Mend::leaveToOwner, "u"};

    EXPECT_EQ(PlacesRefusal{{open}}.render(),
              "Could not use the program's folders: another user could change “/h/.local”: the "
              "group “staff” may write to it (mode 0775). Take their write access away (chmod "
              "go-w /h/.local).");
    // The same path appears in both forms, escaped for reading in the sentence and as $'...' in
    // the command. With -T, mv takes the destination as the name itself and never moves the folder
    // into an existing one.
    EXPECT_EQ(
        PlacesRefusal{{taken}}.render(),
        R"(Could not use the program's folders: another user could change “/h/.cache/Kelvane\xE9”: it belongs to nobody. Rename it out of the way (mv -T $'/h/.cache/Kelvane\xE9' $'/h/.cache/Kelvane\xE9.nobody'); as it belongs to nobody, the administrator may have to remove it.)");
    EXPECT_EQ(PlacesRefusal{{root}}.render(),
              "Could not use the program's folders: another user could change “/srv”: everyone "
              "may write to it (mode 0777). Only the administrator can take that access away.");
    EXPECT_EQ(
        PlacesRefusal{{theirs}}.render(),
        R"(Could not use the program's folders: “/h/.local/share/Kelvane” is a link to “/srv/x\xE9”: it belongs to nobody. Remove the link (rm /h/.local/share/Kelvane); a folder of the program's own then takes its place.)");
    EXPECT_EQ(
        PlacesRefusal{{linked}}.render(),
        R"(Could not use the program's folders: “/h/.local/state/Kelvane” is a link to “/h/my state”: everyone may use it (mode 0755). Make that folder yours alone (chmod 700 '/h/my state'), or remove the link (rm /h/.local/state/Kelvane).)");
    // With several places the sentence gives their number, then the advice by kind of mend, then
    // every reason in the order of the list. The extra parentheses are needed because braces don't
    // shield commas from the macro.
    EXPECT_EQ(
        (PlacesRefusal{{open, linked, theirs}}.render()),
        R"(Could not use the program's folders: another user could change or use 3 folders on their way. Take their write access away (chmod go-w /h/.local). Make the folder the link names yours alone (chmod 700 '/h/my state'), or remove the link (rm /h/.local/state/Kelvane). Remove the link (rm /h/.local/share/Kelvane); a folder of the program's own then takes its place. “/h/.local”: the group “staff” may write to it (mode 0775); “/h/.local/state/Kelvane”, a link to “/h/my state”: everyone may use it (mode 0755); “/h/.local/share/Kelvane”, a link to “/srv/x\xE9”: it belongs to nobody.)");
    EXPECT_EQ(
        PlacesRefusal{{note}}.render(),
        R"(Could not use the program's folders: “/h/Notes/n'1” is a link to “/home/nob/n”: it belongs to nobody. Remove the link (rm '/h/Notes/n'"'"'1').)");
    EXPECT_EQ(PlacesRefusal{{home}}.render(),
              "Could not use the program's folders: another user could change “/home/u”: it "
              "belongs to u. As it belongs to u, leave it as it is: run Ondrel as u, or point HOME "
              "and XDG_* at folders of your own.");
    // The advice doesn't follow the list: the renaming comes first although /home/u is listed
    // first, while the reasons at the end keep the list's order.
    EXPECT_EQ(
        (PlacesRefusal{{home, taken}}.render()),
        R"(Could not use the program's folders: another user could change 2 folders on their way. Rename what other accounts own out of the way (mv -T $'/h/.cache/Kelvane\xE9' $'/h/.cache/Kelvane\xE9.nobody'); the administrator may have to remove it. Leave “/home/u” as it is: run Ondrel as its owner, or point HOME and XDG_* at folders of your own. “/home/u”: it belongs to u; “/h/.cache/Kelvane\xE9”: it belongs to nobody.)");
    const PlacesRefusal all{{open, acl, taken, root, theirs, linked, note, home}};
    // Removing write access and removing ACL entries share one command, joined by && so that the
    // second part runs only if the first succeeded. The place for the administrator gets no
    // command.
    EXPECT_EQ(
        (PlacesRefusal{{open, acl, taken, root}}.render()),
        R"(Could not use the program's folders: another user could change 4 folders on their way. Take their write access and the entries away (chmod go-w /h/.local && setfacl -b '/h/notes (setfacl -b copy)'). Rename what other accounts own out of the way (mv -T $'/h/.cache/Kelvane\xE9' $'/h/.cache/Kelvane\xE9.nobody'); the administrator may have to remove it. Only the administrator can mend “/srv”. “/h/.local”: the group “staff” may write to it (mode 0775); “/h/notes (setfacl -b copy)”: nobody may write to it through an ACL entry; “/h/.cache/Kelvane\xE9”: it belongs to nobody; “/srv”: everyone may write to it (mode 0777).)");

    const auto carried = PlacesRefusal::fromJson(all.toJson());
    ASSERT_TRUE(carried.has_value());
    // Equality covers the order of the places, their owners and link targets, and the paths
    // holding the byte E9, which is not valid UTF-8 by itself.
    EXPECT_EQ(*carried, all);
    EXPECT_FALSE(all.toJson().contains('\n'));
    // Incomplete data is turned down as a whole, never read as a partial refusal. An empty list
    // counts as bad too, and so does a place without its mend.
    for (const QByteArray& bad :
         {QByteArray("{}"), QByteArray(R"({"places":[]})"),
          QByteArray(R"({"places":[{"path":"L2g=","who":"x"}]})"),
          // A link's mend without what it links to.
          QByteArray(R"({"places":[{"path":"L2g=","who":"x","mend":"removeLink"}]})"),
          QByteArray(R"({"places":[{"path":"L2g=","who":"x","mend":"removeLinkAlone"}]})"),
          // Whose place it is, without the owner its advice names.
          QByteArray(R"({"places":[{"path":"L2g=","who":"x","mend":"leaveToOwner"}]})"),
          QByteArray("not json")})
        EXPECT_FALSE(PlacesRefusal::fromJson(bad).has_value()) << bad.toStdString();
}

// A start with every place open to a shared group: one refusal names them all, and its command,
// however long the names, mends them when a shell runs it as shown.
TEST(PlaceRefusal, OneStartRefusalWhoseCommandMendsEveryPlace)
{
    // The space and the apostrophe in the name force quoting on every path in the command.
    QTemporaryDir root(QDir::tempPath() + "/first o'second-third-fourth-fifth-sixth-XXXXXX");
    const QByteArray home = QFile::encodeName(root.path()) + "/h";
    // The order matters twice: parents come before their children, and the folders are picked by
    // index below, where [1] is share, [2] state, [3] .config and [4] .cache.
    const QByteArrayList open{home + "/.local", home + "/.local/share", home + "/.local/state",
                              home + "/.config", home + "/.cache"};
    for (const QByteArray& folder : open) {
        QDir().mkpath(QFile::decodeName(folder));
    }
    // chmod ignores the umask, so the folders get exactly 0777, which creating them wouldn't
    // ensure.
    for (const QByteArray& folder : open)
        ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    // Private from the start, so it must not turn up among the refused places.
    ASSERT_EQ(::mkdir((home + "/run").constData(), 0700), 0);
    const AppFolders folders(QFile::decodeName(open[1]), QFile::decodeName(open[3]),
                             QFile::decodeName(home + "/run"), QFile::decodeName(open[2]),
                             QFile::decodeName(open[4]));
    try {
        folders.ensureForStart(AppFolders::Needs::settingsToo);
        FAIL() << "the start was not refused";
    } catch (const PlacesRefused& e) {
        QByteArrayList named;
        for (const RefusedPlace& place : e.refusal().places)
            named.append(place.path);
        // Both lists are sorted because only the set of places matters here, not the order in
        // which they were found.
        std::sort(named.begin(), named.end());
        QByteArrayList expected = open;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(named, expected);
        const QString sentence = e.message();
        const qsizetype start = sentence.indexOf("(chmod go-w ");
        // Cuts out the text between the parentheses. With "(" at 100 and ")." at 150, mid(101, 49)
        // takes characters 101 to 149. The folder names made here contain no ")." that could end
        // it early.
        const qsizetype end = sentence.indexOf(").", start);
        ASSERT_GE(start, 0) << sentence.toStdString();
        QProcess bash;
        bash.start("/bin/bash", {"-c", sentence.mid(start + 1, end - start - 1)});
        ASSERT_TRUE(bash.waitForFinished());
        // chmod reports failure if even one of its folders could not be changed.
        EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    }
    // go-w clears the write bit for group and others, so 0777 becomes 0755; the owner's bits and
    // everyone's reading stay.
    for (const QByteArray& folder : open)
        EXPECT_EQ(modeOf(folder), 0755u) << folder.toStdString();
    // The same object now accepts the folders, so the modes are looked at afresh on each call, and
    // 0755 is enough here.
    EXPECT_NO_THROW(folders.ensureForStart(AppFolders::Needs::settingsToo));
}
