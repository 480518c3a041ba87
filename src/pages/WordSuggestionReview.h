#pragma once

#include "words/WordSuggestion.h"

#include <QDialog>

#include <functional>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The sheet that settles one spelling of the personal dictionary: the spelling, and which of
// the heard versions on offer are corrected to it. It knows nothing of the dictionary: `save` is
// given the spelling as typed and the ticked forms in their order, and answers whether they were
// saved. A refused save keeps the sheet open with its message.
class WordSuggestionReview : public QDialog
{
    Q_OBJECT

public:
    using Save = std::function<bool(const QString& spelling, const QStringList& forms)>;

    WordSuggestionReview(const WordSuggestion& suggestion, Save save, bool allowsEmptySelection,
                         QWidget* parent = nullptr);

    static inline const QString saveFailedMessage = QStringLiteral(
        "Couldn’t save this spelling. Use a unique spelling and up to 8 heard versions. Your "
        "dictionary holds 120 words.");

    // The parts, for tests.
    QLineEdit* spellingField() const { return m_spelling; }
    const QList<QCheckBox*>& formToggles() const { return m_toggles; }
    // Null when the suggestion has no example.
    QToolButton* exampleDisclosure() const { return m_disclosure; }
    QLabel* exampleLabel() const { return m_example; }
    QLabel* errorLabel() const { return m_error; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QAbstractButton* saveButton() const { return m_save; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void saveSpelling();

    WordSuggestion m_suggestion;
    Save m_saveAction;
    bool m_allowsEmptySelection;
    QLineEdit* m_spelling;
    QList<QCheckBox*> m_toggles;
    QToolButton* m_disclosure = nullptr;
    QLabel* m_example = nullptr;
    QLabel* m_error;
    QAbstractButton* m_cancel;
    QAbstractButton* m_save;
};
