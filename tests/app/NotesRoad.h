#pragma once

// The meetings road's fixture: the real program with its notes, a loopback fake for the notes
// calls, the test's own desktop user, and what both road files share.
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

#include <algorithm>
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
    bool selected = false;
    QString role;
};

// Every named element of the program's windows on screen, in tree order.
inline QList<Element> elementsOf(qint64 pid)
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
        const QStringList states = fields.value(3).split(' ');
        found.append({QRect(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt()),
                      QString(fields[1]).replace(QStringLiteral("\\n"), QStringLiteral("\n")),
                      fields[2], states.contains(QStringLiteral("checked")),
                      states.contains(QStringLiteral("selected")), fields.value(4)});
    }
    return found;
}

// The screen as a user sees it, written into the build folder for a reviewer.
inline QImage grabScreen(const QString& name)
{
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString folder = QStringLiteral(ONDREL_BUILD_DIR "/snapshots");
    QDir().mkpath(folder);
    image.save(folder + QStringLiteral("/program-notes-") + name + QStringLiteral(".png"));
    return image;
}

// The words of a section: the user's sentences over the first stretch of speech it holds, the
// far side's over the second, spread evenly as a service that times words would give them.
inline QJsonArray wordsFor(const QByteArray& wav)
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
inline QJsonObject segmentsFor(const QByteArray& wav)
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

// How long the program and its service may take to start: a Debug build beside other builds
// (load 45 to 60 on eight cores) took more than 15 s; only a hung start takes a minute.
constexpr int programStartMs = 60'000;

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
        // The sinks are modules of the test's: on a sound server of its own, which the program
        // inherits.
        own = std::make_unique<OwnSoundServer>();
        ASSERT_TRUE(own->ready());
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
        // A program that has already quit shows nothing: its grab would be an empty screen.
        if (HasFailure() && program && program->running()) {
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
        if (!program->waitForLine(QStringLiteral("qa registered shortcut=Alt+Shift+R"),
                                  programStartMs))
            return {};
        keyboard.tap({XK_Alt_L, XK_Shift_L, XK_r});
        const QString window = waitForMainWindow(programStartMs);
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
    std::unique_ptr<OwnSoundServer> own;
    std::shared_ptr<PulseAudio> pulse;
    std::unique_ptr<CallSinks> sinks;
    std::atomic<int> transcribed = 0;
};

// A written-up note titled "Budget review" with one passage of the user's, as the program left it.
inline Note budgetReview()
{
    Note note;
    note.id = QUuid::createUuid();
    note.title = QStringLiteral("Budget review");
    note.state = NoteState::ready;
    note.turnsFinal = true;
    note.turns = {{"you", 0, 4'000, "The budget needs a look."}};
    return note;
}

// The line of the copied transcript for a passage: its clock, its speaker's name and its text.
inline QString transcriptLine(const QString& clock, const QString& name, const QString& text)
{
    return QLatin1Char('[') + clock + QStringLiteral("] ") + name + QStringLiteral(": ") + text;
}

} // namespace
