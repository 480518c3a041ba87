/*
 * Builds the summary tab as one column: the question block and its rule stay for the tab's life,
 * while the summary below them is built anew when one of its inputs changes. The constructor makes
 * the fixed part and ends in setNote(), which also takes later updates. setNote() compares the new
 * snapshot with the kept one, passes the questions on and calls rebuildSummary() if the summary
 * would differ. Whether the two foldable sections are open is kept in the tab, not in the rebuilt
 * widgets, so it outlasts a rebuild.
 */
#include "pages/notes/NoteSummaryTab.h"

#include "pages/notes/AskRecordingView.h"
#include "pages/notes/NotePageParts.h"
#include "pages/notes/SummaryCitation.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The points of space the summary's body text adds between its lines.
constexpr int bodyLineGap = 3;

// Text that wraps, keeps its full height and can be selected; with a line gap, the lines stand
// that much further apart (a label sets line spacing only through its rich text).
QLabel* bodyText(const QString& text, const QFont& font = Theme::body(), int lineGap = bodyLineGap)
{
    QLabel* label = Theme::plainLabel(text, font, Theme::ink());
    // With a gap of 0, as for topic titles, the label stays plain; otherwise the text becomes
    // HTML, where pre-wrap keeps its own line breaks and runs of spaces.
    if (lineGap > 0) {
        label->setTextFormat(Qt::RichText);
        // The text goes in with the last arg(), so a "%1" inside it stays as written. It is
        // escaped so that a "<" shows as a character and does not start a tag.
        label->setText(
            QStringLiteral("<p style=\"margin:0; white-space:pre-wrap; line-height:%1px; "
                           "-qt-line-height-type:line-distance;\">%2</p>")
                .arg(lineGap)
                .arg(text.toHtmlEscaped()));
        // The label's text is markup now, so assistive tools are given the plain words.
        label->setAccessibleName(text);
    }
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// A 5-wide accent dot beside the first line of a point.
class Dot : public QWidget
{
public:
    Dot() { setFixedSize(13, 13); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::accent());
        // The circle fills x 4 to 9 and y 8 to 13, down to the bottom edge of the 13-high widget.
        p.drawEllipse(QRectF(4, 8, 5, 5));
    }
};

// A section header with the disclosure arrow; toggled by a click.
QToolButton* disclosure(const QString& title, const QFont& font, bool expanded)
{
    auto* button = new QToolButton;
    button->setText(title);
    button->setFont(font);
    button->setAutoRaise(true);
    button->setCheckable(true);
    button->setChecked(expanded);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; "
                                         "color: %1; padding: 0; }")
                              .arg(Theme::muted().name()));
    return button;
}

// Gives a widget its own space above and below, since the summary column has no spacing. The
// wrapper becomes the content's parent, so discarding the summary takes both.
QWidget* spaced(QWidget* content, int above, int below = 0)
{
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, above, 0, below);
    layout->setSpacing(0);
    layout->addWidget(content);
    return box;
}

} // namespace

NoteSummaryTab::NoteSummaryTab(const Note& note, std::vector<NoteQuestion> questions, bool canAsk,
                               Groups groups, std::function<void(qint64)> onPlay,
                               std::function<void(const QString&)> onAsk,
                               std::function<void(const QUuid&)> onRetry, QWidget* parent)
    : QWidget(parent)
    , m_note(note)
    , m_onPlay(std::move(onPlay))
    , m_column(new QVBoxLayout(this))
    , m_askBlock(new QWidget)
    , m_askRule(new QWidget)
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    auto* ask = new QVBoxLayout(m_askBlock);
    ask->setContentsMargins(0, 4, 0, 0);
    ask->setSpacing(0);
    // The questions are passed without a move because setNote() below still needs them.
    m_ask = new AskRecordingView(note, questions, m_onPlay, std::move(onAsk), std::move(onRetry));
    ask->addWidget(m_ask);
    auto* rule = new QVBoxLayout(m_askRule);
    rule->setContentsMargins(0, 0, 0, 4);
    rule->addWidget(new Hairline);
    m_column->addWidget(m_askBlock);
    m_column->addWidget(m_askRule);
    m_column->addStretch(1);
    // m_note already equals the note here, so it is the missing m_summary that makes this first
    // call build the summary.
    setNote(note, std::move(questions), canAsk, std::move(groups));
}

std::optional<QString> NoteSummaryTab::emptyText(const Note& note,
                                                 const std::vector<SummaryGroup>& groups)
{
    const bool hasOverview = note.summary && note.summary->overview;
    if (!groups.empty() || hasOverview)
        return std::nullopt;
    switch (note.state) {
    case NoteState::recording:
        return QStringLiteral("The summary is written when the recording stops.");
    case NoteState::finishing:
        return QStringLiteral("The summary appears here when the transcript is finished.");
    case NoteState::retry:
    case NoteState::interrupted:
        return QStringLiteral("The summary is written once the transcript is finished.");
    // A finished note is sorted out below. The test for passages comes before the one for a
    // summary, so a silent recording is not described as still lacking one.
    case NoteState::ready:
        break;
    }
    if (note.turns.empty())
        return QStringLiteral("Nothing was said in this recording.");
    if (!note.summary)
        return QStringLiteral("There is no summary for this note yet.");
    return QStringLiteral("No key takeaways or follow-up tasks were identified. The full "
                          "transcript is available.");
}

void NoteSummaryTab::setNote(const Note& note, std::vector<NoteQuestion> questions, bool canAsk,
                             Groups groups)
{
    // Compared before m_note is replaced. A change in the questions or in canAsk alone leaves the
    // summary widgets, and a text selection in them, untouched. The turns count because
    // emptyText() depends on them, the audio fields because they decide whether citations can
    // play.
    const bool summaryChanged = !m_summary || note.summary != m_note.summary ||
                                note.state != m_note.state || note.turns != m_note.turns ||
                                note.durationMs != m_note.durationMs ||
                                note.audioFile != m_note.audioFile ||
                                note.audioRemoved != m_note.audioRemoved || groups != m_groups;
    m_note = note;
    m_groups = std::move(groups);
    // Read before the vector is moved on to m_ask.
    const bool hasQuestions = !questions.empty();
    m_askBlock->setVisible(canAsk);
    m_askBlock->layout()->setContentsMargins(0, 4, 0, hasQuestions ? 14 : 6);
    m_askRule->setVisible(canAsk && hasQuestions);
    m_ask->setQuestions(note, std::move(questions));
    if (summaryChanged)
        rebuildSummary();
}

void NoteSummaryTab::rebuildSummary()
{
    // The old summary leaves the column at once and is deleted later, as a rebuild may start from
    // a click inside it. The two toggles point into it, so they are cleared with it.
    discardLater(m_summary);
    m_sourcesToggle = nullptr;
    m_discussionToggle = nullptr;
    m_summary = new QWidget;
    auto* column = new QVBoxLayout(m_summary);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const bool playable = m_note.audioFile && !m_note.audioRemoved;
    const auto citation = [this, playable](const QString& quote, qint64 ms) {
        return new SummaryCitation(quote, ms, playable, [this, ms] {
            if (m_onPlay)
                m_onPlay(ms);
        });
    };
    // Makes the header of a foldable section and ties it to its content. `expanded` refers to
    // m_sourcesExpanded or m_discussionExpanded, members that last as long as the tab, so the slot
    // may keep the reference after this function returns; a local flag would dangle. With
    // `content` as the context, the connection ends when the content is deleted.
    const auto collapsible = [&](const QString& title, const QFont& font, bool& expanded,
                                 QWidget* content) {
        QToolButton* toggle = disclosure(title, font, expanded);
        content->setVisible(expanded);
        connect(toggle, &QToolButton::toggled, content, [toggle, content, &expanded](bool on) {
            expanded = on;
            toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
            content->setVisible(on);
        });
        return toggle;
    };

    const std::optional<HostedSummary>& summary = m_note.summary;
    if (summary && summary->overview && !summary->overview->text.isEmpty()) {
        QLabel* overview = bodyText(summary->overview->text);
        column->addWidget(spaced(overview, 8));
        if (!summary->overview->evidence.empty()) {
            auto* sources = new QWidget;
            auto* list = new QVBoxLayout(sources);
            list->setContentsMargins(0, 6, 0, 0);
            list->setSpacing(6);
            for (const HostedSummaryEvidence& evidence : summary->overview->evidence)
                list->addWidget(citation(evidence.quote, evidence.startMs), 0, Qt::AlignLeft);
            QToolButton* toggle =
                collapsible(QStringLiteral("Sources"), Theme::meta(), m_sourcesExpanded, sources);
            m_sourcesToggle = toggle;
            column->addWidget(spaced(toggle, 6), 0, Qt::AlignLeft);
            column->addWidget(sources);
        }
    }
    const std::vector<SummaryGroup> noGroups;
    const std::vector<SummaryGroup>& groups = m_groups ? *m_groups : noGroups;
    // While the groups are still being placed, neither takeaways nor the empty line show. A vector
    // that is present but empty means there are none, and then emptyText() decides.
    if (m_groups) {
        if (const std::optional<QString> empty = emptyText(m_note, groups))
            column->addWidget(
                spaced(new InlineEmptyState(QStringLiteral("text.alignleft"), *empty), 8));
    }
    for (const SummaryGroup& group : groups) {
        column->addWidget(spaced(new Overline(group.title), 18, 6));
        for (const SummaryMoment& point : group.points) {
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 6, 0, 6);
            line->setSpacing(10);
            line->addWidget(new Dot, 0, Qt::AlignTop);
            line->addWidget(bodyText(point.text), 1, Qt::AlignTop);
            line->addWidget(spaced(citation(point.quote, point.atMs), 1), 0, Qt::AlignTop);
            column->addWidget(row);
        }
    }
    if (summary && !summary->topics.empty()) {
        auto* topics = new QWidget;
        auto* list = new QVBoxLayout(topics);
        list->setContentsMargins(0, 12, 0, 0);
        list->setSpacing(16);
        for (const HostedSummaryTopic& topic : summary->topics) {
            auto* block = new QVBoxLayout;
            block->setSpacing(6);
            block->addWidget(bodyText(topic.title, Theme::label(), 0));
            block->addWidget(bodyText(topic.text));
            for (const HostedSummaryEvidence& evidence : topic.evidence)
                block->addWidget(citation(evidence.quote, evidence.startMs), 0, Qt::AlignLeft);
            list->addLayout(block);
        }
        QToolButton* toggle = collapsible(QStringLiteral("Discussion notes"), Theme::secondary(),
                                          m_discussionExpanded, topics);
        m_discussionToggle = toggle;
        column->addWidget(spaced(toggle, 18), 0, Qt::AlignLeft);
        column->addWidget(topics);
    }
    // Right after the rule and before the stretch that ends the column, which keeps the content at
    // the top.
    m_column->insertWidget(m_column->indexOf(m_askRule) + 1, m_summary);
}
