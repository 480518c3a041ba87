#pragma once

#include "notes/processing/NoteQuestion.h"
#include "notes/store/Note.h"

#include <QWidget>

#include <functional>
#include <vector>

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

// The question box at the top of a note's summary: a field to ask about the recording, and the
// questions already asked with their answers, each sentence with its source.
class AskRecordingView : public QWidget
{
    Q_OBJECT

public:
    static constexpr qsizetype maximumCharacters = 500;

    AskRecordingView(const Note& note, std::vector<NoteQuestion> questions,
                     std::function<void(qint64)> onPlay, std::function<void(const QString&)> onAsk,
                     std::function<void(const QUuid&)> onRetry, QWidget* parent = nullptr);

    void setQuestions(const Note& note, std::vector<NoteQuestion> questions);

    // Whether the typed question may be sent with these questions pending.
    static bool ready(const QString& draft, const std::vector<NoteQuestion>& questions);
    static bool anyAsking(const std::vector<NoteQuestion>& questions);

    QLineEdit* field() const { return m_field; }
    QAbstractButton* sendButton() const { return m_send; }
    // The "Try again" buttons, in the order of the questions shown.
    QList<QAbstractButton*> retryButtons() const;

    void send();

private:
    void limitDraft();
    void refreshSend();
    void rebuildQuestions();

    Note m_note;
    std::vector<NoteQuestion> m_questions;
    std::function<void(qint64)> m_onPlay;
    std::function<void(const QString&)> m_onAsk;
    std::function<void(const QUuid&)> m_onRetry;
    QLineEdit* m_field;
    QAbstractButton* m_send;
    QVBoxLayout* m_list;
};
