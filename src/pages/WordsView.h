#pragma once

#include "records/PersonalDictionaryEntry.h"
#include "ui/ThemedButton.h"
#include "words/WordSuggestion.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <optional>

class AppModel;
class ClampedText;
class DetailPage;
class InlineEmptyState;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class WordSuggestionReview;

// The small remove button of the words page's rows: an "xmark" in a 24 x 24 square that is
// clickable as a whole; its label is its accessible name.
class RemoveButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit RemoveButton(const QString& label, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A wrapping text field that grows from one to four lines, then scrolls; drawn like the themed
// fields (field fill, line border, radius 8) around an editor inset 12 at the sides and 9 above
// and below.
class GrowingTextField : public QWidget
{
    Q_OBJECT

public:
    static constexpr int maxLines = 4;

    explicit GrowingTextField(const QString& placeholder, QWidget* parent = nullptr);

    QString toPlainText() const { return m_editor->toPlainText(); }
    void setPlainText(const QString& text) { m_editor->setPlainText(text); }
    void clear() { m_editor->clear(); }
    QTextEdit* editor() const { return m_editor; }
    // Lines shown at once (1 to 4).
    int visibleLines() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void fitHeight();

    QTextEdit* m_editor;
};

// The words page: spellings proposed from the recent dictations, the personal dictionary with
// its form, voice test and saved spellings, and the voice snippets. It keeps only its fields and
// flags; the data lives in the model and its store. Rows follow the model's changes in place,
// and no change touches the fields.
class WordsView : public QWidget
{
    Q_OBJECT

public:
    explicit WordsView(AppModel& model, QWidget* parent = nullptr);
    ~WordsView() override;

    static inline const QString wordRefusal =
        QStringLiteral("Enter a new spelling, or add a different heard-as phrase.");
    static inline const QString snippetRefusal =
        QStringLiteral("Add both a trigger and the text it should insert.");
    static constexpr int collapsedSuggestions = 4;

    // The parts, for tests.
    DetailPage* page() const { return m_page; }
    QWidget* suggestionsSection() const { return m_suggestionsSection; }
    QLabel* suggestionCount() const { return m_count; }
    ThemedButton* expandButton() const { return m_expand; }
    QList<QWidget*> suggestionRows() const;
    QLineEdit* wordField() const { return m_word; }
    QLineEdit* spokenFormField() const { return m_spokenForm; }
    QAbstractButton* addButton() const { return m_add; }
    QLabel* wordMessageLabel() const { return m_wordMessage; }
    ThemedButton* testButton() const { return m_test; }
    QLabel* testHint() const { return m_testHint; }
    InlineEmptyState* spellingsEmptyState() const { return m_spellingsEmpty; }
    QList<QWidget*> spellingRows() const;
    QLineEdit* triggerField() const { return m_trigger; }
    GrowingTextField* expansionField() const { return m_expansion; }
    QAbstractButton* snippetSaveButton() const { return m_saveSnippet; }
    QLabel* snippetMessageLabel() const { return m_snippetMessage; }
    InlineEmptyState* snippetsEmptyState() const { return m_snippetsEmpty; }
    QList<QWidget*> snippetRows() const;
    // The sheet while it is open, else null.
    WordSuggestionReview* sheet() const;
    const std::optional<WordSuggestion>& reviewing() const { return m_reviewing; }
    const std::optional<PersonalDictionaryEntry>& editingEntry() const { return m_editingEntry; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeSuggestionsSection();
    QWidget* makeSpellingsSection();
    QWidget* makeSnippetsSection();
    void rebuildSuggestions();
    void rebuildSpellings();
    void rebuildSnippets();
    void updateDictionaryTest();
    void addWord();
    void addSnippet();
    void dismiss(const WordSuggestion& suggestion);
    void review(const WordSuggestion& suggestion);
    void edit(const PersonalDictionaryEntry& entry);
    void openSheet(WordSuggestionReview* sheet);
    bool saveSuggestion(const QString& spelling, const QStringList& forms);
    void leave();
    std::optional<QString> dictionaryTestMessage() const;

    AppModel& m_model;
    QPointer<AppModel> m_modelGuard;
    DetailPage* m_page;
    QWidget* m_suggestionsSection = nullptr;
    QLabel* m_count = nullptr;
    QVBoxLayout* m_suggestionRows = nullptr;
    ThemedButton* m_expand = nullptr;
    QLineEdit* m_word = nullptr;
    QLineEdit* m_spokenForm = nullptr;
    ThemedButton* m_add = nullptr;
    QLabel* m_wordMessage = nullptr;
    ThemedButton* m_test = nullptr;
    QLabel* m_testHint = nullptr;
    InlineEmptyState* m_spellingsEmpty = nullptr;
    QVBoxLayout* m_spellingRows = nullptr;
    QLineEdit* m_trigger = nullptr;
    GrowingTextField* m_expansion = nullptr;
    ThemedButton* m_saveSnippet = nullptr;
    QLabel* m_snippetMessage = nullptr;
    InlineEmptyState* m_snippetsEmpty = nullptr;
    QVBoxLayout* m_snippetRows = nullptr;
    QPointer<WordSuggestionReview> m_sheet;
    std::optional<WordSuggestion> m_reviewing;
    std::optional<PersonalDictionaryEntry> m_editingEntry;
    bool m_showAllSuggestions = false;
    bool m_shown = false;
};
