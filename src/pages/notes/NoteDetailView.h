#pragma once

#include "notes/processing/NoteQuestion.h"
#include "notes/processing/NoteTab.h"
#include "notes/store/Note.h"
#include "pages/notes/NoteHighlightsTab.h"
#include "pages/notes/NoteSummaryTab.h"
#include "pages/notes/NoteTranscriptTab.h"
#include "pages/notes/NotesActions.h"
#include "pages/notes/PlayerSnapshot.h"
#include "pages/notes/SpeakerNamesSheet.h"
#include "platform/Timestamp.h"

#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Clipboard;
class NotesModel;
class NotePlayer;
class PageScroll;
class PlayerBar;
class QAbstractButton;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QVBoxLayout;

// The page of one note: toolbar, title with rename in place, meta line, status banner, tabs,
// the chosen tab's content and the player bar. It shows the snapshots it is handed and asks
// for every change through the action record; the player it drives directly.
class NoteDetailView : public QWidget
{
    Q_OBJECT

public:
    // What the page is shown with; handed again whenever the controller publishes.
    struct Snapshot
    {
        Note note;
        NoteTab tab = NoteTab::summary;
        bool isWorking = false;
        std::optional<QString> toast;
        Timestamp now = Timestamp::fromUnixSeconds(0);
        std::vector<NoteQuestion> questions;
    };

    struct Services
    {
        NotePlayer* player = nullptr;
        Clipboard* clipboard = nullptr;
        // Where the save dialog opens.
        QString documentsFolder;
        // Where a save starts when the Documents folder does not exist.
        QString homeFolder = QDir::homePath();
        // Replaces the save dialog in tests: the chosen path, empty when cancelled.
        std::function<QString(QWidget* parent, const QString& suggested)> chooseFile;
    };

    NoteDetailView(Snapshot snapshot, NotesActions actions, Services services,
                   std::function<void()> onBack, std::function<void(NoteTab)> setTab,
                   QWidget* parent = nullptr);
    ~NoteDetailView() override;

    // The page of one note of the controller, following the controller's signals for that
    // note: what the notes screen's page factory makes.
    static NoteDetailView* follow(NotesModel& notes, const QUuid& noteID,
                                  const NotesActions& actions, std::function<Timestamp()> now,
                                  Services services);
    // The notes screen's page factory: pages that copy through `clipboard` and save into the
    // user's Documents folder.
    static std::function<QWidget*(NotesModel&, const QUuid&, const NotesActions&,
                                  std::function<Timestamp()>)>
    factory(Clipboard* clipboard);
    // The controller's state for one note; none when the note is gone.
    static std::optional<Snapshot> snapshotOf(const NotesModel& notes, const QUuid& noteID,
                                              Timestamp now);

    void setSnapshot(Snapshot snapshot);
    const Snapshot& snapshot() const { return m_snapshot; }

    static QString progressText(const Note& note);
    static QString tabTitle(NoteTab tab, const Note& note);

    // The more-actions menu as it would open now.
    std::unique_ptr<QMenu> makeMenu();
    void beginRename();
    void commitRename();
    void cancelRename();

    bool editingTitle() const { return m_editingTitle; }
    QLabel* titleLabel() const { return m_title; }
    QLineEdit* titleField() const { return m_titleField; }
    QWidget* banner() const { return m_banner; }
    QAbstractButton* backButton() const { return m_back; }
    QAbstractButton* copyButton() const { return m_copy; }
    QAbstractButton* shareButton() const { return m_share; }
    QAbstractButton* moreButton() const { return m_more; }
    QLabel* toastLabel() const { return m_toast; }
    QList<QAbstractButton*> tabButtons() const { return m_tabButtons; }
    PlayerBar* playerBar() const { return m_playerBar; }
    NoteSummaryTab* summaryTab() const { return m_summary; }
    NoteTranscriptTab* transcriptTab() const { return m_transcript; }
    NoteHighlightsTab* highlightsTab() const { return m_highlights; }
    PageScroll* scroll() const { return m_scroll; }
    // The confirmation or sheet open now; null when none is.
    QMessageBox* confirmation() const { return m_confirmation; }
    SpeakerNamesSheet* speakerSheet() const { return m_speakerSheet; }
    std::unique_ptr<QMenu> makeShareMenu();

    enum class Confirm
    {
        deleteNote,
        removeAudio,
        restore
    };
    void confirm(Confirm which);
    void renameSpeakers();

private:
    void buildToolbar(QVBoxLayout* page);
    void popUp(std::unique_ptr<QMenu> menu, QWidget* anchor);
    void refresh();
    void refreshToolbar();
    void refreshHeader();
    void refreshBanner();
    void refreshTabs();
    void showTab();
    void refreshPlayerBar();
    void playerChanged();
    bool eventFilter(QObject* watched, QEvent* event) override;
    PlayerSnapshot readPlayer() const;
    // The summary groups and whether the note can be questioned read every passage: for a long
    // note they are worked out on the page's own thread, once per change of what they read.
    void derive();
    bool derivedCurrent() const;
    NoteSummaryTab::Groups groups() const;
    bool canAsk() const;

    struct Derived
    {
        std::vector<NoteTurn> turns;
        std::optional<HostedSummary> summary;
        qint64 durationMs = 0;
        NoteState state = NoteState::ready;
        std::vector<SummaryGroup> groups;
        bool canAsk = false;
    };
    std::optional<Derived> m_derived;
    bool m_deriving = false;
    QThreadPool m_pool;

    Snapshot m_snapshot;
    NotesActions m_actions;
    Services m_services;
    std::function<void()> m_onBack;
    std::function<void(NoteTab)> m_setTab;
    PlayerSnapshot m_player;

    bool m_editingTitle = false;
    QString m_titleDraft;

    QAbstractButton* m_back = nullptr;
    QLabel* m_toast = nullptr;
    QAbstractButton* m_copy = nullptr;
    QAbstractButton* m_share = nullptr;
    QAbstractButton* m_more = nullptr;
    QLabel* m_title = nullptr;
    QLineEdit* m_titleField = nullptr;
    QLabel* m_meta = nullptr;
    QVBoxLayout* m_bannerBox = nullptr;
    QWidget* m_banner = nullptr;
    QList<QAbstractButton*> m_tabButtons;
    PageScroll* m_scroll = nullptr;
    QWidget* m_content = nullptr;
    std::optional<NoteTab> m_shownTab;
    QPointer<NoteSummaryTab> m_summary;
    QPointer<NoteTranscriptTab> m_transcript;
    QPointer<NoteHighlightsTab> m_highlights;
    PlayerBar* m_playerBar = nullptr;
    QPointer<QMessageBox> m_confirmation;
    QPointer<SpeakerNamesSheet> m_speakerSheet;
    QPointer<QFileDialog> m_saveDialog;
};
