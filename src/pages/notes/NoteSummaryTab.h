#pragma once

#include "notes/processing/NoteQuestion.h"
#include "notes/store/Note.h"
#include "notes/store/SummaryGroup.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class AskRecordingView;
class QAbstractButton;
class QVBoxLayout;

// The summary tab of a note's page: the question box, the overview with its sources, the
// takeaway groups point by point and the discussion notes, or one line saying why there is
// nothing to show.
class NoteSummaryTab : public QWidget
{
    Q_OBJECT

public:
    // `groups` are the note's summary groups; none while they are still being placed in the
    // transcript (a long note takes a moment), when neither groups nor the empty line show.
    using Groups = std::optional<std::vector<SummaryGroup>>;

    NoteSummaryTab(const Note& note, std::vector<NoteQuestion> questions, bool canAsk,
                   Groups groups, std::function<void(qint64)> onPlay,
                   std::function<void(const QString&)> onAsk,
                   std::function<void(const QUuid&)> onRetry, QWidget* parent = nullptr);

    void setNote(const Note& note, std::vector<NoteQuestion> questions, bool canAsk, Groups groups);

    // The empty state's text, or none when the summary has something to show.
    static std::optional<QString> emptyText(const Note& note,
                                            const std::vector<SummaryGroup>& groups);

    AskRecordingView* askView() const { return m_ask; }
    bool groupsPlaced() const { return m_groups.has_value(); }
    QAbstractButton* sourcesToggle() const { return m_sourcesToggle; }
    QAbstractButton* discussionToggle() const { return m_discussionToggle; }
    bool sourcesExpanded() const { return m_sourcesExpanded; }
    bool discussionExpanded() const { return m_discussionExpanded; }

private:
    void rebuildSummary();

    Note m_note;
    Groups m_groups;
    std::function<void(qint64)> m_onPlay;
    bool m_sourcesExpanded = false;
    bool m_discussionExpanded = false;
    QVBoxLayout* m_column;
    QWidget* m_askBlock;
    AskRecordingView* m_ask;
    QWidget* m_askRule;
    QWidget* m_summary = nullptr;
    QAbstractButton* m_sourcesToggle = nullptr;
    QAbstractButton* m_discussionToggle = nullptr;
};
