/*
 * Draws the list of meetings and its rows from one snapshot of inputs, handed over whole.
 * setInputs() stores the snapshot, brings the button, search field and notice up to date, then
 * compares the day sections and note ids with those on screen. If they match, the existing rows
 * take new content; otherwise rebuild() throws the body away and lays it out again. Both ways get
 * a row's content from rowContent(), which reads the stored snapshot, so that has to be in place
 * first. Clicks and typed text leave through the three callbacks.
 */
#include "pages/notes/NotesListColumn.h"

#include "notes/store/NoteFormat.h"
#include "pages/notes/NoteDayGroup.h"
#include "pages/notes/NotePageParts.h"
#include "pages/notes/NotesAccessibility.h"
#include "service/AccountFormat.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {

constexpr int sideMargin = 40;
// A row's text lines up with the headings: 30 outside the row plus the 10 of its own layout margin
// makes the 40 of sideMargin. The selection fill therefore reaches 10 beyond the text on both
// sides. Change the three together.
constexpr int rowMargin = 30;

// The 7-wide recording circle before the live row's clock.
class LiveMark : public QWidget
{
public:
    explicit LiveMark(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(7, 7);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::recording());
        p.drawEllipse(QRectF(rect()));
    }
};

// The search field's frame: surface fill with radius 8, the magnifier and a plain field.
class SearchBox : public SurfaceCard
{
public:
    // The field is made by the caller and becomes a child of this box when the layout takes it;
    // its stretch of 1 gives it the width the magnifier leaves.
    explicit SearchBox(QLineEdit* field, QWidget* parent = nullptr)
        : SurfaceCard(8, parent)
    {
        setFixedHeight(36);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 0, 10, 0);
        layout->setSpacing(8);
        auto* symbol = new SymbolView(QStringLiteral("magnifyingglass"), 12, Theme::quiet());
        layout->addWidget(symbol);
        layout->addWidget(field, 1);
    }
};

// The text itself is upper-cased, not just its look, so sectionTitles(), which reads the labels,
// gives "NOW" for a group titled "Now".
QLabel* sectionHeading(const QString& title)
{
    QFont font = Theme::font(10.5, QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    QLabel* label = Theme::plainLabel(title.toUpper(), font, Theme::quiet(), false);
    label->setContentsMargins(sideMargin, 12, sideMargin, 2);
    return label;
}

} // namespace

NoteRow::NoteRow(const QUuid& noteID, const Content& content, QWidget* parent)
    : QAbstractButton(parent)
    , m_noteID(noteID)
{
    NotesAccessibility::install();
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // The number of lines in the title and preview depends on the width, and so does the row's
    // height. The flag goes with hasHeightForWidth() and heightForWidth(), through which the
    // enclosing layout asks for it.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 14, 10, 14);
    layout->setSpacing(0);
    m_title = new ClampedText(QString(), Theme::label(), Theme::ink(), 2);
    // Mouse events pass through the texts to the button, so that a click on them counts as a click
    // on the row. Setting it on metaRow below covers the mark, label and chip inside as well.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_title);

    auto* metaRow = new QWidget;
    metaRow->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* meta = new QHBoxLayout(metaRow);
    meta->setContentsMargins(0, 2, 0, 4);
    meta->setSpacing(6);
    m_liveMark = new LiveMark(metaRow);
    meta->addWidget(m_liveMark);
    m_meta = Theme::plainLabel(QString(), Theme::meta(), Theme::quiet(), false);
    meta->addWidget(m_meta);
    m_chipSlot = new QWidget;
    auto* slot = new QHBoxLayout(m_chipSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    meta->addWidget(m_chipSlot);
    meta->addStretch(1);
    layout->addWidget(metaRow);

    m_preview = new ClampedText(QString(), Theme::secondary(), Theme::muted(), 2);
    m_preview->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_preview);
    // Comes last because rebuild() uses the child widgets made above.
    setContent(content);
}

void NoteRow::setContent(const Content& content)
{
    // A new row still holds default content, so being given default content would look like no
    // change and skip rebuild(), leaving the live mark visible. A title that is still null tells
    // this case apart.
    const bool first = m_title->text().isNull() && m_content == Content{};
    if (content == m_content && !first)
        return;
    m_content = content;
    rebuild();
}

void NoteRow::rebuild()
{
    m_title->setText(m_content.title);
    m_liveMark->setVisible(m_content.live);
    m_meta->setText(m_content.meta);
    // Digits of equal width keep the running clock from shifting sideways as it counts.
    m_meta->setFont(m_content.live ? Theme::monospacedDigits(11.5, QFont::Normal) : Theme::meta());
    QPalette palette = m_meta->palette();
    palette.setColor(QPalette::WindowText, m_content.live ? Theme::recording() : Theme::quiet());
    m_meta->setPalette(palette);
    // The chip is replaced only when it appears, disappears or differs in text or tone, so a
    // refresh that changes nothing about it keeps the widget. With no chip before or after, the
    // block runs but only deletes null.
    if (!m_chip || !m_content.chip || m_chip->text() != m_content.chip->text ||
        m_chip->tone() != m_content.chip->tone) {
        delete m_chip;
        m_chip = nullptr;
        if (m_content.chip) {
            m_chip = new ::Chip(m_content.chip->text, m_content.chip->tone);
            m_chipSlot->layout()->addWidget(m_chip);
            m_chip->show();
        }
    }
    // An empty slot left visible would still claim its share of the meta line's spacing.
    m_chipSlot->setVisible(m_chip != nullptr);
    m_preview->setText(m_content.preview);
    m_preview->setVisible(!m_content.live);
    setProperty("selected", m_content.selected);
    setAccessibleName(m_content.title);
    setAccessibleDescription(m_content.live
                                 ? m_content.meta
                                 : QStringList{m_content.meta,
                                               m_content.chip ? m_content.chip->text : QString(),
                                               m_content.preview}
                                       .join(QStringLiteral(", ")));
    // New text may need a different number of lines, so the parent layout must ask for the height
    // again. The repaint is for the selection fill, which this widget draws itself.
    updateGeometry();
    update();
}

int NoteRow::heightForWidth(int width) const
{
    // The total counts the layout's margins too, here 14 above and 14 below the contents.
    return layout()->totalHeightForWidth(width);
}

QSize NoteRow::sizeHint() const
{
    return layout()->totalSizeHint();
}

void NoteRow::paintEvent(QPaintEvent*)
{
    // An unselected row draws no background or button frame; its child widgets paint themselves.
    if (!m_content.selected)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 9, 9);
    p.fillPath(path, Theme::surface());
}

NotesListColumn::NotesListColumn(std::function<void()> onRecord,
                                 std::function<void(const QUuid&)> onSelect,
                                 std::function<void(const QString&)> onSearch, QWidget* parent)
    : QWidget(parent)
    , m_onSelect(std::move(onSelect))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget;
    auto* headerLayout = new QHBoxLayout(header);
    // The title sits where every other page's title does, 34 below the top.
    headerLayout->setContentsMargins(sideMargin, 34, sideMargin, 12);
    headerLayout->addWidget(
        Theme::plainLabel(QStringLiteral("Meetings"), Theme::screenTitle(), Theme::ink(), false), 0,
        Qt::AlignTop);
    headerLayout->addStretch(1);
    m_record = new ThemedButton(QStringLiteral("Record"), ThemedButtonKind::primary);
    m_record->setSymbol(QStringLiteral("circle.fill"));
    // onRecord and onSearch each serve one lasting connection and live in its lambda. onSelect is
    // kept as a member because each rebuild connects new rows to it.
    connect(m_record, &QAbstractButton::clicked, this, [onRecord = std::move(onRecord)] {
        if (onRecord)
            onRecord();
    });
    headerLayout->addWidget(m_record);
    layout->addWidget(header);

    m_search = new QLineEdit;
    m_search->setFrame(false);
    m_search->setPlaceholderText(QStringLiteral("Search meetings"));
    m_search->setFont(Theme::font(13));
    m_search->setAccessibleName(QStringLiteral("Search meetings"));
    QPalette palette = m_search->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Theme::ink());
    m_search->setPalette(palette);
    // textEdited fires for the user's typing but not for setText(), so the text written back by
    // setInputs() does not return as a new search.
    connect(m_search, &QLineEdit::textEdited, this,
            [onSearch = std::move(onSearch)](const QString& text) {
                if (onSearch)
                    onSearch(text);
            });
    auto* searchRow = new QWidget;
    auto* searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(sideMargin, 0, sideMargin, 6);
    searchLayout->addWidget(new SearchBox(m_search));
    layout->addWidget(searchRow);

    auto* leftOutRow = new QWidget;
    m_leftOutLayout = new QVBoxLayout(leftOutRow);
    m_leftOutLayout->setContentsMargins(sideMargin, 0, sideMargin, 0);
    layout->addWidget(leftOutRow);

    auto* content = new QWidget;
    m_contentLayout = new QVBoxLayout(content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->setSpacing(0);
    layout->addWidget(content, 1);
    // Gives the column a complete state before the first setInputs(): an enabled record button
    // and, as there are no notes yet, the empty text.
    updateRecordButton(false);
    rebuild();
}

QString NotesListColumn::metaText(const ListedNote& note, const QTimeZone& zone)
{
    QString text = NoteFormat::time(note.createdAt, zone);
    // Milliseconds become whole seconds: 65000 is passed on as 65. Anything from 1 to 999 is
    // passed on as 0 and still gets its " · " part, while 0 leaves the time alone.
    if (note.durationMs >= 1)
        text += QStringLiteral(" · ") + AccountFormat::duration(note.durationMs / 1000);
    return text;
}

NoteRow::Chip NotesListColumn::stateChip(const ListedNote& note, const QSet<QUuid>& workingIDs)
{
    // The order decides when several cases hold. A note in retry or interrupted shows "Needs
    // retry" even if its id is in workingIDs, and the source is shown only once neither state
    // applies.
    if (note.state == NoteState::retry || note.state == NoteState::interrupted)
        return {QStringLiteral("Needs retry"), Chip::Tone::warning};
    if (note.state == NoteState::finishing || workingIDs.contains(note.id))
        return {QStringLiteral("Writing up…"), Chip::Tone::accent};
    if (note.source == NoteSource::call)
        return {note.sourceApp.value_or(QStringLiteral("Call")), Chip::Tone::neutral};
    return {QStringLiteral("In person"), Chip::Tone::neutral};
}

QString NotesListColumn::liveMetaText(qint64 elapsedMs)
{
    return QStringLiteral("Recording · ") + NoteFormat::clock(elapsedMs);
}

QString NotesListColumn::leftOutText(const NotesStore::LeftOut& leftOut)
{
    // The empty string is what makes showLeftOut() take the notice away. Otherwise 1 picks the
    // singular sentence and 3 gives "3 meetings are not listed. ", with the rendered places after
    // it.
    if (leftOut.notes == 0)
        return {};
    return (leftOut.notes == 1
                ? QStringLiteral("One meeting is not listed. ")
                : QStringLiteral("%1 meetings are not listed. ").arg(leftOut.notes)) +
           leftOut.places.render();
}

NoteRow::Content NotesListColumn::rowContent(const ListedNote& note) const
{
    NoteRow::Content content;
    content.title = note.title;
    // An unset selectedID equals no id, so without a selection no row is marked.
    content.selected = m_inputs.selectedID == note.id;
    content.live = m_inputs.recording && m_inputs.recording->noteID == note.id;
    // For the live note the chip and preview keep their empty defaults, which is how a row that
    // turns live loses its chip in NoteRow::rebuild().
    if (content.live) {
        content.meta = liveMetaText(m_inputs.recording->elapsedMs);
    } else {
        content.meta = metaText(note, m_inputs.zone);
        content.chip = stateChip(note, m_inputs.workingIDs);
        content.preview = note.preview;
    }
    return content;
}

void NotesListColumn::updateRecordButton(bool recording)
{
    // Disabled while recording: the one recording runs until it is stopped.
    m_record->setKind(recording ? ThemedButtonKind::quiet : ThemedButtonKind::primary);
    m_record->setEnabled(!recording);
    m_record->setAccessibleName(recording ? QStringLiteral("Recording in progress")
                                          : QStringLiteral("Record a meeting"));
}

void NotesListColumn::setInputs(Inputs inputs)
{
    m_inputs = std::move(inputs);
    // setText() moves the cursor to the end and drops the undo history, so it is skipped when the
    // field already holds the text, as it does when the user's own typing comes back.
    if (m_search->text() != m_inputs.search)
        m_search->setText(m_inputs.search);
    updateRecordButton(m_inputs.recording.has_value());
    showLeftOut(leftOutText(m_inputs.leftOut));

    const std::vector<NoteDayGroup> groups = NoteDayGroup::groups(
        m_inputs.notes,
        m_inputs.recording ? std::optional<QUuid>(m_inputs.recording->noteID) : std::nullopt,
        m_inputs.now, m_inputs.zone);
    // The shape is what decides between updating and rebuilding: section titles and note ids, in
    // order. A new title or the same notes in another order counts as a change; a new preview or
    // clock value does not.
    std::vector<std::pair<QString, std::vector<QUuid>>> shape;
    for (const NoteDayGroup& group : groups) {
        std::vector<QUuid> ids;
        for (const ListedNote& note : group.notes)
            ids.push_back(note.id);
        shape.emplace_back(group.title, std::move(ids));
    }
    // With no notes before and after, the shapes are equal, but the text may have to switch
    // between emptyText and noMatchText. Only rebuild() sets that label, hence the second
    // condition.
    if (shape != m_shape || (m_inputs.notes.empty() && m_empty)) {
        m_shape = std::move(shape);
        rebuild();
        return;
    }
    // Same sections and rows: only the rows' texts change.
    qsizetype index = 0;
    // m_rows was filled by rebuild() in this same nested order, and the shapes are equal, so the
    // running index meets each note's own row.
    for (const NoteDayGroup& group : groups)
        for (const ListedNote& note : group.notes)
            m_rows[index++]->setContent(rowContent(note));
}

void NotesListColumn::showLeftOut(const QString& text)
{
    if (text == m_leftOutText)
        return;
    m_leftOutText = text;
    // Deleting a widget also removes it from its layout, and deleting null, as on the first
    // notice, does nothing.
    delete m_leftOutNotice;
    m_leftOutNotice = nullptr;
    if (text.isEmpty())
        return;
    m_leftOutNotice = new InlineIssue(text, std::nullopt, {});
    m_leftOutLayout->addWidget(m_leftOutNotice);
    // Shown at once, as the empty text is.
    m_leftOutNotice->show();
}

void NotesListColumn::rebuild()
{
    ++m_rebuilds;
    // takeAt() hands over the item but not its widget, so both are deleted. A stretch has no
    // widget, and its null is harmless to delete.
    while (QLayoutItem* item = m_contentLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The widgets these named belonged to the old body. They are cleared before the early return
    // below, so that an empty list reports no rows or headings and setInputs() can rely on
    // m_empty.
    m_empty = nullptr;
    m_scroll = nullptr;
    m_rows.clear();
    m_headings.clear();

    if (m_inputs.notes.empty()) {
        // Any typed character, spaces too, makes it a search that found nothing.
        m_empty = Theme::plainLabel(m_inputs.search.isEmpty() ? emptyText : noMatchText,
                                    Theme::secondary(), Theme::quiet());
        m_empty->setContentsMargins(sideMargin, 14, sideMargin, 0);
        m_contentLayout->addWidget(m_empty);
        m_contentLayout->addStretch(1);
        // Shown at once: a layout shows a new child only on the next turn of the event loop.
        m_empty->show();
        return;
    }

    auto* sections = new QWidget;
    auto* layout = new QVBoxLayout(sections);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(0);
    // The same call on the same inputs as in setInputs(), so the rows are laid out in the order
    // just stored in m_shape.
    const std::vector<NoteDayGroup> groups = NoteDayGroup::groups(
        m_inputs.notes,
        m_inputs.recording ? std::optional<QUuid>(m_inputs.recording->noteID) : std::nullopt,
        m_inputs.now, m_inputs.zone);
    for (const NoteDayGroup& group : groups) {
        QLabel* heading = sectionHeading(group.title);
        m_headings << heading;
        layout->addWidget(heading);
        for (const ListedNote& note : group.notes) {
            auto* row = new NoteRow(note.id, rowContent(note));
            // The id is copied into the connection because the groups are local and gone by the
            // time of a click.
            connect(row, &QAbstractButton::clicked, this, [this, id = note.id] {
                if (m_onSelect)
                    m_onSelect(id);
            });
            m_rows << row;
            auto* holder = new QWidget;
            auto* holderLayout = new QVBoxLayout(holder);
            holderLayout->setContentsMargins(rowMargin, 1, rowMargin, 1);
            holderLayout->addWidget(row);
            layout->addWidget(holder);
            auto* rule = new QWidget;
            auto* ruleLayout = new QHBoxLayout(rule);
            ruleLayout->setContentsMargins(sideMargin, 0, sideMargin, 0);
            ruleLayout->addWidget(new Hairline);
            layout->addWidget(rule);
        }
    }
    layout->addStretch(1);
    m_scroll = new PageScroll(sections);
    m_contentLayout->addWidget(m_scroll, 1);
    m_scroll->show();
}

QList<NoteRow*> NotesListColumn::rows() const
{
    return m_rows;
}

NoteRow* NotesListColumn::row(const QUuid& noteID) const
{
    // A note that is not in the current list, for instance one the search filters out, gives null.
    for (NoteRow* row : m_rows)
        if (row->noteID() == noteID)
            return row;
    return nullptr;
}

QStringList NotesListColumn::sectionTitles() const
{
    QStringList titles;
    for (const QLabel* heading : m_headings)
        titles << heading->text();
    return titles;
}
