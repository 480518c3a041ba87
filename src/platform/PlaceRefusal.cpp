/*
 * Puts refused folders into words and commands the user can act on, and carries the refusals as
 * JSON. PlacesRefusal gathers places, through add or fromJson; render gives one place its reason
 * and advice, and sorts several by their mend so that one command can cover many paths. A path
 * meant for reading goes through shownPath, one meant for a shell through shellWord, and both rest
 * on escapedBytes.
 */
#include "platform/PlaceRefusal.h"

#include "platform/PathBytes.h"
#include "platform/Text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <map>

namespace PrivateFiles {

namespace {

// These names are what toJson writes and fromJson reads, so a changed name makes refusals written
// with the old one unreadable. With no default label, a compiler can warn about an enumerator that
// is not handled.
const char* mendName(Mend mend)
{
    switch (mend) {
    case Mend::takeWriteAway:
        return "takeWriteAway";
    case Mend::takeEntriesAway:
        return "takeEntriesAway";
    case Mend::renameAside:
        return "renameAside";
    case Mend::removeLink:
        return "removeLink";
    case Mend::closeLinked:
        return "closeLinked";
    case Mend::removeLinkAlone:
        return "removeLinkAlone";
    case Mend::leaveToOwner:
        return "leaveToOwner";
    case Mend::administrator:
        break;
    }
    return "administrator";
}

std::optional<Mend> mendNamed(const QString& name)
{
    // Searches by mendName, so both directions share one spelling. A new Mend must be added to
    // this list too, or it is written but never read back.
    for (const Mend mend :
         {Mend::takeWriteAway, Mend::takeEntriesAway, Mend::renameAside, Mend::removeLink,
          Mend::closeLinked, Mend::removeLinkAlone, Mend::leaveToOwner, Mend::administrator})
        if (name == QLatin1String(mendName(mend)))
            return mend;
    return std::nullopt;
}

// Each scalar of `path` that prints as itself, as it is; every other byte through `escape`.
template <typename Escape>
QString escapedBytes(const QByteArray& path, Escape escape, bool hiddenAsBytes = false)
{
    QString text;
    qsizetype at = 0;
    while (at < path.size()) {
        // The longest valid UTF-8 sequence from here (one scalar at most four bytes). A
        // byte-order mark is a scalar like any other: by default the decoder drops it.
        qsizetype length = 0;
        QString scalar;
        for (qsizetype n = 1; n <= 4 && at + n <= path.size(); ++n) {
            QStringDecoder decoder(QStringDecoder::Utf8,
                                   QStringDecoder::Flag::Stateless |
                                       QStringDecoder::Flag::ConvertInitialBom);
            const QString decoded = decoder(path.mid(at, n));
            // A sequence cut short gives an error, nothing or a replacement character, and the
            // next longer piece is tried. A U+FFFD that stands in the path itself is therefore
            // treated as bytes and shows as \xEF\xBF\xBD.
            if (!decoder.hasError() && !decoded.isEmpty() &&
                !decoded.contains(QChar::ReplacementCharacter)) {
                length = n;
                scalar = decoded;
                break;
            }
        }
        // 0 stands both for no valid sequence and for a real NUL; `length` tells them apart.
        const char32_t c = scalar.isEmpty() ? 0 : scalar.toUcs4().value(0);
        // A backslash is doubled where the path is only shown: an escape is never ambiguous.
        if (c == '\\' && !hiddenAsBytes) {
            text += QStringLiteral("\\\\");
            at += length;
            continue;
        }
        // Prints as itself: no control character of either range (below 0x20, 0x80 to 0x9F), no
        // DEL and nothing Text::isHidden reports.
        if (length > 0 && c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0) &&
            !Text::isHidden(c)) {
            text += scalar;
            at += length;
            continue;
        }
        // A hidden scalar as the log writes it; a byte that is no text, or a control
        // character, through `escape`.
        if (length > 1 && !hiddenAsBytes) {
            text += QStringLiteral("\\u{%1}").arg(QString::number(uint(c), 16).toUpper());
            at += length;
            continue;
        }
        // A byte that is no text is taken alone, so decoding starts afresh at the very next one.
        const qsizetype bytes = length > 0 ? length : 1;
        for (qsizetype i = 0; i < bytes; ++i)
            text += escape(uchar(path.at(at + i)));
        at += bytes;
    }
    return text;
}

QString hexEscape(uchar byte)
{
    switch (byte) {
    case '\n':
        return QStringLiteral("\\n");
    case '\t':
        return QStringLiteral("\\t");
    case '\r':
        return QStringLiteral("\\r");
    default:
        // Padded to two digits: byte 0x07 gives \x07.
        return QStringLiteral("\\x") + QString::number(byte, 16).toUpper().rightJustified(2, u'0');
    }
}

QString quoted(const QByteArray& path)
{
    // For sentences only; the quotation marks mean nothing to a shell.
    return QStringLiteral("“%1”").arg(shownPath(path));
}

QString words(const std::vector<const RefusedPlace*>& places)
{
    QStringList list;
    for (const RefusedPlace* place : places)
        list.append(shellWord(place->path));
    return list.join(u' ');
}

QString renameCommand(const RefusedPlace& place)
{
    // The new name is the old one with the owner added: /a/b owned by guest becomes /a/b.guest, or
    // /a/b.away when the owner is not known. The suffix is added before quoting, so the whole name
    // stays one word. With -T, mv takes the new name as it is and does not move the folder into
    // one that already has that name.
    const QByteArray owner = place.owner.isEmpty() ? QByteArray("away") : place.owner.toUtf8();
    return QStringLiteral("mv -T %1 %2")
        .arg(shellWord(place.path), shellWord(place.path + '.' + owner));
}

QString placeList(const std::vector<const RefusedPlace*>& places)
{
    QStringList list;
    for (const RefusedPlace* place : places)
        list.append(quoted(place->path));
    return list.join(QStringLiteral(", "));
}

QString targetWords(const std::vector<const RefusedPlace*>& links)
{
    QStringList list;
    for (const RefusedPlace* link : links)
        list.append(shellWord(link->target));
    return list.join(u' ');
}

} // namespace

void PlacesRefusal::add(const RefusedPlace& place)
{
    // The first refusal of a path wins; a later one is dropped even if its reason or mend differs.
    // `places` keeps the order of adding, which render follows in its reasons.
    if (std::none_of(places.begin(), places.end(),
                     [&](const RefusedPlace& known) { return known.path == place.path; }))
        places.push_back(place);
}

// Gives a sentence without its full stop, which render adds.
QString advice(const RefusedPlace& place)
{
    switch (place.mend) {
    case Mend::takeWriteAway:
        return QStringLiteral("Take their write access away (chmod go-w %1)")
            .arg(shellWord(place.path));
    case Mend::takeEntriesAway:
        return QStringLiteral("Take the entry away (setfacl -b %1)").arg(shellWord(place.path));
    case Mend::renameAside:
        // Without an owner to name, the remark about the administrator is left out as well.
        if (place.owner.isEmpty())
            return QStringLiteral("Rename it out of the way (%1)").arg(renameCommand(place));
        return QStringLiteral("Rename it out of the way (%1); as it belongs to %2, the "
                              "administrator may have to remove it")
            .arg(renameCommand(place), place.owner);
    case Mend::removeLink:
        return QStringLiteral("Remove the link (rm %1); a folder of the program's own then takes "
                              "its place")
            .arg(shellWord(place.path));
    case Mend::closeLinked:
        // The two commands act on different paths: chmod on the folder the link names, rm on the
        // link.
        return QStringLiteral("Make that folder yours alone (chmod 700 %1), or remove the link (rm "
                              "%2)")
            .arg(shellWord(place.target), shellWord(place.path));
    case Mend::removeLinkAlone:
        return QStringLiteral("Remove the link (rm %1)").arg(shellWord(place.path));
    case Mend::leaveToOwner:
        // Needs the owner's name, which is why fromJson refuses this mend without one.
        return QStringLiteral("As it belongs to %1, leave it as it is: run Ondrel as %1, or point "
                              "HOME and XDG_* at folders of your own")
            .arg(place.owner);
    case Mend::administrator:
        break;
    }
    // Reached only for Mend::administrator. A target means the place is a link, an owner that it
    // belongs to someone; with neither, it is the access that has to go.
    if (!place.target.isEmpty())
        return QStringLiteral("Only the administrator can remove the link");
    return place.owner.isEmpty()
               ? QStringLiteral("Only the administrator can take that access away")
               : QStringLiteral("As it belongs to %1, only the administrator can remove it")
                     .arg(place.owner);
}

QString reason(const RefusedPlace& place)
{
    // A target that is not empty marks the place as a link. All values go in with one arg call,
    // which replaces in a single pass, so a "%2" inside a path is not taken for a marker.
    return place.target.isEmpty() ? QStringLiteral("another user could change %1: %2")
                                        .arg(quoted(place.path), place.who)
                                  : QStringLiteral("%1 is a link to %2: %3")
                                        .arg(quoted(place.path), quoted(place.target), place.who);
}

QString PlacesRefusal::render() const
{
    static const QString start = QStringLiteral("Could not use the program's folders: ");
    if (places.empty())
        return {};
    // A single place gets the fuller wording of reason and advice; the grouped text below is for
    // two or more.
    if (places.size() == 1) {
        const RefusedPlace& place = places.front();
        return start + QStringLiteral("%1. %2.").arg(reason(place), advice(place));
    }
    // Holds pointers into `places`, which stays unchanged while this runs.
    std::map<Mend, std::vector<const RefusedPlace*>> byMend;
    QStringList reasons;
    bool links = false;
    for (const RefusedPlace& place : places) {
        links = links || !place.target.isEmpty();
        reasons.append(place.target.isEmpty()
                           ? QStringLiteral("%1: %2").arg(quoted(place.path), place.who)
                           : QStringLiteral("%1, a link to %2: %3")
                                 .arg(quoted(place.path), quoted(place.target), place.who));
        byMend[place.mend].push_back(&place);
    }
    // Looking up a kind that did not occur adds an empty list, which the checks below skip. The
    // references stay valid through these insertions, as std::map does not move its elements.
    const auto& modes = byMend[Mend::takeWriteAway];
    const auto& entries = byMend[Mend::takeEntriesAway];
    const auto& renamed = byMend[Mend::renameAside];
    const auto& removed = byMend[Mend::removeLink];
    const auto& closed = byMend[Mend::closeLinked];
    const auto& removedAlone = byMend[Mend::removeLinkAlone];
    const auto& owners = byMend[Mend::leaveToOwner];
    const auto& administrator = byMend[Mend::administrator];
    // The sentences start with what the user can mend and end with what is up to the owner or the
    // administrator.
    QStringList sentences;
    QStringList commands;
    if (!modes.empty())
        commands.append(QStringLiteral("chmod go-w ") + words(modes));
    if (!entries.empty())
        commands.append(QStringLiteral("setfacl -b ") + words(entries));
    // Both kinds share one sentence. /a and /b to lose write access and /c its entries give "Take
    // their write access and the entries away (chmod go-w /a /b && setfacl -b /c)."
    if (!commands.isEmpty()) {
        const QString what = entries.empty() ? QStringLiteral("their write access")
                             : modes.empty() ? QStringLiteral("the entries")
                                             : QStringLiteral("their write access and the entries");
        sentences.append(
            QStringLiteral("Take %1 away (%2).").arg(what, commands.join(QStringLiteral(" && "))));
    }
    if (!renamed.empty()) {
        // One mv for each folder, as -T allows just one source and one new name.
        QStringList moves;
        for (const RefusedPlace* place : renamed)
            moves.append(renameCommand(*place));
        sentences.append(QStringLiteral("Rename what other accounts own out of the way (%1); the "
                                        "administrator may have to remove it.")
                             .arg(moves.join(QStringLiteral(" && "))));
    }
    // chmod gets all the targets and rm all the links, both in the order of `places`.
    if (!closed.empty())
        sentences.append((closed.size() == 1
                              ? QStringLiteral("Make the folder the link names yours alone "
                                               "(chmod 700 %1), or remove the link (rm %2).")
                              : QStringLiteral("Make the folders the links name yours alone "
                                               "(chmod 700 %1), or remove the links (rm %2)."))
                             .arg(targetWords(closed), words(closed)));
    if (!removed.empty())
        sentences.append((removed.size() == 1
                              ? QStringLiteral("Remove the link (rm %1); a folder of the "
                                               "program's own then takes its place.")
                              : QStringLiteral("Remove the links (rm %1); folders of the "
                                               "program's own then take their place."))
                             .arg(words(removed)));
    if (!removedAlone.empty())
        sentences.append((removedAlone.size() == 1 ? QStringLiteral("Remove the link (rm %1).")
                                                   : QStringLiteral("Remove the links (rm %1)."))
                             .arg(words(removedAlone)));
    // The places may belong to different accounts, so no account is named here, unlike in advice.
    if (!owners.empty())
        sentences.append((owners.size() == 1
                              ? QStringLiteral("Leave %1 as it is: run Ondrel as its owner, or "
                                               "point HOME and XDG_* at folders of your own.")
                              : QStringLiteral("Leave %1 as they are: run Ondrel as their owner, "
                                               "or point HOME and XDG_* at folders of your own."))
                             .arg(placeList(owners)));
    if (!administrator.empty())
        sentences.append(
            QStringLiteral("Only the administrator can mend %1.").arg(placeList(administrator)));
    // A link's folder may be one others can read and not change: it is not the user's alone.
    return start + QStringLiteral("another user could %1 %2 folders on their way. %3 %4.")
                       .arg(links ? QStringLiteral("change or use") : QStringLiteral("change"),
                            QString::number(places.size()), sentences.join(u' '),
                            reasons.join(QStringLiteral("; ")));
}

QByteArray PlacesRefusal::toJson() const
{
    QJsonArray list;
    // Paths and targets go as Base64: a JSON string holds Unicode text, and a path may hold bytes
    // that are none. A place that is no link gets an empty target.
    for (const RefusedPlace& place : places)
        list.append(QJsonObject{
            {QStringLiteral("path"), QString::fromLatin1(place.path.toBase64())},
            {QStringLiteral("who"), place.who},
            {QStringLiteral("mend"), QLatin1String(mendName(place.mend))},
            {QStringLiteral("owner"), place.owner},
            {QStringLiteral("target"), QString::fromLatin1(place.target.toBase64())},
        });
    return QJsonDocument(QJsonObject{{QStringLiteral("places"), list}})
        .toJson(QJsonDocument::Compact);
}

std::optional<PlacesRefusal> PlacesRefusal::fromJson(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Input that is no JSON, or no object, gives an empty object here, so "places" is missing and
    // the check below refuses it. An empty list is refused as well.
    const QJsonValue list = document.object().value(QStringLiteral("places"));
    if (!list.isArray() || list.toArray().isEmpty())
        return std::nullopt;
    PlacesRefusal refusal;
    for (const QJsonValue& value : list.toArray()) {
        const QJsonObject object = value.toObject();
        // Strict decoding: a wrong character makes the result false instead of being skipped,
        // which would name some other path.
        const auto path = QByteArray::fromBase64Encoding(
            object.value(QStringLiteral("path")).toString().toLatin1(),
            QByteArray::AbortOnBase64DecodingErrors);
        const auto mend = mendNamed(object.value(QStringLiteral("mend")).toString());
        const auto target = QByteArray::fromBase64Encoding(
            object.value(QStringLiteral("target")).toString().toLatin1(),
            QByteArray::AbortOnBase64DecodingErrors);
        const QString who = object.value(QStringLiteral("who")).toString();
        const QString owner = object.value(QStringLiteral("owner")).toString();
        // One bad entry rejects the whole list, so a caller never gets part of a refusal. An entry
        // that is no object reads as empty and fails here by its path. An empty target passes, as
        // it only means the place is no link.
        if (!path || path.decoded.isEmpty() || !mend || who.isEmpty() || !target)
            return std::nullopt;
        // Its advice names the owner.
        if (*mend == Mend::leaveToOwner && owner.isEmpty())
            return std::nullopt;
        // A link's mend names what it links to.
        if ((*mend == Mend::removeLink || *mend == Mend::closeLinked ||
             *mend == Mend::removeLinkAlone) &&
            target.decoded.isEmpty())
            return std::nullopt;
        // Keeps the order of the list; unlike add, it does not look for a path that is already
        // there.
        refusal.places.push_back({path.decoded, who, *mend, owner, target.decoded});
    }
    return refusal;
}

QString shownPath(const QByteArray& path)
{
    // The bytes 2F 61 FF show as /a\xFF, and a newline shows as \n, so a path cannot break the
    // line of a message.
    return escapedBytes(path, hexEscape);
}

QString shownPath(const QString& path)
{
    return shownPath(PathBytes::encode(path));
}

QString shellWord(const QByteArray& path)
{
    static const QByteArray plain = "/._-+,:@%=";
    // Letters, digits and these marks need no quotes. An empty path is not among them: it must
    // become '' or it would vanish from the command. "~" is not in the list either, so it is
    // quoted and not expanded.
    const bool safe = !path.isEmpty() && std::all_of(path.cbegin(), path.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               plain.contains(c);
    });
    if (safe)
        return QString::fromLatin1(path);
    // Printable text stands in single quotes; a quote mark closes them and stands in double ones.
    const QString text = escapedBytes(
        path, [](uchar) { return QStringLiteral("\x01"); }, true);
    // The marker cannot be mistaken for text: a byte 0x01 in the path is a control character and
    // goes through the same escape.
    if (!text.contains(u'\x01')) {
        QString quotedText = text;
        // it's becomes 'it'"'"'s': the quotes close, a quote mark stands in double ones, and they
        // open again. A backslash needs nothing, as single quotes keep it literal.
        return u'\'' + quotedText.replace(u'\'', QStringLiteral("'\"'\"'")) + u'\'';
    }
    // Bytes that are no printable text: bash's and zsh's $'…', byte for byte.
    QString word = QStringLiteral("$'");
    for (const char byte : path) {
        const uchar c = uchar(byte);
        // These two would end the word or start an escape, so a backslash goes before them. Other
        // bytes outside printable ASCII become \x with two digits, valid UTF-8 included: C3 A9
        // gives \xC3\xA9. The fixed two digits keep a following "b" from being read into the
        // escape.
        if (c == '\'' || c == '\\')
            word += u'\\' + QChar(c);
        else if (c >= 0x20 && c < 0x7f)
            word += QChar(c);
        else
            word +=
                QStringLiteral("\\x") + QString::number(c, 16).toUpper().rightJustified(2, u'0');
    }
    return word + u'\'';
}

} // namespace PrivateFiles
