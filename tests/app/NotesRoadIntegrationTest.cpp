// The meetings road with the real program, as a user meets it: the notes shortcut opens the start
// sheet, a call is recorded from both sides with the live view and then the recorder pill, and
// the written-up note is read, edited and copied. The notes calls are answered by the loopback
// fake, timed by the speech it is sent; a second road goes through the program's own local
// service and the outside speech service's stand-in instead.
#include "LocalServiceBrowser.h"
#include "ProgramDesktop.h"
#include "ProgramProcess.h"
#include "audio/OutsideSpeechService.h"
#include "notes/store/NotesStore.h"
#include "platform/PulseAudio.h"
#include "service/ConnectionStore.h"
#include "service/LocalServiceEndpoint.h"
#include "support/CallSinks.h"
#include "support/FakeHostedService.h"
#include "support/FakeOutsideService.h"
#include "support/FileChecks.h"
#include "support/PrivateSoundServer.h"
#include "support/SpeechPlayback.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>

#include <csignal>

#include <unistd.h>

#include "desktop/XTestKeyboard.h"
#include "support/DesktopUser.h"

namespace {

// What each side says: the user into the microphone, the far side into the computer's audio.
const QString yourFirst = QStringLiteral("Let us move the launch to Friday.");
const QString yourSecond = QStringLiteral("Then we tell the team.");
const QString theirs = QStringLiteral("That works for us, we will send the numbers tomorrow.");
const QString overview = QStringLiteral("The launch moves to Friday.");

// A named element of the program on screen, as the accessibility bus shows it.
struct Element
{
    QRect frame;
    QString name;
    QString description;
    bool checked = false;
};

// Every named element of the program's windows on screen, in tree order.
QList<Element> elementsOf(qint64 pid)
{
    QProcess tree;
    tree.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(ONDREL_SOURCE_DIR "/tests/app/accessible_tree.py"), QString::number(pid)});
    tree.waitForFinished(20000);
    QList<Element> found;
    for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
        const QStringList fields = line.split('\t');
        const QStringList box = fields.value(0).split(' ');
        if (fields.size() < 3 || box.size() != 4)
            continue;
        found.append({QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt()),
                      QString(fields[1]).replace(QStringLiteral("\\n"), QStringLiteral("\n")),
                      fields[2], fields.value(3) == QStringLiteral("checked")});
    }
    return found;
}

// The screen as a user sees it, written into the build folder for a reviewer.
QImage grabScreen(const QString& name)
{
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString folder = QStringLiteral(ONDREL_BUILD_DIR "/snapshots");
    QDir().mkpath(folder);
    image.save(folder + QStringLiteral("/program-notes-") + name + QStringLiteral(".png"));
    return image;
}

// The words of a section: the user's sentences over the first stretch of speech it holds, the
// far side's over the second, spread evenly as a service that times words would give them.
QJsonArray wordsFor(const QByteArray& wav)
{
    // Pauses between sentences are bridged too; the two sides are seconds apart.
    std::vector<std::pair<qint64, qint64>> stretches;
    for (const auto& [from, to] : SpeechPlayback::stretches(wav.mid(44))) {
        if (!stretches.empty() && from - stretches.back().second < 1200)
            stretches.back().second = to;
        else
            stretches.emplace_back(from, to);
    }
    QJsonArray words;
    const QStringList sides[] = {(yourFirst + ' ' + yourSecond).split(' '), theirs.split(' ')};
    for (size_t side = 0; side < 2 && side < stretches.size(); ++side) {
        const auto [from, to] = stretches[side];
        const QStringList& tokens = sides[side];
        const qint64 each = (to - from) / tokens.size();
        for (qsizetype i = 0; i < tokens.size(); ++i)
            words.append(QJsonObject{{"text", tokens[i]},
                                     {"startMs", from + i * each},
                                     {"endMs", from + (i + 1) * each - 20}});
    }
    return words;
}

// The outside speech service's answer for a section: one segment per side's stretch of speech,
// as the words of wordsFor(), in seconds.
QJsonObject segmentsFor(const QByteArray& wav)
{
    QJsonArray segments;
    QStringList text;
    QStringList side;
    qint64 from = 0;
    const QJsonArray words = wordsFor(wav);
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QJsonObject w = words[i].toObject();
        if (side.isEmpty())
            from = w.value("startMs").toInteger();
        side.append(w.value("text").toString());
        const bool last =
            i + 1 == words.size() ||
            words[i + 1].toObject().value("startMs").toInteger() - w.value("endMs").toInteger() >
                1000;
        if (!last)
            continue;
        segments.append(QJsonObject{{"id", segments.size()},
                                    {"start", from / 1000.0},
                                    {"end", w.value("endMs").toInteger() / 1000.0},
                                    {"text", side.join(' ')},
                                    {"avg_logprob", -0.15},
                                    {"compression_ratio", 1.1},
                                    {"no_speech_prob", 0.01}});
        text.append(side.join(' '));
        side.clear();
    }
    return {{"task", "transcribe"},
            {"language", "english"},
            {"duration", 30.0},
            {"text", text.join(' ')},
            {"segments", segments}};
}

class NotesRoad : public ProgramRoad, public DesktopUser
{
protected:
    void SetUp() override
    {
        ProgramRoad::SetUp();
        ASSERT_TRUE(keyboard.isOpen());
        // The first section holds both sides; the last one, after the stop, nothing new.
        fake.respond(QStringLiteral("transcribe"), [this](const FakeHostedService::Request& r) {
            const QByteArray wav =
                QByteArray::fromBase64(r.body.value("audioBase64").toString().toLatin1());
            const QJsonArray words = transcribed++ == 0 ? wordsFor(wav) : QJsonArray();
            QStringList text;
            for (const QJsonValue& w : words)
                text.append(w.toObject().value("text").toString());
            return FakeHostedService::json(
                200, {{"transcript", text.join(' ')}, {"words", words}, {"billedSeconds", 30}});
        });
        // A summary that cites the first part it is given.
        fake.respond(QStringLiteral("summarize"), [](const FakeHostedService::Request& r) {
            const QJsonObject part = r.body.value("parts").toArray().first().toObject();
            const QJsonObject evidence{{"quote", part.value("text").toString().section(' ', 0, 3)},
                                       {"partId", part.value("id")},
                                       {"startMs", part.value("startMs")}};
            const QJsonObject entry{{"text", "Tell the team about Friday."},
                                    {"quote", evidence.value("quote")},
                                    {"partId", part.value("id")},
                                    {"startMs", part.value("startMs")}};
            return FakeHostedService::json(
                200, {{"summary",
                       QJsonObject{{"title", "Launch date"},
                                   {"overview", QJsonObject{{"text", overview},
                                                            {"evidence", QJsonArray{evidence}}}},
                                   {"keyPoints", QJsonArray{}},
                                   {"decisions", QJsonArray{}},
                                   {"actions", QJsonArray{entry}},
                                   {"openQuestions", QJsonArray{}},
                                   {"topics", QJsonArray{}}}}});
        });
        pulse = std::make_shared<PulseAudio>();
        ASSERT_TRUE(pulse->waitUntilReady());
        sinks = std::make_unique<CallSinks>(*pulse);
        ASSERT_TRUE(sinks->ready());
        yours = SpeechPlayback::speechFile(yourFirst + ' ' + yourSecond, scratch.path());
        their = SpeechPlayback::speechFile(theirs, scratch.path());
        silence = SpeechPlayback::silenceFile(45, scratch.path());
        ASSERT_FALSE(yours.isEmpty() || their.isEmpty() || silence.isEmpty());
    }

    void TearDown() override
    {
        if (HasFailure() && program) {
            // What the program showed at the failure, as a screen reader has it.
            grabScreen(QStringLiteral("failure"));
            for (const Element& e : elementsOf(program->pid()))
                std::fprintf(stderr, "shown: [%s] %s\n", qPrintable(e.name),
                             qPrintable(e.description));
        }
        ProgramRoad::TearDown();
        // Gone before the fake's answers lose what they read.
        program.reset();
        sinks.reset();
    }

    // The program started at Meetings with its notes shortcut grabbed, its main window in
    // front; the window's id, or empty.
    // Started as the person starts it (a preview window runs the notes of a preview): the notes
    // shortcut opens the main window at Meetings with the start sheet over it.
    QString openMeetings(const QProcessEnvironment& env,
                         const QString& executable = QStringLiteral(ONDREL_PROGRAM))
    {
        program = std::make_unique<Program>(env, executable,
                                            QStringList{"--qa-state-log", "--qa-hotkey-log"});
        if (!program->waitForLine(QStringLiteral("qa registered shortcut=Alt+Shift+R"), 15000))
            return {};
        keyboard.tap({XK_Alt_L, XK_Shift_L, XK_r});
        const QString window = waitForMainWindow();
        if (window.isEmpty())
            return {};
        xdotool({"windowactivate", "--sync", window});
        return window;
    }

    // The first element that `match` accepts, once it is on screen.
    std::optional<Element> waitFor(const std::function<bool(const Element&)>& match, int ms = 15000)
    {
        std::optional<Element> found;
        waitUntil(
            [&] {
                for (const Element& e : elementsOf(program->pid()))
                    if (!e.frame.isEmpty() && match(e)) {
                        found = e;
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }
    std::optional<Element> waitFor(const QString& name, int ms = 15000)
    {
        return waitFor([&](const Element& e) { return e.name == name; }, ms);
    }
    std::optional<Element> waitForPrefix(const QString& prefix, int ms = 15000)
    {
        return waitFor([&](const Element& e) { return e.name.startsWith(prefix); }, ms);
    }
    bool click(const std::optional<Element>& e)
    {
        if (e)
            pointer.click(e->frame.center());
        return e.has_value();
    }
    // The elements whose name starts with `prefix`, in tree order.
    QList<Element> all(const QString& prefix) const
    {
        QList<Element> found;
        for (const Element& e : elementsOf(program->pid()))
            if (!e.frame.isEmpty() && e.name.startsWith(prefix))
                found.append(e);
        return found;
    }

    // The program's windows on screen.
    QStringList programWindows() const
    {
        return xdotool({"search", "--onlyvisible", "--pid", QString::number(program->pid())})
            .split('\n', Qt::SkipEmptyParts);
    }

    // The program's share of one core over a few seconds in which this test leaves it alone (no
    // accessibility calls, no screen grabs), in per cent.
    double cpuWhileLeftAlone() const
    {
        const qint64 before = cpuTicksOf(program->pid());
        QElapsedTimer clock;
        clock.start();
        waitUntil([&] { return clock.elapsed() >= 5000; }, 6000);
        return 100.0 * double(cpuTicksOf(program->pid()) - before) / double(sysconf(_SC_CLK_TCK)) /
               (double(clock.elapsed()) / 1000);
    }

    // The pixels of a rectangle of the screen.
    static QImage region(const QRect& rect)
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
            .toImage();
    }

    // Plays the file on the sink to its end; whether the meter's pixels changed meanwhile.
    bool playWatching(const QString& file, const QString& sink, const QRect& meter,
                      const QString& snapshot)
    {
        const QImage quiet = region(meter);
        bool moved = false;
        QProcess play;
        play.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=100"),
                                              QStringLiteral("--device=") + sink, file});
        waitUntil(
            [&] {
                if (!moved && region(meter) != quiet) {
                    moved = true;
                    grabScreen(snapshot);
                }
                return play.state() == QProcess::NotRunning;
            },
            30000);
        EXPECT_EQ(play.exitCode(), 0) << "paplay failed";
        return moved;
    }

    QTemporaryDir scratch;
    QString yours, their, silence;
    std::shared_ptr<PulseAudio> pulse;
    std::unique_ptr<CallSinks> sinks;
    std::atomic<int> transcribed = 0;
};

// The line of the copied transcript for a passage: its clock, its speaker's name and its text.
QString transcriptLine(const QString& clock, const QString& name, const QString& text)
{
    return QLatin1Char('[') + clock + QStringLiteral("] ") + name + QStringLiteral(": ") + text;
}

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
        ASSERT_TRUE(waitFor([&](const Element& e) {
            return e.name == tab && e.description == QStringLiteral("selected");
        }));
        ASSERT_TRUE(waitForPrefix(content))
            << qPrintable(tab) << " shows no " << qPrintable(content);
        grabWindow(window, QStringLiteral("notes-note-") + tab.section(' ', 0, 0).toLower());
    }

    // f. The user's passage split in two by a blank line typed in the passage editor.
    ASSERT_TRUE(click(waitFor(QStringLiteral("Transcript"))));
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
    ASSERT_TRUE(
        waitUntil([&] { return LocalServiceEndpoint::read(announcement()).has_value(); }, 15000))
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

// The notes shortcut takes the window to Meetings while a words sheet is open: the sheet goes with
// the words page, and nothing it holds acts on the page afterwards.
TEST_F(NotesRoad, the_notes_shortcut_takes_an_open_words_sheet_away_with_its_page)
{
    // A dictation in the history that proposes "GitHub".
    ASSERT_TRUE(home.addDictation(QStringLiteral("Push it to GitHub now.")));
    // Started as the person starts it (a preview would run the notes of a preview); the window
    // comes up with the notes shortcut, whose start sheet is cancelled, and goes to Words.
    const QString window = openMeetings(programEnvironment(home, fake));
    ASSERT_FALSE(window.isEmpty());
    const QString call = QStringLiteral("A call on this computer");
    ASSERT_TRUE(waitFor(call)) << "no start sheet";
    keyboard.tap({XK_Escape});
    ASSERT_TRUE(waitUntil([&] { return all(call).isEmpty(); }, 10000)) << "the start sheet stayed";
    ASSERT_TRUE(click(waitFor(QStringLiteral("Words"))));

    // The review sheet, a spelling typed into it.
    const QString review = QStringLiteral("Review spellings for GitHub");
    ASSERT_TRUE(click(waitFor(review)));
    ASSERT_TRUE(waitFor(QStringLiteral("Save spelling"))) << "no review sheet";
    // The sheet opens with its spelling field focused; the keys arrive in order before the
    // shortcut's.
    xdotool({"type", "--delay", "20", "Octocat"});
    grabScreen(QStringLiteral("words-review-open"));

    // The notes shortcut: Meetings and its start sheet, which the user cancels.
    keyboard.tap({XK_Alt_L, XK_Shift_L, XK_r});
    ASSERT_TRUE(waitFor(call)) << "no start sheet";
    grabScreen(QStringLiteral("words-shortcut-start-sheet"));
    keyboard.tap({XK_Escape});
    ASSERT_TRUE(waitUntil([&] { return all(call).isEmpty(); }, 10000)) << "the start sheet stayed";

    // The words page is gone and its sheet with it. Were it left, its Save is what a user would
    // press next.
    const bool sheetGone =
        waitUntil([&] { return all(QStringLiteral("Save spelling")).isEmpty(); }, 5000);
    grabScreen(QStringLiteral("words-shortcut-after"));
    if (!sheetGone)
        click(waitFor(QStringLiteral("Save spelling")));
    EXPECT_TRUE(sheetGone) << "the review sheet outlived its page";
    ASSERT_TRUE(click(waitFor(QStringLiteral("Words")))) << "the program is gone";
    EXPECT_TRUE(waitFor(review)) << "the suggestion is not offered again";
    EXPECT_TRUE(all(QStringLiteral("Edit Octocat")).isEmpty())
        << "the cancelled spelling was saved";
    EXPECT_TRUE(all(QStringLiteral("Save spelling")).isEmpty());
    grabWindow(window, QStringLiteral("words-after-notes-shortcut"));
}

// Quitting while a room recording runs and the sound server has stopped answering: the whole
// process ends at once, its recording stopped and saved, nothing waiting for the server.
TEST_F(NotesRoad, quitting_while_the_sound_server_hangs_ends_the_program_at_once)
{
    PrivateSoundServer server;
    ASSERT_TRUE(server.start());
    const QString window = openMeetings(programEnvironment(home, fake, server.address()));
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(click(waitFor(QStringLiteral("This room")))) << "no start sheet";
    keyboard.tap({XK_Return});
    ASSERT_TRUE(waitFor(QStringLiteral("Stop recording"))) << "the recording did not start";
    NotesStore store(home.data() + QStringLiteral("/Kelvane/Notes"));
    // Under way: its first section has audio.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto notes = store.loadAll();
            return notes.size() == 1 && !notes[0].sections.empty() &&
                   QFileInfo(store.sectionAudioURL(notes[0].id, 0)).size() > 44 + 32'000;
        },
        15000));

    server.freeze();
    QElapsedTimer quitting;
    quitting.start();
    const bool ended = program->terminate();
    const qint64 quitMs = quitting.elapsed();
    server.thaw();
    std::printf("quit with the sound server frozen, to the process's exit: %lld ms\n",
                static_cast<long long>(quitMs));
    RecordProperty("frozen_server_quit_ms", int(quitMs));
    ASSERT_TRUE(ended) << "the program did not end by itself";
    // Its files synced and the note written on the way out; a wait for the frozen server (a
    // second at least) would show.
    EXPECT_LT(quitMs, 1'000);
    const auto notes = store.loadAll();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].state, NoteState::recording) << "the recording was not stopped";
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
        15000));
    const QString window = waitForMainWindow();
    ASSERT_FALSE(window.isEmpty());
    ASSERT_TRUE(waitFor(QStringLiteral("Record a meeting")));
    EXPECT_EQ(FileChecks::contents(noteFile), before);
}
