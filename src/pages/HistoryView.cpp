/*
 * Shows the model's dictation history as a scrolling list and keeps it current without rebuilding
 * rows that haven't changed. On historyChanged syncRows carries over the widgets of equal entries
 * and retires the rest, then buildRows makes a limited number of missing rows and lays them all
 * out. After the first paint scheduleBatch repeats buildRows from the event loop until each entry
 * has its row. Separate signals update the chips of pending rows, and a timer renews the relative
 * times while the page is visible.
 */
#include "pages/HistoryView.h"

#include "app/AppModel.h"
#include "platform/RelativeTime.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Spinner.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

// The whole row is one button. Its text, metadata and symbol let mouse events through, as a click
// on them would otherwise not reach the button.
HistoryRow::HistoryRow(const TranscriptEntry& entry, const QString& metadata, QWidget* parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(entry.text);
    setAccessibleDescription(QStringLiteral("Copies this transcript"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The text wraps, so the row's height depends on the width it is given.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 14, 0, 14);
    row->setSpacing(14);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    m_text = new ClampedText(entry.text, Theme::font(14), Theme::ink(), 5);
    m_text->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_metadata = Theme::plainLabel(metadata, Theme::meta(), Theme::quiet(), false);
    m_metadata->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(m_text);
    texts->addWidget(m_metadata);
    row->addLayout(texts, 1);
    // The layout's own spacing of 14 plus this -2 leaves a gap of 12 before the symbol.
    row->addSpacing(12 - 14);
    auto* symbol = new SymbolView(QStringLiteral("doc.on.doc"), 13, Theme::quiet());
    symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(symbol, 0, Qt::AlignTop);
}

QSize HistoryRow::sizeHint() const
{
    return layout()->sizeHint();
}

bool HistoryRow::hasHeightForWidth() const
{
    return true;
}

int HistoryRow::heightForWidth(int width) const
{
    // The total includes the layout's margins, 14 above and 14 below the text.
    return layout()->totalHeightForWidth(width);
}

// QAbstractButton leaves painting pure virtual, so the row needs this body even though it draws
// nothing.
void HistoryRow::paintEvent(QPaintEvent*)
{
    // The whole rectangle takes clicks; the look is the children's.
}

// A plain widget, not a button: Retry is what acts here, and the title can be selected with the
// mouse.
PendingHistoryRow::PendingHistoryRow(const TranscriptEntry& entry, bool isTranscribing,
                                     bool isRecording, const QString& metadata,
                                     std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 14, 0, 14);
    row->setSpacing(14);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    m_title =
        Theme::plainLabel(entry.text.isEmpty() ? QStringLiteral("Saved recording") : entry.text,
                          Theme::font(14, QFont::Medium), Theme::ink(), true);
    m_title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // At most six lines; the rest stays out of sight.
    m_title->setMaximumHeight(6 * QFontMetrics(m_title->font()).lineSpacing());
    // The chip follows the title 8 apart: the title grows up to its longest line, the rest of
    // the row stays empty.
    qreal longestLine = 0;
    // The title can hold several lines, and the widest one sets the limit.
    for (const QString& line : m_title->text().split('\n'))
        longestLine = std::max(longestLine, QFontMetricsF(m_title->font()).horizontalAdvance(line));
    // A longest line of 120.4 gives 121 + 1 = 122. Rounding up and the spare pixel keep that line
    // from wrapping.
    m_title->setMaximumWidth(qCeil(longestLine) + 1);
    titleRow->addWidget(m_title, 1);
    // The chip is replaced when the state changes; a slot of its own keeps its place between the
    // title and the stretch.
    m_chipSlot = new QWidget;
    auto* chipLayout = new QHBoxLayout(m_chipSlot);
    chipLayout->setContentsMargins(0, 0, 0, 0);
    titleRow->addWidget(m_chipSlot, 0, Qt::AlignVCenter);
    titleRow->addStretch(0);
    texts->addLayout(titleRow);

    // An entry without an error from an earlier attempt gets the waiting text.
    m_message = Theme::plainLabel(entry.transcriptionError.value_or(QStringLiteral(
                                      "This recording is waiting to be transcribed.")),
                                  Theme::font(13), Theme::ink(), true);
    texts->addWidget(m_message);
    m_metadata = Theme::plainLabel(metadata, Theme::meta(), Theme::quiet(), false);
    texts->addWidget(m_metadata);
    row->addLayout(texts, 1);
    row->addSpacing(12 - 14);

    m_retry = new ThemedButton(QStringLiteral("Retry"), ThemedButtonKind::quiet, false);
    connect(m_retry, &QAbstractButton::clicked, this, [onRetry = std::move(onRetry)] {
        if (onRetry)
            onRetry();
    });
    m_progress = new Spinner(Theme::muted(), 14);
    row->addWidget(m_retry, 0, Qt::AlignVCenter);
    row->addWidget(m_progress, 0, Qt::AlignVCenter);
    // Comes last, since it shows or hides the message, the button and the spinner and fills the
    // chip slot.
    setState(isTranscribing, isRecording);
}

// isRecording counts only while isTranscribing is true: both true gives "Recording…", transcribing
// alone "Transcribing…", and without transcribing it is "Needs retry" either way.
void PendingHistoryRow::setState(bool isTranscribing, bool isRecording)
{
    // m_built lets the first call through even when both arguments equal the stored values;
    // otherwise the row would start without a chip. Later calls with the same state cost nothing.
    if (m_built && isTranscribing == m_transcribing && isRecording == m_recording)
        return;
    m_built = true;
    m_transcribing = isTranscribing;
    m_recording = isRecording;
    // Deleting the old chip also takes it out of the slot's layout; on the first call the pointer
    // is null, which delete accepts.
    delete m_chip;
    if (!isTranscribing)
        m_chip = new Chip(QStringLiteral("Needs retry"), Chip::Tone::warning);
    else
        m_chip =
            new Chip(isRecording ? QStringLiteral("Recording…") : QStringLiteral("Transcribing…"),
                     Chip::Tone::accent);
    m_chipSlot->layout()->addWidget(m_chip);
    m_chip->show();
    m_message->setVisible(!isTranscribing);
    m_retry->setVisible(!isTranscribing);
    m_progress->setVisible(isTranscribing);
}

// The label still exists during a transcription but is hidden then, so callers get null: this
// accessor and retryButton report what the row offers now.
QLabel* PendingHistoryRow::messageLabel() const
{
    return m_transcribing ? nullptr : m_message;
}

QAbstractButton* PendingHistoryRow::retryButton() const
{
    return m_transcribing ? nullptr : m_retry;
}

HistoryView::HistoryView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    paintOnCanvas(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(40, 34, 40, 16);
    header->addWidget(
        new PageHeader(QStringLiteral("History"),
                       QStringLiteral("Saved on this computer. Click a transcript to copy it.")),
        1, Qt::AlignTop);
    auto* clear = new ThemedButton(QStringLiteral("Clear history"), ThemedButtonKind::quiet);
    connect(clear, &QAbstractButton::clicked, this, &HistoryView::confirmClear);
    m_clear = clear;
    header->addWidget(clear, 0, Qt::AlignTop);
    column->addLayout(header);

    // The empty state and the scroll area share the same space; syncRows shows one and hides the
    // other.
    m_empty = new EmptyState(QStringLiteral("clock.arrow.circlepath"),
                             QStringLiteral("No dictations yet"),
                             QStringLiteral("Dictations saved on this computer appear here, "
                                            "including recordings waiting to be transcribed."));
    m_empty->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(m_empty, 1);

    auto* content = new QWidget;
    m_rowsLayout = new QVBoxLayout(content);
    m_rowsLayout->setContentsMargins(40, 0, 40, 24);
    m_rowsLayout->setSpacing(0);
    // The stretch stays behind the rows, which are inserted from index 0, so a short list sits at
    // the top.
    m_rowsLayout->addStretch(1);
    m_scroll = new PageScroll(content);
    column->addWidget(m_scroll, 1);

    connect(&model, &AppModel::historyChanged, this, &HistoryView::syncRows);
    // A pending row's chip follows the transcriptions and whether its dictation is recording.
    connect(&model, &AppModel::transcribingHistoryIDsChanged, this,
            &HistoryView::updatePendingStates);
    connect(&model, &AppModel::phaseChanged, this, &HistoryView::updatePendingStates);
    // "5 min. ago" must not stay put while the page is open.
    m_timeRefresh.setInterval(timeRefreshInterval);
    connect(&m_timeRefresh, &QTimer::timeout, this, &HistoryView::refreshTimes);
    // The first fill needs the button, the empty state, the scroll area and the rows' layout, so
    // it comes after all of them.
    syncRows();
}

void HistoryView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The timer stands still while the page is hidden, so the times may be old by now and can't
    // wait for the next tick.
    refreshTimes();
    m_timeRefresh.start();
}

void HistoryView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timeRefresh.stop();
}

void HistoryView::refreshTimes()
{
    // Read once, so all rows are measured against the same moment.
    const Timestamp now = m_model.now();
    for (const Row& row : m_rows) {
        QLabel* metadata = nullptr;
        // qobject_cast gives null for a null widget, so rows not built yet are passed over;
        // makeRow gives them the current time when their turn comes.
        if (auto* finished = qobject_cast<HistoryRow*>(row.widget))
            metadata = finished->metadataLabel();
        else if (auto* pending = qobject_cast<PendingHistoryRow*>(row.widget))
            metadata = pending->metadataLabel();
        if (metadata)
            metadata->setText(historyMetadata(row.entry, now, m_relativeTime));
    }
}

QString HistoryView::historyMetadata(const TranscriptEntry& entry, Timestamp now,
                                     const QLocale& locale)
{
    return historyMetadata(entry, now, RelativeTime(locale));
}

// Joins source, relative time and an optional mark, as in "source · 5 min. ago · Styled" for a
// polished entry.
QString HistoryView::historyMetadata(const TranscriptEntry& entry, Timestamp now,
                                     const RelativeTime& relativeTime)
{
    QString line = entry.source + QStringLiteral(" · ") +
                   relativeTime.shortText(entry.createdAt.secondsSince(now));
    if (entry.polished)
        line += QStringLiteral(" · Styled");
    return line;
}

QList<QWidget*> HistoryView::rows() const
{
    QList<QWidget*> result;
    // Rows still waiting for their batch have no widget and are left out, so this can be shorter
    // than the history.
    for (const Row& row : m_rows)
        if (row.widget)
            result.append(row.widget);
    return result;
}

bool HistoryView::allRowsBuilt() const
{
    // True for an empty list too, so an empty history schedules no batch.
    return std::all_of(m_rows.begin(), m_rows.end(), [](const Row& row) { return row.widget; });
}

// Gives a row its widget and its line together; the rest of the view relies on both being set or
// both being null. An entry with a recording file becomes a pending row, one without becomes a
// finished row that copies on click.
void HistoryView::makeRow(Row& row)
{
    ++m_rowsBuilt;
    const TranscriptEntry& entry = row.entry;
    const QString metadata = historyMetadata(entry, m_model.now(), m_relativeTime);
    if (!entry.recordingFileName) {
        auto* finished = new HistoryRow(entry, metadata);
        // The entry is captured as a copy, since syncRows replaces m_rows and a reference into it
        // would dangle by the time of a click.
        connect(finished, &QAbstractButton::clicked, this, [this, entry] { copy(entry); });
        row.widget = finished;
    } else {
        QPointer<HistoryView> self(this);
        const QUuid id = entry.id;
        row.widget =
            new PendingHistoryRow(entry, m_model.transcribingHistoryIDs().contains(id),
                                  m_model.isRecordingHistoryEntry(id), metadata, [self, id] {
                                      if (self)
                                          self->m_model.retryHistoryEntry(id, false);
                                  });
    }
    row.line = new Hairline;
}

// Old rows A, B, C and a new history D, A, C keep the widgets of A and C, leave D to be built and
// retire B. An entry that changed in any compared field equals no old row and so gets a new
// widget.
void HistoryView::syncRows()
{
    const std::vector<TranscriptEntry>& history = m_model.history();
    std::vector<Row> next;
    next.reserve(history.size());
    for (const TranscriptEntry& entry : history) {
        // Rows already taken have a null widget and are skipped, so two equal entries never end up
        // with the same widget.
        auto same = std::find_if(m_rows.begin(), m_rows.end(),
                                 [&](const Row& row) { return row.widget && row.entry == entry; });
        if (same != m_rows.end()) {
            next.push_back(*same);
            same->widget = nullptr; // taken
        } else {
            next.push_back(Row{entry, nullptr, nullptr});
        }
    }
    for (Row& old : m_rows) {
        // What still has a widget here was claimed by no entry of the new history.
        if (old.widget) {
            // The row may be what asked for the change (its Retry button): let it finish.
            for (QWidget* widget : {old.widget, old.line}) {
                m_rowsLayout->removeWidget(widget);
                widget->hide();
                widget->deleteLater();
            }
        }
    }
    m_rows = std::move(next);
    // Only the first missing rows are made at once; the remaining ones come in batches after the
    // page has painted.
    buildRows(eagerRows);
    const bool empty = history.empty();
    m_clear->setVisible(!empty);
    m_empty->setVisible(empty);
    m_scroll->setVisible(!empty);
}

// Makes missing rows from the top down. The limit counts new rows only: with the first row built,
// three missing and a limit of 2, it makes the second and third and leaves the fourth.
void HistoryView::buildRows(int limit)
{
    int built = 0;
    for (Row& row : m_rows) {
        if (!row.widget) {
            if (built == limit)
                break;
            makeRow(row);
            ++built;
        }
    }
    // Lay the built rows out again in the model's order, each followed by its rule.
    for (const Row& row : m_rows) {
        if (row.widget) {
            // Every built row comes out before any goes back, so the positions below can be
            // counted from 0 without old items in between.
            m_rowsLayout->removeWidget(row.widget);
            m_rowsLayout->removeWidget(row.line);
        }
    }
    // Three built rows take positions 0 to 5, each widget followed by its line, and the closing
    // stretch stays behind them.
    int index = 0;
    for (const Row& row : m_rows) {
        if (row.widget) {
            m_rowsLayout->insertWidget(index++, row.widget);
            m_rowsLayout->insertWidget(index++, row.line);
        }
    }
    // Rows carried over from before may show an older state than the model has now.
    updatePendingStates();
    scheduleBatch();
}

// The rows past the first screen follow in small batches once the page has shown, so it shows at
// once and stays responsive while the rest is built.
void HistoryView::scheduleBatch()
{
    // Nothing is queued before the first paint, when no row is missing, or while a batch is
    // already waiting; several callers can therefore ask freely.
    if (m_painted && !allRowsBuilt() && !m_batchScheduled) {
        m_batchScheduled = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before building, because buildRows ends by calling scheduleBatch. With the
            // flag still set the chain would stop after one batch.
            m_batchScheduled = false;
            buildRows(batchRows);
        });
    }
}

void HistoryView::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // Only the first paint starts the batches; later ones are chained by buildRows.
    if (!m_painted) {
        m_painted = true;
        scheduleBatch();
    }
}

void HistoryView::updatePendingStates()
{
    // Goes over all rows on each signal, but finished and missing rows fail the cast and setState
    // returns early when nothing changed.
    for (const Row& row : m_rows)
        if (auto* pending = qobject_cast<PendingHistoryRow*>(row.widget))
            pending->setState(m_model.transcribingHistoryIDs().contains(row.entry.id),
                              m_model.isRecordingHistoryEntry(row.entry.id));
}

void HistoryView::copy(const TranscriptEntry& entry)
{
    // An entry without text leaves the clipboard as it is and shows no message.
    if (entry.text.isEmpty())
        return;
    m_model.copyText(entry.text, QStringLiteral("Transcript copied."));
}

void HistoryView::confirmClear()
{
    // A confirmation already on screen keeps a second one from opening.
    if (m_confirmation)
        return;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Clear all dictation history?"));
    box->setText(QStringLiteral("Clear all dictation history?"));
    box->setInformativeText(QStringLiteral("This removes transcripts and saved recordings from "
                                           "this computer. Preferred spellings and snippets stay "
                                           "in place."));
    QPushButton* clear =
        box->addButton(QStringLiteral("Clear history"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return and Escape both mean Cancel, so clearing takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<HistoryView> self(this);
    connect(box, &QMessageBox::buttonClicked, this, [self, clear](QAbstractButton* button) {
        if (self && button == clear)
            self->m_model.clearHistory();
    });
    m_confirmation = box;
    // open() returns at once, so the answer arrives later through buttonClicked and not as a
    // return value.
    box->open();
}
