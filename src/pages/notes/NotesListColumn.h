#pragma once

#include "notes/store/ListedNote.h"
#include "notes/store/NotesStore.h"
#include "ui/Placeholders.h"

#include <QAbstractButton>
#include <QSet>
#include <QTimeZone>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class ClampedText;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class PageScroll;
class ThemedButton;

// One note of the list: title (two lines at most), meta line with a state chip, and preview;
// the note being recorded shows a running clock in their place. A click anywhere selects it.
class NoteRow : public QAbstractButton
{
    Q_OBJECT

public:
    struct Chip
    {
        QString text;
        ::Chip::Tone tone;
        friend bool operator==(const Chip&, const Chip&) = default;
    };
    // What the row shows, worked out by the column.
    struct Content
    {
        QString title;
        QString meta;
        std::optional<Chip> chip; // none on the live row
        QString preview;          // empty on the live row
        bool live = false;
        bool selected = false;
        friend bool operator==(const Content&, const Content&) = default;
    };

    NoteRow(const QUuid& noteID, const Content& content, QWidget* parent = nullptr);

    const QUuid& noteID() const { return m_noteID; }
    const Content& content() const { return m_content; }
    void setContent(const Content& content);
    bool isSelected() const { return m_content.selected; }

    QLabel* metaLabel() const { return m_meta; }
    ::Chip* chip() const { return m_chip; }
    ClampedText* previewText() const { return m_preview; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    QUuid m_noteID;
    Content m_content;
    ClampedText* m_title;
    QWidget* m_liveMark;
    QLabel* m_meta;
    ::Chip* m_chip = nullptr;
    QWidget* m_chipSlot;
    ClampedText* m_preview;
};

// The list of meetings: header with the record button, search field, and the notes in day
// sections (the recorded note alone under "Now"). It draws what it is given; the search text
// goes back through onSearch and the controller filters the notes.
class NotesListColumn : public QWidget
{
    Q_OBJECT

public:
    struct LiveRecording
    {
        QUuid noteID;
        qint64 elapsedMs = 0;
        friend bool operator==(const LiveRecording&, const LiveRecording&) = default;
    };
    struct Inputs
    {
        std::vector<ListedNote> notes;
        std::optional<QUuid> selectedID;
        QString search;
        std::optional<LiveRecording> recording;
        QSet<QUuid> workingIDs;
        Timestamp now;
        QTimeZone zone = QTimeZone::systemTimeZone();
        NotesStore::LeftOut leftOut;
    };

    static inline const QString emptyText =
        QStringLiteral("Record a meeting, interview or conversation to get started.");
    static inline const QString noMatchText = QStringLiteral("No meetings match that search.");

    NotesListColumn(std::function<void()> onRecord, std::function<void(const QUuid&)> onSelect,
                    std::function<void(const QString&)> onSearch, QWidget* parent = nullptr);

    // Updates in place: when the sections and their notes stay the same, rows only change
    // their texts (the live clock once a second).
    void setInputs(Inputs inputs);

    // "3:05 PM", with " · " and the duration when there is one.
    static QString metaText(const ListedNote& note, const QTimeZone& zone);
    static NoteRow::Chip stateChip(const ListedNote& note, const QSet<QUuid>& workingIDs);
    // The live row's clock line: "Recording · 12:03".
    static QString liveMetaText(qint64 elapsedMs);
    // What the list says of the notes it leaves out, and what mends it; empty when none are.
    static QString leftOutText(const NotesStore::LeftOut& leftOut);

    ThemedButton* recordButton() const { return m_record; }
    QLineEdit* searchField() const { return m_search; }
    // Null while there are notes.
    QLabel* emptyLabel() const { return m_empty; }
    // The notice above the list; null while no note is left out.
    QWidget* leftOutNotice() const { return m_leftOutNotice; }
    QList<NoteRow*> rows() const;
    NoteRow* row(const QUuid& noteID) const;
    QStringList sectionTitles() const;
    // How many times the sections were laid out anew.
    int rebuilds() const { return m_rebuilds; }

private:
    void updateRecordButton(bool recording);
    void showLeftOut(const QString& text);
    NoteRow::Content rowContent(const ListedNote& note) const;
    void rebuild();

    std::function<void(const QUuid&)> m_onSelect;
    Inputs m_inputs;
    ThemedButton* m_record;
    QLineEdit* m_search;
    QVBoxLayout* m_contentLayout;
    QVBoxLayout* m_leftOutLayout;
    QWidget* m_leftOutNotice = nullptr;
    QString m_leftOutText;
    QLabel* m_empty = nullptr;
    PageScroll* m_scroll = nullptr;
    QList<QLabel*> m_headings;
    QList<NoteRow*> m_rows;
    // The cut shown: section titles with their note ids.
    std::vector<std::pair<QString, std::vector<QUuid>>> m_shape;
    int m_rebuilds = 0;
};
