// The whole dictation road with the real program: its shortcut pressed on the test X server,
// speech played into the default microphone, the web service answered by the loopback fake, the
// text typed into another application, and what stays on disk after a crash or a quit.
#include "DictationRoad.h"

namespace {

// As a user runs it: the field's microphone button comes back beside the field after the paste.
TEST_F(DictationRoad, the_spoken_dictation_lands_in_the_focused_field_and_in_the_history)
{
    startQuietProgram();
    auto app = startTarget();
    app->command(QStringLiteral("copy previous words"));
    const ClipboardContent before = readClipboard();
    ASSERT_EQ(before.text, "previous words");
    ASSERT_FALSE(before.png.isEmpty());

    pressShortcut();
    ASSERT_FALSE(waitForRecording(0).isEmpty()) << "the recording did not start";
    ASSERT_TRUE(SpeechPlayback::play(speech));
    // The entry is written as the start's checks end: only then is a press a stop.
    ASSERT_TRUE(waitUntil([&] { return home.history().size() == 1; }));
    pressShortcut();

    ASSERT_TRUE(waitUntil([&] { return app->lastText("line").contains(transcript); }, 20000))
        << qPrintable(app->lastText("line"));
    EXPECT_TRUE(app->lastText("line").startsWith("Hello")) << qPrintable(app->lastText("line"));
    EXPECT_TRUE(app->lastText("line").endsWith(" world")) << qPrintable(app->lastText("line"));

    // The stored sign-in was sent with the recording, a WAV of the speech.
    const auto sent = dictations();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].authorization, "Bearer " + FakeHostedService::sessionToken('e').toUtf8());
    EXPECT_EQ(sent[0].body.value("mediaType").toString(), "audio/wav");
    const QByteArray audio =
        QByteArray::fromBase64(sent[0].body.value("audioBase64").toString().toLatin1());
    EXPECT_EQ(waveProblem(audio), "");
    EXPECT_GT(audio.size(), waveHeaderBytes + 2 * bytesPerSecond);

    EXPECT_TRUE(waitUntil([&] { return readClipboard() == before; }, 8000))
        << "the clipboard holds " << readClipboard().text.toStdString();

    // Delivered: the entry holds the text and its recording is gone.
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray history = home.history();
        return history.size() == 1 && history[0].toObject().value("text") == transcript &&
               !history[0].toObject().contains("recordingFileName");
    })) << QJsonDocument(home.history()).toJson().toStdString();
    const QJsonObject entry = home.history()[0].toObject();
    EXPECT_EQ(entry.value("source").toString(), "OndrelTarget");
    EXPECT_FALSE(entry.contains("transcriptionError"));
    EXPECT_TRUE(home.pendingWaves().isEmpty());
}

TEST_F(DictationRoad, a_refused_dictation_keeps_its_recording_with_the_error)
{
    fake.on(QStringLiteral("dictate"),
            FakeHostedService::json(500, QJsonObject{{"error", "internal_error"}}));
    startProgram();
    ASSERT_TRUE(startDictation());
    ASSERT_TRUE(SpeechPlayback::play(speech));
    pressShortcut();

    ASSERT_TRUE(waitUntil(
        [&] {
            return std::any_of(program->lines.cbegin(), program->lines.cend(),
                               [](const QString& l) { return l.startsWith("qa phase=failed: "); });
        },
        20000));
    ASSERT_EQ(dictations().size(), 1) << "the failure was not the service's";

    QJsonObject entry;
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray history = home.history();
        entry = history.isEmpty() ? QJsonObject() : history[0].toObject();
        return history.size() == 1 && entry.contains("transcriptionError");
    })) << QJsonDocument(home.history()).toJson().toStdString();
    EXPECT_FALSE(entry.value("transcriptionError").toString().isEmpty());
    EXPECT_EQ(entry.value("text").toString(), "");
    const QString file = entry.value("recordingFileName").toString();
    ASSERT_EQ(home.pendingWaves(), QStringList{file});
    const QByteArray wave = readFile(home.pendingFolder() + '/' + file);
    EXPECT_EQ(waveProblem(wave), "");
    EXPECT_GT(wave.size(), waveHeaderBytes + 2 * bytesPerSecond);
}

TEST_F(DictationRoad, a_killed_dictation_is_sent_whole_at_the_next_launch)
{
    constexpr int seconds = 3;
    startProgram();
    ASSERT_TRUE(startDictation());
    const QString path = [&] {
        SpeechPlayback::Background playing(speech);
        return waitForRecording(seconds);
    }();
    ASSERT_FALSE(path.isEmpty()) << "the recording did not reach " << seconds << " s";
    // The entry was written when the recording began.
    ASSERT_TRUE(waitUntil([&] { return home.history().size() == 1; }));
    program->kill();
    const qint64 kept = QFileInfo(path).size();
    ASSERT_GE(kept, waveHeaderBytes + seconds * bytesPerSecond);

    startProgram();
    ASSERT_TRUE(waitUntil([&] { return !dictations().isEmpty(); }, 15000))
        << "no launch retry reached the service";
    const QByteArray audio =
        QByteArray::fromBase64(dictations()[0].body.value("audioBase64").toString().toLatin1());
    EXPECT_EQ(waveProblem(audio), "");
    EXPECT_GE(audio.size(), waveHeaderBytes + seconds * bytesPerSecond);
    EXPECT_GE(audio.size(), kept & ~qint64(1)) << "audio on disk was not sent";

    // Delivered to the history: the text in, the recording gone.
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray history = home.history();
        return history.size() == 1 && history[0].toObject().value("text") == transcript &&
               !history[0].toObject().contains("recordingFileName");
    })) << QJsonDocument(home.history()).toJson().toStdString();
    EXPECT_TRUE(waitUntil([&] { return home.pendingWaves().isEmpty(); }));
    EXPECT_EQ(dictations().size(), 1);
}

TEST_F(DictationRoad, a_terminated_dictation_leaves_a_readable_recording_and_its_entry)
{
    startProgram();
    ASSERT_TRUE(startDictation());
    SpeechPlayback::Background playing(speech);
    const QString path = waitForRecording(1.5);
    ASSERT_FALSE(path.isEmpty());

    ASSERT_TRUE(program->terminate()) << "the program did not quit on SIGTERM";
    EXPECT_EQ(program->exitCode(), 0);

    const QJsonArray history = home.history();
    ASSERT_EQ(history.size(), 1) << QJsonDocument(history).toJson().toStdString();
    EXPECT_EQ(history[0].toObject().value("recordingFileName").toString(),
              QFileInfo(path).fileName());
    const QByteArray wave = readFile(path);
    EXPECT_EQ(waveProblem(wave), "");
    EXPECT_GE(wave.size(), waveHeaderBytes + qint64(1.5 * bytesPerSecond));
}

// Started at login, the program can be pressed for before the desktop has said whether
// accessibility is on: the press waits for that answer and records, where "not answered yet" is
// no refusal.
TEST_F(DictationRoad, the_first_press_before_the_answer_on_accessibility_records)
{
    auto app = startTarget();
    EXPECT_EQ(firstPressBeforeTheAnswerOnAccessibility().toStdString(), "recording");
}

// The figure for the record: that first press after fifty starts. Runs on request.
TEST_F(DictationRoad, DISABLED_figures_the_first_press_before_the_answer_on_accessibility)
{
    constexpr int starts = 50;
    auto app = startTarget();
    QMap<QString, int> outcomes;
    for (int start = 1; start <= starts; ++start) {
        const QString phase = firstPressBeforeTheAnswerOnAccessibility();
        ++outcomes[phase.isEmpty() ? QStringLiteral("(no phase)") : phase];
        ASSERT_TRUE(program->terminate());
        program.reset();
        // The next start finds no recording of this one to send.
        for (const QString& wave : home.pendingWaves())
            QFile::remove(home.pendingFolder() + QLatin1Char('/') + wave);
    }
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        std::printf("first press before the answer, %d starts: %d %s\n", starts, it.value(),
                    qPrintable(it.key()));
}

// The tray icon tells the user the program is there: a press as soon as it shows starts the
// recording, and the next press stops it.
TEST_F(DictationRoad, a_press_as_soon_as_the_icon_shows_records_and_the_next_stops)
{
    ASSERT_TRUE(launchAtLoginAndPressAtTheIcon()) << "no tray icon";
    ASSERT_TRUE(program->waitForLine(QStringLiteral("qa phase=recording"), 20000))
        << "the press at the icon did not start a recording";
    pressShortcut();
    EXPECT_TRUE(program->waitForLine(QStringLiteral("qa phase=transcribing"), 20000))
        << "the second press did not stop the recording";
    EXPECT_EQ(program->lines.count(QStringLiteral("qa hotkey received")), 2);
}

// Just after a login the start can wait on the desktop's answer on accessibility: a second
// press meanwhile is the stop, made as soon as the recording begins.
TEST_F(DictationRoad, a_stop_pressed_while_the_start_waits_ends_the_recording_as_it_begins)
{
    auto app = startTarget();
    HeldAccessibilityLauncher held;
    ASSERT_TRUE(held.isHeld());
    startProgram();
    pressShortcut();
    ASSERT_TRUE(program->waitForLine(QStringLiteral("qa hotkey received"), 15000));
    pressShortcut();
    ASSERT_TRUE(program->waitForLines(QStringLiteral("qa hotkey received"), 2, 15000));
    ASSERT_TRUE(held.release());
    EXPECT_TRUE(program->waitForLine(QStringLiteral("qa phase=transcribing"), 20000))
        << "the recording went on after its stop";
    EXPECT_TRUE(program->lines.contains(QStringLiteral("qa phase=recording")));
}

// The figure for the record: fifty starts with a press at the icon and another three seconds
// later, as a user stops a short dictation. Runs on request.
TEST_F(DictationRoad, DISABLED_figures_presses_at_the_icon_and_three_seconds_later)
{
    constexpr int starts = 50;
    QMap<QString, int> outcomes;
    for (int start = 1; start <= starts; ++start) {
        QString outcome = QStringLiteral("(no icon)");
        if (launchAtLoginAndPressAtTheIcon()) {
            spinEventLoop(3000);
            pressShortcut();
            const bool stopped =
                program->waitForLine(QStringLiteral("qa phase=transcribing"), 20000);
            const qsizetype received = program->lines.count(QStringLiteral("qa hotkey received"));
            const bool recorded = program->lines.contains(QStringLiteral("qa phase=recording"));
            outcome = QStringLiteral("%1 of 2 presses received, %2")
                          .arg(received)
                          .arg(stopped     ? QStringLiteral("stopped")
                               : !recorded ? QStringLiteral("never recorded")
                                           : QStringLiteral("still recording"));
        }
        ++outcomes[outcome];
        ASSERT_TRUE(program->terminate());
        program.reset();
        for (const QString& wave : home.pendingWaves())
            QFile::remove(home.pendingFolder() + QLatin1Char('/') + wave);
    }
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        std::printf("presses at the icon and 3 s later, %d starts: %d %s\n", starts, it.value(),
                    qPrintable(it.key()));
}

// A quit must not wait for the service: the entry and its recording stay for the next launch.
TEST_F(DictationRoad, a_quit_while_the_service_has_not_answered_keeps_the_entry_and_its_recording)
{
    FakeHostedService::Reply hang = answer(transcript);
    hang.hang = true;
    fake.on(QStringLiteral("dictate"), hang);
    startProgram();
    ASSERT_TRUE(startDictation());
    ASSERT_TRUE(SpeechPlayback::play(speech));
    pressShortcut();
    ASSERT_TRUE(waitUntil([&] { return !dictations().isEmpty(); }, 15000));

    ASSERT_TRUE(program->terminate()) << "the program did not quit on SIGTERM";
    const QJsonArray history = home.history();
    ASSERT_EQ(history.size(), 1) << QJsonDocument(history).toJson().toStdString();
    const QString file = history[0].toObject().value("recordingFileName").toString();
    ASSERT_EQ(home.pendingWaves(), QStringList{file});
    EXPECT_EQ(waveProblem(readFile(home.pendingFolder() + '/' + file)), "");
}

// The developer switch types its text through the real insertion path.
TEST_F(DictationRoad, the_developer_insertion_lands_in_the_focused_field)
{
    auto app = startTarget();
    const QString text = QStringLiteral("Grüße 🎉");
    program =
        std::make_unique<Program>(programEnvironment(home, fake), QStringLiteral(ONDREL_PROGRAM),
                                  QStringList{QStringLiteral("--qa-insert-text=") + text});
    ASSERT_TRUE(program->waitForLine(QStringLiteral("qa insertion=true"), 20000));
    EXPECT_TRUE(waitUntil([&] { return app->lastText("line").contains(text); }))
        << qPrintable(app->lastText("line"));
}

// A second start is what reopening the program is: the running copy shows its window, the new
// one exits before building anything.
TEST_F(DictationRoad, a_second_start_brings_the_running_window_forward_and_exits)
{
    startQuietProgram(); // a login start: no window
    EXPECT_TRUE(mainWindows().isEmpty());
    Program second(programEnvironment(home, fake), QStringLiteral(ONDREL_PROGRAM), {});
    ASSERT_TRUE(second.waitFinished(15000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([] { return !mainWindows().isEmpty(); }, 10000));
}

// The home page's practice field is a target like any other: a dictation made while it has the
// focus lands there.
TEST_F(DictationRoad, a_dictation_lands_in_the_home_pages_practice_field)
{
    const QString window = openMainWindow(QStringLiteral("--qa-main"));
    ASSERT_FALSE(window.isEmpty());
    // The field fills the page below "Try it"; its middle is inside it at this window size.
    xdotool({"mousemove", "--window", window, "600", "420", "click", "1"});

    ASSERT_TRUE(startDictation());
    ASSERT_TRUE(SpeechPlayback::play(speech));
    pressShortcut();
    ASSERT_TRUE(program->waitForLine(QStringLiteral("qa phase=ready"), 20000));

    // What the field holds, read by selecting and copying it once the paste has settled.
    ASSERT_TRUE(waitUntil(
        [&] {
            xdotool({"key", "--window", window, "ctrl+a", "ctrl+c"});
            return readClipboard().text == transcript;
        },
        10000))
        << readClipboard().text.toStdString();
}

// The figure for the record: dictations after an emoji, a percent sign, a German closing quote
// and a dash between spaces, into Mousepad (a GTK editor) through the real shortcut. Runs on
// request, with Mousepad installed.
TEST_F(DictationRoad,
       DISABLED_figures_dictations_after_an_emoji_a_sign_a_quote_and_a_dash_in_mousepad)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/mousepad")))
        GTEST_SKIP() << "Mousepad is not installed";
    QFile file(scratch.filePath(QStringLiteral("note.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("great \U0001F44D").toUtf8());
    file.close();
    startProgram();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch.filePath(QStringLiteral("mc")));
    QProcess editor;
    editor.setProcessEnvironment(environment);
    editor.start(QStringLiteral("/usr/bin/mousepad"), {"--disable-server", file.fileName()});
    ASSERT_TRUE(editor.waitForStarted());
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto front = windows.frontmostApplication();
            return front && front->processIdentifier == editor.processId();
        },
        20000));
    AtSpiAccessibility accessibility;
    const auto shown = [&] {
        const AccessibleRef field = accessibility.focusedElement(qint32(editor.processId()));
        return field ? field->value().value_or(QString()) : QString();
    };
    QString expected = QStringLiteral("great \U0001F44D");
    ASSERT_TRUE(waitUntil([&] { return shown() == expected; }, 10000)) << qPrintable(shown());
    // The caret to the end, once the editor takes keys.
    ASSERT_TRUE(waitUntil([&] {
        keyboard.tap({XK_Control_L, XK_End});
        const AccessibleRef field = accessibility.focusedElement(qint32(editor.processId()));
        const std::optional<TextRange> caret = field ? field->selectedTextRange() : std::nullopt;
        return caret && caret->location > 0;
    }));
    for (const char* typed : {"", " 50%", " Er sagte \u201EHallo\u201C", " wait \u2014"}) {
        if (*typed) {
            ASSERT_TRUE(pasteText(QString::fromUtf8(typed)));
            expected += QString::fromUtf8(typed);
            ASSERT_TRUE(waitUntil([&] { return shown() == expected; })) << qPrintable(shown());
        }
        ASSERT_TRUE(startDictation());
        ASSERT_TRUE(SpeechPlayback::play(speech));
        pressShortcut();
        expected += ' ' + transcript;
        EXPECT_TRUE(waitUntil([&] { return shown() == expected; }, 20000)) << qPrintable(shown());
        std::printf("Mousepad after [%s]: [%s]\n", *typed ? typed : "great emoji",
                    qPrintable(shown()));
        // The next case goes on from what the field holds, right or wrong.
        expected = shown();
    }
    editor.kill();
    editor.waitForFinished(5000);
}

} // namespace
