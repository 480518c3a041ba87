#pragma once

#include "app/HomeStep.h"
#include "ui/Placeholders.h"

#include <QWidget>

#include <functional>
#include <optional>

class ClampedText;
class QAbstractButton;
class QLabel;
class QPlainTextEdit;
class ThemedButton;

// What the home page's buttons do.
struct HomeActions
{
    std::function<void()> primary;
    std::function<void()> secondary;
    std::function<void()> copyLastTranscript;
};

// The home page drawn from plain values: the status panel of the setup step with its one
// primary action, the practice field and the latest transcript. Changing the values updates
// the widgets in place; the practice text is the page's own and survives every change.
class HomeContent : public QWidget
{
    Q_OBJECT

public:
    struct Values
    {
        HomeStep step;
        std::optional<QString> notice;
        bool noticeIsError = false;
        QString lastTranscript;
        QString shortcut; // the dictation shortcut's display name
        friend bool operator==(const Values&, const Values&) = default;
    };

    // The step's look and texts; `shortcut` is the dictation shortcut's display name.
    static QString symbol(const HomeStep& step);
    static Chip::Tone tone(const HomeStep& step);
    static QString title(const HomeStep& step);
    static QString detail(const HomeStep& step, const QString& shortcut);
    // None: the step has no primary button.
    static std::optional<QString> primaryTitle(const HomeStep& step);
    static QString placeholder(const HomeStep& step, const QString& shortcut);

    HomeContent(const Values& values, HomeActions actions, QWidget* parent = nullptr);

    void setValues(const Values& values);
    const Values& values() const { return m_values; }

    QString testText() const;
    void setTestText(const QString& text);

    // Called with true when the practice field gains the focus and false when it loses it.
    std::function<void(bool)> onTestFieldFocusChanged;

    // The parts, for tests.
    QLabel* titleLabel() const { return m_title; }
    QLabel* detailLabel() const { return m_detail; }
    // The plain notice line, or the issue line of an error; null when not shown.
    QLabel* noticeLabel() const;
    InlineIssue* noticeIssue() const;
    ThemedButton* primaryButton() const { return m_primary; }
    QAbstractButton* secondaryLink() const { return m_secondary; }
    QPlainTextEdit* practiceField() const { return m_editor; }
    QLabel* placeholderLabel() const { return m_placeholder; }
    QAbstractButton* clearButton() const { return m_clear; }
    QWidget* transcriptBlock() const { return m_transcriptBlock; }
    ClampedText* transcriptText() const { return m_transcript; }
    QAbstractButton* copyButton() const { return m_copy; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class StepIcon;

    QWidget* buildStatusPanel();
    QWidget* buildPracticeBlock();
    QWidget* buildTranscriptBlock();
    void applyStep();
    void applyNotice();
    void applyPractice();
    void placePracticeOverlays();

    Values m_values;
    HomeActions m_actions;

    StepIcon* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_detail = nullptr;
    QWidget* m_noticeSlot = nullptr;
    QWidget* m_notice = nullptr;
    QWidget* m_buttonRow = nullptr;
    ThemedButton* m_primary = nullptr;
    QAbstractButton* m_secondary = nullptr;
    QWidget* m_practiceFrame = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QLabel* m_placeholder = nullptr;
    QAbstractButton* m_clear = nullptr;
    QWidget* m_transcriptBlock = nullptr;
    ClampedText* m_transcript = nullptr;
    QAbstractButton* m_copy = nullptr;
};
