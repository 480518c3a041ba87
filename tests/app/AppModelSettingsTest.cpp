/*
 * Checks how the model reads its settings from the defaults, stores changed ones, and keeps its
 * shortcuts, accessibility and sign-in state. Tests put values into the defaults before make(),
 * which reads them while building the model, and then compare what the model returns or what a
 * setter wrote back. make(false) gives a preview that grabs no shortcuts; make() gives a live
 * model that registers with the faked hot keys, whose registrations the tests count. Where the
 * model works through the event loop, waitUntil() must come before the check.
 */
#include "AppModelFixture.h"

#include <QJsonDocument>

using namespace AppModelTest;

namespace {

class Settings : public Fixture
{
protected:
    QByteArray shortcutData(quint32 keyCode, quint32 modifiers, const QString& label)
    {
        return QJsonDocument(DictationShortcut{keyCode, modifiers, label}.toJson())
            .toJson(QJsonDocument::Compact);
    }
};

TEST_F(Settings, empty_settings_give_the_defaults)
{
    AppModel& m = make(false);
    EXPECT_EQ(m.shortcut(), (DictationShortcut{49, 0x1800, QStringLiteral("Space")}));
    EXPECT_EQ(m.shortcut().displayName(), "Ctrl+Alt+Space");
    EXPECT_EQ(m.notesShortcut(), (DictationShortcut{15, 0x0A00, QStringLiteral("R")}));
    EXPECT_EQ(m.style(), DictationStyle::exact);
    EXPECT_EQ(m.language(), DictationLanguage::automatic);
    EXPECT_FALSE(m.contextAssist());
    EXPECT_FALSE(m.replyAssist());
    EXPECT_TRUE(m.fieldMicrophoneEnabled());
    EXPECT_TRUE(m.surfaceStyles().empty());
    EXPECT_EQ(m.phase(), DictationPhase::ready());
    EXPECT_EQ(m.elapsed(), "0:00");
    EXPECT_EQ(m.level(), 0.05);
    EXPECT_TRUE(m.history().empty());
    EXPECT_TRUE(hotKeys.registrations.empty()); // a preview model registers nothing
}

TEST_F(Settings, stored_values_are_read_and_unusable_ones_fall_back)
{
    // Bytes that are no JSON lose this one shortcut to its default; the notes shortcut beside it
    // is still read. The keys are spelled out, so a renamed key, which would lose what users have
    // stored, fails here.
    defaults->setData(QStringLiteral("dictationShortcut"), "not a shortcut");
    defaults->setData(QStringLiteral("notesRecordingShortcut"),
                      shortcutData(40, 0x1000, QStringLiteral("K")));
    defaults->setString(QStringLiteral("dictationStyle"), QStringLiteral("light"));
    defaults->setString(QStringLiteral("dictationLanguage"), QStringLiteral("de"));
    defaults->setBool(QStringLiteral("conversationContextAssistV1"), true);
    defaults->setBool(QStringLiteral("fieldMicrophoneEnabled"), false);
    // Only the email pair survives. A pair whose style or surface is not known is dropped by
    // itself, without taking the good one along.
    defaults->setStringMap(QStringLiteral("surfaceStyles"),
                           {{QStringLiteral("email"), QStringLiteral("polished")},
                            {QStringLiteral("slack"), QStringLiteral("loud")},
                            {QStringLiteral("fax"), QStringLiteral("clean")}});
    AppModel& m = make(false);
    EXPECT_EQ(m.shortcut(), DictationShortcut::defaultDictation());
    EXPECT_EQ(m.notesShortcut(), (DictationShortcut{40, 0x1000, QStringLiteral("K")}));
    EXPECT_EQ(m.style(), DictationStyle::exact); // the wire name is not a stored style
    EXPECT_EQ(m.language(), *fromRaw<DictationLanguage>(QStringLiteral("de")));
    EXPECT_TRUE(m.contextAssist());
    EXPECT_FALSE(m.fieldMicrophoneEnabled());
    EXPECT_EQ(m.surfaceStyles(),
              (SurfaceStyles{{WritingSurface::email, DictationStyle::polished}}));
}

TEST_F(Settings, every_assignment_is_stored_in_its_form)
{
    AppModel& m = make(false);
    m.setStyle(DictationStyle::clean);
    EXPECT_EQ(defaults->string(QStringLiteral("dictationStyle")), "clean");
    // Automatic is already the language of a new model; setting it must still store "auto", as
    // that records a choice.
    m.setLanguage(DictationLanguage::automatic);
    EXPECT_EQ(defaults->string(QStringLiteral("dictationLanguage")), "auto");
    m.setReplyAssist(true);
    EXPECT_EQ(defaults->boolean(QStringLiteral("replyAssist")), true);
    m.setContextAssist(false);
    EXPECT_EQ(defaults->boolean(QStringLiteral("conversationContextAssistV1")), false);
    m.setFieldMicrophoneEnabled(true); // the same value is written too
    EXPECT_EQ(defaults->boolean(QStringLiteral("fieldMicrophoneEnabled")), true);
    panels.microphoneShown = true;
    m.setFieldMicrophoneEnabled(false);
    EXPECT_EQ(defaults->boolean(QStringLiteral("fieldMicrophoneEnabled")), false);
    EXPECT_FALSE(panels.microphoneShown);
}

TEST_F(Settings, the_notes_shortcut_is_grabbed_only_once_notes_can_record)
{
    AppModel& m = make();
    ASSERT_TRUE(waitUntil([&] { return hotKeys.registrations.size() == 1; }));
    // One more turn of the event loop gives a late second registration the chance to appear and
    // fail the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(hotKeys.registrations.size(), 1u);
    EXPECT_FALSE(m.notesHotKeyError());
    // A new notes shortcut is kept for later, still not grabbed.
    const DictationShortcut f6{97, 0, QStringLiteral("F6")};
    // True although nothing is registered: without a notes recorder in the environment there is no
    // grab that could fail.
    EXPECT_TRUE(m.setNotesShortcut(f6));
    EXPECT_EQ(hotKeys.registrations.size(), 1u);
    EXPECT_EQ(m.notesShortcut(), f6);
}

// The launch shows the tray icon as soon as the model is built: a press from then on must find
// both shortcuts held, with no turn of the event loop in between.
TEST_F(Settings, shortcuts_are_held_once_the_model_is_built_and_refuse_clashes)
{
    std::optional<std::size_t> heldOnFirstTurn;
    AppModel& m = make(true, [&](AppModel::Environment& env) {
        // Needed for the second grab; without it only the dictation shortcut is registered, as the
        // test before shows.
        env.hasNotesRecorder = true;
        // Posted before the model exists, so it runs before anything the model posts.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { heldOnFirstTurn = hotKeys.registrations.size(); },
            Qt::QueuedConnection);
    });
    ASSERT_TRUE(waitUntil([&] { return heldOnFirstTurn.has_value(); }));
    EXPECT_EQ(*heldOnFirstTurn, 2u);
    ASSERT_EQ(hotKeys.registrations.size(), 2u);
    EXPECT_FALSE(m.hotKeyError());

    // Same key and modifiers as the default notes shortcut but another label: labels do not count
    // when clashes are looked for.
    const DictationShortcut clash{15, 0x0A00, QStringLiteral("other label")};
    EXPECT_FALSE(m.setShortcut(clash));
    EXPECT_EQ(m.hotKeyError(),
              "That shortcut already starts a Notes recording. Choose another one.");
    EXPECT_FALSE(m.setNotesShortcut(m.shortcut()));
    EXPECT_EQ(m.notesHotKeyError(), "That shortcut already starts dictation. Choose another one.");

    const DictationShortcut f5{96, 0, QStringLiteral("F5")};
    // Now the grab itself is refused, without a clash. The old shortcut must stay and nothing be
    // stored, or the next launch would read one that could not be had.
    hotKeys.refused = true;
    EXPECT_FALSE(m.setShortcut(f5));
    EXPECT_EQ(m.hotKeyError(), "That shortcut is already in use. Choose another one.");
    EXPECT_EQ(m.shortcut(), DictationShortcut::defaultDictation());
    EXPECT_FALSE(defaults->contains(QStringLiteral("dictationShortcut")));

    hotKeys.refused = false;
    EXPECT_TRUE(m.setShortcut(f5));
    EXPECT_FALSE(m.hotKeyError());
    EXPECT_EQ(
        DictationShortcut::fromJson(
            QJsonDocument::fromJson(*defaults->data(QStringLiteral("dictationShortcut"))).object()),
        f5);
}

TEST_F(Settings, equal_stored_shortcuts_register_only_the_dictation_one)
{
    const QByteArray same = shortcutData(49, 0x1800, QStringLiteral("Space"));
    defaults->setData(QStringLiteral("dictationShortcut"), same);
    // The setters refuse such a pair, but it can still be stored, so the launch has to settle it:
    // dictation wins and the notes shortcut gets the error.
    defaults->setData(QStringLiteral("notesRecordingShortcut"), same);
    AppModel& m = make();
    ASSERT_TRUE(waitUntil([&] { return m.notesHotKeyError().has_value(); }));
    EXPECT_EQ(m.notesHotKeyError(),
              "This is the dictation shortcut too. Choose another one for recording.");
    EXPECT_EQ(hotKeys.registrations.size(), 1u);
}

TEST_F(Settings, losing_accessibility_drops_the_targets_and_polling_waits_for_it)
{
    AppModel& m = make();
    m.prepareTarget();
    ASSERT_TRUE(m.currentTarget());
    EXPECT_TRUE(m.targetReady());

    // The loss reaches the model through refreshPermissions(). The remembered target has to go
    // along with the current one, as both were captured under the lost trust.
    accessibility.trusted = false;
    m.refreshPermissions();
    EXPECT_FALSE(m.currentTarget());
    EXPECT_FALSE(m.rememberedTarget());
    EXPECT_FALSE(m.targetReady());

    m.requestCursorInsertion();
    EXPECT_EQ(trustPrompts, 1);
    EXPECT_TRUE(m.isPollingAccessibility());
    // Nothing tells the model of this; its own polling has to find it, stop, and capture the
    // field.
    accessibility.trusted = true;
    ASSERT_TRUE(waitUntil([&] { return !m.isPollingAccessibility(); }));
    EXPECT_TRUE(m.accessibilityGranted());
    EXPECT_TRUE(m.currentTarget()); // the field was captured again
}

TEST_F(Settings, a_usable_sign_in_clears_a_failed_phase)
{
    keyring->remove(HostedTokenStore::sessionItem);
    AppModel& m = make();
    m.toggle(false);
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == DictationPhase::Kind::failed; }));
    // The session is stored first, so that it is there when the model is told of the change.
    tokens->saveSession(FakeHostedService::sessionToken('s')); // as a sign-in stores it
    m.accountCredentialChanged();
    ASSERT_TRUE(waitUntil([&] { return m.phase().kind() == DictationPhase::Kind::ready; }));
    EXPECT_TRUE(m.hasCredential());
}

} // namespace

// After a workspace pass the model reads what the pass stored; a choice the user never made is
// not written, or the next pass would send it as theirs.
TEST_F(Settings, reloading_saved_data_stores_no_choice_of_its_own)
{
    AppModel& m = make(false);
    // Setters write even an unchanged value, so a reload that went through them would leave both
    // keys behind.
    m.reloadSavedData();
    EXPECT_FALSE(defaults->contains(QStringLiteral("dictationStyle")));
    EXPECT_FALSE(defaults->contains(QStringLiteral("dictationLanguage")));
    EXPECT_EQ(m.style(), DictationStyle::exact);

    // Put straight into the defaults, as a pass does, so the model can know them only by reading
    // again.
    defaults->setString(QStringLiteral("dictationStyle"), QStringLiteral("polished"));
    defaults->setString(QStringLiteral("dictationLanguage"), QStringLiteral("de"));
    m.reloadSavedData();
    EXPECT_EQ(m.style(), DictationStyle::polished);
    EXPECT_EQ(m.language(), *fromRaw<DictationLanguage>(QStringLiteral("de")));
}
