/*
 * Turns key presses into shortcuts and shortcuts into display text or JSON. A caller converts Qt's
 * modifiers with `modifierFlags` and passes them to `capture` with the key code and typed
 * characters; `capture` builds the stored mask, gets a label from `labelForKey` and wraps the
 * outcome in a `CaptureResult`. Two bit layouts are in play: `ModifierFlag` for the keys held, and
 * the mask constants for `carbonModifiers`. They must not be mixed; `capture` translates the first
 * into the second.
 */
#include "records/DictationShortcut.h"

#include "platform/JsonCoding.h"
#include "platform/Text.h"
#include "records/RecordEquality.h"

#include <QStringList>

#include <array>

namespace {

struct KeyName
{
    quint16 keyCode;
    const char16_t* label;
};

// Keys whose label is fixed rather than taken from the characters they type.
constexpr std::array<KeyName, 30> fixedLabels{{
    {49, u"Space"},   {36, u"Return"},  {48, u"Tab"},
    {53, u"Esc"},     {51, u"Delete"},  {117, u"Forward Delete"},
    {123, u"\u2190"}, {124, u"\u2192"}, {126, u"\u2191"},
    {125, u"\u2193"}, {122, u"F1"},     {120, u"F2"},
    {99, u"F3"},      {118, u"F4"},     {96, u"F5"},
    {97, u"F6"},      {98, u"F7"},      {100, u"F8"},
    {101, u"F9"},     {109, u"F10"},    {103, u"F11"},
    {111, u"F12"},    {105, u"F13"},    {107, u"F14"},
    {113, u"F15"},    {106, u"F16"},    {64, u"F17"},
    {79, u"F18"},     {80, u"F19"},     {90, u"F20"},
}};

// "F" followed by a whole decimal number (an optional sign, then digits, fitting 64 bits).
bool isFunctionKeyLabel(const QString& label)
{
    // A lone "F" is the letter key. The length test also guarantees that `number` is not empty,
    // which `front` and `back` below require.
    if (label.size() < 2 || label.front() != u'F')
        return false;
    bool ok = false;
    const QStringView number = QStringView(label).mid(1);
    // toLongLong would also accept surrounding blanks; the number must be the whole rest.
    if (number.front().isSpace() || number.back().isSpace())
        return false;
    (void)number.toLongLong(&ok, 10);
    // "F5" passes; "Fn" fails because its rest is not a number.
    return ok;
}

} // namespace

DictationShortcut::ModifierFlags DictationShortcut::modifierFlags(Qt::KeyboardModifiers modifiers)
{
    // `capsLock` and `function` stay clear, as Qt's keyboard modifiers have no bits for them.
    ModifierFlags flags;
    flags.setFlag(ModifierFlag::shift, modifiers.testFlag(Qt::ShiftModifier));
    flags.setFlag(ModifierFlag::control, modifiers.testFlag(Qt::ControlModifier));
    flags.setFlag(ModifierFlag::option, modifiers.testFlag(Qt::AltModifier));
    flags.setFlag(ModifierFlag::command, modifiers.testFlag(Qt::MetaModifier));
    flags.setFlag(ModifierFlag::numericPad, modifiers.testFlag(Qt::KeypadModifier));
    return flags;
}

QString DictationShortcut::displayName() const
{
    // The order of the tests fixes the order of the names: mask 0x1800 with the label "Space"
    // gives "Ctrl+Alt+Space".
    QStringList parts;
    if (carbonModifiers & controlMask)
        parts << QStringLiteral("Ctrl");
    if (carbonModifiers & optionMask)
        parts << QStringLiteral("Alt");
    if (carbonModifiers & shiftMask)
        parts << QStringLiteral("Shift");
    if (carbonModifiers & commandMask)
        parts << QStringLiteral("Super");
    parts << keyLabel;
    return parts.join(u'+');
}

QString DictationShortcut::labelForKey(quint16 keyCode,
                                       const std::optional<QString>& charactersIgnoringModifiers)
{
    // The table wins over the typed characters, so code 49 is "Space" whatever text came with the
    // press.
    for (const auto& key : fixedLabels)
        if (key.keyCode == keyCode)
            return QString::fromUtf16(key.label);
    // With neither a fixed label nor characters the result is empty, which `capture` reports as an
    // unusable key.
    if (!charactersIgnoringModifiers)
        return QString();
    return Text::uppercased(Text::trimmed(*charactersIgnoringModifiers));
}

DictationShortcut::CaptureResult
DictationShortcut::capture(quint16 keyCode, ModifierFlags modifierFlags,
                           const std::optional<QString>& charactersIgnoringModifiers)
{
    // Only these four flags reach the mask, so a press with the numeric pad flag yields the same
    // shortcut as one without it. Control and option give 0x1000 | 0x800 = 0x1800.
    quint32 mask = 0;
    if (modifierFlags.testFlag(ModifierFlag::command))
        mask |= commandMask;
    if (modifierFlags.testFlag(ModifierFlag::shift))
        mask |= shiftMask;
    if (modifierFlags.testFlag(ModifierFlag::option))
        mask |= optionMask;
    if (modifierFlags.testFlag(ModifierFlag::control))
        mask |= controlMask;

    // The label is checked before the modifiers, so a key without one is unusable even with
    // Control held.
    const QString label = labelForKey(keyCode, charactersIgnoringModifiers);
    if (label.isEmpty())
        return CaptureResult::unusableKey();
    const DictationShortcut shortcut{keyCode, mask, label};
    // This must precede the modifier test, or a plain F5 with mask 0 would be turned down.
    // Modifiers held with a function key are still kept.
    if (isFunctionKeyLabel(label))
        return CaptureResult::accepted(shortcut);
    // Shift alone is 0x200, which shares no bit with 0x1900, so the press needs another modifier;
    // Control+Shift, 0x1200, passes.
    if (!(mask & (commandMask | optionMask | controlMask)))
        return CaptureResult::needsModifier(label);
    return CaptureResult::accepted(shortcut);
}

DictationShortcut DictationShortcut::defaultDictation()
{
    // Not Alt+Space: nearly every Linux window manager keeps that for its window menu.
    return {49, controlMask | optionMask, QStringLiteral("Space")};
}

DictationShortcut DictationShortcut::defaultNotesRecording()
{
    // Code 15 has no fixed label, so "R" is spelled out in the upper-case form that a captured key
    // gets.
    return {15, optionMask | shiftMask, QStringLiteral("R")};
}

QJsonObject DictationShortcut::toJson() const
{
    // `QJsonValue` has no unsigned constructor; `qint64` avoids the ambiguity and holds the full
    // 32-bit range.
    return {{QStringLiteral("keyCode"), qint64(keyCode)},
            {QStringLiteral("carbonModifiers"), qint64(carbonModifiers)},
            {QStringLiteral("keyLabel"), keyLabel}};
}

DictationShortcut DictationShortcut::fromJson(const QJsonValue& value)
{
    const Json::Reader r(value);
    // The stored label is taken as it is, and the rules of `capture` are not applied again.
    return {r.uint32(QStringLiteral("keyCode")), r.uint32(QStringLiteral("carbonModifiers")),
            r.string(QStringLiteral("keyLabel"))};
}

bool operator==(const DictationShortcut& a, const DictationShortcut& b)
{
    // The label counts too: the same key and modifiers with different labels are different
    // shortcuts.
    return a.keyCode == b.keyCode && a.carbonModifiers == b.carbonModifiers &&
           RecordEquality::equal(a.keyLabel, b.keyLabel);
}

std::optional<DictationShortcut> DictationShortcut::CaptureResult::shortcut() const
{
    // The other kinds hold a default shortcut with key code 0, which must not be handed out as a
    // captured one.
    if (m_kind != Kind::accepted)
        return std::nullopt;
    return m_shortcut;
}

bool operator==(const DictationShortcut::CaptureResult& a,
                const DictationShortcut::CaptureResult& b)
{
    return a.m_kind == b.m_kind && a.m_shortcut == b.m_shortcut &&
           RecordEquality::equal(a.m_label, b.m_label);
}
