#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace PrivateFiles {

// What mends a place someone else could change, as far as the user can.
enum class Mend
{
    // The user may take the others' write access away: chmod go-w.
    takeWriteAway,
    // The user may take the ACL entries away: setfacl -b.
    takeEntriesAway,
    // Another account's entry in a folder of the user's, or what stands in place of a file of the
    // program's (no owner then): renamed out of the way in place (moving it to another folder
    // needs write access to the entry itself).
    renameAside,
    // The user's link in place of a folder of the program's names a folder that is not the
    // user's: the link is removed (never what it names), and the program makes its own folder.
    removeLink,
    // The user's link names a folder of the user's that others may use: made the user's alone
    // (chmod 700), or the link removed.
    closeLinked,
    // The user's link in place of what the program made and does not make again (a note's folder
    // or file) leads to what is not the user's: the link is removed, never what it names.
    removeLinkAlone,
    // Another account's own place met by root (its home, a folder the environment names, or one
    // holding either), or such a place in a folder of root's: that account's, never moved or
    // re-moded for the program. The user runs it as that account, or names folders of their own.
    leaveToOwner,
    // Nothing the user can run: the place is root's or another account's folder.
    administrator,
};

// One place the program will not use: its path as the system names it, who else could change it
// ("everyone may write to it (mode 0777)", "it belongs to nobody"), and what mends it. For a link
// of the user's in place of a folder of the program's, `path` is the link, and `who` says who
// else has what it names, `target`.
struct RefusedPlace
{
    QByteArray path;
    QString who;
    Mend mend = Mend::administrator;
    // The owner's name, for a place another account owns.
    QString owner;
    // What the link `path` names, as the system names it; empty for a place that is no link.
    QByteArray target = {};

    friend bool operator==(const RefusedPlace&, const RefusedPlace&) = default;
};

// Places the program will not use, carried whole from where they are found (this process or the
// service) to where they are shown: `render` makes the one sentence the window, the log and the
// standard error show, with every command whole.
struct PlacesRefusal
{
    std::vector<RefusedPlace> places;

    // Adds `place` unless a place of the same path is there.
    void add(const RefusedPlace& place);
    bool isEmpty() const { return places.empty(); }
    QString render() const;

    // One line of JSON (paths as base64: they are bytes), for the service's report to the program.
    QByteArray toJson() const;
    static std::optional<PlacesRefusal> fromJson(const QByteArray& json);

    friend bool operator==(const PlacesRefusal&, const PlacesRefusal&) = default;
};

// Why one place is refused, as a clause: "another user could change “/p”: everyone may write to
// it (mode 0777)", or for a link "“/l” is a link to “/t”: it belongs to nobody".
QString reason(const RefusedPlace& place);

// What the user can do about one place, as a clause ("Take their write access away (chmod go-w
// …)"); the refusal of a single place ends with it.
QString advice(const RefusedPlace& place);

// A path as text, only to show it: bytes that are not UTF-8 and control characters are written as
// escapes (\xE9, \n), so a planted name can neither be mistaken for another nor move the cursor.
QString shownPath(const QByteArray& path);
// The same for a path the program carries as text (platform/PathBytes.h).
QString shownPath(const QString& path);

// `path` as one word of a command that a shell (bash, zsh) runs as shown: as it is when nothing
// in it means anything to a shell, in single quotes when it is printable UTF-8, and as $'…' with
// escapes otherwise, so that the command names the very bytes.
QString shellWord(const QByteArray& path);

} // namespace PrivateFiles
