/*
 * Shows the words page: suggestions to review, saved spellings and voice snippets. User actions
 * change the data store first and then pass its new contents or a refresh to the model, whose
 * signals bring the rebuild functions that remake the rows. Suggestions and entries are edited in
 * a separate sheet, one at a time, which reports back through a callback. m_shown tells whether
 * the page is in use: it limits refreshes to that time, and leave() resets the page when it ends.
 */
#include "pages/WordsView.h"

#include "app/AppModel.h"
#include "pages/WordSuggestionReview.h"
#include "ui/ClampedText.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

constexpr int fieldInsetX = 12;
constexpr int fieldInsetY = 9;

QList<QWidget*> widgetsOf(QVBoxLayout* layout)
{
    // A null layout gives an empty list. The order is that of the layout, so the result lists the
    // rows from top to bottom.
    QList<QWidget*> widgets;
    for (int i = 0; layout && i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        // Each row is followed by its hairline.
        if (widget && !qobject_cast<Hairline*>(widget))
            widgets.append(widget);
    }
    return widgets;
}

void clear(QVBoxLayout* layout)
{
    // takeAt() passes ownership of the layout item to the caller, but not of its widget, so the
    // two are disposed of separately.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop because the rebuild may come from a click on a
            // button in this very row. Hiding it at once keeps the old row from showing beside the
            // new ones until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QVBoxLayout* column(QWidget* owner, int spacing)
{
    // Given an owner, the layout installs itself on that widget and is deleted with it; the
    // margins are zeroed so that nested columns line up.
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QString suggestionTitle(const WordSuggestion& suggestion)
{
    // value(0) gives an empty string when there are no forms, where indexing would be out of
    // range.
    return suggestion.preferred.isEmpty() ? suggestion.forms.value(0) : suggestion.preferred;
}

// A row's title and detail lines at the left, its buttons at the right; the row's spacing keeps
// at least 8 between them.
QWidget* row(QWidget* text, const QList<QWidget*>& buttons, int spacing, int minimumHeight,
             Qt::Alignment alignment)
{
    auto* widget = new QWidget;
    widget->setMinimumHeight(minimumHeight);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Only the text has a stretch factor, so it takes the spare width and pushes the buttons to
    // the right edge.
    layout->addWidget(text, 1, alignment);
    for (QWidget* button : buttons)
        layout->addWidget(button, 0, alignment);
    return widget;
}

// A row and its hairline, the row named by its item's identifier.
void appendRow(QVBoxLayout* rows, QWidget* row, const QString& id)
{
    row->setObjectName(id);
    rows->addWidget(row);
    rows->addWidget(new Hairline);
}

// A refusal under a form, or none.
void setMessage(QLabel* label, const std::optional<QString>& message)
{
    label->setText(message.value_or(QString()));
    // Visibility follows whether there is a message, not its text; a hidden label takes no room in
    // the layout.
    label->setVisible(message.has_value());
}

QWidget* stack(const QList<QWidget*>& lines, int spacing)
{
    auto* widget = new QWidget;
    auto* layout = column(widget, spacing);
    for (QWidget* line : lines)
        layout->addWidget(line);
    return widget;
}

} // namespace

RemoveButton::RemoveButton(const QString& label, QWidget* parent)
    : QAbstractButton(parent)
{
    // The button shows only a mark, so the label is its sole description, for assistive
    // technologies and as the tooltip.
    setAccessibleName(label);
    setToolTip(label);
    setFixedSize(24, 24);
    setCursor(Qt::PointingHandCursor);
}

void RemoveButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The mark fades while pressed; this is the only feedback the button paints.
    p.setOpacity(isDown() ? 0.6 : 1.0);
    // A 9-point mark, centred.
    Symbols::paint(p, QStringLiteral("xmark"), QRectF(7.5, 7.5, 9, 9), Theme::quiet());
}

GrowingTextField::GrowingTextField(const QString& placeholder, QWidget* parent)
    : QWidget(parent)
    , m_editor(new QTextEdit)
{
    // Pasted text loses its formatting, so the field shows what toPlainText() will return.
    m_editor->setAcceptRichText(false);
    m_editor->setPlaceholderText(placeholder);
    m_editor->setFont(Theme::font(13.5));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setLineWrapMode(QTextEdit::WidgetWidth);
    m_editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_editor->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Without this margin the document's height is that of its lines alone, as fitHeight()
    // expects.
    m_editor->document()->setDocumentMargin(0);
    m_editor->viewport()->setAutoFillBackground(false);
    QPalette palette = m_editor->palette();
    palette.setColor(QPalette::Text, Theme::ink());
    // The editor paints no background of its own, so the rounded field drawn by paintEvent() shows
    // through.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::PlaceholderText, Theme::quiet());
    m_editor->setPalette(palette);
    // Focus given to the outer widget goes to the editor, so callers can treat the two as one
    // field.
    setFocusProxy(m_editor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(fieldInsetX, fieldInsetY, fieldInsetX, fieldInsetY);
    layout->addWidget(m_editor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The layout reports a new size both when text is edited and when a change of width wraps it
    // differently, so either one refits the height.
    connect(m_editor->document()->documentLayout(),
            &QAbstractTextDocumentLayout::documentSizeChanged, this, &GrowingTextField::fitHeight);
    fitHeight();
}

int GrowingTextField::visibleLines() const
{
    // Rounds because the height holds a little more than whole lines: 35 pixels with a spacing of
    // 17 is 2.06, which counts as 2. The clamp keeps the answer between 1 and maxLines.
    return std::clamp(
        int(std::lround(qreal(m_editor->height()) / m_editor->fontMetrics().lineSpacing())), 1,
        maxLines);
}

void GrowingTextField::fitHeight()
{
    const int line = m_editor->fontMetrics().lineSpacing();
    // The document's height is a line's spacing per line plus a pixel or so of leading.
    const int content =
        int(std::ceil(m_editor->document()->documentLayout()->documentSize().height()));
    // Never lower than one line, and capped at maxLines lines plus one pixel for the leading;
    // beyond that the editor scrolls. With a spacing of 17, content of 35 stays 35, provided
    // maxLines is at least 2.
    const int height = std::clamp(content, line, maxLines * line + 1);
    // Setting the height can lay the document out again and lead back here; an unchanged height
    // ends that. The minimum is compared too, because an editor that happens to have the right
    // height may not have been fixed to it yet.
    if (m_editor->height() != height || m_editor->minimumHeight() != height) {
        m_editor->setFixedHeight(height);
        // The outer widget adds the insets above and below: an editor of 35 makes a field of 53.
        setFixedHeight(height + 2 * fieldInsetY);
    }
}

void GrowingTextField::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel in on each side, so the one-pixel outline falls on whole pixels and is not cut
    // off at the edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, Theme::field());
    p.setPen(QPen(Theme::line(), 1));
    p.drawPath(path);
}

WordsView::WordsView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_modelGuard(&model)
{
    paintOnCanvas(this);
    // The three make functions create the labels, fields and row layouts that the rebuild
    // functions below write to, so they have to run first.
    m_page =
        new DetailPage({new PageHeader(QStringLiteral("Words"),
                                       QStringLiteral("Save preferred spellings, or expand a "
                                                      "short phrase into saved text.")),
                        makeSuggestionsSection(), makeSpellingsSection(), makeSnippetsSection()});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_page);

    // The signals are connected only after this, so the first contents are filled in by hand.
    rebuildSuggestions();
    rebuildSpellings();
    rebuildSnippets();
    updateDictionaryTest();

    connect(&model, &AppModel::wordSuggestionsChanged, this, &WordsView::rebuildSuggestions);
    // New history can change what is suggested, but the work is done only while the page is shown;
    // showEvent() catches up on the rest.
    connect(&model, &AppModel::historyChanged, this, [this] {
        if (m_shown)
            m_model.refreshWordSuggestions();
    });
    connect(&model, &AppModel::dictionaryEntriesChanged, this, [this] {
        // The rows are rebuilt even while the page is hidden, unlike the suggestions, so they are
        // current on its return.
        rebuildSpellings();
        if (m_shown)
            m_model.refreshWordSuggestions();
    });
    connect(&model, &AppModel::snippetsChanged, this, &WordsView::rebuildSnippets);
    connect(&model, &AppModel::dictionaryTestPhaseChanged, this, [this] {
        // The heard text replaces the mistaken form once, on the change to a result.
        if (m_model.dictionaryTestPhase().kind() == DictionaryTestPhase::Kind::result)
            m_spokenForm->setText(m_model.dictionaryTestPhase().text());
        updateDictionaryTest();
    });
}

WordsView::~WordsView()
{
    // A sheet belongs to the page: its Save acts on this page, so it never outlives it.
    delete m_sheet;
    // The model may already be gone at this point, and leave() calls into it, hence the guard. A
    // page that was hidden before has already been left.
    if (m_shown && m_modelGuard)
        leave();
}

void WordsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Restoring a minimised window sends another show event while m_shown is still true; the page
    // was never left, so nothing is refreshed.
    if (m_shown)
        return;
    m_shown = true;
    m_model.refreshWordSuggestions();
}

void WordsView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window hides its widgets spontaneously: that is not leaving the page.
    if (!event->spontaneous())
        leave();
}

void WordsView::leave()
{
    // Cleared first, so that signals sent by the model during the steps below do not refresh
    // suggestions for a page on its way out.
    m_shown = false;
    // Comes before the fields are emptied: should a phase change still put heard text into
    // m_spokenForm, the clearing below removes it.
    m_model.cancelDictionaryTest();
    if (m_sheet)
        m_sheet->close();
    // Leaving starts the page afresh on its return: fields, refusals and the list's length.
    for (QLineEdit* field : {m_word, m_spokenForm, m_trigger})
        field->clear();
    m_expansion->clear();
    setMessage(m_wordMessage, std::nullopt);
    setMessage(m_snippetMessage, std::nullopt);
    // The rows need remaking only if the list was expanded; a collapsed one already has the right
    // length.
    if (m_showAllSuggestions) {
        m_showAllSuggestions = false;
        rebuildSuggestions();
    }
}

// Suggestions

QWidget* WordsView::makeSuggestionsSection()
{
    m_suggestionsSection = new QWidget;
    auto* layout = column(m_suggestionsSection, 8);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(Theme::plainLabel(QStringLiteral("Review spellings"), Theme::sectionTitle(),
                                        Theme::ink(), false));
    m_count = Theme::plainLabel(QString(), Theme::meta(), Theme::quiet(), false);
    header->addWidget(m_count);
    header->addStretch(1);
    layout->addLayout(header);
    auto* rows = new QWidget;
    m_suggestionRows = column(rows, 0);
    layout->addWidget(rows);
    // Made without text, because the wording depends on the number of suggestions and is set by
    // rebuildSuggestions().
    m_expand = new ThemedButton(QString(), ThemedButtonKind::quiet);
    connect(m_expand, &QAbstractButton::clicked, this, [this] {
        m_showAllSuggestions = !m_showAllSuggestions;
        rebuildSuggestions();
    });
    layout->addWidget(m_expand, 0, Qt::AlignLeft);
    return m_suggestionsSection;
}

void WordsView::rebuildSuggestions()
{
    const std::vector<WordSuggestion>& suggestions = m_model.wordSuggestions();
    // With nothing to review the whole section goes, heading included, where the other two
    // sections show an empty state instead.
    m_suggestionsSection->setVisible(!suggestions.empty());
    m_count->setText(QString::number(suggestions.size()));
    clear(m_suggestionRows);
    // The smaller of the two counts, so a short list is never read past its end. If the limit were
    // 3, five suggestions would give 3 rows and "Show 2 more".
    const std::size_t shown = std::min<std::size_t>(
        suggestions.size(), m_showAllSuggestions ? suggestions.size() : collapsedSuggestions);
    for (std::size_t i = 0; i < shown; ++i) {
        // Copied, because the button handlers below keep the suggestion after the model's list has
        // been replaced.
        const WordSuggestion suggestion = suggestions[i];
        const QString title = suggestionTitle(suggestion);
        auto* forms = new ClampedText(suggestion.forms.join(QStringLiteral(" · ")), Theme::meta(),
                                      Theme::muted(), 2);
        // A long title wraps, then is cut, so the buttons keep their place in the window.
        QWidget* text =
            stack({new ClampedText(title, Theme::rowTitle(), Theme::ink(), 2), forms}, 3);
        auto* reviewButton = new ThemedButton(QStringLiteral("Review"), ThemedButtonKind::quiet);
        reviewButton->setAccessibleName(QStringLiteral("Review spellings for ") + title);
        connect(reviewButton, &QAbstractButton::clicked, this,
                [this, suggestion] { review(suggestion); });
        auto* dismissButton = new RemoveButton(QStringLiteral("Dismiss ") + title);
        connect(dismissButton, &QAbstractButton::clicked, this,
                [this, suggestion] { dismiss(suggestion); });
        appendRow(m_suggestionRows,
                  row(text, {reviewButton, dismissButton}, 12, 44, Qt::AlignVCenter),
                  suggestion.id());
    }
    // Tests the full count and not the rows shown, so the button stays in an expanded list to
    // offer "Show fewer". Up to the limit it is hidden, and the number in its text does not
    // matter.
    m_expand->setVisible(suggestions.size() > collapsedSuggestions);
    m_expand->setText(m_showAllSuggestions
                          ? QStringLiteral("Show fewer")
                          : QStringLiteral("Show %1 more")
                                .arg(qsizetype(suggestions.size()) - collapsedSuggestions));
    // The two wordings differ in length, so the layout is asked to take the button's new size.
    m_expand->updateGeometry();
}

QList<QWidget*> WordsView::suggestionRows() const
{
    return widgetsOf(m_suggestionRows);
}

void WordsView::dismiss(const WordSuggestion& suggestion)
{
    // `suggestion` refers to the copy held by the clicked button's handler. It outlives the
    // rebuild that the refresh may cause, because clear() only schedules the button's deletion.
    m_model.dataStore().dismissWordSuggestions(suggestion.forms);
    m_model.refreshWordSuggestions();
}

void WordsView::review(const WordSuggestion& suggestion)
{
    // One sheet at a time: a second request is ignored while one is open, for reviews and edits
    // alike.
    if (m_sheet)
        return;
    m_reviewing = suggestion;
    openSheet(new WordSuggestionReview(
        suggestion,
        [this](const QString& spelling, const QStringList& forms) {
            return saveSuggestion(spelling, forms);
        },
        false, window()));
}

bool WordsView::saveSuggestion(const QString& spelling, const QStringList& forms)
{
    AppDataStore& store = m_model.dataStore();
    // A refusal returns before anything is dismissed or passed to the model, and the sheet stays
    // open with its message.
    if (!store.saveReviewedSpelling(spelling, forms, std::nullopt))
        return false;
    // Only the saved forms are dismissed: the unticked ones may be proposed again.
    store.dismissWordSuggestions(forms);
    // The model keeps its own list, so the store's new contents are handed over; its change signal
    // then brings rebuildSpellings().
    m_model.setDictionaryEntries(store.dictionaryEntries());
    m_model.refreshWordSuggestions();
    return true;
}

void WordsView::edit(const PersonalDictionaryEntry& entry)
{
    if (m_sheet)
        return;
    m_editingEntry = entry;
    // Lets an existing entry use the same sheet: its spoken forms and spelling stand in for a
    // suggestion's, with an empty string and 0 for the rest.
    const WordSuggestion asSuggestion{entry.spokenForms, entry.spelling, QString(), 0};
    // The callback holds a copy of the entry as it was when the sheet opened, which tells the
    // model what to replace. Here all forms may be unticked, since an entry can stand without any.
    openSheet(new WordSuggestionReview(
        asSuggestion,
        [this, entry](const QString& spelling, const QStringList& forms) {
            return m_model.editDictionaryEntry(entry, spelling, forms);
        },
        true, window()));
}

WordSuggestionReview* WordsView::sheet() const
{
    return m_sheet;
}

void WordsView::openSheet(WordSuggestionReview* sheet)
{
    // Set before the sheet opens, so review() and edit() see it from the start and refuse a second
    // one.
    m_sheet = sheet;
    // Closing destroys the sheet, so callers must not keep the pointer from sheet() beyond that.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Runs for saving and cancelling alike, so neither record outlasts the sheet. With this page
    // as context, the connection ends if the page goes first.
    connect(sheet, &QDialog::finished, this, [this] {
        m_reviewing.reset();
        m_editingEntry.reset();
    });
    // open() returns at once and does not wait for an answer; the result arrives through the save
    // callback.
    sheet->open();
}

// Preferred spellings

QWidget* WordsView::makeSpellingsSection()
{
    auto* section = new QWidget;
    auto* layout = column(section, 12);
    layout->addWidget(Theme::plainLabel(QStringLiteral("Preferred spellings"),
                                        Theme::sectionTitle(), Theme::ink()));

    auto* form = new QHBoxLayout;
    form->setSpacing(10);
    m_word = new QLineEdit;
    m_word->setPlaceholderText(QStringLiteral("Correct spelling"));
    m_word->setAccessibleName(QStringLiteral("Correct spelling"));
    applyThemeFieldBackground(m_word);
    m_spokenForm = new QLineEdit;
    m_spokenForm->setPlaceholderText(QStringLiteral("Mistaken text (optional)"));
    m_spokenForm->setAccessibleName(QStringLiteral("Mistaken text (optional)"));
    applyThemeFieldBackground(m_spokenForm);
    m_add = new ThemedButton(QStringLiteral("Add"), ThemedButtonKind::primary);
    form->addWidget(m_word, 1, Qt::AlignVCenter);
    form->addWidget(m_spokenForm, 1, Qt::AlignVCenter);
    form->addWidget(m_add, 0, Qt::AlignVCenter);
    layout->addLayout(form);
    connect(m_add, &QAbstractButton::clicked, this, &WordsView::addWord);
    // Return in either field does the same as the Add button, so a spelling can be added from the
    // keyboard.
    connect(m_word, &QLineEdit::returnPressed, this, &WordsView::addWord);
    connect(m_spokenForm, &QLineEdit::returnPressed, this, &WordsView::addWord);

    m_wordMessage = Theme::plainLabel(QString(), Theme::secondary(), Theme::warning());
    // Hidden from the start, so the empty label leaves no gap in the form; setMessage() shows it
    // on a refusal.
    m_wordMessage->hide();
    layout->addWidget(m_wordMessage);

    auto* test = new QHBoxLayout;
    test->setSpacing(12);
    m_test = new ThemedButton(QStringLiteral("Test voice"), ThemedButtonKind::quiet);
    m_test->setAccessibleDescription(
        QStringLiteral("Records one phrase and fills Mistaken text with the transcription"));
    // One button both starts and stops the test: the model decides which from its phase, and
    // updateDictionaryTest() changes the label to suit.
    connect(m_test, &QAbstractButton::clicked, this, [this] { m_model.toggleDictionaryTest(); });
    m_testHint = Theme::plainLabel(QString(), Theme::secondary(), Theme::muted());
    test->addWidget(m_test, 0, Qt::AlignVCenter);
    test->addWidget(m_testHint, 1, Qt::AlignVCenter);
    layout->addLayout(test);

    m_spellingsEmpty =
        new InlineEmptyState(QStringLiteral("character.book.closed"),
                             QStringLiteral("Your saved spellings will appear here."));
    layout->addWidget(m_spellingsEmpty);
    auto* rows = new QWidget;
    m_spellingRows = column(rows, 0);
    layout->addWidget(rows);
    return section;
}

void WordsView::rebuildSpellings()
{
    const std::vector<PersonalDictionaryEntry>& entries = m_model.dictionaryEntries();
    m_spellingsEmpty->setVisible(entries.empty());
    clear(m_spellingRows);
    for (const PersonalDictionaryEntry& entry : entries) {
        QList<QWidget*> lines{new ClampedText(entry.spelling, Theme::rowTitle(), Theme::ink(), 1)};
        // The second line appears only when there are forms to list, so an entry without any has a
        // row of one line.
        if (!entry.spokenForms.isEmpty())
            lines.append(new ClampedText(QStringLiteral("Also corrects: ") +
                                             entry.spokenForms.join(QStringLiteral(", ")),
                                         Theme::meta(), Theme::quiet(), 1));
        auto* editButton = new ThemedButton(QStringLiteral("Edit"), ThemedButtonKind::quiet);
        editButton->setAccessibleName(QStringLiteral("Edit ") + entry.spelling);
        // The handler keeps its own copy of the entry, as the model's list may be replaced while
        // the row is on show.
        connect(editButton, &QAbstractButton::clicked, this, [this, entry] { edit(entry); });
        auto* removeButton = new RemoveButton(QStringLiteral("Remove ") + entry.spelling);
        // Only the identifier is kept, as nothing else is needed for the removal. The store
        // changes first and the model then takes its list; the other way round, the model would
        // keep the removed entry.
        connect(removeButton, &QAbstractButton::clicked, this, [this, id = entry.id] {
            m_model.dataStore().removeDictionaryEntry(id);
            m_model.setDictionaryEntries(m_model.dataStore().dictionaryEntries());
        });
        appendRow(m_spellingRows,
                  row(stack(lines, 2), {editButton, removeButton}, 10, 40, Qt::AlignVCenter),
                  entry.id.toString(QUuid::WithoutBraces));
    }
}

QList<QWidget*> WordsView::spellingRows() const
{
    return widgetsOf(m_spellingRows);
}

void WordsView::addWord()
{
    AppDataStore& store = m_model.dataStore();
    const bool added = store.addDictionaryEntry(m_word->text(), m_spokenForm->text());
    // Passed on after a refusal as well, so the model matches the store in either case.
    m_model.setDictionaryEntries(store.dictionaryEntries());
    // A refused word stays in its fields, where it can be corrected and tried again.
    if (added) {
        m_word->clear();
        m_spokenForm->clear();
    }
    // Success sends an empty message, which also hides the refusal left by an earlier attempt.
    setMessage(m_wordMessage, added ? std::nullopt : std::optional(wordRefusal));
}

std::optional<QString> WordsView::dictionaryTestMessage() const
{
    const DictionaryTestPhase& phase = m_model.dictionaryTestPhase();
    switch (phase.kind()) {
    case DictionaryTestPhase::Kind::idle:
        // Idle has no message of its own; updateDictionaryTest() then falls back on the general
        // hint.
        return std::nullopt;
    case DictionaryTestPhase::Kind::recording:
        return QStringLiteral("Say the name or phrase, then click Stop.");
    case DictionaryTestPhase::Kind::transcribing:
        return QStringLiteral("Checking what was heard…");
    case DictionaryTestPhase::Kind::result:
        return QStringLiteral("Heard: “") + phase.text() + QStringLiteral("”");
    case DictionaryTestPhase::Kind::failed:
        // After a failure the phase's text is the message itself, while for a result it is the
        // heard phrase.
        return phase.text();
    }
    return std::nullopt;
}

void WordsView::updateDictionaryTest()
{
    const DictionaryTestPhase::Kind kind = m_model.dictionaryTestPhase().kind();
    const bool recording = kind == DictionaryTestPhase::Kind::recording;
    const bool transcribing = kind == DictionaryTestPhase::Kind::transcribing;
    m_test->setText(recording      ? QStringLiteral("Stop")
                    : transcribing ? QStringLiteral("Checking…")
                                   : QStringLiteral("Test voice"));
    m_test->setSymbol(recording ? QStringLiteral("stop.fill") : QStringLiteral("mic.fill"));
    // While the phrase is being transcribed there is nothing to start or stop, so the button
    // waits.
    m_test->setEnabled(!transcribing);
    // "Stop", "Checking…" and "Test voice" differ in width, so the layout has to ask for the size
    // again.
    m_test->updateGeometry();
    m_testHint->setText(dictionaryTestMessage().value_or(
        QStringLiteral("Paste a mistaken transcription, or test a word to fill it in. Leave it "
                       "blank to help recognize the term.")));
    // Set on each change and not only on failure, so the warning colour goes when the next test
    // begins.
    QPalette palette = m_testHint->palette();
    palette.setColor(QPalette::WindowText,
                     kind == DictionaryTestPhase::Kind::failed ? Theme::warning() : Theme::muted());
    m_testHint->setPalette(palette);
}

// Voice snippets

QWidget* WordsView::makeSnippetsSection()
{
    auto* section = new QWidget;
    auto* layout = column(section, 12);
    layout->addWidget(
        Theme::plainLabel(QStringLiteral("Voice snippets"), Theme::sectionTitle(), Theme::ink()));
    layout->addWidget(
        Theme::plainLabel(QStringLiteral("Say a short trigger to insert a longer saved phrase."),
                          Theme::font(13.5), Theme::muted()));

    auto* form = new QHBoxLayout;
    form->setSpacing(10);
    m_trigger = new QLineEdit;
    m_trigger->setPlaceholderText(QStringLiteral("Trigger, for example: my email"));
    m_trigger->setAccessibleName(QStringLiteral("Trigger"));
    applyThemeFieldBackground(m_trigger);
    m_expansion = new GrowingTextField(QStringLiteral("Text to insert"));
    m_expansion->setAccessibleName(QStringLiteral("Text to insert"));
    m_saveSnippet = new ThemedButton(QStringLiteral("Save"), ThemedButtonKind::quiet);
    // Aligned at the top because the text field grows downwards; centred, the trigger and the
    // button would move with every new line.
    form->addWidget(m_trigger, 1, Qt::AlignTop);
    form->addWidget(m_expansion, 1, Qt::AlignTop);
    form->addWidget(m_saveSnippet, 0, Qt::AlignTop);
    layout->addLayout(form);
    // Return in the trigger field saves nothing: only the button does.
    connect(m_saveSnippet, &QAbstractButton::clicked, this, &WordsView::addSnippet);

    m_snippetMessage = Theme::plainLabel(QString(), Theme::secondary(), Theme::warning());
    m_snippetMessage->hide();
    layout->addWidget(m_snippetMessage);

    m_snippetsEmpty = new InlineEmptyState(QStringLiteral("quote.bubble"),
                                           QStringLiteral("Saved snippets will appear here."));
    layout->addWidget(m_snippetsEmpty);
    auto* rows = new QWidget;
    m_snippetRows = column(rows, 0);
    layout->addWidget(rows);
    return section;
}

void WordsView::rebuildSnippets()
{
    const std::vector<VoiceSnippet>& snippets = m_model.snippets();
    m_snippetsEmpty->setVisible(snippets.empty());
    clear(m_snippetRows);
    for (const VoiceSnippet& snippet : snippets) {
        // The trigger is shown in full, while the expansion is limited to three lines, so a long
        // text does not take over the list.
        QWidget* text =
            stack({Theme::plainLabel(snippet.trigger, Theme::rowTitle(), Theme::ink()),
                   new ClampedText(snippet.expansion, Theme::secondary(), Theme::muted(), 3)},
                  3);
        auto* removeButton = new RemoveButton(QStringLiteral("Remove ") + snippet.trigger);
        // Holds the identifier by value, because the list that `snippet` refers to is replaced by
        // the handler's own last step.
        connect(removeButton, &QAbstractButton::clicked, this, [this, id = snippet.id] {
            m_model.dataStore().removeSnippet(id);
            m_model.setSnippets(m_model.dataStore().snippets());
        });
        QWidget* line = row(text, {removeButton}, 12, 0, Qt::AlignTop);
        // Replaces the zero margins set by row(). These rows have no minimum height and are
        // aligned at the top, so the space above and below comes from here.
        line->layout()->setContentsMargins(0, 10, 0, 10);
        appendRow(m_snippetRows, line, snippet.id.toString(QUuid::WithoutBraces));
    }
}

QList<QWidget*> WordsView::snippetRows() const
{
    return widgetsOf(m_snippetRows);
}

void WordsView::addSnippet()
{
    AppDataStore& store = m_model.dataStore();
    // Line breaks in the expansion are kept: toPlainText() returns them as newline characters.
    const bool saved = store.saveSnippet(m_trigger->text(), m_expansion->toPlainText());
    m_model.setSnippets(store.snippets());
    // Only a successful save empties the form; after a refusal both texts remain, with the message
    // below them.
    if (saved) {
        m_trigger->clear();
        m_expansion->clear();
    }
    setMessage(m_snippetMessage, saved ? std::nullopt : std::optional(snippetRefusal));
}
