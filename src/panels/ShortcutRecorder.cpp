/*
 * Captures a global shortcut from key presses while its button is in listening mode.
 * startRecording registers a callback with the key monitor, handle judges each press and offers a
 * usable one through onSet, and stopRecording removes the callback again. m_isRecording and
 * m_token change together in those two methods. Texts and visibility are derived from the fields
 * in refresh, so a change to a field has to be followed by a call to it. The monitor is held by
 * reference and used in the destructor, so it must outlive this widget.
 */
#include "panels/ShortcutRecorder.h"

#include "platform/KeyMonitor.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QPointer>
#include <QVBoxLayout>

namespace {

constexpr quint16 escapeKeyCode = 53;

const QString listeningHint =
    QStringLiteral("Hold Super, Alt, or Ctrl with a key, or press a function key.");

// Translates the press's modifier mask bit by bit, so held modifiers add up: command with shift
// gives both flags. Caps lock is not read from the mask but from its own field.
DictationShortcut::ModifierFlags flagsOf(const KeyPress& press)
{
    using Flag = DictationShortcut::ModifierFlag;
    DictationShortcut::ModifierFlags flags;
    if (press.carbonModifiers & DictationShortcut::commandMask)
        flags |= Flag::command;
    if (press.carbonModifiers & DictationShortcut::shiftMask)
        flags |= Flag::shift;
    if (press.carbonModifiers & DictationShortcut::optionMask)
        flags |= Flag::option;
    if (press.carbonModifiers & DictationShortcut::controlMask)
        flags |= Flag::control;
    if (press.capsLock)
        flags |= Flag::capsLock;
    return flags;
}

// Labels start hidden; refresh shows one when it has a text.
QLabel* makeMessageLabel(const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFont(Theme::meta());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->hide();
    return label;
}

// At most 260 wide, and as high as the wrapped text: a box layout gives a wrapping label only
// one line's height, which cut the second line of a message off.
void fitLabel(QLabel* label)
{
    const QMargins margins = label->contentsMargins();
    // One spare pixel beyond the text's advance and the margins.
    const int natural = label->fontMetrics().horizontalAdvance(label->text()) + margins.left() +
                        margins.right() + 1;
    // The label measures its height with whole-pixel metrics, which at the text's own width can
    // wrap one word more than it paints: widen it until the measure wraps no more than at 260,
    // or an empty line shows under the text. The last text's fixed size would bound the measure.
    label->setMinimumSize(0, 0);
    label->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const int fewestLines = label->heightForWidth(260);
    // A text with a natural width of 400 starts at 260 and skips the loop. One of 120 starts there
    // and grows a pixel at a time while it measures higher than it would at 260.
    int width = std::min(260, natural);
    while (width < 260 && label->heightForWidth(width) > fewestLines)
        ++width;
    label->setFixedSize(width, label->heightForWidth(width));
}

} // namespace

ShortcutRecorder::ShortcutRecorder(KeyMonitor& monitor, const DictationShortcut& shortcut,
                                   const QString& purpose, QWidget* parent)
    : QWidget(parent)
    , m_monitor(monitor)
    , m_shortcut(shortcut)
    , m_purpose(purpose)
    , m_button(new ThemedButton(QString(), ThemedButtonKind::quiet, false, this))
    , m_messageLabel(makeMessageLabel(Theme::muted(), this))
    , m_errorLabel(makeMessageLabel(Theme::warning(), this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_button, 0, Qt::AlignRight);
    layout->addWidget(m_messageLabel, 0, Qt::AlignRight);
    layout->addWidget(m_errorLabel, 0, Qt::AlignRight);
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        if (m_isRecording)
            stopRecording();
        else
            startRecording();
    });
    refresh();
}

// The callback is taken back if the widget is destroyed while still listening.
ShortcutRecorder::~ShortcutRecorder()
{
    if (m_token)
        m_monitor.removeMonitor(*m_token);
}

// The way a new shortcut reaches the button: an accepted capture does not store it here, so the
// caller has to pass it back.
void ShortcutRecorder::setShortcut(const DictationShortcut& shortcut)
{
    m_shortcut = shortcut;
    refresh();
}

// Kept apart from the capture message, so both labels can show at once.
void ShortcutRecorder::setError(const std::optional<QString>& error)
{
    m_error = error;
    refresh();
}

// Must not run while already listening: a second token would overwrite the first, and the first
// callback could no longer be removed. The button's handler checks this.
void ShortcutRecorder::startRecording()
{
    if (onClearError)
        onClearError();
    m_captureMessage = listeningHint;
    m_isRecording = true;
    // The callback does not keep the widget alive; once the widget is gone it answers false, as
    // handle does when not listening.
    QPointer<ShortcutRecorder> self(this);
    m_token = m_monitor.addMonitor(
        [self](const KeyPress& press) { return self ? self->handle(press) : false; });
    refresh();
}

// Can run from inside handle, so the monitor may be asked to remove a callback that is still
// executing. The token is cleared so that the destructor does not remove it twice.
void ShortcutRecorder::stopRecording()
{
    if (m_token)
        m_monitor.removeMonitor(*m_token);
    m_token.reset();
    m_isRecording = false;
    m_captureMessage.reset();
    refresh();
}

// Returns true for every press that arrives while listening, including repeats and keys that are
// turned down, and false otherwise.
bool ShortcutRecorder::handle(const KeyPress& press)
{
    if (!m_isRecording)
        return false;
    // Tested before the capture and without looking at modifiers, so Escape cancels in any
    // combination and cannot become a shortcut.
    if (press.keyCode == escapeKeyCode) {
        stopRecording();
        return true;
    }
    // Without this, holding a key down would offer the same shortcut again and again after the
    // caller had refused it.
    if (press.isAutoRepeat)
        return true;
    const auto result = DictationShortcut::capture(
        press.keyCode, flagsOf(press),
        press.characters.isEmpty() ? std::nullopt : std::optional(press.characters));
    switch (result.kind()) {
    case DictationShortcut::CaptureResult::Kind::accepted: {
        // The old hint is cleared and drawn away before the caller is asked, so it does not stand
        // beside anything the caller shows through setError during onSet.
        m_captureMessage.reset();
        refresh();
        // With no onSet assigned the shortcut counts as refused, and listening goes on.
        const bool taken = onSet && onSet(*result.shortcut());
        if (taken)
            stopRecording();
        else
            m_captureMessage = QStringLiteral("Press another shortcut to try again.");
        break;
    }
    case DictationShortcut::CaptureResult::Kind::needsModifier:
        // Listening continues here and for an unusable key, so the next press is judged afresh.
        m_captureMessage =
            result.label() + QStringLiteral(" needs Super, Alt, or Ctrl to work globally.");
        break;
    case DictationShortcut::CaptureResult::Kind::unusableKey:
        m_captureMessage = QStringLiteral("That key can’t be used. Press a different shortcut.");
        break;
    }
    refresh();
    return true;
}

void ShortcutRecorder::refresh()
{
    m_button->setText(m_isRecording ? QStringLiteral("Press shortcut…") : m_shortcut.displayName());
    m_button->setAccessibleDescription(
        m_isRecording
            ? QStringLiteral("Hold Super, Alt, or Ctrl with a key, or press a "
                             "function key. Press Escape to cancel.")
            : QStringLiteral("Change the global ") + m_purpose + QStringLiteral(" shortcut."));
    m_button->updateGeometry();
    m_button->resize(m_button->sizeHint());
    m_messageLabel->setText(m_captureMessage.value_or(QString()));
    fitLabel(m_messageLabel);
    m_messageLabel->setVisible(m_captureMessage.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
    fitLabel(m_errorLabel);
    m_errorLabel->setVisible(m_error.has_value());
}

// Hiding a parent also lands here. Without the stop, the callback would go on taking key presses
// for a control that is no longer visible.
void ShortcutRecorder::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_isRecording)
        stopRecording();
}
