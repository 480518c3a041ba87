/*
 * Draws the home page from one plain set of values and keeps its widgets in step with it. Static
 * functions turn a setup step into symbol, tone and texts; the build functions create the status
 * panel, practice field and transcript block once; the apply functions then write the current
 * values into those widgets. setValues stores the new values first and runs just the apply
 * functions whose inputs changed. Button clicks leave through the callbacks in HomeActions, while
 * the practice text lives in the editor alone and is not part of the values.
 */
#include "pages/HomeContent.h"

#include "service/SiteAddress.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>

using Kind = HomeStep::Kind;

namespace {

// Sets two palette roles because the widgets differ: QLabel draws its text with WindowText,
// QPlainTextEdit with Text. palette() yields a copy, so the change takes effect only through
// setPalette.
void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The label is returned without a parent; the caller must add it to a layout or call setParent, or
// nothing will own it.
QLabel* label(const QString& text, const QFont& font, const QColor& color, bool wrap)
{
    auto* result = new QLabel(text);
    result->setFont(font);
    // Notices arrive as text from outside the page. Plain format shows something like "<b>"
    // literally, where QLabel's default would guess at rich text.
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(wrap);
    setTextColor(result, color);
    return result;
}

// A rounded surface card, stretched to the page's width.
class Panel : public QWidget
{
public:
    Panel(const QColor& color, qreal radius)
        : m_color(color)
        , m_radius(radius)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // Nothing is painted outside the rounded corners, so whatever lies behind the card shows
        // there.
        shape.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        p.fillPath(shape, m_color);
    }

private:
    QColor m_color;
    qreal m_radius;
};

// The practice field's ground: field colour with a 1-wide line border.
class FieldFrame : public Panel
{
public:
    FieldFrame()
        : Panel(Theme::field(), 10)
    {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The base fills the ground first, and its painter is gone when it returns; Qt allows one
        // active painter per widget, so the second can start only now.
        Panel::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Theme::line(), 1));
        // A 1-wide pen straddles its path. Moving the path in by 0.5 puts the line wholly inside
        // the widget: at the left edge it covers x from 0 to 1 instead of -0.5 to 0.5, where half
        // would be cut off.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// The round clear button of the practice field.
class ClearButton : public QAbstractButton
{
public:
    ClearButton()
    {
        setFixedSize(26, 26);
        setCursor(Qt::PointingHandCursor);
        // The button has no text, only a painted symbol, so assistive tools need this name.
        setAccessibleName(QStringLiteral("Clear the practice text"));
        setToolTip(QStringLiteral("Clear the practice text"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::raised());
        p.drawEllipse(QRectF(rect()));
        // The symbol is centred by hand for the fixed size: 8 + 10 + 8 = 26. A change of the
        // button's size needs new numbers here.
        Symbols::paint(p, QStringLiteral("xmark"), QRectF(8, 8, 10, 10), Theme::muted());
    }
};

QColor toneColor(Chip::Tone tone)
{
    return Chip::textColor(tone);
}

} // namespace

// The step's symbol on a soft disc of its tone.
class HomeContent::StepIcon : public QWidget
{
public:
    StepIcon() { setFixedSize(40, 40); }
    // Must run before the first paint, since symbol and colour start out unset; the HomeContent
    // constructor sees to that through applyStep.
    void setStep(const HomeStep& step)
    {
        m_symbol = HomeContent::symbol(step);
        m_color = toneColor(HomeContent::tone(step));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The alpha goes on a copy, so the disc is faint at 16% while the symbol above it keeps
        // the full tone.
        QColor disc = m_color;
        disc.setAlphaF(0.16);
        p.setPen(Qt::NoPen);
        p.setBrush(disc);
        p.drawEllipse(QRectF(rect()));
        // Centred in the 40-wide disc: 11 + 18 + 11 = 40.
        Symbols::paint(p, m_symbol, QRectF(11, 11, 18, 18), m_color);
    }

private:
    QString m_symbol;
    QColor m_color;
};

// The switch has no default, which lets a compiler warn about a kind that is not handled; the
// empty string at the end covers a value that matches no case. title, detail and primaryTitle are
// built the same way.
QString HomeContent::symbol(const HomeStep& step)
{
    switch (step.kind) {
    case Kind::signIn:
    case Kind::waitingForBrowser:
    case Kind::signInUnavailable:
        return QStringLiteral("person.crop.circle");
    case Kind::keychain:
        return QStringLiteral("key.fill");
    case Kind::microphone:
        return QStringLiteral("mic.badge.plus");
    case Kind::accessibility:
    case Kind::placement:
        return QStringLiteral("text.cursor");
    case Kind::secureField:
        return QStringLiteral("lock.fill");
    case Kind::recording:
        return QStringLiteral("waveform");
    case Kind::transcribing:
        return QStringLiteral("ellipsis");
    case Kind::ready:
        return QStringLiteral("checkmark");
    }
    return {};
}

// Unlike symbol, this has a default: a kind not named here, a newly added one included, quietly
// gets the accent tone.
Chip::Tone HomeContent::tone(const HomeStep& step)
{
    switch (step.kind) {
    case Kind::signInUnavailable:
    case Kind::keychain:
        return Chip::Tone::warning;
    case Kind::recording:
        return Chip::Tone::recording;
    case Kind::ready:
        return Chip::Tone::success;
    default:
        return Chip::Tone::accent;
    }
}

QString HomeContent::title(const HomeStep& step)
{
    switch (step.kind) {
    case Kind::signIn:
        return QStringLiteral("Sign in to Ondrel");
    case Kind::waitingForBrowser:
        return QStringLiteral("Finish signing in in your browser");
    case Kind::signInUnavailable:
        return QStringLiteral("Sign-in isn’t available yet");
    case Kind::keychain:
        return QStringLiteral("Unlock your saved sign-in");
    case Kind::microphone:
        return QStringLiteral("Allow microphone access");
    case Kind::accessibility:
        return QStringLiteral("Allow cursor insertion");
    case Kind::secureField:
        return QStringLiteral("Password fields stay private");
    case Kind::placement:
        return QStringLiteral("Choose where to insert");
    case Kind::recording:
        return QStringLiteral("Listening");
    case Kind::transcribing:
        return QStringLiteral("Transcribing");
    case Kind::ready:
        return step.targetApp ? QStringLiteral("Ready in your text field")
                              : QStringLiteral("Ready anywhere");
    }
    return {};
}

// The shortcut comes from two places: the recording text uses the parameter, the ready texts use
// the one carried by the step.
QString HomeContent::detail(const HomeStep& step, const QString& shortcut)
{
    switch (step.kind) {
    case Kind::signIn:
        return QStringLiteral("One account for your phone and computer.");
    case Kind::waitingForBrowser:
        // The appended sentence brings its own leading space, because the instruction is joined to
        // it directly.
        return SiteAddress::signInInstruction() + QStringLiteral(" This window updates by itself.");
    case Kind::signInUnavailable:
        return QStringLiteral("Try signing in again in a moment.");
    case Kind::keychain:
        return QStringLiteral("If the system asks, enter your keyring password.");
    case Kind::microphone:
        return QStringLiteral(
            "Recording starts only when you press the shortcut or the tray control.");
    case Kind::accessibility:
        // Applications read the session's accessibility switch only when they start.
        return QStringLiteral("Ondrel needs this once, so it can type at your cursor. Apps "
                              "already open need a restart before Ondrel can type into them.");
    case Kind::secureField:
        return QStringLiteral("Ondrel never records or inserts into password and PIN fields.");
    case Kind::placement:
        return QStringLiteral("Click a text field to insert the finished transcript.");
    case Kind::recording:
        return QStringLiteral("Press ") + shortcut + QStringLiteral(" again to finish.");
    case Kind::transcribing:
        return QStringLiteral("Your words appear at the cursor in a moment.");
    case Kind::ready:
        // With shortcut "F9" and target "Editor" this gives "Press F9 to speak, then press it
        // again to insert into Editor." Without a target the text defers the choice of a field to
        // the end of the dictation.
        if (step.targetApp)
            return QStringLiteral("Press ") + step.shortcut +
                   QStringLiteral(" to speak, then press it again to insert into ") +
                   *step.targetApp + QStringLiteral(".");
        return QStringLiteral("Press ") + step.shortcut +
               QStringLiteral(" anywhere and start speaking. Choose a text field when you’re "
                              "ready to finish.");
    }
    return {};
}

// An empty result makes applyStep remove the button and hide its row, as for secureField.
// Transcribing still returns a title, because its button stays visible but disabled.
std::optional<QString> HomeContent::primaryTitle(const HomeStep& step)
{
    switch (step.kind) {
    case Kind::signIn:
        return QStringLiteral("Sign in to Ondrel");
    case Kind::waitingForBrowser:
        return QStringLiteral("Cancel");
    case Kind::signInUnavailable:
        return QStringLiteral("Try signing in again");
    case Kind::keychain:
        return QStringLiteral("Unlock sign-in");
    case Kind::microphone:
        return QStringLiteral("Allow microphone");
    case Kind::accessibility:
        return QStringLiteral("Enable cursor insertion");
    case Kind::secureField:
        return std::nullopt;
    case Kind::placement:
        return QStringLiteral("Choose text field");
    case Kind::recording:
        return QStringLiteral("Stop and insert");
    case Kind::transcribing:
        return QStringLiteral("Transcribing…");
    case Kind::ready:
        return QStringLiteral("Start dictation");
    }
    return std::nullopt;
}

// The first six kinds come before dictation can work, so their hint speaks of later; other kinds
// fall to the default and invite dictation right away.
QString HomeContent::placeholder(const HomeStep& step, const QString& shortcut)
{
    switch (step.kind) {
    case Kind::signIn:
    case Kind::waitingForBrowser:
    case Kind::signInUnavailable:
    case Kind::keychain:
    case Kind::microphone:
    case Kind::accessibility:
        return QStringLiteral("Once dictation is set up, click here and press ") + shortcut +
               QStringLiteral(".");
    default:
        return QStringLiteral("Click here, then press ") + shortcut +
               QStringLiteral(" to dictate.");
    }
}

HomeContent::HomeContent(const Values& values, HomeActions actions, QWidget* parent)
    : QWidget(parent)
    , m_values(values)
    , m_actions(std::move(actions))
{
    auto* header =
        new PageHeader(QStringLiteral("Dictation"),
                       QStringLiteral("Your voice in every text field on this computer."));
    // The build functions fill the member pointers that the apply calls below dereference, so all
    // three must have run before applyStep.
    auto* page =
        new DetailPage({header, buildStatusPanel(), buildPracticeBlock(), buildTranscriptBlock()});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    paintOnCanvas(this);
    applyStep();
    applyNotice();
    applyPractice();
    m_transcript->setText(m_values.lastTranscript);
    // Hiding the whole block also takes away its rule, heading and Copy button, so an empty
    // transcript leaves nothing behind.
    m_transcriptBlock->setVisible(!m_values.lastTranscript.isEmpty());
}

// Creates the panel with blank title and detail and without a primary button; applyStep and
// applyNotice supply those.
QWidget* HomeContent::buildStatusPanel()
{
    auto* panel = new Panel(Theme::surface(), 12);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(14);
    m_icon = new StepIcon;
    // Aligned to the top, so the icon stays level with the title when the detail wraps onto more
    // lines.
    statusRow->addWidget(m_icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_title = label(QString(), Theme::sectionTitle(), Theme::ink(), false);
    m_detail = label(QString(), Theme::font(13.5), Theme::muted(), true);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    statusRow->addLayout(texts, 1);
    statusRow->addSpacing(12);
    column->addLayout(statusRow);

    // A slot of its own lets applyNotice swap the notice without tracking its place in the column.
    // While hidden, the slot takes up neither height nor spacing.
    m_noticeSlot = new QWidget;
    auto* noticeLayout = new QVBoxLayout(m_noticeSlot);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_noticeSlot);

    m_buttonRow = new QWidget;
    auto* buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(14);
    auto* link = new LinkButton(QStringLiteral("Open the page again"), Theme::muted());
    // The callback is tested first because calling an empty std::function throws.
    connect(link, &QAbstractButton::clicked, this, [this] {
        if (m_actions.secondary)
            m_actions.secondary();
    });
    m_secondary = link;
    buttons->addWidget(link);
    buttons->addStretch(1);
    column->addWidget(m_buttonRow);
    return panel;
}

QWidget* HomeContent::buildPracticeBlock()
{
    auto* block = new QWidget;
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(label(QStringLiteral("Try it"), Theme::sectionTitle(), Theme::ink(), false));

    m_practiceFrame = new FieldFrame;
    // The editor's minimum of 132 plus the 12-wide margins above and below it: 156.
    m_practiceFrame->setMinimumHeight(132 + 24);
    auto* inside = new QVBoxLayout(m_practiceFrame);
    inside->setContentsMargins(12, 12, 12, 12);
    m_editor = new QPlainTextEdit;
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setFont(Theme::font(14.5));
    // The editor and its viewport must stay unfilled, or they would cover the ground that
    // FieldFrame paints.
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setAutoFillBackground(false);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    setTextColor(m_editor, Theme::ink());
    m_editor->setMinimumHeight(132);
    // Typed text starts where the placeholder stands.
    m_editor->document()->setDocumentMargin(5);
    m_editor->installEventFilter(this);
    inside->addWidget(m_editor);
    // Typing, the clear button and setTestText all arrive here, so none of them has to update the
    // hint and the clear button itself.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] { applyPractice(); });

    m_placeholder = label(QString(), Theme::font(14), Theme::quiet(), true);
    // Given a parent but no layout, the hint floats over the editor; placePracticeOverlays
    // positions it, and the clear button likewise.
    m_placeholder->setParent(m_practiceFrame);
    // Clicks on the hint pass through to the editor beneath, which then takes the focus.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_clear = new ClearButton;
    m_clear->setParent(m_practiceFrame);
    connect(m_clear, &QAbstractButton::clicked, this, [this] { m_editor->clear(); });
    // Installed after both overlays exist, since a resize of the frame leads to
    // placePracticeOverlays, which uses them.
    m_practiceFrame->installEventFilter(this);
    column->addWidget(m_practiceFrame);
    return block;
}

QWidget* HomeContent::buildTranscriptBlock()
{
    m_transcriptBlock = new QWidget;
    m_transcriptBlock->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(m_transcriptBlock);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new Hairline);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(new Overline(QStringLiteral("Latest transcript")));
    m_transcript = new ClampedText(QString(), Theme::font(13.5), Theme::ink(), 3);
    texts->addWidget(m_transcript);
    row->addLayout(texts, 1);
    row->addSpacing(12);
    auto* copy = new ThemedButton(QStringLiteral("Copy"), ThemedButtonKind::quiet, false);
    // Copying is left wholly to the action; nothing is read back from the displayed text.
    connect(copy, &QAbstractButton::clicked, this, [this] {
        if (m_actions.copyLastTranscript)
            m_actions.copyLastTranscript();
    });
    m_copy = copy;
    row->addWidget(copy, 0, Qt::AlignTop);
    column->addLayout(row);
    return m_transcriptBlock;
}

// Equal values return at once, and otherwise only the changed parts are touched: a new notice
// alone runs applyNotice and leaves the step, the transcript and the practice field as they are.
void HomeContent::setValues(const Values& values)
{
    if (values == m_values)
        return;
    // m_values must hold the new values before the apply functions run, because they read from it
    // and take no arguments. The old set is kept for the comparisons below.
    const Values old = std::exchange(m_values, values);
    if (old.step != values.step || old.shortcut != values.shortcut) {
        // Both the detail text and the practice hint depend on step and shortcut, so the two calls
        // belong together.
        applyStep();
        applyPractice();
    }
    if (old.notice != values.notice || old.noticeIsError != values.noticeIsError)
        applyNotice();
    if (old.lastTranscript != values.lastTranscript) {
        m_transcript->setText(values.lastTranscript);
        m_transcriptBlock->setVisible(!values.lastTranscript.isEmpty());
    }
}

// Reuses the primary button while its look stays the same: microphone to accessibility only
// changes the text. From signIn to waitingForBrowser the look goes from primary to quiet, so the
// old button is dropped and a new one is made.
void HomeContent::applyStep()
{
    const HomeStep& step = m_values.step;
    m_icon->setStep(step);
    m_title->setText(title(step));
    m_detail->setText(detail(step, m_values.shortcut));

    const std::optional<QString> primary = primaryTitle(step);
    const ThemedButtonKind kind =
        step.kind == Kind::waitingForBrowser ? ThemedButtonKind::quiet : ThemedButtonKind::primary;
    // The look is fixed per button: a change of look makes a new one.
    if (m_primary && (!primary || m_primary->kind() != kind)) {
        // The step may change from the button's own click: let that click finish first.
        m_buttonRow->layout()->removeWidget(m_primary);
        // Until the deferred deletion runs, the old button is still a child of the row and would
        // show beside its successor.
        m_primary->hide();
        m_primary->deleteLater();
        m_primary = nullptr;
    }
    if (primary && !m_primary) {
        m_primary = new ThemedButton(*primary, kind, true);
        connect(m_primary, &QAbstractButton::clicked, this, [this] {
            if (m_actions.primary)
                m_actions.primary();
        });
        // Index 0 puts the button ahead of the link, which was added when the row was built.
        static_cast<QHBoxLayout*>(m_buttonRow->layout())->insertWidget(0, m_primary);
        m_primary->show();
    }
    // A button here implies a title: the first branch has already dropped it if the step has none,
    // so dereferencing primary is valid.
    if (m_primary) {
        m_primary->setText(*primary);
        m_primary->setEnabled(step.kind != Kind::transcribing);
        m_primary->setShowsProgress(step.kind == Kind::transcribing);
        m_primary->updateGeometry();
    }
    m_secondary->setVisible(step.kind == Kind::waitingForBrowser);
    // Hiding the row cannot hide a needed link, because the link shows only for waitingForBrowser,
    // and that step has a primary button.
    m_buttonRow->setVisible(m_primary != nullptr);
}

void HomeContent::applyNotice()
{
    // The notice is rebuilt each time, as its widget type depends on noticeIsError. Deleting null
    // is harmless, and the layout drops a deleted widget by itself.
    delete m_notice;
    m_notice = nullptr;
    // An empty string counts as no notice, even when it is marked as an error.
    if (m_values.notice && !m_values.notice->isEmpty()) {
        if (m_values.noticeIsError)
            m_notice = new InlineIssue(*m_values.notice, std::nullopt, {});
        else
            m_notice = label(*m_values.notice, Theme::secondary(), Theme::muted(), true);
        m_noticeSlot->layout()->addWidget(m_notice);
        m_notice->show();
    }
    m_noticeSlot->setVisible(m_notice != nullptr);
}

QLabel* HomeContent::noticeLabel() const
{
    // m_notice may hold either widget type; the cast decides by the actual type and returns null
    // for a null pointer.
    return qobject_cast<QLabel*>(m_notice);
}

InlineIssue* HomeContent::noticeIssue() const
{
    return qobject_cast<InlineIssue*>(m_notice);
}

QString HomeContent::testText() const
{
    return m_editor->toPlainText();
}

void HomeContent::setTestText(const QString& text)
{
    // Emits textChanged, which brings the hint and the clear button up to date. It also discards
    // the editor's undo history.
    m_editor->setPlainText(text);
}

void HomeContent::applyPractice()
{
    const bool empty = m_editor->document()->isEmpty();
    m_placeholder->setText(placeholder(m_values.step, m_values.shortcut));
    m_placeholder->setVisible(empty);
    m_clear->setVisible(!empty);
    // Comes after the new hint text is set, since that text decides how tall the wrapped label
    // must be.
    placePracticeOverlays();
}

void HomeContent::placePracticeOverlays()
{
    const QRect frame = m_practiceFrame->rect();
    // Leaves 17 on each side, the layout margin of 12 plus the document margin of 5, so hint and
    // typed text share a left edge. A frame 500 wide gives 466; one narrower than 34 gives 0
    // rather than a negative width.
    const int width = std::max(0, frame.width() - 34);
    m_placeholder->setGeometry(17, 19, width, m_placeholder->heightForWidth(width));
    // Keeps 10 from the top and right edges: in a frame 500 wide, the 26-wide button sits at x =
    // 464.
    m_clear->move(frame.width() - 10 - m_clear->width(), 10);
    m_clear->raise();
}

// Only observes: the base implementation returns false, so focus and resize events still reach
// their widgets. Qt also sends focus events when the window is activated or deactivated, so the
// callback can fire without a click in the field.
bool HomeContent::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_editor) {
        if (event->type() == QEvent::FocusIn && onTestFieldFocusChanged)
            onTestFieldFocusChanged(true);
        else if (event->type() == QEvent::FocusOut && onTestFieldFocusChanged)
            onTestFieldFocusChanged(false);
    } else if (watched == m_practiceFrame && event->type() == QEvent::Resize) {
        // The overlays are in no layout, so each resize of the frame has to place them again.
        placePracticeOverlays();
    }
    return QWidget::eventFilter(watched, event);
}
