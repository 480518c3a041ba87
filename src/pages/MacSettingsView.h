#pragma once

#include "records/TranscriptionCheckPhase.h"
#include "records/WritingSurface.h"

#include <QColor>
#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class AccountSettingsSection;
class AppModel;
class Defaults;
class ReviewArchive;
class KeyMonitor;
class QAbstractButton;
class QLabel;
class ShortcutRecorder;
class ThemeRow;
class ThemeSwitch;

// The style chooser of one kind of destination: "Use default" (no entry) and the styles; only
// "AI Prompts" offers "AI Prompt".
class SurfaceStylePicker : public QComboBox
{
    Q_OBJECT

public:
    SurfaceStylePicker(AppModel& model, WritingSurface surface, QWidget* parent = nullptr);

    static QString title(WritingSurface surface);

private:
    void choose(int index);
    void follow();

    AppModel& m_model;
    WritingSurface m_surface;
};

// The settings page: account, writing styles, dictation, permissions and the connection check,
// privacy, and the login item with the quit button. Every control reads and writes the model;
// the page keeps only whether Privacy is open and the review confirmation.
class MacSettingsView : public QWidget
{
    Q_OBJECT

public:
    // What other parts of the program add to the page once they exist; an absent one leaves its
    // part out.
    struct Components
    {
        // The "Meetings" section.
        std::function<QWidget*()> meetingsSection;
        // Account saving: the switch, "Sync now" and the status line under the switch.
        std::function<void(bool)> setWorkspaceEnabled;
        std::function<void()> syncWorkspace;
        std::function<QString()> workspaceStatus;
        // The review archive: its switch and status line.
        QPointer<ReviewArchive> review;
    };

    // `quit` asks the program to quit through its guard (a meeting recording may hold it up).
    MacSettingsView(AppModel& model, KeyMonitor& keys, std::function<void()> quit,
                    Components components = {}, QWidget* parent = nullptr);
    ~MacSettingsView() override;

    // The colour of the connection dot; none while idle or checking.
    static std::optional<QColor> transcriptionCheckTone(const TranscriptionCheckPhase& phase);

    AccountSettingsSection* accountSection() const { return m_account; }
    QComboBox* stylePicker() const { return m_stylePicker; }
    ThemeRow* styleRow() const { return m_styleRow; }
    ThemeRow* surfaceRow(WritingSurface surface) const;
    QComboBox* languagePicker() const { return m_languagePicker; }
    ShortcutRecorder* shortcutRecorder() const { return m_recorder; }
    QAbstractButton* microphoneEnable() const { return m_microphone.enable; }
    QAbstractButton* cursorEnable() const { return m_cursor.enable; }
    // Whether a permission row reads "Allowed" (else "Needed").
    bool microphoneShownAllowed() const;
    bool cursorShownAllowed() const;
    QAbstractButton* checkButton() const { return m_checkButton; }
    ThemeRow* connectionRow() const { return m_connectionRow; }
    QWidget* connectionDot() const { return m_dot; }
    QWidget* connectionSpinner() const { return m_spinner; }
    QAbstractButton* privacyToggle() const { return m_privacyToggle; }
    QWidget* privacyContent() const { return m_privacyContent; }
    QWidget* reviewBlock() const { return m_reviewBlock; }
    ThemeSwitch* reviewSwitch() const { return m_reviewSwitch; }
    ThemeSwitch* launchSwitch() const { return m_launchSwitch; }
    ThemeRow* launchRow() const { return m_launchRow; }
    bool showingPrivacy() const { return m_showingPrivacy; }
    bool confirmingReview() const { return m_confirmingReview; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* writingStyleSection();
    QWidget* surfacesSection();
    QWidget* dictationSection();
    QWidget* permissionsSection();
    QWidget* privacyGroup();
    QWidget* appSection();
    struct PermissionWidgets
    {
        QWidget* allowed = nullptr;
        QWidget* needed = nullptr;
        QAbstractButton* enable = nullptr;
    };
    QWidget* permissionContent(PermissionWidgets& widgets, std::function<void()> action);

    void followAccount();
    void followStyle();
    void followSurfaces();
    void followPermissions();
    void followConnection();
    void followLaunch();
    void followReview();
    void setShowingPrivacy(bool showing);
    void reviewToggled(bool on);

    AppModel& m_model;
    std::function<void()> m_quit;
    Components m_components;

    AccountSettingsSection* m_account = nullptr;
    QComboBox* m_stylePicker = nullptr;
    ThemeRow* m_styleRow = nullptr;
    QList<ThemeRow*> m_surfaceRows;
    ShortcutRecorder* m_recorder = nullptr;
    QComboBox* m_languagePicker = nullptr;
    ThemeSwitch* m_fieldMicrophone = nullptr;
    PermissionWidgets m_microphone;
    PermissionWidgets m_cursor;
    ThemeRow* m_connectionRow = nullptr;
    QWidget* m_dot = nullptr;
    QWidget* m_spinner = nullptr;
    QAbstractButton* m_checkButton = nullptr;
    QAbstractButton* m_privacyToggle = nullptr;
    QWidget* m_privacyContent = nullptr;
    ThemeSwitch* m_contextAssist = nullptr;
    ThemeSwitch* m_replyAssist = nullptr;
    QWidget* m_reviewBlock = nullptr;
    ThemeRow* m_reviewRow = nullptr;
    ThemeSwitch* m_reviewSwitch = nullptr;
    ThemeSwitch* m_launchSwitch = nullptr;
    ThemeRow* m_launchRow = nullptr;

    bool m_confirmingReview = false;
    bool m_showingPrivacy = false;
};
