/*
 * Lets the user pick one of two cards and asks its owner, through callbacks, to start or to
 * cancel. Clicks and arrow keys end in choose(), which keeps the chosen source and the two check
 * marks in step. The owner pushes outside state in through setInputs(), which updates the call
 * card's detail, the buttons and the problem message. Requests to start or cancel are dropped
 * while a start is running, and the sheet never closes itself.
 */
#include "pages/notes/StartRecordingSheet.h"

#include "pages/notes/NotesAccessibility.h"
#include "ui/Placeholders.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

// Shared by the layout and the painting: the texts begin at 12 + 15 + 12 = 39 px, which leaves 12
// px between the painted mark and the words.
constexpr int cardInset = 12;
constexpr int markSize = 15;

} // namespace

SourceChoice::SourceChoice(NoteSource source, const QString& title, const QString& detail,
                           QWidget* parent)
    : QAbstractButton(parent)
    , m_source(source)
{
    NotesAccessibility::install();
    setCheckable(true);
    // Tab can reach the card but a mouse click does not move the keyboard focus to it.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(cardInset + markSize + 12, cardInset, cardInset, cardInset);
    layout->setSpacing(2);
    QLabel* titleLabel = Theme::plainLabel(title, Theme::font(13.5, QFont::DemiBold), Theme::ink());
    // Mouse events pass through both labels to the card, so a press on the words counts as a press
    // on the button.
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(titleLabel);
    m_detail = Theme::plainLabel(detail, Theme::secondary(), Theme::muted());
    m_detail->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_detail);
    connect(this, &QAbstractButton::toggled, this, [this] { update(); });
}

void SourceChoice::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
        // QAbstractButton would use the arrows to move focus among buttons by itself. An ignored
        // key event goes on to the parent widget, here the sheet, whose keyPressEvent() changes
        // the choice.
        event->ignore();
        return;
    default:
        QAbstractButton::keyPressEvent(event);
    }
}

void SourceChoice::setDetail(const QString& detail)
{
    if (m_detail->text() != detail) {
        m_detail->setText(detail);
        // The new text may wrap to a different number of lines, so the surrounding layout has to
        // ask for the height again.
        updateGeometry();
    }
}

int SourceChoice::heightForWidth(int width) const
{
    // The card's own layout takes off its side margins before wrapping the text: at a width of 420
    // the labels get 420 - 39 - 12 = 369 px.
    return layout()->totalHeightForWidth(width);
}

QSize SourceChoice::sizeHint() const
{
    // The sheet's width less its two 20 px margins: 460 - 40 = 420.
    return {StartRecordingSheet::sheetWidth - 40,
            heightForWidth(StartRecordingSheet::sheetWidth - 40)};
}

void SourceChoice::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    QPainterPath card;
    // The 1.5 px pen is centered on the path, so an inset of half of it, 0.75, keeps the whole
    // border inside the widget.
    card.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 10, 10);
    if (selected)
        p.fillPath(card, Theme::accentSoft());
    p.setPen(QPen(selected ? Theme::accent() : Theme::line(), 1.5));
    p.drawPath(card);
    Symbols::paint(p,
                   selected ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"),
                   QRectF(cardInset, cardInset + 1, markSize, markSize),
                   selected ? Theme::accent() : Theme::quiet());
}

StartRecordingSheet::StartRecordingSheet(NoteSource preselected, QString unsupportedDetail,
                                         std::function<void(NoteSource)> onStart,
                                         std::function<void()> onCancel, QWidget* parent)
    : QDialog(parent)
    , m_onStart(std::move(onStart))
    , m_onCancel(std::move(onCancel))
    , m_unsupportedDetail(std::move(unsupportedDetail))
    , m_source(preselected)
{
    setWindowTitle(QStringLiteral("New recording"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    setPalette(Theme::palette());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    // The window follows the layout's size hint, so it grows and shrinks as the details and the
    // problem message change. The contents fixed at 420 px plus the two margins keep the width at
    // 460.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    QLabel* title = Theme::plainLabel(QStringLiteral("What are you recording?"),
                                      Theme::font(16, QFont::DemiBold), Theme::ink());
    layout->addWidget(title);
    layout->addSpacing(12);
    m_call = new SourceChoice(NoteSource::call, callTitle, callDetail);
    m_room = new SourceChoice(NoteSource::room, roomTitle, roomDetail);
    m_call->setFixedWidth(sheetWidth - 40);
    m_room->setFixedWidth(sheetWidth - 40);
    for (SourceChoice* choice : {m_call, m_room}) {
        // Connected to clicked, which setChecked() does not emit, so choose() cannot trigger
        // itself. A click on the card already chosen first toggles it off; choose() then checks it
        // again, so one card stays selected.
        connect(choice, &QAbstractButton::clicked, this,
                [this, choice] { this->choose(choice->source()); });
        layout->addWidget(choice);
        layout->addSpacing(8);
    }
    // An empty layout that holds the place of the problem message between the cards and the
    // consent text, so setInputs() can add or remove the message without knowing its index.
    m_problemSlot = new QVBoxLayout;
    m_problemSlot->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_problemSlot);
    layout->addSpacing(6);
    QLabel* consent = Theme::plainLabel(consentText, Theme::secondary(), Theme::muted());
    consent->setFixedWidth(sheetWidth - 40);
    layout->addWidget(consent);
    layout->addSpacing(14);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    m_cancel = new ThemedButton(QStringLiteral("Cancel"), ThemedButtonKind::quiet, true);
    m_start = new ThemedButton(QStringLiteral("Start recording"), ThemedButtonKind::primary, true);
    m_start->setSymbol(QStringLiteral("circle.fill"));
    m_start->setAccessibleName(QStringLiteral("Start recording"));
    connect(m_cancel, &QAbstractButton::clicked, this, &StartRecordingSheet::requestCancel);
    connect(m_start, &QAbstractButton::clicked, this, &StartRecordingSheet::requestStart);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_start);
    layout->addLayout(buttons);

    choose(preselected);
    // Applies the default inputs: no problem and no start running. Neither side has a problem yet,
    // so this sets only the call card's detail and the buttons.
    setInputs(m_inputs);
}

SourceChoice* StartRecordingSheet::choice(NoteSource source) const
{
    return source == NoteSource::call ? m_call : m_room;
}

void StartRecordingSheet::choose(NoteSource source)
{
    m_source = source;
    // The cards are not in an exclusive group, so both are set here on each choice. Calling this
    // again with the same source changes nothing.
    m_call->setChecked(source == NoteSource::call);
    m_room->setChecked(source == NoteSource::room);
}

void StartRecordingSheet::setInputs(const Inputs& inputs)
{
    // Worked out before m_inputs is overwritten, because it needs the old text. The second test
    // compares whether a message view exists with whether one is wanted. The same problem sent
    // twice gives false, so the view is kept rather than rebuilt.
    const bool problemChanged = inputs.problem != m_inputs.problem || !m_problem != !inputs.problem;
    m_inputs = inputs;
    m_call->setDetail(inputs.systemAudioSupported ? callDetail : m_unsupportedDetail);
    m_cancel->setEnabled(!inputs.isStarting);
    m_start->setEnabled(!inputs.isStarting);
    m_start->setText(inputs.isStarting ? QStringLiteral("Starting…")
                                       : QStringLiteral("Start recording"));
    if (problemChanged) {
        // Deleting a widget also takes it out of its layout, and deleting null does nothing, so
        // this covers both a first message and a replaced one. The pointer is cleared because
        // problemView() promises null when there is no problem.
        delete m_problem;
        m_problem = nullptr;
        if (inputs.problem) {
            m_problem = new InlineIssue(*inputs.problem, std::nullopt, {});
            m_problem->setFixedWidth(sheetWidth - 40);
            m_problemSlot->setContentsMargins(0, 4, 0, 0);
            m_problemSlot->addWidget(m_problem);
            // A child added while the sheet is on screen is not visible at once, and a layout
            // leaves hidden widgets out of its size.
            m_problem->show();
        } else {
            m_problemSlot->setContentsMargins(0, 0, 0, 0);
        }
    }
}

void StartRecordingSheet::requestStart()
{
    // Return comes here without passing through the button, so disabling the button alone would
    // not stop a second start.
    if (!m_inputs.isStarting && m_onStart)
        m_onStart(m_source);
}

void StartRecordingSheet::requestCancel()
{
    // While a start runs the request ends here, and the callback is not told of it.
    if (!m_inputs.isStarting && m_onCancel)
        m_onCancel();
}

void StartRecordingSheet::reject()
{
    // QDialog::reject() is left out on purpose: it would hide the sheet before the owner has
    // decided anything.
    requestCancel();
}

void StartRecordingSheet::closeEvent(QCloseEvent* event)
{
    // The controller closes the sheet by clearing its request; a close asks it to.
    event->ignore();
    requestCancel();
}

void StartRecordingSheet::keyPressEvent(QKeyEvent* event)
{
    // Return is taken here, ahead of QDialog's own handling, which would click the default button.
    // Escape falls through to QDialog, which calls reject().
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        requestStart();
        event->accept();
        return;
    // The two cards read top to bottom: call, then room.
    case Qt::Key_Up:
    case Qt::Key_Left:
    case Qt::Key_Down:
    case Qt::Key_Right: {
        // The arrows do not wrap around: Down on the room card chooses the room again, and Up from
        // there moves to the call card.
        const bool up = event->key() == Qt::Key_Up || event->key() == Qt::Key_Left;
        const NoteSource source = up ? NoteSource::call : NoteSource::room;
        choose(source);
        // Focus moves with the choice, so that Tab and the next arrow key carry on from the
        // selected card.
        choice(source)->setFocus(Qt::TabFocusReason);
        event->accept();
        return;
    }
    default:
        QDialog::keyPressEvent(event);
    }
}

void StartRecordingSheet::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::canvas());
}
