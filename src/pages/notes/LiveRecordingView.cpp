/*
 * Builds the page shown while a note is being recorded and keeps it current from three inputs:
 * setRecording, setNote and the level signals of RecordingMeters. The constructor makes the fixed
 * header, the containers and the transcript stream, then runs both setters once, so the first
 * display and later updates take the same path. The rebuild methods compare the new values with
 * those they last built for and replace widgets only when these differ. Clicks leave through the
 * callbacks in m_actions, which may be empty and are tested before each call.
 */
#include "pages/notes/LiveRecordingView.h"

#include "notes/store/NoteFormat.h"
#include "pages/notes/LiveTranscriptStream.h"
#include "pages/notes/RecordingDot.h"
#include "pages/notes/SourceRow.h"
#include "ui/Placeholders.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// Equal to TurnStack::sideInset, so the header, source rows and issues start on the same left edge
// as the passages below them.
constexpr int leading = 40;

} // namespace

LiveRecordingView::LiveRecordingView(const NotesModel::Recording& recording, const Note& note,
                                     RecordingMeters& meters, NotesActions actions,
                                     bool staticRendering, QWidget* parent)
    : QWidget(parent)
    , m_recording(recording)
    , m_note(note)
    , m_meters(meters)
    , m_actions(std::move(actions))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget;
    header->setFixedHeight(52);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(leading, 0, 20, 0);
    headerLayout->setSpacing(14);
    headerLayout->addWidget(new RecordingDot(9));
    m_clock = Theme::plainLabel(QString(), Theme::monospacedDigits(22, QFont::Medium), Theme::ink(),
                                false);
    headerLayout->addWidget(m_clock);
    m_limit = new Chip(limitText, Chip::Tone::warning);
    headerLayout->addWidget(m_limit);
    headerLayout->addStretch(1);
    // A negative spacer: it takes 2 off the row spacing of 14, so at least 12 stays free before
    // the buttons.
    headerLayout->addSpacing(12 - 14);
    m_bookmark = new ThemedButton(QStringLiteral("Bookmark"), ThemedButtonKind::quiet, true);
    m_bookmark->setSymbol(QStringLiteral("flag"));
    m_stop = new ThemedButton(QStringLiteral("Stop"), ThemedButtonKind::stop, true);
    m_stop->setSymbol(QStringLiteral("stop.fill"));
    m_stop->setAccessibleName(QStringLiteral("Stop recording"));
    // The callback is looked up at the click, so actions replaced through setActions apply without
    // connecting again.
    connect(m_bookmark, &QAbstractButton::clicked, this, [this] {
        if (m_actions.highlight)
            m_actions.highlight();
    });
    connect(m_stop, &QAbstractButton::clicked, this, [this] {
        if (m_actions.stop)
            m_actions.stop();
    });
    headerLayout->addWidget(m_bookmark);
    headerLayout->addWidget(m_stop);
    layout->addWidget(header);

    auto* sources = new QWidget;
    m_sourceLayout = new QHBoxLayout(sources);
    m_sourceLayout->setContentsMargins(leading, 6, leading, 0);
    m_sourceLayout->setSpacing(10);
    layout->addWidget(sources);

    auto* issues = new QWidget;
    m_issueLayout = new QVBoxLayout(issues);
    m_issueLayout->setContentsMargins(leading, 0, leading, 0);
    m_issueLayout->setSpacing(10);
    layout->addWidget(issues);

    m_stream = new LiveTranscriptStream(staticRendering);
    layout->addWidget(m_stream, 1);

    // The rows are looked up at each signal because rebuildSources may have replaced them, and the
    // system row is absent unless a call captures system audio. The meters are held by reference
    // and must outlive this view.
    connect(&m_meters, &RecordingMeters::microphoneChanged, this, [this] {
        if (m_microphoneRow)
            m_microphoneRow->setLevel(m_meters.microphone());
    });
    connect(&m_meters, &RecordingMeters::systemChanged, this, [this] {
        if (m_systemRow)
            m_systemRow->setLevel(m_meters.system());
    });
    // Both setters write to widgets made above, so they come last. m_note already equals the note
    // here; m_noteShown, still false, is what makes setNote hand the passages to the stream.
    setRecording(recording);
    setNote(note);
}

QString LiveRecordingView::computerAudioDetail(const std::optional<QString>& callApp)
{
    return callApp ? QStringLiteral("Computer audio · ") + *callApp
                   : QStringLiteral("Computer audio");
}

std::vector<TurnView::Content> LiveRecordingView::passages(const Note& note)
{
    std::vector<TurnView::Content> result;
    result.reserve(note.turns.size());
    // With three turns, indexes 0 and 1 are dimmed and index 2 is normal, as 2 + 1 equals the
    // size. A note without turns gives an empty list.
    for (size_t i = 0; i < note.turns.size(); ++i)
        result.push_back(
            {note.turns[i], note.displayName(note.turns[i].speaker),
             i + 1 == note.turns.size() ? TurnView::Emphasis::normal : TurnView::Emphasis::dimmed,
             true});
    return result;
}

void LiveRecordingView::setRecording(const NotesModel::Recording& recording)
{
    // Stored first, because both rebuild methods read m_recording and not the argument.
    m_recording = recording;
    const QString clock = NoteFormat::clock(recording.elapsedMs);
    m_clock->setText(clock);
    m_clock->setAccessibleName(QStringLiteral("Recording time ") + clock);
    m_limit->setVisible(recording.limitWarning);
    rebuildSources();
    rebuildIssues();
}

void LiveRecordingView::setNote(const Note& note)
{
    // A snapshot that changed only the title or bookmarks leaves the passages alone.
    const bool turnsChanged =
        !m_noteShown || note.turns != m_note.turns || note.speakerNames != m_note.speakerNames;
    m_noteShown = true;
    // Replaced only after the comparison above, which needs the previous turns and names, and
    // before rebuildIssues, which reads the new message.
    m_note = note;
    if (turnsChanged)
        m_stream->setTurns(passages(note));
    rebuildIssues();
}

void LiveRecordingView::rebuildSources()
{
    const bool call = m_recording.source == NoteSource::call;
    // System audio counts only for a call: a recording from another source gets one row even when
    // capturesSystemAudio is set.
    const bool system = call && m_recording.capturesSystemAudio;
    if (!m_sourcesBuilt || call != m_builtCall || system != m_builtSystem) {
        // Deleting a row clears its QPointer, so m_systemRow reads as null afterwards when no
        // second row is built. Both rows are replaced together, which keeps the microphone first
        // in the layout.
        delete m_microphoneRow;
        delete m_systemRow;
        m_microphoneRow = new SourceRow(
            QStringLiteral("mic"), call ? QStringLiteral("You") : QStringLiteral("Microphone"),
            m_recording.microphoneName, m_meters.microphone(), Theme::you());
        m_sourceLayout->addWidget(m_microphoneRow, 1);
        // The view may already be on screen, where a newly added child is not visible at once;
        // this shows it without waiting for the event loop.
        m_microphoneRow->show();
        if (system) {
            m_systemRow = new SourceRow(QStringLiteral("speaker.wave.2"), QStringLiteral("Them"),
                                        computerAudioDetail(m_recording.callApp), m_meters.system(),
                                        Theme::them());
            m_sourceLayout->addWidget(m_systemRow, 1);
            m_systemRow->show();
        }
        m_sourcesBuilt = true;
        m_builtCall = call;
        m_builtSystem = system;
        return;
    }
    // With the same set of rows only the detail texts can differ, so the widgets stay and their
    // levels go on coming from the meter signals.
    m_microphoneRow->setDetail(m_recording.microphoneName);
    if (m_systemRow)
        m_systemRow->setDetail(computerAudioDetail(m_recording.callApp));
}

// Called from both setters, because one issue comes from the recording and the other from the
// note. Most calls end at the comparison, which leaves the present widgets alone.
void LiveRecordingView::rebuildIssues()
{
    if (m_issuesBuilt && m_builtSystemNote == m_recording.systemAudioNote &&
        m_builtMessage == m_note.message)
        return;
    m_issuesBuilt = true;
    m_builtSystemNote = m_recording.systemAudioNote;
    m_builtMessage = m_note.message;
    delete m_systemIssue;
    delete m_messageIssue;
    // These are plain pointers, unlike the rows, so they must be cleared by hand; the margin below
    // and the public getters depend on null meaning absent.
    m_systemIssue = nullptr;
    m_messageIssue = nullptr;
    // This desktop has no privacy page for the computer's audio: the note never offers one.
    if (m_recording.systemAudioNote) {
        m_systemIssue = new InlineIssue(*m_recording.systemAudioNote, std::nullopt, {});
        m_issueLayout->addWidget(m_systemIssue);
        m_systemIssue->show();
    }
    if (!m_note.message.isEmpty()) {
        // The note's id is read when Retry is clicked, so it is that of the note held then.
        m_messageIssue = new InlineIssue(m_note.message, QStringLiteral("Retry"), [this] {
            if (m_actions.retry)
                m_actions.retry(m_note.id);
        });
        m_issueLayout->addWidget(m_messageIssue);
        m_messageIssue->show();
    }
    // The top gap of 10 is there only with an issue to show; otherwise the empty container takes
    // no height from the stream.
    m_issueLayout->setContentsMargins(leading, m_systemIssue || m_messageIssue ? 10 : 0, leading,
                                      0);
}

// The microphone comes first, then the computer's audio if it has a row, the same order as on
// screen.
QList<SourceRow*> LiveRecordingView::sourceRows() const
{
    QList<SourceRow*> rows;
    if (m_microphoneRow)
        rows << m_microphoneRow;
    if (m_systemRow)
        rows << m_systemRow;
    return rows;
}

void LiveRecordingView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::canvas());
}
