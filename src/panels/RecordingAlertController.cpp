/*
 * Builds the recording alert as a floating window sized to its text and keeps one on screen at a
 * time. A show first dismisses the alert that is up and then makes a new view, whose texts and
 * state stay fixed from then on. The view knows its controller through two callbacks, one for the
 * action and one for dismissal, and both hold it by a weak pointer. Either way of closing ends in
 * dismiss, which drops the window and clears what was kept for it.
 */
#include "panels/RecordingAlertController.h"

#include "panels/PanelSupport.h"
#include "ui/ClampedText.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <limits>

namespace {

constexpr int alertWidth = 350;
constexpr int padding = 16;
constexpr int rowSpacing = 12;

class AlertCloseButton : public QAbstractButton
{
public:
    explicit AlertCloseButton(QWidget* parent)
        : QAbstractButton(parent)
    {
        setFixedSize(24, 24);
        // Without focus of its own, the button leaves the keys to the alert's keyPressEvent.
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(QStringLiteral("Dismiss recording alert"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        Symbols::paint(p, QStringLiteral("xmark"), QRectF(6.5, 6.5, 11, 11), Theme::muted());
    }
};

QFont detailFont()
{
    return Theme::font(13);
}

// The detail is a label, so that a screen reader reads it whole, the command in it too. It is
// drawn in lines that break a path longer than a line inside it, as the window's notices do, so
// that none runs past the edge.
class AlertDetail : public QLabel
{
public:
    AlertDetail(const QString& text, int width, QWidget* parent)
        : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setText(text);
        setWordWrap(true);
        setFont(detailFont());
        // The line limit is the largest int, so the text is broken but not shortened. An empty
        // text leaves no lines and a height of 0.
        if (!text.isEmpty())
            m_lines = clampedLines(text, font(), width, std::numeric_limits<int>::max());
        // Comes after the lines are made, since heightForWidth counts them.
        resize(width, heightForWidth(width));
    }

    // Ignores the width asked about, because the lines were broken once for the constructor's
    // width. The height is rounded up so that the last line isn't cut: three lines at 16.5 make
    // 49.5, hence 50.
    int heightForWidth(int) const override
    {
        return int(std::ceil(qreal(m_lines.size()) * QFontMetricsF(font()).lineSpacing()));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(Theme::muted());
        const QFontMetricsF metrics(font());
        // drawText at a point takes the baseline, so each line's top is moved down by the ascent.
        for (qsizetype i = 0; i < m_lines.size(); ++i)
            p.drawText(QPointF(0, qreal(i) * metrics.lineSpacing() + metrics.ascent()), m_lines[i]);
    }

private:
    QStringList m_lines;
};

} // namespace

// Lays everything out once, from the top down, since each row's place depends on the height of the
// one above; the window's height comes last. The close mark and the spinner keep to the first row
// however far the title wraps.
RecordingAlertView::RecordingAlertView(const QString& title, const QString& detail,
                                       const std::optional<QString>& actionTitle, bool isWorking,
                                       bool isSuccess, std::function<void()> performAction,
                                       std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent)
    , m_isWorking(isWorking)
    , m_isSuccess(isSuccess)
    , m_performAction(std::move(performAction))
    , m_dismiss(std::move(dismiss))
{
    m_close = new AlertCloseButton(this);
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    if (isWorking) {
        m_spinner = new Spinner(Theme::accent(), 16, this);
        m_spinner->setAccessibleName(QStringLiteral("Transcribing saved recording"));
    }
    const int titleRow = 24;
    // A title too long for its row wraps: the rows below move down.
    const int titleLeft = padding + 18 + 8;
    // 350 - 16 - 24 - 8 - 42 = 260: the title runs from x = 42 to 302 and leaves 8 before the
    // close mark at 310.
    const int titleWidth = alertWidth - padding - 24 - 8 - titleLeft;
    m_title = Theme::plainLabel(title, Theme::font(14, QFont::DemiBold), Theme::ink(), true);
    m_title->setParent(this);
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // At least the 24 of the close mark, so that a one-line title is centred beside it.
    m_title->setGeometry(titleLeft, padding, titleWidth,
                         std::max(titleRow, m_title->heightForWidth(titleWidth)));
    m_detail = new AlertDetail(detail, alertWidth - 2 * padding, this);
    // QRect::bottom() is the last row inside, hence the + 1: a title row from 16 to 39 puts the
    // detail at 40 + 12 = 52.
    m_detail->move(padding, m_title->geometry().bottom() + 1 + rowSpacing);
    int contentBottom = m_detail->geometry().bottom() + 1;
    if (actionTitle) {
        auto* button = new ThemedButton(*actionTitle, ThemedButtonKind::quiet, false, this);
        // Kept out of the focus so that Return reaches keyPressEvent, which clicks the button
        // itself.
        button->setFocusPolicy(Qt::NoFocus);
        button->resize(button->sizeHint());
        button->move(padding, contentBottom + rowSpacing);
        contentBottom = button->geometry().bottom() + 1;
        m_action = button;
        connect(button, &QAbstractButton::clicked, this, [this] {
            if (m_performAction)
                m_performAction();
        });
    }
    const int minimum = actionTitle ? 156 : 96;
    // Short texts keep a minimum height: with a button ending at 120 the content needs 136, and
    // the alert is still 156 high. Longer ones make it grow.
    setFixedSize(alertWidth, std::max(minimum, contentBottom + padding));
    m_close->move(alertWidth - padding - 24, padding);
    if (m_spinner)
        m_spinner->move(padding, padding + (titleRow - 16) / 2);
}

QString RecordingAlertView::statusSymbol() const
{
    // The spinner takes the symbol's place while work goes on.
    if (m_isWorking)
        return {};
    return m_isSuccess ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("mic.slash.fill");
}

void RecordingAlertView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    p.fillPath(shape, Theme::canvas());
    p.setPen(QPen(QColor::fromRgb(59, 61, 71), 1));
    p.drawPath(shape);

    if (!m_isWorking)
        Symbols::paint(p, statusSymbol(), QRectF(padding, padding + 3, 18, 18),
                       m_isSuccess ? Theme::accent() : Theme::warning());
}

void RecordingAlertView::mousePressEvent(QMouseEvent* event)
{
    // The alert floats without focus; a click into it hands it the keyboard, so that Escape
    // and Return work. The flag changes on the native window only: through the widget it would
    // unmap the window, and the window manager drops the desktop and task-bar hints then.
    QWindow* window = windowHandle();
    // The first click finds the flag set and clears it; later clicks go straight to the base
    // class.
    if (window && window->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
        window->setFlag(Qt::WindowDoesNotAcceptFocus, false);
        activateWindow();
    }
    QWidget::mousePressEvent(event);
}

void RecordingAlertView::keyPressEvent(QKeyEvent* event)
{
    // Returns right after the callback, since the view may be hidden and due for deletion by then.
    if (event->key() == Qt::Key_Escape) {
        if (m_dismiss)
            m_dismiss();
        return;
    }
    // Goes through the button's click, so key and mouse take the same path. An alert without a
    // button passes the key on.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_action) {
        m_action->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

RecordingAlertController::RecordingAlertController(QObject* parent)
    : RecordingAlertController(
          ScreenEnvironment::fromQt(), [] { QApplication::beep(); }, parent)
{}

RecordingAlertController::RecordingAlertController(const ScreenEnvironment& environment,
                                                   std::function<void()> beep, QObject* parent)
    : QObject(parent)
    , m_place([environment](const QSizeF& size) {
        const QList<OverlayScreen> screens = environment.screens();
        std::optional<qsizetype> screen = environment.mainScreen();
        if ((!screen || *screen >= screens.size()) && !screens.isEmpty())
            screen = 0;
        if (!screen)
            return QPointF(0, 0);
        const QRectF visible = screens[*screen].visibleFrame;
        // In overlay coordinates y grows upward, so bottom() is the area's upper edge on the
        // screen. 366 is the alert's width of 350 plus a margin of 16, the same as is kept above:
        // in an area 1920 by 1050 from (0, 0), an alert 156 high goes to (1554, 878), with its top
        // at 1034.
        const QPointF origin(visible.right() - 366, visible.bottom() - size.height() - 16);
        return ScreenEnvironment::qtPosition(origin, size, screens);
    })
    , m_beep(std::move(beep))
{}

RecordingAlertController::~RecordingAlertController()
{
    delete m_panel;
}

void RecordingAlertController::show(const QString& title, const QString& detail, bool playSound,
                                    const std::optional<QString>& actionTitle,
                                    const std::optional<QUuid>& entryID, bool isWorking,
                                    bool isSuccess, std::function<void()> action)
{
    // Must come before the fields are set, because dismiss clears them.
    dismiss();
    m_entryID = entryID;
    m_title = title;
    m_actionTitle = actionTitle;
    // An alert without an action of its own takes onOpenHistory as it stands now; setting that
    // later doesn't change this alert.
    m_action = action ? std::move(action) : onOpenHistory;

    QPointer<RecordingAlertController> self(this);
    auto* view = new RecordingAlertView(
        title, detail, actionTitle, isWorking, isSuccess,
        [self] {
            if (self)
                self->performAction();
        },
        [self] {
            if (self)
                self->dismiss();
        });
    FloatingPanel::configure(view);
    view->setWindowTitle(title);
    // The radius has to match the one in the view's paintEvent, or the cut edge and the drawn
    // outline part.
    if (compositing && !compositing())
        FloatingPanel::cutToShape(view, FloatingPanel::roundedRegion(view->size(), 14));
    view->move(m_place(QSizeF(view->size())).toPoint());
    m_panel = view;
    FloatingPanel::show(view);

    // The timer holds its own copy of the beep and has the application as its context, so it needs
    // neither the controller nor the view.
    if (playSound && m_beep) {
        m_beep();
        // Not tied to the alert: the second beep sounds even when it is closed at once.
        QTimer::singleShot(250, qApp, [beep = m_beep] { beep(); });
    }
}

void RecordingAlertController::performAction()
{
    // Without a title the alert has no button, so the fallback action must not run either.
    if (!m_actionTitle)
        return;
    // Copied because dismiss clears m_action. The alert is closed before the action runs, so that
    // a new alert shown by the action isn't taken down again.
    std::function<void()> action = m_action;
    dismiss();
    if (action)
        action();
}

void RecordingAlertController::dismiss()
{
    // The delete is deferred because the call often comes from the view's own button or key
    // handler, which still has to return. With no alert up, this just clears the fields again.
    if (RecordingAlertView* panel = m_panel) {
        m_panel = nullptr;
        panel->hide();
        panel->deleteLater();
    }
    m_entryID.reset();
    m_action = nullptr;
    m_actionTitle.reset();
}
