#pragma once

#include "platform/RelativeTime.h"
#include "platform/Timestamp.h"
#include "records/TranscriptEntry.h"

#include <QAbstractButton>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class AppModel;
class Spinner;
class Chip;
class ClampedText;
class EmptyState;
class QLabel;

class QVBoxLayout;
class PageScroll;
class ThemedButton;

// A finished dictation: its text (at most five lines) and metadata; a click copies the text.
class HistoryRow : public QAbstractButton
{
    Q_OBJECT

public:
    HistoryRow(const TranscriptEntry& entry, const QString& metadata, QWidget* parent = nullptr);
    ClampedText* textView() const { return m_text; }
    QLabel* metadataLabel() const { return m_metadata; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ClampedText* m_text;
    QLabel* m_metadata;
};

// A dictation whose recording still waits to be transcribed: its state chip and message, and
// "Retry" unless it is being transcribed.
class PendingHistoryRow : public QWidget
{
    Q_OBJECT

public:
    PendingHistoryRow(const TranscriptEntry& entry, bool isTranscribing, bool isRecording,
                      const QString& metadata, std::function<void()> onRetry,
                      QWidget* parent = nullptr);

    void setState(bool isTranscribing, bool isRecording);
    bool isTranscribing() const { return m_transcribing; }

    QLabel* titleLabel() const { return m_title; }
    QLabel* metadataLabel() const { return m_metadata; }
    Chip* chip() const { return m_chip; }
    // Null while the entry is being transcribed.
    QLabel* messageLabel() const;
    QAbstractButton* retryButton() const;
    Spinner* progress() const { return m_progress; }

private:
    QLabel* m_title;
    QLabel* m_metadata;
    Chip* m_chip = nullptr;
    QWidget* m_chipSlot;
    QLabel* m_message;
    ThemedButton* m_retry;
    Spinner* m_progress;
    bool m_transcribing = false;
    bool m_recording = false;
    bool m_built = false;
};

// The history page: the dictations kept on this computer, newest first, copied by a click,
// retried while their recording waits, and cleared all at once after a confirmation. Rows follow
// the model's changes in place: an unchanged entry keeps its row.
class HistoryView : public QWidget
{
    Q_OBJECT

public:
    explicit HistoryView(AppModel& model, QWidget* parent = nullptr);

    // The line under each entry: source, " · ", the time relative to `now` (short units, the
    // locale's words) and " · Styled" for a restyled text.
    static QString historyMetadata(const TranscriptEntry& entry, Timestamp now,
                                   const RelativeTime& relativeTime);
    static QString historyMetadata(const TranscriptEntry& entry, Timestamp now = Timestamp::now(),
                                   const QLocale& locale = QLocale());

    // The parts, for tests.
    QAbstractButton* clearButton() const { return m_clear; }
    EmptyState* emptyState() const { return m_empty; }
    PageScroll* list() const { return m_scroll; }
    // The row of each entry built so far, in the page's order.
    QList<QWidget*> rows() const;
    // Rows past the first screen are built after the page first shows.
    bool allRowsBuilt() const;
    // The confirmation while it is shown, else null.
    QMessageBox* confirmation() const { return m_confirmation; }
    int rowsBuilt() const { return m_rowsBuilt; }
    // Rewrites the relative times; runs every minute while the page is shown.
    void refreshTimes();
    QTimer* timeRefresh() { return &m_timeRefresh; }

    static constexpr std::chrono::minutes timeRefreshInterval{1};

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Row
    {
        TranscriptEntry entry;
        QWidget* widget = nullptr;
        QWidget* line = nullptr;
    };

    static constexpr int eagerRows = 10;
    static constexpr int batchRows = 6;

    void syncRows();
    void buildRows(int limit);
    void scheduleBatch();
    void updatePendingStates();
    void makeRow(Row& row);
    void copy(const TranscriptEntry& entry);
    void confirmClear();

    AppModel& m_model;
    QAbstractButton* m_clear;
    EmptyState* m_empty;
    PageScroll* m_scroll;
    QVBoxLayout* m_rowsLayout;
    std::vector<Row> m_rows;
    QPointer<QMessageBox> m_confirmation;
    int m_rowsBuilt = 0;
    bool m_batchScheduled = false;
    bool m_painted = false;
    RelativeTime m_relativeTime;
    QTimer m_timeRefresh;
};
