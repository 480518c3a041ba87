/*
 * Shows a question field above the list of questions already asked and reports sending, retrying
 * and playing through callbacks given at construction. It sends nothing itself and doesn't add a
 * new question to its own list: the owner passes the changed list back through setQuestions, which
 * rebuilds the rows. The send button follows both the draft and that list, so it is refreshed
 * whenever either changes. While one question is still being answered, neither a new question nor
 * a retry can be started here.
 */
#include "pages/notes/AskRecordingView.h"

#include "pages/notes/NotePageParts.h"
#include "pages/notes/SummaryCitation.h"
#include "platform/Text.h"
#include "ui/Placeholders.h"
#include "ui/Spinner.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using Kind = NoteQuestion::State::Kind;

// The send arrow: accent while a question may be sent, quiet otherwise.
class SendButton : public QAbstractButton
{
public:
    // Enabled state drives both clicking and colour, so refreshSend is the one place that decides
    // how the arrow looks.
    SendButton()
    {
        setAccessibleName(QStringLiteral("Ask"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(22, 22);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        Symbols::paint(p, QStringLiteral("arrow.up.circle.fill"), QRectF(rect()),
                       isEnabled() ? Theme::accent() : Theme::quiet());
    }
};

} // namespace

// The field and the button are created without a parent and get one when their row adds them.
// m_list must exist before rebuildQuestions fills it, and the closing refreshSend is needed
// because a Qt button starts out enabled.
AskRecordingView::AskRecordingView(const Note& note, std::vector<NoteQuestion> questions,
                                   std::function<void(qint64)> onPlay,
                                   std::function<void(const QString&)> onAsk,
                                   std::function<void(const QUuid&)> onRetry, QWidget* parent)
    : QWidget(parent)
    , m_note(note)
    , m_questions(std::move(questions))
    , m_onPlay(std::move(onPlay))
    , m_onAsk(std::move(onAsk))
    , m_onRetry(std::move(onRetry))
    , m_field(new QLineEdit)
    , m_send(new SendButton)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* input = new SurfaceCard(8);
    input->setFixedHeight(36);
    auto* row = new QHBoxLayout(input);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(8);
    m_field->setFrame(false);
    m_field->setFont(Theme::font(13));
    m_field->setPlaceholderText(QStringLiteral("Ask about this recording"));
    m_field->setAccessibleName(QStringLiteral("Ask about this recording"));
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                               .arg(Theme::ink().name()));
    row->addWidget(m_field, 1);
    row->addWidget(m_send);
    column->addWidget(input);
    auto* list = new QWidget;
    m_list = new QVBoxLayout(list);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    column->addWidget(list);

    connect(m_field, &QLineEdit::textChanged, this, &AskRecordingView::limitDraft);
    connect(m_field, &QLineEdit::returnPressed, this, &AskRecordingView::send);
    connect(m_send, &QAbstractButton::clicked, this, &AskRecordingView::send);
    rebuildQuestions();
    refreshSend();
}

bool AskRecordingView::anyAsking(const std::vector<NoteQuestion>& questions)
{
    return std::any_of(questions.begin(), questions.end(),
                       [](const NoteQuestion& q) { return q.state.kind == Kind::asking; });
}

// The length is measured on the cleaned draft, in graphemes: a single letter counts 1 and is
// refused, "ok" counts 2 and passes if no question is running.
bool AskRecordingView::ready(const QString& draft, const std::vector<NoteQuestion>& questions)
{
    if (Text::graphemeCount(NoteQuestion::clean(draft)) < 2)
        return false;
    return !anyAsking(questions);
}

void AskRecordingView::limitDraft()
{
    const QString text = m_field->text();
    // With 503 graphemes the field is cut back to 500. setText emits textChanged, so this method
    // runs once more inside itself; that inner run finds 500, which is not over the limit, and the
    // nesting ends there. setText also moves the cursor to the end.
    if (Text::graphemeCount(text) > maximumCharacters)
        m_field->setText(Text::graphemePrefix(text, maximumCharacters));
    refreshSend();
}

void AskRecordingView::refreshSend()
{
    m_send->setEnabled(ready(m_field->text(), m_questions));
    m_send->update();
}

void AskRecordingView::send()
{
    // Return in the field arrives here even while the button is disabled, so the check is
    // repeated.
    if (!ready(m_field->text(), m_questions))
        return;
    const QString draft = m_field->text();
    // The callback gets the draft as typed, not the cleaned form that ready measured. An empty
    // std::function would throw when called, hence the test.
    if (m_onAsk)
        m_onAsk(draft);
    // Clearing emits textChanged, which refreshes the button through limitDraft.
    m_field->clear();
}

void AskRecordingView::setQuestions(const Note& note, std::vector<NoteQuestion> questions)
{
    // Compared before m_note is overwritten, since the old note is needed. If audioRemoved turns
    // true on a note with an audio file, playable goes from true to false and the rows are rebuilt
    // even with the same questions.
    const bool playableChanged =
        (note.audioFile && !note.audioRemoved) != (m_note.audioFile && !m_note.audioRemoved);
    m_note = note;
    // Returning here keeps the existing rows, and with them any text the user has selected in an
    // answer.
    if (questions == m_questions && !playableChanged)
        return;
    m_questions = std::move(questions);
    rebuildQuestions();
    refreshSend();
}

// findChildren walks the widget tree depth first in child order, and the blocks are added in
// question order. Issues without a button are skipped.
QList<QAbstractButton*> AskRecordingView::retryButtons() const
{
    QList<QAbstractButton*> result;
    for (auto* issue : findChildren<InlineIssue*>())
        if (QAbstractButton* button = issue->actionButton())
            result << button;
    return result;
}

// Rows are never updated in place: the whole list is cleared and built again from m_questions and
// m_note.
void AskRecordingView::rebuildQuestions()
{
    clearLayout(m_list);
    const bool playable = m_note.audioFile && !m_note.audioRemoved;
    // A failed question cannot be asked again while another one runs: the controller would
    // drop it and send nothing.
    const bool asking = anyAsking(m_questions);
    for (const NoteQuestion& question : m_questions) {
        auto* block = new QWidget;
        block->setAccessibleName(question.question);
        auto* column = new QVBoxLayout(block);
        // The list itself has no spacing, so this top margin separates the questions and also sets
        // the first one off from the field.
        column->setContentsMargins(0, 14, 0, 0);
        column->setSpacing(6);
        column->addWidget(Theme::plainLabel(question.question, Theme::label(), Theme::muted()));
        switch (question.state.kind) {
        case Kind::asking: {
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            row->addWidget(new Spinner(Theme::muted(), 12));
            row->addWidget(Theme::plainLabel(QStringLiteral("Checking the transcript…"),
                                             Theme::secondary(), Theme::muted()),
                           1);
            column->addLayout(row);
            break;
        }
        case Kind::notFound:
            column->addWidget(
                Theme::plainLabel(QStringLiteral("Couldn’t find that in this recording."),
                                  Theme::body(), Theme::muted()));
            break;
        case Kind::failed: {
            // Copied so that the retry callback doesn't depend on the loop's reference into
            // m_questions, which setQuestions replaces.
            const QUuid id = question.id;
            auto* issue =
                new InlineIssue(question.state.message, QStringLiteral("Try again"), [this, id] {
                    if (m_onRetry)
                        m_onRetry(id);
                });
            if (issue->actionButton())
                issue->actionButton()->setEnabled(!asking);
            column->addWidget(issue);
            break;
        }
        case Kind::answered:
            for (const NoteQuestion::Sentence& sentence : question.state.sentences) {
                auto* row = new QHBoxLayout;
                row->setSpacing(10);
                QLabel* text = Theme::plainLabel(sentence.text, Theme::body(), Theme::ink());
                text->setTextInteractionFlags(Qt::TextSelectableByMouse);
                row->addWidget(text, 1, Qt::AlignTop);
                const qint64 at = sentence.atMs;
                // Playability is handed over when the citation is built, which is why setQuestions
                // rebuilds when it changes. The time is captured by value for the same reason as
                // the id above.
                auto* citation = new SummaryCitation(sentence.quote, at, playable, [this, at] {
                    if (m_onPlay)
                        m_onPlay(at);
                });
                auto* cited = new QVBoxLayout;
                cited->setContentsMargins(0, 1, 0, 0);
                cited->addWidget(citation);
                row->addLayout(cited);
                column->addLayout(row);
            }
            break;
        }
        m_list->addWidget(block);
    }
}
