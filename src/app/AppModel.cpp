/*
 * Holds the settings, history, dictionary and snippets in memory, loads them from the stored
 * defaults and announces changes by signals. The constructor takes the outside services from an
 * Environment, builds the recorders, insertion, target tracker and hot keys on them, loads the
 * saved values and only then wires the account and, when live, the components. Setters such as
 * setStyle change the member, emit, then write the default, so a slot called directly should read
 * the new value from the model, not from the defaults. Each phase change goes on to refresh the
 * field microphone's visibility.
 */
#include "app/AppModel.h"

#include "notes/controller/NotesModel.h"
#include "platform/Clipboard.h"
#include "platform/Defaults.h"
#include "store/PendingRecordingStore.h"

#include <QJsonDocument>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(appModelLog, "app-model")

namespace {

// Gives the fallback both when the key is missing and when the stored JSON is refused. Bytes that
// do not parse throw nothing here: they give an empty object, and it is left to
// DictationShortcut::fromJson to reject it.
DictationShortcut storedShortcut(const Defaults& defaults, const QString& key,
                                 const DictationShortcut& fallback)
{
    const std::optional<QByteArray> data = defaults.data(key);
    if (!data) {
        return fallback;
    }
    try {
        return DictationShortcut::fromJson(QJsonDocument::fromJson(*data).object());
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

// The initializers read m_env because the parameter has been moved from. Members are initialized
// in the order of their declaration, so m_env must stay declared before m_account, m_panels and
// m_dataStore.
AppModel::AppModel(Environment environment, bool live, QObject* parent)
    : QObject(parent)
    , m_env(std::move(environment))
    , m_live(live)
    , m_account(m_env.account)
    , m_panels(m_env.panels)
    , m_dataStore(*m_env.defaults, *m_env.pendingRecordings, m_env.now)
{
    if (!m_env.copyRecoveredTranscript) {
        Clipboard* clipboard = m_env.clipboard;
        // Captures the clipboard pointer rather than the model, so the function does not depend on
        // the model's lifetime.
        m_env.copyRecoveredTranscript = [clipboard](const QString& text) {
            clipboard->writeText(text);
            return true;
        };
    }

    // With one thread, word discoveries wait for each other instead of running side by side.
    m_wordWork.setMaxThreadCount(1);
    m_recorder = std::make_unique<AudioRecorder>(m_env.recorder);
    m_dictionaryTestRecorder = std::make_unique<AudioRecorder>(m_env.recorder);
    m_insertion = std::make_unique<InsertionService>(*m_env.windows, *m_env.accessibility,
                                                     *m_env.clipboard, m_env.arguments);
    m_targetTracker =
        std::make_unique<AppTargetTracker>(*m_env.windows, *m_env.accessibility, m_env.arguments);
    // Until the field's application has fetched a paste, it cannot answer the tracker.
    m_targetTracker->isPaused = [insertion = m_insertion.get()] {
        return insertion->isRestorePending();
    };
    // Both managers work on the same hot key and key monitor services; the first argument, 1 here
    // and 2 below, differs between them.
    m_hotKey =
        std::make_unique<HotKeyManager>(1, *m_env.hotKeys, *m_env.keyMonitor, m_env.arguments);
    m_notesHotKey =
        std::make_unique<HotKeyManager>(2, *m_env.hotKeys, *m_env.keyMonitor, m_env.arguments);

    // Loaded before the wiring, so whatever is connected below starts from the saved values.
    readSettings();
    loadData();
    loadSurfaceStyles();

    wireAccount();
    if (m_live) {
        wireComponents();
    }
}

AppModel::~AppModel()
{
    // Running tasks hold the model weakly; what they wait on ends with its owner.
    for (const auto& task : std::as_const(m_historyTasks)) {
        // Only asks the task to stop; the destructor does not wait for it.
        task->stop.request_stop();
    }
    if (m_liveDictationTask) {
        m_liveDictationTask->stop.request_stop();
    }
    // The worker pool waits for a running discovery as it goes: it ends at its next step.
    m_wordDiscoveryRequest.reset();
    m_wordDiscoveryStop.request_stop();
    QObject::disconnect(m_accountConnection);
    // The account belongs to the environment and may live longer than the model, so a callback
    // left in place could reach a destroyed model.
    if (m_account) {
        m_account->onCredentialChange = nullptr;
        m_account->onInteractiveSignIn = nullptr;
    }
}

// Fills the members without signals. A raw value that fromRaw does not know gives the default
// named last: exact style, automatic language. Without a stored choice both assists are off and
// the field microphone is on.
void AppModel::readSettings()
{
    const Defaults& defaults = *m_env.defaults;
    m_notesShortcut =
        storedShortcut(defaults, notesShortcutKey, DictationShortcut::defaultNotesRecording());
    m_shortcut =
        storedShortcut(defaults, dictationShortcutKey, DictationShortcut::defaultDictation());
    m_style = fromRaw<DictationStyle>(defaults.string(styleKey).value_or(QString()))
                  .value_or(DictationStyle::exact);
    m_language = fromRaw<DictationLanguage>(defaults.string(languageKey).value_or(QString()))
                     .value_or(DictationLanguage::automatic);
    m_contextAssist = defaults.boolean(contextAssistKey).value_or(false);
    m_replyAssist = defaults.boolean(replyAssistKey).value_or(false);
    m_fieldMicrophoneEnabled = defaults.boolean(fieldMicrophoneKey).value_or(true);
}

// Replaces all three lists from the store, each followed by its signal. It serves both the start
// and reloadSavedData.
void AppModel::loadData()
{
    m_dictionaryEntries = m_dataStore.dictionaryEntries();
    emit dictionaryEntriesChanged();
    m_snippets = m_dataStore.snippets();
    emit snippetsChanged();
    setHistory(m_dataStore.history());
}

// Takes up what changed in the store behind the model's back: the three lists, the style, the
// language and the notes. The shortcuts and the on/off settings keep the values they have in
// memory.
void AppModel::reloadSavedData()
{
    loadData();
    // Only read: writing the defaults would store a choice the user never made, which the next
    // workspace pass would send as theirs.
    const Defaults& defaults = *m_env.defaults;
    m_style = fromRaw<DictationStyle>(defaults.string(styleKey).value_or(QString()))
                  .value_or(DictationStyle::exact);
    // Emitted even if the same style was read again, so slots must bear a signal without a change.
    emit styleChanged();
    m_language = fromRaw<DictationLanguage>(defaults.string(languageKey).value_or(QString()))
                     .value_or(DictationLanguage::automatic);
    emit languageChanged();
    // The notes controller reads nothing during a recording: a later pass shows them.
    if (m_env.notes)
        m_env.notes->reload();
}

void AppModel::loadSurfaceStyles()
{
    // Starts from an empty map, so a surface no longer stored loses its style. Going through the
    // known surfaces passes over unknown keys, and a style that cannot be read leaves its surface
    // without an entry.
    SurfaceStyles styles;
    if (const auto map = m_env.defaults->stringMap(AppDataStore::surfaceStylesKey)) {
        for (const WritingSurface surface : allCases<WritingSurface>()) {
            const auto stored = map->find(rawValue(surface));
            if (stored == map->end()) {
                continue;
            }
            if (const auto style = fromRaw<DictationStyle>(stored.value())) {
                styles[surface] = *style;
            }
        }
    }
    m_surfaceStyles = std::move(styles);
    emit surfaceStylesChanged();
}

// Sets the phase and its service context together before the signal, so slots never see the new
// phase with the old context. An empty serviceStart clears the earlier one.
void AppModel::setPhase(const DictationPhase& phase, std::optional<HostedContext> serviceStart)
{
    m_phase = phase;
    m_phaseServiceStart = serviceStart;
    emit phaseChanged();
    // With this argument, each call writes one line to stderr, such as "qa
    // phase=awaiting-placement"; a failure adds its message.
    if (hasArgument(QStringLiteral("--qa-state-log"))) {
        QString name;
        switch (phase.kind()) {
        case DictationPhase::Kind::ready:
            name = QStringLiteral("ready");
            break;
        case DictationPhase::Kind::recording:
            name = QStringLiteral("recording");
            break;
        case DictationPhase::Kind::transcribing:
            name = QStringLiteral("transcribing");
            break;
        case DictationPhase::Kind::awaitingPlacement:
            name = QStringLiteral("awaiting-placement");
            break;
        case DictationPhase::Kind::copied:
            name = QStringLiteral("copied");
            break;
        case DictationPhase::Kind::failed:
            name = QStringLiteral("failed: ") + phase.message();
            break;
        }
        const QByteArray line = "qa phase=" + name.toUtf8() + "\n";
        fwrite(line.constData(), 1, size_t(line.size()), stderr);
        // Flushed so that a process following the output gets the line as the phase changes.
        fflush(stderr);
    }
    // Comes after m_phase is set, so the visibility is worked out with the new phase in place.
    updateFieldMicrophoneVisibility();
}

void AppModel::setHistory(std::vector<TranscriptEntry> history)
{
    m_history = std::move(history);
    emit historyChanged();
}

void AppModel::setTranscribing(const QUuid& id, bool transcribing)
{
    // Nothing changes if the set already agrees: marking an id that is in it, or clearing one that
    // is not, sends no signal.
    if (transcribing == m_transcribingHistoryIDs.contains(id)) {
        return;
    }
    if (transcribing) {
        m_transcribingHistoryIDs.insert(id);
    } else {
        m_transcribingHistoryIDs.remove(id);
    }
    emit transcribingHistoryIDsChanged();
}

// Replaces the whole set and emits without comparing, unlike setTranscribing.
void AppModel::setTranscribingIDs(QSet<QUuid> ids)
{
    m_transcribingHistoryIDs = std::move(ids);
    emit transcribingHistoryIDsChanged();
}

void AppModel::setLastTranscript(const QString& text)
{
    m_lastTranscript = text;
    emit lastTranscriptChanged();
}

// Matches a whole argument only; one that carries a value, as in "--name=value", needs
// hasArgumentPrefix.
bool AppModel::hasArgument(const QString& exact) const
{
    return m_env.arguments.contains(exact);
}

bool AppModel::hasArgumentPrefix(const QString& prefix) const
{
    return std::any_of(m_env.arguments.cbegin(), m_env.arguments.cend(),
                       [&](const QString& a) { return a.startsWith(prefix); });
}

// Returns a copy, so the result stays valid when setHistory replaces the list. An unknown id gives
// nullopt.
std::optional<TranscriptEntry> AppModel::historyEntry(const QUuid& id) const
{
    for (const TranscriptEntry& entry : m_history) {
        if (entry.id == id) {
            return entry;
        }
    }
    return std::nullopt;
}

// Stores the style as the user's choice, which is why reloadSavedData sets the member itself
// instead of calling this.
void AppModel::setStyle(DictationStyle style)
{
    m_style = style;
    emit styleChanged();
    m_env.defaults->setString(styleKey, rawValue(style));
}

void AppModel::setLanguage(DictationLanguage language)
{
    m_language = language;
    emit languageChanged();
    m_env.defaults->setString(languageKey, rawValue(language));
}

void AppModel::setContextAssist(bool on)
{
    m_contextAssist = on;
    emit contextAssistChanged();
    m_env.defaults->setBool(contextAssistKey, on);
}

void AppModel::setReplyAssist(bool on)
{
    m_replyAssist = on;
    emit replyAssistChanged();
    m_env.defaults->setBool(replyAssistKey, on);
}

void AppModel::setFieldMicrophoneEnabled(bool on)
{
    m_fieldMicrophoneEnabled = on;
    emit fieldMicrophoneEnabledChanged();
    m_env.defaults->setBool(fieldMicrophoneKey, on);
    // Called here as well as in setPhase, so the switch takes effect without waiting for the next
    // phase.
    updateFieldMicrophoneVisibility();
}

// No style means the surface has no choice of its own: its entry is erased, not kept with a
// default, which matches how loadSurfaceStyles leaves out surfaces without a stored style.
void AppModel::setSurfaceStyle(WritingSurface surface, std::optional<DictationStyle> style)
{
    if (style) {
        m_surfaceStyles[surface] = *style;
    } else {
        m_surfaceStyles.erase(surface);
    }
    emit surfaceStylesChanged();
}

void AppModel::setSelectedSection(AppSection section)
{
    // Choosing the section already shown sends no signal and does not look at the files again.
    if (section == m_selectedSection) {
        return;
    }
    m_selectedSection = section;
    emit selectedSectionChanged();
    // A page shown says what is true now.
    lookAgainAtOwnFiles();
}
