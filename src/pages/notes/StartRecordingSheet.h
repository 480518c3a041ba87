#pragma once

#include "notes/store/NoteSource.h"

#include <QAbstractButton>
#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;
class InlineIssue;
class ThemedButton;

// One of the sheet's two cards: radio mark, title and detail; the whole card is the button.
class SourceChoice : public QAbstractButton
{
    Q_OBJECT

public:
    SourceChoice(NoteSource source, const QString& title, const QString& detail,
                 QWidget* parent = nullptr);

    NoteSource source() const { return m_source; }
    void setDetail(const QString& detail);
    QLabel* detailLabel() const { return m_detail; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The arrow keys go to the sheet, which moves the choice, as in a radio group.
    void keyPressEvent(QKeyEvent* event) override;

private:
    NoteSource m_source;
    QLabel* m_detail;
};

// Asks what is being recorded before a meeting recording starts: a call on this computer or
// the room. It keeps only the choice; the controller opens it, runs the start and closes it.
// Escape and the window's close button ask to cancel (the controller ignores that while a start
// runs); Return starts.
class StartRecordingSheet : public QDialog
{
    Q_OBJECT

public:
    static constexpr int sheetWidth = 460;
    static inline const QString callTitle = QStringLiteral("A call on this computer");
    static inline const QString roomTitle = QStringLiteral("This room");
    static inline const QString callDetail =
        QStringLiteral("Your microphone and the computer’s audio. Works with Zoom, Google Meet, "
                       "Teams and anything else that plays sound.");
    static inline const QString roomDetail =
        QStringLiteral("Your microphone only. For in-person meetings, lectures and voice memos.");
    static inline const QString consentText =
        QStringLiteral("Let people know you’re recording. It’s required in many places.");

    struct Inputs
    {
        bool systemAudioSupported = true;
        std::optional<QString> problem;
        bool isStarting = false;
        friend bool operator==(const Inputs&, const Inputs&) = default;
    };

    // `unsupportedDetail` is the call card's detail when this computer's audio cannot be
    // recorded.
    StartRecordingSheet(NoteSource preselected, QString unsupportedDetail,
                        std::function<void(NoteSource)> onStart, std::function<void()> onCancel,
                        QWidget* parent = nullptr);

    void setInputs(const Inputs& inputs);
    const Inputs& inputs() const { return m_inputs; }
    NoteSource source() const { return m_source; }

    SourceChoice* choice(NoteSource source) const;
    ThemedButton* startButton() const { return m_start; }
    ThemedButton* cancelButton() const { return m_cancel; }
    // Null while there is no problem.
    InlineIssue* problemView() const { return m_problem; }

    // Escape: a request to cancel, never a close of its own.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void choose(NoteSource source);
    void requestStart();
    void requestCancel();

    std::function<void(NoteSource)> m_onStart;
    std::function<void()> m_onCancel;
    QString m_unsupportedDetail;
    NoteSource m_source;
    Inputs m_inputs;
    SourceChoice* m_call;
    SourceChoice* m_room;
    QVBoxLayout* m_problemSlot;
    InlineIssue* m_problem = nullptr;
    ThemedButton* m_cancel;
    ThemedButton* m_start;
};
