#pragma once

#include <QFlags>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// A global shortcut. It is stored in the portable form the rest of the program and the synced
// settings share: a virtual key code of that convention (49 is Space, 15 is R), a modifier mask
// with command 0x100, shift 0x200, option 0x800 and control 0x1000, and the key's label. The
// X11 layer translates to keysyms and modifier masks (option is Alt, command is Super).
struct DictationShortcut
{
    quint32 keyCode = 0;
    quint32 carbonModifiers = 0;
    QString keyLabel;

    static constexpr quint32 commandMask = 0x100;
    static constexpr quint32 shiftMask = 0x200;
    static constexpr quint32 optionMask = 0x800;
    static constexpr quint32 controlMask = 0x1000;

    // The modifier keys held during a key press, as the capture rule sees them. Callers fill it
    // from Qt key events with `modifierFlags`; caps lock, the numeric pad and the function key
    // are carried but play no part in a shortcut.
    enum class ModifierFlag : quint32
    {
        shift = 0x1,
        control = 0x2,
        option = 0x4,
        command = 0x8,
        capsLock = 0x10,
        numericPad = 0x20,
        function = 0x40,
    };
    Q_DECLARE_FLAGS(ModifierFlags, ModifierFlag)

    // Qt's modifiers on X11: Control, Alt (option), Shift, Meta (Super, command), Keypad.
    static ModifierFlags modifierFlags(Qt::KeyboardModifiers modifiers);

    // The outcome of capturing a key press as a shortcut.
    class CaptureResult;

    // The Linux key names of the held modifiers in the order Control, Option, Shift, Command,
    // then the key label, joined by "+": "Ctrl+Alt+Shift+Super+K", "Alt+Space", "F5".
    QString displayName() const;

    // Turns a key press into a shortcut: a function key needs no modifier; any other key needs
    // command, option or control (shift alone is not enough); a key without a label is unusable.
    static CaptureResult capture(quint16 keyCode, ModifierFlags modifierFlags,
                                 const std::optional<QString>& charactersIgnoringModifiers);

    // Control+Option+Space (Alt+Space opens the window menu under most window managers), and
    // Option+Shift+R for recording notes.
    static DictationShortcut defaultDictation();
    static DictationShortcut defaultNotesRecording();

    QJsonObject toJson() const;
    static DictationShortcut fromJson(const QJsonValue& value);

    friend bool operator==(const DictationShortcut& a, const DictationShortcut& b);

private:
    static QString labelForKey(quint16 keyCode,
                               const std::optional<QString>& charactersIgnoringModifiers);
};

Q_DECLARE_OPERATORS_FOR_FLAGS(DictationShortcut::ModifierFlags)

class DictationShortcut::CaptureResult
{
public:
    enum class Kind
    {
        accepted,
        needsModifier,
        unusableKey
    };

    static CaptureResult accepted(const DictationShortcut& shortcut)
    {
        return CaptureResult(Kind::accepted, shortcut, shortcut.keyLabel);
    }
    static CaptureResult needsModifier(const QString& label)
    {
        return CaptureResult(Kind::needsModifier, {}, label);
    }
    static CaptureResult unusableKey() { return CaptureResult(Kind::unusableKey, {}, {}); }

    Kind kind() const { return m_kind; }
    // The captured shortcut of `accepted`.
    std::optional<DictationShortcut> shortcut() const;
    // The key's label of `accepted` and `needsModifier`.
    const QString& label() const { return m_label; }

    friend bool operator==(const CaptureResult& a, const CaptureResult& b);

private:
    CaptureResult(Kind kind, const DictationShortcut& shortcut, const QString& label)
        : m_kind(kind)
        , m_shortcut(shortcut)
        , m_label(label)
    {}

    Kind m_kind;
    DictationShortcut m_shortcut;
    QString m_label;
};
