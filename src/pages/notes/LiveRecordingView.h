#pragma once

#include "notes/controller/NotesModel.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/TurnView.h"

#include <QPointer>
#include <QWidget>

class Chip;
class InlineIssue;
class LiveTranscriptStream;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class SourceRow;
class ThemedButton;

// The note being recorded: clock with the one-minute warning, Bookmark and Stop, a row per
// capture source with its level, notes about the computer's audio and failed processing, and
// the transcript as it is written. Updated in place: a meter tick repaints the two meters, a
// recording change the clock and rows, a new note the passages.
class LiveRecordingView : public QWidget
{
    Q_OBJECT

public:
    static inline const QString limitText = QStringLiteral("1 minute left");

    LiveRecordingView(const NotesModel::Recording& recording, const Note& note,
                      RecordingMeters& meters, NotesActions actions, bool staticRendering = false,
                      QWidget* parent = nullptr);

    void setRecording(const NotesModel::Recording& recording);
    void setNote(const Note& note);
    void setActions(NotesActions actions) { m_actions = std::move(actions); }

    // The computer-audio row's detail: "Computer audio", with " · " and the call app.
    static QString computerAudioDetail(const std::optional<QString>& callApp);
    // The passages as shown: the newest normal, the others dimmed, each with its speaker.
    static std::vector<TurnView::Content> passages(const Note& note);

    QLabel* clockLabel() const { return m_clock; }
    Chip* limitChip() const { return m_limit; }
    ThemedButton* bookmarkButton() const { return m_bookmark; }
    ThemedButton* stopButton() const { return m_stop; }
    QList<SourceRow*> sourceRows() const;
    // Null while absent.
    InlineIssue* systemAudioIssue() const { return m_systemIssue; }
    InlineIssue* messageIssue() const { return m_messageIssue; }
    LiveTranscriptStream* stream() const { return m_stream; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildSources();
    void rebuildIssues();

    NotesModel::Recording m_recording;
    Note m_note;
    RecordingMeters& m_meters;
    NotesActions m_actions;
    QLabel* m_clock;
    Chip* m_limit;
    ThemedButton* m_bookmark;
    ThemedButton* m_stop;
    QHBoxLayout* m_sourceLayout;
    QPointer<SourceRow> m_microphoneRow;
    QPointer<SourceRow> m_systemRow;
    QVBoxLayout* m_issueLayout;
    InlineIssue* m_systemIssue = nullptr;
    InlineIssue* m_messageIssue = nullptr;
    LiveTranscriptStream* m_stream;
    // What the rows and notes were built for.
    bool m_builtCall = false;
    bool m_builtSystem = false;
    bool m_sourcesBuilt = false;
    std::optional<QString> m_builtSystemNote;
    QString m_builtMessage;
    bool m_issuesBuilt = false;
    bool m_noteShown = false;
};
