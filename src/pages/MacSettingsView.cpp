/*
 * Builds the settings page from the application model and keeps the two in step. The section
 * functions create the widgets and wire user input to the model's setters; the model's change
 * signals then run the follow functions, which read the model again and update the widgets. Order
 * matters in the constructor: the recorder must exist before the dictation section configures it,
 * and the sections before the follow functions, which dereference their widgets. The review
 * archive has a path of its own: its block is built only when an archive is handed in, and
 * switching it on waits for a confirmation dialog.
 */
#include "pages/MacSettingsView.h"

#include "app/AppModel.h"
#include "pages/AccountActions.h"
#include "pages/AccountSettingsSection.h"
#include "pages/ThemeSwitch.h"
#include "panels/ShortcutRecorder.h"
#include "platform/Defaults.h"
#include "service/HostedClient.h"
#include "sync/ReviewArchive.h"
#include "ui/PageFrame.h"
#include "ui/Placeholders.h"
#include "ui/Spinner.h"
#include "ui/Theme.h"
#include "ui/ThemedButton.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Names one page for both the test whether it can be opened and the call that opens it, so the
// "Enable" button is offered for the same page it leads to.
const QString microphoneAnchor = QStringLiteral("Privacy_Microphone");
// Stands in the review row while the archive's status is empty, and as its text until the first
// followReview.
const QString noUploads = QStringLiteral("No uploads yet");

// The box has no visible label of its own, so the name goes to assistive technology. The width
// matches SurfaceStylePicker's, which keeps the choosers of both style sections equally wide. The
// caller fills the box and connects it.
QComboBox* picker(const QString& label)
{
    auto* box = new QComboBox;
    box->setAccessibleName(label);
    box->setFixedWidth(150);
    return box;
}

// Lays the items out in one row, each centred vertically. The layout makes them children of the
// returned widget, which then owns them. Hidden items take up no room, so a caller can put in
// alternatives and show only the ones that apply.
QWidget* hbox(int spacing, const QList<QWidget*>& items)
{
    auto* widget = new QWidget;
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (QWidget* item : items)
        row->addWidget(item, 0, Qt::AlignVCenter);
    return widget;
}

// The connection indicator's dot, 7 by 7.
class Dot : public QWidget
{
public:
    Dot() { setFixedSize(7, 7); }
    // Only stores the colour and schedules a repaint. followConnection calls it when the phase has
    // a tone and hides the dot otherwise.
    void setColor(const QColor& color)
    {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor m_color;
};

// The Privacy group's title: a chevron and the word, which opens and closes the group.
class DisclosureButton : public QAbstractButton
{
public:
    // Being checkable, the button holds the open state itself: checked means open, and its toggled
    // signal drives setShowingPrivacy.
    explicit DisclosureButton(const QString& title)
    {
        setText(title);
        setCheckable(true);
        setFont(Theme::sectionTitle());
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
    }
    // The width leaves 18 pixels for the chevron, where paintEvent starts the text, and 4 more
    // after the text. A word 50 pixels wide gives 72.
    QSize sizeHint() const override
    {
        return {fontMetrics().horizontalAdvance(text()) + 22, fontMetrics().height() + 6};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The chevron is placed around the vertical middle. At a height of 26, mid is 13, and the
        // open form runs from (2, 10.5) down to (6, 15.5) and up to (10, 10.5); the closed form
        // points right, with its tip at (8.5, 13).
        const qreal mid = height() / 2.0;
        QPainterPath chevron;
        if (isChecked()) {
            chevron.moveTo(2, mid - 2.5);
            chevron.lineTo(6, mid + 2.5);
            chevron.lineTo(10, mid - 2.5);
        } else {
            chevron.moveTo(4, mid - 4);
            chevron.lineTo(8.5, mid);
            chevron.lineTo(4, mid + 4);
        }
        painter.setPen(QPen(Theme::muted(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(chevron);
        painter.setPen(Theme::ink());
        painter.drawText(rect().adjusted(18, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// Takes one snapshot for the account section, used both when it is built and on later account
// changes. The status line comes from the component when one is supplied and from the account
// model otherwise, so both moments choose the same source.
AccountSettingsSection::Values accountValues(const AppModel& model,
                                             const MacSettingsView::Components& components)
{
    const AccountModel& account = model.account();
    AccountSettingsSection::Values values;
    values.state = account.state();
    values.notice = account.notice();
    values.keychainLocked = account.keychainLocked();
    values.isWorking = account.isWorking();
    values.workspaceEnabled = account.workspaceEnabled();
    values.workspaceStatus =
        components.workspaceStatus ? components.workspaceStatus() : account.workspaceStatus();
    return values;
}

} // namespace

// Each item carries its style as an integer, with -1 for "Use default". choose and follow
// translate between that number and the model's map, in which a surface without an entry uses the
// default.
SurfaceStylePicker::SurfaceStylePicker(AppModel& model, WritingSurface surface, QWidget* parent)
    : QComboBox(parent)
    , m_model(model)
    , m_surface(surface)
{
    setAccessibleName(title(surface));
    setFixedWidth(150);
    addItem(QStringLiteral("Use default"), -1);
    for (DictationStyle style : allCases<DictationStyle>()) {
        // The prompt style is left out for the other surfaces, so item positions differ between
        // pickers. Code must go by the item data, not by the index.
        if (style == DictationStyle::prompt && surface != WritingSurface::ai)
            continue;
        // The leading colons are needed: inside this class, title names the member that takes a
        // surface and hides the free function that takes a style.
        addItem(::title(style), int(style));
    }
    follow();
    // activated is emitted only when the user picks an item, so the index that follow sets does
    // not come back as a choice.
    connect(this, &QComboBox::activated, this, &SurfaceStylePicker::choose);
    connect(&model, &AppModel::surfaceStylesChanged, this, &SurfaceStylePicker::follow);
}

QString SurfaceStylePicker::title(WritingSurface surface)
{
    switch (surface) {
    case WritingSurface::email:
        return QStringLiteral("Email");
    case WritingSurface::messaging:
        return QStringLiteral("Messages");
    case WritingSurface::slack:
        return QStringLiteral("Work chats");
    case WritingSurface::ai:
        return QStringLiteral("AI Prompts");
    }
    // Reached only for a value outside the cases above; the title is then empty.
    return {};
}

// Turns the item data back into an optional style. "Use default" gives -1, which becomes nullopt;
// 0 or more becomes the style with that number. Style numbers must therefore never be negative.
void SurfaceStylePicker::choose(int index)
{
    const int raw = itemData(index).toInt();
    const std::optional<DictationStyle> style =
        raw < 0 ? std::nullopt : std::optional<DictationStyle>(DictationStyle(raw));
    // Stored first, then published: the model does not write this map itself.
    m_model.dataStore().setStyle(style, m_surface);
    m_model.setSurfaceStyle(m_surface, style);
}

// Looks up the surface and selects the item with the matching number. With no entry the number is
// -1, which finds "Use default". A stored style that this picker does not offer is not found, and
// findData's -1 then leaves the box with no selection.
void SurfaceStylePicker::follow()
{
    const auto found = m_model.surfaceStyles().find(m_surface);
    const int raw = found == m_model.surfaceStyles().end() ? -1 : int(found->second);
    const QSignalBlocker blocker(this);
    setCurrentIndex(findData(raw));
}

MacSettingsView::MacSettingsView(AppModel& model, KeyMonitor& keys, std::function<void()> quit,
                                 Components components, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_quit(std::move(quit))
    , m_components(std::move(components))
{
    // Starts from the account model's own actions and replaces only those for which a component
    // was supplied.
    AccountActions actions = AccountActions::live(model.account());
    if (m_components.setWorkspaceEnabled)
        actions.setWorkspaceEnabled = m_components.setWorkspaceEnabled;
    if (m_components.syncWorkspace)
        actions.syncWorkspace = m_components.syncWorkspace;
    m_account = new AccountSettingsSection(accountValues(model, m_components), actions);

    // Created here rather than in dictationSection, because it needs the key monitor, which the
    // page does not keep. It must come before the list below, whose dictationSection call
    // dereferences it.
    m_recorder = new ShortcutRecorder(keys, model.shortcut(), QStringLiteral("dictation"));
    // The entries of a braced list are evaluated from left to right. The section functions also
    // fill the member pointers that the follow functions use later.
    QList<QWidget*> content{new PageHeader(QStringLiteral("Settings"), std::nullopt), m_account,
                            writingStyleSection(), surfacesSection(), dictationSection()};
    // An optional section takes its place between dictation and permissions.
    if (m_components.meetingsSection)
        content.append(m_components.meetingsSection());
    content << permissionsSection() << privacyGroup() << appSection();
    auto* page = new DetailPage(content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);

    // Connected once the widgets exist, since the handlers dereference them.
    connect(&model, &AppModel::accountChanged, this, &MacSettingsView::followAccount);
    connect(&model, &AppModel::styleChanged, this, &MacSettingsView::followStyle);
    connect(&model, &AppModel::surfaceStylesChanged, this, &MacSettingsView::followSurfaces);
    connect(&model, &AppModel::shortcutChanged, this,
            [this] { m_recorder->setShortcut(m_model.shortcut()); });
    connect(&model, &AppModel::hotKeyErrorChanged, this,
            [this] { m_recorder->setError(m_model.hotKeyError()); });
    connect(&model, &AppModel::languageChanged, this, [this] {
        const QSignalBlocker blocker(m_languagePicker);
        m_languagePicker->setCurrentIndex(m_languagePicker->findData(int(m_model.language())));
    });
    connect(&model, &AppModel::fieldMicrophoneEnabledChanged, this,
            [this] { m_fieldMicrophone->setOn(m_model.fieldMicrophoneEnabled()); });
    connect(&model, &AppModel::microphoneGrantedChanged, this, &MacSettingsView::followPermissions);
    connect(&model, &AppModel::accessibilityGrantedChanged, this,
            &MacSettingsView::followPermissions);
    connect(&model, &AppModel::transcriptionCheckPhaseChanged, this,
            &MacSettingsView::followConnection);
    connect(&model, &AppModel::hasCredentialChanged, this, &MacSettingsView::followConnection);
    connect(&model, &AppModel::contextAssistChanged, this,
            [this] { m_contextAssist->setOn(m_model.contextAssist()); });
    connect(&model, &AppModel::replyAssistChanged, this,
            [this] { m_replyAssist->setOn(m_model.replyAssist()); });
    connect(&model, &AppModel::launchAtLoginEnabledChanged, this, &MacSettingsView::followLaunch);
    connect(&model, &AppModel::launchAtLoginErrorChanged, this, &MacSettingsView::followLaunch);

    // Signals report only later changes, so the present state is read once here. Until then the
    // permission rows have both chips unhidden, and the connection row has both its spinner and
    // its dot.
    followStyle();
    followSurfaces();
    followPermissions();
    followConnection();
    followLaunch();
    followReview();
    // What stands in the login entry's place may have been mended since the last look.
    m_model.lookAtLaunchAtLogin();
}

MacSettingsView::~MacSettingsView() = default;

// An empty result means that the dot is not shown at all; followConnection hides it in that case.
std::optional<QColor> MacSettingsView::transcriptionCheckTone(const TranscriptionCheckPhase& phase)
{
    switch (phase.kind()) {
    case TranscriptionCheckPhase::Kind::ready:
        return Theme::success();
    case TranscriptionCheckPhase::Kind::failed:
        return Theme::warning();
    case TranscriptionCheckPhase::Kind::idle:
    case TranscriptionCheckPhase::Kind::checking:
        break;
    }
    return std::nullopt;
}

// Uses the surface's number as a position in the list, so the enum values must count up from 0 in
// the order of allCases. A number outside the list gives a null pointer.
ThemeRow* MacSettingsView::surfaceRow(WritingSurface surface) const
{
    return m_surfaceRows.value(int(surface));
}

// isHidden tells whether this chip itself was hidden, whereas isVisible would also be false
// whenever the page or its window is not on screen. The answer therefore holds before the page is
// first shown.
bool MacSettingsView::microphoneShownAllowed() const
{
    return !m_microphone.allowed->isHidden();
}

bool MacSettingsView::cursorShownAllowed() const
{
    return !m_cursor.allowed->isHidden();
}

void MacSettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Only a show made by the program prepares the target and reads the archive again.
    if (event->spontaneous())
        return;
    m_model.prepareTarget();
    // The archive writes its status line while the page is away.
    followReview();
}

QWidget* MacSettingsView::writingStyleSection()
{
    m_stylePicker = picker(QStringLiteral("Default style"));
    // "AI Prompt" is a style for one kind of destination only.
    for (DictationStyle style : allCases<DictationStyle>())
        if (style != DictationStyle::prompt)
            m_stylePicker->addItem(title(style), int(style));
    // Only a choice by the user arrives here. The index that followStyle sets does not emit
    // activated, so a model change is not written back.
    connect(m_stylePicker, &QComboBox::activated, this, [this](int index) {
        m_model.setStyle(DictationStyle(m_stylePicker->itemData(index).toInt()));
    });
    // The detail line shows an example of the chosen style; followStyle replaces it when the style
    // changes.
    m_styleRow =
        new ThemeRow(QStringLiteral("Default style"), example(m_model.style()), m_stylePicker);
    return new ThemeSection(QStringLiteral("Writing style"), {m_styleRow});
}

QWidget* MacSettingsView::surfacesSection()
{
    QList<QWidget*> rows;
    for (WritingSurface surface : allCases<WritingSurface>()) {
        // The detail line is there from the start and hidden while the surface has no style.
        auto* row = new ThemeRow(SurfaceStylePicker::title(surface), example(DictationStyle::exact),
                                 new SurfaceStylePicker(m_model, surface));
        // Appended in the order of allCases, which surfaceRow relies on when it looks a row up by
        // number.
        m_surfaceRows.append(row);
        // A line goes before each row but the first, so four surfaces give four rows and three
        // lines.
        if (!rows.isEmpty())
            rows.append(new Hairline);
        rows.append(row);
    }
    return new ThemeSection(QStringLiteral("App-specific styles"), rows);
}

QWidget* MacSettingsView::dictationSection()
{
    m_recorder->setError(m_model.hotKeyError());
    // The model's answer goes back to the recorder as the result of the callback. The shown
    // shortcut and the error text arrive separately, through the model's change signals.
    m_recorder->onSet = [this](const DictationShortcut& shortcut) {
        return m_model.setShortcut(shortcut);
    };
    m_recorder->onClearError = [this] { m_model.clearHotKeyError(); };

    m_languagePicker = picker(QStringLiteral("Language"));
    for (DictationLanguage language : allCases<DictationLanguage>())
        m_languagePicker->addItem(title(language), int(language));
    m_languagePicker->setCurrentIndex(m_languagePicker->findData(int(m_model.language())));
    connect(m_languagePicker, &QComboBox::activated, this, [this](int index) {
        m_model.setLanguage(DictationLanguage(m_languagePicker->itemData(index).toInt()));
    });

    m_fieldMicrophone = new ThemeSwitch(QStringLiteral("Text field microphone"));
    // Set before toggled is connected, so that showing the stored value cannot write it to the
    // model.
    m_fieldMicrophone->setOn(m_model.fieldMicrophoneEnabled());
    connect(m_fieldMicrophone, &QAbstractButton::toggled, this,
            [this](bool on) { m_model.setFieldMicrophoneEnabled(on); });

    return new ThemeSection(
        QStringLiteral("Dictation"),
        {new ThemeRow(QStringLiteral("Shortcut"),
                      QStringLiteral("Press once to start and again to finish."), m_recorder),
         new Hairline,
         new ThemeRow(QStringLiteral("Language"),
                      QStringLiteral("Automatic keeps the language you speak."), m_languagePicker),
         new Hairline,
         new ThemeRow(QStringLiteral("Text field microphone"),
                      QStringLiteral("Show a compact microphone only when there’s clear space "
                                     "beside your field."),
                      m_fieldMicrophone)});
}

// Creates both chips and the button at once and leaves their pointers in `widgets`.
// followPermissions later hides the ones that do not apply, so a change of permission needs no
// rebuilding.
QWidget* MacSettingsView::permissionContent(PermissionWidgets& widgets,
                                            std::function<void()> action)
{
    widgets.allowed = new Chip(QStringLiteral("Allowed"), Chip::Tone::success);
    widgets.needed = new Chip(QStringLiteral("Needed"), Chip::Tone::warning);
    widgets.enable = new ThemedButton(QStringLiteral("Enable"), ThemedButtonKind::quiet);
    connect(widgets.enable, &QAbstractButton::clicked, this, std::move(action));
    return hbox(8, {widgets.allowed, widgets.needed, widgets.enable});
}

QWidget* MacSettingsView::permissionsSection()
{
    QWidget* microphone =
        permissionContent(m_microphone, [this] { m_model.openPrivacySettings(microphoneAnchor); });
    QWidget* cursor = permissionContent(m_cursor, [this] { m_model.requestCursorInsertion(); });

    // The member is a plain QWidget pointer because Dot is local to this source file and the
    // header cannot name it. followConnection casts it back, so nothing but a Dot may be stored
    // there.
    auto* dot = new Dot;
    m_dot = dot;
    m_spinner = new Spinner(Theme::muted(), 14);
    m_checkButton = new ThemedButton(QStringLiteral("Check"), ThemedButtonKind::quiet);
    // The model ignores a second check while one runs; the page only follows its phase.
    connect(m_checkButton, &QAbstractButton::clicked, this,
            [this] { m_model.checkTranscriptionStatus(); });
    m_connectionRow = new ThemeRow(QStringLiteral("Connection"), m_model.transcriptionStatusTitle(),
                                   hbox(8, {m_spinner, m_dot, m_checkButton}));
    QList<QWidget*> rows{new ThemeRow(QStringLiteral("Microphone"), std::nullopt, microphone),
                         new Hairline,
                         new ThemeRow(QStringLiteral("Cursor insertion"), std::nullopt, cursor),
                         new Hairline, m_connectionRow};
    // The service on this computer transcribes with the engine chosen on its own page.
    if (HostedClient::buildUsesLocalService()) {
        auto* engine = new LinkButton(QStringLiteral("Speech engine settings"), Theme::accent());
        engine->setFont(Theme::secondary());
        connect(engine, &QAbstractButton::clicked, this,
                [this] { m_model.account().openSitePage(QStringLiteral("/settings")); });
        rows.append(engine);
    }
    return new ThemeSection(QStringLiteral("Permissions"), rows);
}

QWidget* MacSettingsView::privacyGroup()
{
    auto* group = new QWidget;
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_privacyToggle = new DisclosureButton(QStringLiteral("Privacy"));
    connect(m_privacyToggle, &QAbstractButton::toggled, this, &MacSettingsView::setShowingPrivacy);
    layout->addWidget(m_privacyToggle, 0, Qt::AlignLeft);

    m_privacyContent = new QWidget;
    auto* column = new QVBoxLayout(m_privacyContent);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(12);
    m_contextAssist = new ThemeSwitch(QStringLiteral("Context Assist"));
    m_contextAssist->setOn(m_model.contextAssist());
    connect(m_contextAssist, &QAbstractButton::toggled, this,
            [this](bool on) { m_model.setContextAssist(on); });
    m_replyAssist = new ThemeSwitch(QStringLiteral("Reply Assist"));
    m_replyAssist->setOn(m_model.replyAssist());
    connect(m_replyAssist, &QAbstractButton::toggled, this,
            [this](bool on) { m_model.setReplyAssist(on); });
    column->addWidget(new ThemeRow(
        QStringLiteral("Context Assist"),
        QStringLiteral("Use visible conversation text for names and formatting. This excerpt is "
                       "sent with your dictation to Ondrel."),
        m_contextAssist));
    column->addWidget(new Hairline);
    column->addWidget(new ThemeRow(
        QStringLiteral("Reply Assist"),
        QStringLiteral("Say “Tell them Tuesday works” to compose a reply. Exact and AI Prompt "
                       "keep the command literal."),
        m_replyAssist));

    // Without an archive the block, its row and its switch stay null. followReview tests the block
    // for this before it touches the others.
    if (m_components.review) {
        m_reviewBlock = new QWidget;
        auto* review = new QVBoxLayout(m_reviewBlock);
        review->setContentsMargins(0, 0, 0, 0);
        review->setSpacing(12);
        m_reviewSwitch = new ThemeSwitch(QStringLiteral("Automatic review uploads"));
        connect(m_reviewSwitch, &QAbstractButton::toggled, this, &MacSettingsView::reviewToggled);
        m_reviewRow =
            new ThemeRow(QStringLiteral("Quality review archive"), noUploads, m_reviewSwitch);
        auto* link = new LinkButton(QStringLiteral("Open review archive"), Theme::accent());
        link->setFont(Theme::secondary());
        connect(link, &QAbstractButton::clicked, this,
                [this] { m_model.account().openSitePage(QStringLiteral("/review")); });
        review->addWidget(new Hairline);
        review->addWidget(m_reviewRow);
        review->addWidget(link, 0, Qt::AlignHCenter);
        column->addWidget(m_reviewBlock);
        // The archive writes its status from its captures and uploads; the line follows.
        connect(m_components.review.data(), &ReviewArchive::statusChanged, this,
                &MacSettingsView::followReview);
        connect(m_components.review.data(), &ReviewArchive::enabledChanged, this,
                &MacSettingsView::followReview);
    }
    layout->addWidget(m_privacyContent);
    // The group starts closed, in agreement with the unchecked toggle and with m_showingPrivacy
    // being false.
    m_privacyContent->hide();
    return group;
}

QWidget* MacSettingsView::appSection()
{
    m_launchSwitch = new ThemeSwitch(QStringLiteral("Start Ondrel at login"));
    // The switch shows what the system reports, once the change is done.
    connect(m_launchSwitch, &QAbstractButton::toggled, this, [this](bool on) {
        // Puts the switch back to the model's present value before asking for the change. If the
        // user turns it on while the model says off, it returns to off and setLaunchAtLogin(true)
        // is called; followLaunch moves it once the model reports the new state. The request is
        // unaffected, because `on` was passed by value.
        m_launchSwitch->setOn(m_model.launchAtLoginEnabled());
        m_model.setLaunchAtLogin(on);
    });
    // The blank is only a placeholder; followLaunch puts in the real line before the constructor
    // ends.
    m_launchRow = new ThemeRow(QStringLiteral("Start Ondrel at login"), QString(QLatin1Char(' ')),
                               m_launchSwitch);
    // A refusal there holds a command to copy.
    m_launchRow->detailLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                                        Qt::TextSelectableByKeyboard);
    auto* quit = new ThemedButton(QStringLiteral("Quit Ondrel"), ThemedButtonKind::quiet);
    connect(quit, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so without a quit callback the button does
        // nothing.
        if (m_quit)
            m_quit();
    });
    auto* quitRow = new QWidget;
    auto* row = new QHBoxLayout(quitRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    row->addWidget(quit);
    return new ThemeSection(QStringLiteral("App"), {m_launchRow, new Hairline, quitRow});
}

void MacSettingsView::followAccount()
{
    m_account->setValues(accountValues(m_model, m_components));
    // The idle connection line names the account.
    followConnection();
    // Whether the review block is shown depends on the signed-in account, so it is decided again
    // here.
    followReview();
}

void MacSettingsView::followStyle()
{
    const DictationStyle style = m_model.style();
    const QSignalBlocker blocker(m_stylePicker);
    // A stored "AI Prompt" has no choice here; its example still shows.
    m_stylePicker->setCurrentIndex(m_stylePicker->findData(int(style)));
    m_styleRow->detailLabel()->setText(example(style));
}

// Updates only the example lines; each picker follows the same model signal by itself. When an
// entry is removed the old text stays in the label and the line is merely hidden, and a new entry
// sets the text before the line is shown again.
void MacSettingsView::followSurfaces()
{
    for (WritingSurface surface : allCases<WritingSurface>()) {
        QLabel* detail = surfaceRow(surface)->detailLabel();
        const auto found = m_model.surfaceStyles().find(surface);
        const bool stored = found != m_model.surfaceStyles().end();
        if (stored)
            detail->setText(example(found->second));
        detail->setHidden(!stored);
    }
}

// Leaves exactly one of the two chips unhidden in each row. The "Enable" button goes with
// "Needed", but the microphone's also depends on there being a settings page to open, so that row
// can read "Needed" without a button.
void MacSettingsView::followPermissions()
{
    const bool microphone = m_model.microphoneGranted();
    m_microphone.allowed->setHidden(!microphone);
    m_microphone.needed->setHidden(microphone);
    // Without a settings tool on this desktop there is nothing to open.
    m_microphone.enable->setHidden(microphone || !m_model.canOpenPrivacySettings(microphoneAnchor));
    const bool cursor = m_model.accessibilityGranted();
    m_cursor.allowed->setHidden(!cursor);
    m_cursor.needed->setHidden(cursor);
    m_cursor.enable->setHidden(cursor);
}

// Derives the whole row from the current phase. While checking, the spinner is shown, the dot is
// hidden and the button is disabled; in the ready and failed phases a coloured dot replaces the
// spinner; when idle neither is shown.
void MacSettingsView::followConnection()
{
    const TranscriptionCheckPhase& phase = m_model.transcriptionCheckPhase();
    using Kind = TranscriptionCheckPhase::Kind;
    m_connectionRow->detailLabel()->setText(m_model.transcriptionStatusTitle());
    m_spinner->setHidden(phase.kind() != Kind::checking);
    const std::optional<QColor> tone = transcriptionCheckTone(phase);
    m_dot->setHidden(!tone);
    if (tone)
        static_cast<Dot*>(m_dot)->setColor(*tone);
    switch (phase.kind()) {
    case Kind::idle:
        m_checkButton->setText(QStringLiteral("Check"));
        break;
    case Kind::checking:
        m_checkButton->setText(QStringLiteral("Checking…"));
        break;
    case Kind::ready:
        m_checkButton->setText(QStringLiteral("Check again"));
        break;
    case Kind::failed:
        m_checkButton->setText(QStringLiteral("Retry"));
        break;
    }
    m_checkButton->setEnabled(phase.kind() != Kind::checking);
    // The labels differ in length, "Check" against "Check again", so the layout is told to ask for
    // the button's size again.
    m_checkButton->updateGeometry();
}

// An error from the model takes the place of the usual explanation, and the explanation returns
// once the error is gone.
void MacSettingsView::followLaunch()
{
    m_launchSwitch->setOn(m_model.launchAtLoginEnabled());
    m_launchRow->detailLabel()->setText(m_model.launchAtLoginError().value_or(
        QStringLiteral("Ondrel stays available in the tray when this window is closed.")));
}

void MacSettingsView::followReview()
{
    if (!m_reviewBlock)
        return;
    const AccountState& state = m_model.account().state();
    // The view is read only after isSignedIn has returned true; the order of the two tests
    // matters. The block is shown only for a signed-in account whose view has reviewArchive set.
    m_reviewBlock->setHidden(!(state.isSignedIn() && state.view->reviewArchive));
    const ReviewArchive& archive = *m_components.review;
    m_reviewSwitch->setOn(archive.isEnabled());
    const QString status = archive.status();
    m_reviewRow->detailLabel()->setText(status.isEmpty() ? noUploads : status);
}

// Runs from the toggle's signal, so calling setChecked on the button opens or closes the group
// just as a click does.
void MacSettingsView::setShowingPrivacy(bool showing)
{
    m_showingPrivacy = showing;
    m_privacyContent->setVisible(showing);
}

// The two directions differ. Turning uploads off takes effect at once, while turning them on first
// puts the switch back and enables the archive only if the dialog ends with "Start uploading".
void MacSettingsView::reviewToggled(bool on)
{
    ReviewArchive& archive = *m_components.review;
    if (!on) {
        // Stores the switch and the paused status; nothing else.
        archive.setEnabled(false);
        followReview();
        return;
    }
    // Nothing is stored until the user agrees.
    m_reviewSwitch->setOn(false);
    // Stays true from here until the dialog finishes, whichever way it is closed.
    m_confirmingReview = true;
    auto* dialog = new QMessageBox(
        QMessageBox::NoIcon, QStringLiteral("Upload to your private test archive?"),
        QStringLiteral("Upload to your private test archive?"), QMessageBox::Cancel, window());
    dialog->setObjectName(QStringLiteral("reviewConfirmation"));
    dialog->setInformativeText(QStringLiteral(
        "Uploads saved recordings, transcripts, speaker labels, summaries, dictation text, "
        "formatting context, dictionary settings and destination app. Existing notes are "
        "included. Turning this off pauses uploads; existing copies remain."));
    // This button is not one of the standard ones, so the handler below recognises it by comparing
    // pointers and not by the dialog's result code.
    QPushButton* start =
        dialog->addButton(QStringLiteral("Start uploading"), QMessageBox::AcceptRole);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Naming the page as the context drops the connection if the page is destroyed first. Cancel
    // or Escape enables nothing, and followReview then sets the switch from what the archive
    // reports.
    connect(dialog, &QMessageBox::finished, this, [this, dialog, start] {
        m_confirmingReview = false;
        if (dialog->clickedButton() == start)
            m_components.review->setEnabled(true);
        followReview();
    });
    // open returns at once and does not wait for an answer, so whatever depends on the choice
    // belongs in the finished handler. The dialog deletes itself after closing and must not be
    // kept.
    dialog->open();
}
