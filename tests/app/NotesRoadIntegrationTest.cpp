// The meetings road with the real program, as a user meets it: the notes shortcut opens the start
// sheet, a call is recorded from both sides with the live view and then the recorder pill, and
// the written-up note is read, edited and copied. The notes calls are answered by the loopback
// fake, timed by the speech it is sent; a second road goes through the program's own local
// service and the outside speech service's stand-in instead.
#include "AccessibleClicks.h"
#include "NotesRoad.h"

namespace {

TEST_F(NotesRoad, a_call_is_recorded_written_up_edited_and_copied)
{
    QElapsedTimer clock;
    clock.start();

    // a. and b. The program started as the person starts it (a preview window would run the
    // notes of a preview); its shortcut opens the main window at Meetings with the start sheet.
    const QString window = openMeetings(programEnvironment(home, fake));
    ASSERT_FALSE(window.isEmpty());
    const QString call = QStringLiteral("A call on this computer");
    ASSERT_TRUE(click(waitFor(call))) << "no start sheet";
    ASSERT_TRUE(waitFor([&](const Element& e) { return e.name == call && e.checked; }));
    grabWindow(window, QStringLiteral("notes-meetings"));
    EXPECT_EQ(mainWindows().size(), 1) << "the shortcut opened another main window";
    grabScreen(QStringLiteral("start-sheet"));

    // c. Return starts the call: each side's meter moves with its speech, and the first
    // section's passages come from the service. Silence keeps both null sinks flowing.
    const SpeechPlayback::Background voiceRoom(silence, QString::fromLatin1(CallSinks::voiceSink));
    const SpeechPlayback::Background farRoom(silence, QString::fromLatin1(CallSinks::farSink));
    keyboard.tap({XK_Return});
    const std::optional<Element> you = waitFor(QStringLiteral("You"));
    const std::optional<Element> them = waitFor(QStringLiteral("Them"));
    ASSERT_TRUE(you && them) << "the live view shows no row for each side";
    // The meter ends its row.
    const auto meter = [](const Element& row) {
        return QRect(row.frame.x() + row.frame.width() * 2 / 3, row.frame.y(),
                     row.frame.width() / 3, row.frame.height());
    };
    EXPECT_TRUE(playWatching(yours, QString::fromLatin1(CallSinks::voiceSink), meter(*you),
                             "live-you-speaking"))
        << "the microphone's meter stayed still";
    EXPECT_TRUE(playWatching(their, QString::fromLatin1(CallSinks::farSink), meter(*them),
                             "live-them-speaking"))
        << "the computer audio's meter stayed still";
    const double liveViewCpu = cpuWhileLeftAlone();
    // The first section closes after half a minute of recording.
    ASSERT_TRUE(waitFor(
        [&](const Element& e) {
            return e.name == QStringLiteral("Live transcript") && e.description.endsWith(theirs);
        },
        45000))
        << "no passages in the live view";
    EXPECT_TRUE(all(QStringLiteral("Recording, ")).isEmpty())
        << "the pill showed while the main window was in front";
    grabWindow(window, QStringLiteral("notes-live"));

    // d. Another program in front: the pill shows; its bookmark marks the moment and its Stop
    // ends the recording.
    TargetProcess other(QStringLiteral(ONDREL_TARGET_APP), {});
    ASSERT_TRUE(other.waitReady());
    ASSERT_TRUE(waitUntil([&] { return frontIs(other.pid); }));
    const std::optional<Element> pill = waitForPrefix(QStringLiteral("Recording, "));
    ASSERT_TRUE(pill) << "no recorder pill";
    grabScreen(QStringLiteral("pill"));
    const double pillCpu = cpuWhileLeftAlone();
    std::printf("program CPU while recording: %.1f %% of one core with the live view in front, "
                "%.1f %% with the pill over another program (the main window behind it)\n",
                liveViewCpu, pillCpu);
    RecordProperty("live_view_cpu_permille", int(liveViewCpu * 10));
    RecordProperty("pill_cpu_permille", int(pillCpu * 10));
    const auto onPill = [&](const QString& name) {
        return waitFor([&](const Element& e) {
            return e.name == name && std::abs(e.frame.center().y() - pill->frame.center().y()) < 20;
        });
    };
    ASSERT_TRUE(click(onPill(QStringLiteral("Add a bookmark"))));
    ASSERT_TRUE(click(onPill(QStringLiteral("Stop recording"))));
    ASSERT_TRUE(waitUntil([&] { return all(QStringLiteral("Recording, ")).isEmpty(); }, 10000))
        << "the pill stayed after Stop";
    EXPECT_TRUE(frontIs(other.pid)) << "Stop brought a window forward";
    EXPECT_EQ(mainWindows().size(), 1) << "Stop opened another main window";

    // e. The note page of the new note, once written up: each tab.
    xdotool({"windowactivate", "--sync", window});
    ASSERT_TRUE(waitFor(QStringLiteral("Launch date"), 30000)) << "no title from the summary";
    // Each tab with what shows it came from the service and the pill.
    const std::pair<QString, QString> tabs[] = {
        {QStringLiteral("Summary"), overview},
        {QStringLiteral("Transcript"), theirs},
        {QStringLiteral("Bookmarks · 1"), QStringLiteral("Rename")}};
    for (const auto& [tab, content] : tabs) {
        ASSERT_TRUE(click(waitFor(tab))) << qPrintable(tab);
        ASSERT_TRUE(waitFor([&](const Element& e) { return e.name == tab && e.selected; }));
        ASSERT_TRUE(waitForPrefix(content))
            << qPrintable(tab) << " shows no " << qPrintable(content);
        grabWindow(window, QStringLiteral("notes-note-") + tab.section(' ', 0, 0).toLower());
    }

    // f. The user's passage split in two by a blank line typed in the passage editor. The tab
    // is opened as a screen reader opens it: its accessible action does what a click does.
    ASSERT_TRUE(pressNamed(program->pid(), {QStringLiteral("Transcript")}));
    ASSERT_TRUE(waitFor([&](const Element& e) {
        return e.name == QStringLiteral("Transcript") && e.selected;
    })) << "the tab's accessible action left the page as it was";
    const QString actions = QStringLiteral("Actions for passage at ");
    ASSERT_TRUE(waitUntil([&] { return all(actions).size() == 2; }))
        << all(actions).size() << " passages";
    ASSERT_TRUE(
        waitFor([&](const Element& e) { return e.name.endsWith(yourFirst + ' ' + yourSecond); }));
    const qsizetype windowsBefore = programWindows().size();
    ASSERT_TRUE(click(all(actions).first()));
    // The menu, a window of its own; its first item is "Edit text or speaker…".
    ASSERT_TRUE(waitUntil([&] { return programWindows().size() > windowsBefore; }))
        << "no passage menu";
    keyboard.tap({XK_Down});
    keyboard.tap({XK_Return});
    ASSERT_TRUE(click(waitFor(QStringLiteral("Passage text")))) << "no edit sheet";
    keyboard.tap({XK_Control_L, XK_Home});
    for (qsizetype i = 0; i < yourFirst.size(); ++i)
        keyboard.tap({XK_Right});
    keyboard.tap({XK_Return});
    keyboard.tap({XK_Return});
    keyboard.tap({XK_Control_L, XK_Return});
    ASSERT_TRUE(waitUntil([&] { return all(actions).size() == 3; }, 10000))
        << "the passage was not split";
    EXPECT_TRUE(all(QStringLiteral("Passage text")).isEmpty()) << "the sheet stayed";
    grabWindow(window, QStringLiteral("notes-note-split"));

    // g. The transcript copied and read back from the X clipboard, each passage at the time
    // the page shows for it.
    QStringList clocks;
    for (const Element& e : all(actions))
        clocks.append(e.name.mid(actions.size()));
    ASSERT_EQ(clocks.size(), 3);
    const QString expected =
        QStringList{transcriptLine(clocks[0], QStringLiteral("You"), yourFirst),
                    transcriptLine(clocks[1], QStringLiteral("You"), yourSecond),
                    transcriptLine(clocks[2], QStringLiteral("Computer audio"), theirs)}
            .join('\n');
    ASSERT_TRUE(click(waitFor(QStringLiteral("Copy transcript"))));
    QString copied;
    EXPECT_TRUE(waitUntil(
        [&] {
            copied = QString::fromUtf8(
                runServingEvents(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"}));
            return copied == expected;
        },
        10000))
        << "copied:\n"
        << copied.toStdString() << "\nexpected:\n"
        << expected.toStdString();
    std::printf("the meetings road took %.1f s\n", clock.elapsed() / 1000.0);
}

// The same call with the installed program and its own local service, which transcribes through the
// outside speech service and summarises and answers through its chat model (both stood in for on
// loopback). The stand-in model quotes the transcript parts it is sent.
// What the chat stand-in is asked about: the question and the transcript parts of a request.
QJsonObject materialOf(const FakeOutsideService::Request& r)
{
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    return QJsonDocument::fromJson(
               body.value("messages")[1].toObject().value("content").toString().toUtf8())
        .object();
}

class NotesServiceRoad : public NotesRoad
{
protected:
    void SetUp() override
    {
        NotesRoad::SetUp();
        if (HasFatalFailure())
            return;
        // Installed as a user installs it; started from a folder without resources/.
        ASSERT_TRUE(installInto(home.dir.filePath(QStringLiteral("prefix"))));
        ASSERT_TRUE(QDir().mkpath(runtime()));
        QFile::setPermissions(runtime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_NO_THROW(
            connections.save(QStringLiteral("gsk_road"), OutsideSpeechService::keyItem));
        engine.respond("transcriptions", [](const FakeOutsideService::Request& r) {
            return FakeOutsideService::json(200, segmentsFor(r.uploadedFile()));
        });
        engine.respond("completions", [this](const FakeOutsideService::Request& r) {
            const QJsonObject material = materialOf(r);
            const auto cite = [&](const QString& quote) {
                for (const QJsonValue& part : material.value("parts").toArray())
                    if (part["text"].toString().contains(quote, Qt::CaseInsensitive))
                        return QJsonObject{{"quote", quote}, {"partId", part["id"]}};
                return QJsonObject{{"quote", quote}, {"partId", -1}};
            };
            QJsonObject answer;
            if (material.contains("question")) {
                answer = {{"found", true},
                          {"sentences",
                           QJsonArray{QJsonObject{{"text", answerSentence},
                                                  {"evidence", QJsonArray{cite(theirQuote)}}}}}};
            } else {
                QJsonObject action = cite(yourQuote);
                action.insert("text", "Tell the team about Friday.");
                answer = {{"title", "Launch date"},
                          {"overview", QJsonObject{{"text", overview},
                                                   {"evidence", QJsonArray{cite(yourQuote)}}}},
                          {"actions", QJsonArray{action}}};
            }
            return FakeOutsideService::chat(
                QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
        });
    }

    void TearDown() override
    {
        NotesRoad::TearDown();
        if (const auto service = LocalServiceEndpoint::read(announcement()))
            ::kill(pid_t(service->processId), SIGTERM);
        connections.remove(OutsideSpeechService::keyItem);
    }

    QString runtime() const { return home.dir.filePath(QStringLiteral("run")); }
    QString installed() const { return home.dir.filePath(QStringLiteral("prefix/bin/ondrel")); }
    QString announcement() const
    {
        return runtime() + QStringLiteral("/Kelvane/") + LocalServiceEndpoint::fileName;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = programEnvironment(home, fake);
        env.remove(QStringLiteral("ONDREL_SERVICE_BASE_URL"));
        env.remove(QStringLiteral("ONDREL_SERVICE_CA_FILE"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime());
        return env;
    }

    // Each quote opens its passage, so its moment is the passage's.
    const QString yourQuote = QStringLiteral("Let us move the launch");
    const QString theirQuote = QStringLiteral("That works for us");
    const QString answerSentence = QStringLiteral("They send the numbers tomorrow.");
    FakeOutsideService engine{FakeOutsideService::Scheme::http};
};

TEST_F(NotesServiceRoad, a_call_through_the_local_service_gets_a_title_a_cited_summary_and_answers)
{
    // The program starts its service; the engine is chosen and the sign-in approved in the
    // browser, and the session kept where the program reads it.
    program = std::make_unique<Program>(environment(), installed(),
                                        QStringList{"--qa-state-log", "--qa-hotkey-log"});
    ASSERT_TRUE(waitUntil([&] { return LocalServiceEndpoint::read(announcement()).has_value(); },
                          programStartMs))
        << "the program did not start its service";
    program->terminate();
    program.reset();
    const auto session = chooseEngineAndSignIn(announcement(), engine.baseUrl());
    ASSERT_TRUE(session);
    ASSERT_NO_THROW(connections.save(*session, QStringLiteral("session")));

    // The call, recorded at Meetings and stopped from the pill over another program.
    const QString window = openMeetings(environment(), installed());
    ASSERT_FALSE(window.isEmpty());
    const QString call = QStringLiteral("A call on this computer");
    ASSERT_TRUE(click(waitFor(call))) << "no start sheet";
    ASSERT_TRUE(waitFor([&](const Element& e) { return e.name == call && e.checked; }));
    const SpeechPlayback::Background voiceRoom(silence, QString::fromLatin1(CallSinks::voiceSink));
    const SpeechPlayback::Background farRoom(silence, QString::fromLatin1(CallSinks::farSink));
    keyboard.tap({XK_Return});
    ASSERT_TRUE(waitFor(QStringLiteral("You")) && waitFor(QStringLiteral("Them")));
    ASSERT_TRUE(SpeechPlayback::play(yours, QString::fromLatin1(CallSinks::voiceSink)));
    ASSERT_TRUE(SpeechPlayback::play(their, QString::fromLatin1(CallSinks::farSink)));
    ASSERT_TRUE(waitFor(
        [&](const Element& e) {
            return e.name == QStringLiteral("Live transcript") && e.description.endsWith(theirs);
        },
        45000))
        << "no passages in the live view";
    TargetProcess other(QStringLiteral(ONDREL_TARGET_APP), {});
    ASSERT_TRUE(other.waitReady());
    const std::optional<Element> pill = waitForPrefix(QStringLiteral("Recording, "));
    ASSERT_TRUE(pill) << "no recorder pill";
    ASSERT_TRUE(click(waitFor([&](const Element& e) {
        return e.name == QStringLiteral("Stop recording") &&
               std::abs(e.frame.center().y() - pill->frame.center().y()) < 20;
    })));
    xdotool({"windowactivate", "--sync", window});

    // The title the model proposed, and a summary whose citation opens the passage it quotes.
    ASSERT_TRUE(waitFor(QStringLiteral("Launch date"), 60000)) << "no title from the summary";
    ASSERT_TRUE(click(waitFor(QStringLiteral("Transcript"))));
    const QString actions = QStringLiteral("Actions for passage at ");
    ASSERT_TRUE(waitUntil([&] { return all(actions).size() == 2; }));
    const QString yourClock = all(actions).first().name.mid(actions.size());
    const QString theirClock = all(actions).last().name.mid(actions.size());
    ASSERT_TRUE(click(waitFor(QStringLiteral("Summary"))));
    ASSERT_TRUE(waitForPrefix(overview));
    const std::optional<Element> source = waitForPrefix(QStringLiteral("View source at "));
    ASSERT_TRUE(source) << "the summary cites nothing";
    EXPECT_EQ(source->name, QStringLiteral("View source at ") + yourClock);
    // Its popover, a window of its own, shows the quote and its moment (see the snapshot).
    const qsizetype windowsBefore = programWindows().size();
    ASSERT_TRUE(click(source));
    ASSERT_TRUE(waitUntil([&] { return programWindows().size() > windowsBefore; }))
        << "the citation did not open";
    grabScreen(QStringLiteral("service-citation"));
    keyboard.tap({XK_Escape});

    // A question, typed and sent, answered with the moment that supports it.
    ASSERT_TRUE(click(waitFor(QStringLiteral("Ask about this recording"))));
    const QString question = QStringLiteral("when do the numbers come");
    for (QChar c : question)
        keyboard.tap({static_cast<unsigned long>(c.unicode())});
    keyboard.tap({XK_Return});
    ASSERT_TRUE(waitForPrefix(answerSentence, 30000)) << "no answer shown";
    EXPECT_EQ(materialOf(engine.requests().last()).value("question").toString(), question);
    EXPECT_TRUE(waitFor(QStringLiteral("View source at ") + theirClock)) << "the answer's moment";
    grabWindow(window, QStringLiteral("notes-service-answer"));
    std::printf("summary: \"%s\" (source at %s: \"%s\"); answer to \"%s\": \"%s\" (at %s: "
                "\"%s\")\n",
                qPrintable(overview), qPrintable(yourClock), qPrintable(yourQuote),
                qPrintable(question), qPrintable(answerSentence), qPrintable(theirClock),
                qPrintable(theirQuote));
}

} // namespace

// A preview window runs notes of its own in a throw-away folder of the runtime folder: a note
// left recording in the person's folder is neither recovered nor rewritten.
TEST_F(NotesRoad, a_preview_window_leaves_the_persons_notes_alone)
{
    NotesStore persons(home.data() + QStringLiteral("/Kelvane/Notes"));
    Note left;
    left.id = QUuid::createUuid();
    left.state = NoteState::recording;
    ASSERT_NO_THROW(persons.create(left));
    const QString noteFile =
        QFileInfo(persons.sectionAudioURL(left.id, 0)).dir().filePath(QStringLiteral("note.json"));
    const QByteArray before = FileChecks::contents(noteFile);
    ASSERT_FALSE(before.isEmpty());

    program =
        std::make_unique<Program>(programEnvironment(home, fake), QStringLiteral(ONDREL_PROGRAM),
                                  QStringList{"--qa-state-log", "--qa-main=notes"});
    const QDir runtime(TestEnvironment::require("XDG_RUNTIME_DIR") + QStringLiteral("/Kelvane"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return !runtime.entryList({QStringLiteral("OndrelPreviewNotes-*")}, QDir::Dirs)
                        .isEmpty();
        },
        programStartMs));
    const QString window = waitForMainWindow(programStartMs);
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(waitFor(QStringLiteral("Record a meeting")));
    EXPECT_EQ(FileChecks::contents(noteFile), before);
}
