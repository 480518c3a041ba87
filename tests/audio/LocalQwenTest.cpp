/*
 * Drives LocalQwen against Python worker scripts that it starts as child processes, sending one
 * JSON line per request and reading one line back. The fixture builds an installation in a
 * temporary folder, and the fake worker answers according to the request's language and reports
 * the audio it got and how many requests it has served. Together with launches() and the worker's
 * process id, that count tells a worker that was kept from one that was replaced. Later tests swap
 * in the shipped script and a pocketsphinx decoder behind the same protocol. Calls block the test
 * thread, so tests that interrupt a request hold on to its future instead of using ask().
 */
#include "audio/LocalQwen.h"
#include "audio/TranscriptionService.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/PrivateFiles.h"
#include "records/TranscriptionServiceError.h"
#include "support/AudioFixtures.h"
#include "support/FileChecks.h"
#include "support/SpeechPlayback.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// One fake worker for every case: the request's "language" chooses how it answers, so one
// running worker can be led through several cases and its process id compared between them.
constexpr const char* fakeWorker = R"PY(
import json, os, signal, sys, time, wave
served = 0
if os.path.exists(os.path.join(sys.argv[1], "slow-start")): time.sleep(5)
if os.path.exists(os.path.join(sys.argv[1], "ignore-term")):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(os.path.join(sys.argv[1], "pid"), "w") as f: f.write(str(os.getpid()))
env_ok = os.environ.get("HF_HUB_OFFLINE") == "1" and os.environ.get("PYTHONUNBUFFERED") == "1"
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    req = json.loads(line); mode = req["language"]; served += 1
    w = wave.open(req["audioPath"])
    info = "%d/%d/%d" % (w.getframerate(), w.getnchannels(), w.getnframes())
    if mode == "wrong-id": send({"id": "00000000-0000-0000-0000-000000000000", "transcript": "x"})
    elif mode == "exit": sys.exit(3)
    elif mode == "hang": time.sleep(3600)
    elif mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        open(os.path.join(sys.argv[1], "busy"), "w").close(); time.sleep(3600)
    elif mode == "stray":
        sys.stdout.write("loading weights...\n"); send({"id": req["id"], "transcript": "late"})
    elif mode == "stray-after":
        send({"id": req["id"], "transcript": "first"}); sys.stdout.write("done\n"); sys.stdout.flush()
    elif mode == "long-line": sys.stdout.write("x" * 600000 + "\n"); sys.stdout.flush()
    elif mode == "empty-line": sys.stdout.write("\n"); sys.stdout.flush()
    elif mode == "array": send([req["id"], "x"])
    elif mode == "no-transcript": send({"id": req["id"], "error": "boom"})
    elif mode == "limit": send({"id": req["id"], "transcript": "é" * 60000})
    elif mode == "over-limit": send({"id": req["id"], "transcript": "é" * 60001})
    elif mode == "spaces": send({"id": req["id"], "transcript": "  spaced  "})
    elif mode.startswith("bytes:"):
        size = int(mode[6:]); base = json.dumps({"id": req["id"], "transcript": "ok", "pad": ""})
        send({"id": req["id"], "transcript": "ok", "pad": "x" * (size - len(base))})
    else:
        send({"id": req["id"], "transcript": "|".join([mode, info, str(env_ok),
              os.path.basename(sys.argv[1]), str(served)])})
)PY";

// A killed child keeps its /proc entry as a zombie until its parent reaps it, so true means the
// process has both ended and been reaped.
bool processGone(qint64 pid)
{
    return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Polls on the calling thread and runs no event loop in between. The condition is tested before
// the deadline, so it is tried at least once even with ms at 0.
bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

// Every test gets its own installation, script folder and request folder below one temporary
// directory, so a test may delete or replace any of it without affecting another.
class LocalQwenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        support = dir.filePath("support");
        scripts = dir.filePath("resources");
        requests = dir.filePath("requests");
        // These paths, with the weights file and the interpreter below, are what
        // LocalQwen::installed() needs to find; NotInstalledFailsWithoutStartingAnything takes
        // them away one at a time.
        QDir().mkpath(support + "/qwen-venv/bin");
        QDir().mkpath(support + "/models/Qwen3-ASR-1.7B-bf16");
        QDir().mkpath(scripts);
        PrivateFiles::ensureFolder(requests);
        // The link leads to the system's Python, so the fake worker can rely on the standard
        // library but on no installed package.
        ASSERT_TRUE(QFile::link("/usr/bin/python3", support + "/qwen-venv/bin/python"));
        // An empty file will do: the weights are checked for presence here, and the fake worker
        // never loads them.
        ASSERT_TRUE(
            FileChecks::writeFile(support + "/models/Qwen3-ASR-1.7B-bf16/model.safetensors", ""));
        ASSERT_TRUE(FileChecks::writeFile(scripts + "/qwen-worker.py", fakeWorker));
        // A second of 44.1 kHz stereo: the worker must get it as 16 kHz mono.
        ASSERT_TRUE(FileChecks::writeFile(
            dir.filePath("input.wav"),
            AudioFixtures::waveBytes(AudioFixtures::countingPcm(176'400), 44100, 2)));
        // The 176,400 bytes are 44,100 frames of 2 channels at 2 bytes each. Converted, they
        // become 16,000 mono frames, or 32,000 bytes, the figures later tests expect.
        input = dir.filePath("input.wav");
    }

    // The default times are long enough that neither the idle stop nor the watchdog fires unless a
    // test asks for a shorter one. The worker is owned through a pointer so that a test can
    // destroy it in the middle of a request.
    std::unique_ptr<LocalQwen> make(std::chrono::milliseconds idle = 120s,
                                    std::chrono::milliseconds watchdog = 300s)
    {
        LocalQwen::Options options;
        options.supportFolder = support;
        options.resourceFolder = scripts;
        options.requestFolder = requests;
        options.idleStop = idle;
        options.watchdog = watchdog;
        // A short grace between SIGTERM and SIGKILL keeps the tests with a stubborn worker quick.
        options.terminateGrace = 300ms;
        return std::make_unique<LocalQwen>(options);
    }

    // Blocks until the answer is there; a failed request throws its stored exception out of this
    // call, which failure() relies on.
    static QString ask(LocalQwen& qwen, const QString& file, const QString& language)
    {
        QFuture<QString> answer = qwen.transcribe(file, language);
        answer.waitForFinished();
        return answer.result();
    }

    // Gives nullopt both when the request succeeds and when it throws something other than E, so a
    // test that asserts a value checks the type of the error as well.
    template <class E>
    static std::optional<E> failure(LocalQwen& qwen, const QString& file, const QString& language)
    {
        try {
            ask(qwen, file, language);
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    // Hidden files are not listed, so a file under a dot name would go unnoticed here.
    QStringList leftoverRequests() const { return QDir(requests).entryList(QDir::Files); }

    // The directory is removed with the fixture, after the test body's own LocalQwen has been
    // destroyed and its worker stopped.
    QTemporaryDir dir;
    QString support;
    QString scripts;
    QString requests;
    QString input;
};

} // namespace

TEST(LocalQwenDefaultsTest, IdleStopWatchdogAndRequestLimit)
{
    const LocalQwen::Options defaults;
    EXPECT_EQ(defaults.idleStop, 120s);
    EXPECT_EQ(defaults.watchdog, 300s);
    // At the 32,000 bytes a second of converted audio takes, this is 1,200 seconds, or 20 minutes.
    EXPECT_EQ(LocalQwen::maxRequestBytes, 38'400'000);
}

TEST_F(LocalQwenTest, NotInstalledFailsWithoutStartingAnything)
{
    // The marker alone makes the installation count as absent, even with the interpreter and
    // weights in place.
    const QString marker = support + "/qwen-install.incomplete";
    const QString weights = support + "/models/Qwen3-ASR-1.7B-bf16/model.safetensors";
    // Each case removes one requirement and then restores it, so no failure can be due to the case
    // before.
    struct Case
    {
        const char* name;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
    };
    const Case cases[] = {
        {"install marker", [&] { FileChecks::writeFile(marker, ""); },
         [&] { QFile::remove(marker); }},
        {"no weights", [&] { QFile::rename(weights, weights + ".x"); },
         [&] { QFile::rename(weights + ".x", weights); }},
        {"no interpreter", [&] { QFile::remove(support + "/qwen-venv/bin/python"); },
         [&] { QFile::link("/usr/bin/python3", support + "/qwen-venv/bin/python"); }},
    };
    // One object serves all cases, so the installation has to be looked at on each request and not
    // just at construction.
    auto qwen = make();
    for (const Case& c : cases) {
        c.breakIt();
        EXPECT_FALSE(LocalQwen::installed(support)) << c.name;
        const auto e = failure<TranscriptionServiceError>(*qwen, input, "en");
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->errorDescription(), "Install Qwen in Settings, then retry.");
        c.mendIt();
    }
    // Confirms that every mend worked, so the count of 0 launches below comes from the refusals
    // and not from a folder left broken.
    EXPECT_TRUE(LocalQwen::installed(support));
    EXPECT_EQ(qwen->launches(), 0);

    // The installation is complete this time and only resourceFolder is left unset; the request
    // must still fail before a process is started.
    LocalQwen::Options noScripts;
    noScripts.supportFolder = support;
    noScripts.requestFolder = requests;
    LocalQwen withoutScripts(noScripts);
    EXPECT_TRUE(failure<TranscriptionServiceError>(withoutScripts, input, "en"));
    EXPECT_EQ(withoutScripts.launches(), 0);
}

TEST_F(LocalQwenTest, OneWorkerServesRequestsInOrderWithConvertedAudio)
{
    auto qwen = make();
    // Submitted together; the second line is written only after the first answer.
    QFuture<QString> first = qwen->transcribe(input, "de");
    // Waiting for the second answer is enough for both, since requests are served in the order
    // they were made.
    QFuture<QString> second = qwen->transcribe(input, "auto");
    second.waitForFinished();
    // The fields are the language, rate/channels/frames, whether the offline and unbuffered
    // variables were set, the model folder's name and the worker's request count. The counts 1 and
    // 2 show that one process took both requests in order.
    EXPECT_EQ(first.result(), "de|16000/1/16000|True|Qwen3-ASR-1.7B-bf16|1");
    EXPECT_EQ(second.result(), "auto|16000/1/16000|True|Qwen3-ASR-1.7B-bf16|2");
    EXPECT_EQ(ask(*qwen, input, "spaces"), "  spaced  "); // exactly as sent
    EXPECT_EQ(qwen->launches(), 1);
    // Looked at straight after the last answer, so a request's audio file must be gone before its
    // future finishes, not some time later.
    EXPECT_TRUE(leftoverRequests().isEmpty());
}

TEST_F(LocalQwenTest, ProtocolFaultsNeverShiftLaterAnswers)
{
    using Kind = TranscriptionServiceError::Kind;
    const QString stopped = LocalQwen::stoppedMessage;
    const QString unfinished = LocalQwen::unfinishedMessage;
    // The worker is kept only when a complete line with the right id arrived, even if its content
    // is refused. After anything else the position in its output is uncertain, and the worker is
    // replaced.
    struct Case
    {
        const char* mode;
        std::optional<QString> message; // none: the JSON parser's error
        bool workerKept;
    };
    // In "stray", the log line is taken as the answer and fails to parse while the true answer
    // still waits in the pipe; a kept worker would hand "late" to the next request. In
    // "over-limit", each é is sent as a 6-byte escape, so 60,001 of them make about 360,000 bytes:
    // the line fits under 500,000 and it is the transcript's length that is refused.
    const Case cases[] = {
        {"wrong-id", unfinished, false},     {"array", unfinished, false},
        {"stray", std::nullopt, false},      {"long-line", std::nullopt, false},
        {"empty-line", std::nullopt, false}, {"exit", stopped, false},
        {"no-transcript", unfinished, true}, {"over-limit", unfinished, true},
    };
    auto qwen = make();
    for (const Case& c : cases) {
        // Makes sure a healthy worker is running, since the previous case may have ended it, so
        // there is a process id to compare with.
        ask(*qwen, input, "en");
        const auto before = qwen->workerProcessId();
        ASSERT_TRUE(before);
        if (c.message) {
            const auto e = failure<TranscriptionServiceError>(*qwen, input, c.mode);
            ASSERT_TRUE(e) << c.mode;
            EXPECT_EQ(e->kind(), Kind::bridgeUnavailable) << c.mode;
            EXPECT_EQ(e->errorDescription(), *c.message) << c.mode;
        } else {
            EXPECT_TRUE(failure<Json::DecodeError>(*qwen, input, c.mode)) << c.mode;
        }
        // No worker at all and a worker with another id both count as not kept.
        EXPECT_EQ(qwen->workerProcessId() == before, c.workerKept) << c.mode;
        if (!c.workerKept) {
            EXPECT_TRUE(waitFor([&] { return processGone(*before); })) << c.mode;
        }
        // The next request gets its own answer, from the old worker or a fresh one.
        EXPECT_TRUE(ask(*qwen, input, "en").startsWith("en|16000/1/16000")) << c.mode;
    }
    // The limit counts characters, not the bytes of the line that carried them.
    EXPECT_EQ(ask(*qwen, input, "limit").size(), 60000);
    // An answer line of 500,000 bytes is read whole; one byte more is cut and unreadable.
    EXPECT_EQ(ask(*qwen, input, "bytes:500000"), "ok");
    // The fake worker pads its JSON to exactly the size asked for, with the newline not counted,
    // so these two requests lie on either side of the limit.
    EXPECT_TRUE(failure<Json::DecodeError>(*qwen, input, "bytes:500001"));
    EXPECT_TRUE(leftoverRequests().isEmpty());
}

TEST_F(LocalQwenTest, OutputLeftAfterAnAnswerStartsAFreshWorker)
{
    auto qwen = make();
    // The answer came first and is good, so it is delivered. The "done" line behind it would be
    // read as the next request's answer if this worker were used again.
    EXPECT_EQ(ask(*qwen, input, "stray-after"), "first");
    const auto before = qwen->workerProcessId();
    EXPECT_TRUE(ask(*qwen, input, "en").endsWith("|1")); // a new worker's first request
    EXPECT_NE(qwen->workerProcessId(), before);
    EXPECT_EQ(qwen->launches(), 2);
}

TEST_F(LocalQwenTest, WatchdogKillsAWorkerThatIgnoresSigterm)
{
    // The worker ignores SIGTERM from its start, so it does so before the short watchdog is
    // armed; the worker's start, which a loaded machine slows, runs under the usual one.
    const QString ignoring = support + "/models/Qwen3-ASR-1.7B-bf16/ignore-term";
    ASSERT_TRUE(FileChecks::writeFile(ignoring, ""));
    auto qwen = make();
    // The worker sets its signal handling before it reads any request, so once this answer is back
    // it is sure to ignore SIGTERM.
    ask(*qwen, input, "en");
    const qint64 pid = *qwen->workerProcessId();
    // The file is looked at only when a worker starts: the running one goes on ignoring SIGTERM,
    // while the one started at the end of the test will obey it.
    ASSERT_TRUE(QFile::remove(ignoring));
    qwen->setWatchdog(600ms);
    QElapsedTimer timer;
    timer.start();
    const auto e = failure<TranscriptionServiceError>(*qwen, input, "hang");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorDescription(), LocalQwen::stoppedMessage);
    // Watchdog plus the grace before SIGKILL, with room for a loaded machine; without the
    // SIGKILL the worker would sleep for an hour.
    EXPECT_LT(timer.elapsed(), 5000);
    // Checked without waiting: the process must already be gone when the failure is delivered.
    EXPECT_TRUE(processGone(pid)); // killed and reaped, not left a zombie
    // The next request starts a new worker, whose start-up must not run against the 600 ms limit.
    qwen->setWatchdog(300s);
    EXPECT_TRUE(ask(*qwen, input, "en").endsWith("|1"));
}

TEST_F(LocalQwenTest, IdleStopIsArmedAfterEveryRequestEvenOneThatFailsEarly)
{
    auto qwen = make(400ms);
    ask(*qwen, input, "en");
    // From the worker itself: on a loaded machine the idle stop may come before the test looks.
    const qint64 pid =
        FileChecks::contents(support + "/models/Qwen3-ASR-1.7B-bf16/pid").toLongLong();
    // The worker writes this file before it reads its first request, so it exists once an answer
    // has come. toLongLong() gives 0 for text that is no number.
    ASSERT_GT(pid, 0);
    // The id disappears without any further request, so the timer alone must have stopped the
    // worker.
    ASSERT_TRUE(waitFor([&] { return !qwen->workerProcessId(); }));
    EXPECT_TRUE(waitFor([&] { return processGone(pid); })); // reaped, not left a zombie
    EXPECT_TRUE(ask(*qwen, input, "en").endsWith("|1"));
    EXPECT_EQ(qwen->launches(), 2);

    // A request whose conversion fails cancels the idle stop at its start; it must arm it again.
    ASSERT_TRUE(FileChecks::writeFile(dir.filePath("junk.wav"), "not audio at all"));
    const auto e = failure<TranscriptionServiceError>(*qwen, dir.filePath("junk.wav"), "en");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), TranscriptionServiceError::Kind::unsupportedRecording);
    // The 10 seconds waitFor() allows are far longer than the 400 ms idle time, so a timer left
    // cancelled by the failed request shows up as a failure here.
    EXPECT_TRUE(waitFor([&] { return !qwen->workerProcessId(); }));
    EXPECT_TRUE(leftoverRequests().isEmpty());
}

TEST_F(LocalQwenTest, ConversionLimitAndPrivateFile)
{
    const QString out = dir.filePath("out.wav");
    // The limit covers the audio without the 44-byte header and is inclusive: 16,000 samples of 2
    // bytes make exactly 32,000.
    LocalQwen::convert(input, out, 32'000);
    EXPECT_EQ(QFileInfo(out).size(), 44 + 32'000);
    EXPECT_EQ(FileChecks::modeOf(out), 0600);
    try {
        // One 2-byte sample less than the audio needs.
        LocalQwen::convert(input, dir.filePath("over.wav"), 31'998);
        ADD_FAILURE() << "a longer conversion than the limit was accepted";
    } catch (const TranscriptionServiceError& e) {
        EXPECT_EQ(e.kind(), TranscriptionServiceError::Kind::recordingTooLarge);
    }
    // A refused conversion must leave no partial file behind.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("over.wav")));
}

TEST_F(LocalQwenTest, QuittingDuringARequestDoesNotWaitForTheWorker)
{
    auto qwen = make();
    ask(*qwen, input, "en");
    const qint64 pid = *qwen->workerProcessId();
    // This request reaches the worker and stays there; the one queued behind it is never sent. The
    // two must end differently below.
    QFuture<QString> hanging = qwen->transcribe(input, "ignore-term");
    QFuture<QString> queued = qwen->transcribe(input, "en");
    ASSERT_TRUE(waitFor([&] {
        return QFileInfo::exists(support + "/models/Qwen3-ASR-1.7B-bf16/busy");
    })); // the worker holds the request and ignores SIGTERM
    QElapsedTimer timer;
    timer.start();
    qwen.reset();
    // The worker sleeps for an hour and the watchdog is at 300 s, so only the SIGKILL after the
    // 300 ms grace can end it within this bound.
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(processGone(pid));
    // Futures outlive the object that made them, but result() blocks on an unfinished one, so the
    // destructor has to settle both. The request the worker held fails as a service error; the
    // queued one counts as cancelled.
    EXPECT_THROW(hanging.result(), TranscriptionServiceError);
    EXPECT_THROW(queued.result(), OperationCancelled);
}

// A quit while a request still converts its audio, before any worker runs: the request must
// not go on to start a worker and wait for its model to load.
TEST_F(LocalQwenTest, QuittingDuringAConversionStartsNoWorker)
{
    // Makes a worker sleep for 5 seconds at its start, so a destructor that waited for one to come
    // up would overrun the 3,000 ms below.
    ASSERT_TRUE(FileChecks::writeFile(support + "/models/Qwen3-ASR-1.7B-bf16/slow-start", ""));
    // Ten minutes of 44.1 kHz stereo: a conversion the test can catch in progress.
    const QString longInput = dir.filePath("long.wav");
    // Converted, this is 600 × 32,000 = 19,200,000 bytes, below maxRequestBytes, so the size limit
    // does not end the conversion early.
    ASSERT_TRUE(FileChecks::writeFile(
        longInput, AudioFixtures::waveBytes(AudioFixtures::countingPcm(600 * 176'400), 44100, 2)));
    auto qwen = make();
    QFuture<QString> answer = qwen->transcribe(longInput, "en");
    // The first file in the request folder shows that the conversion has begun. Hidden files count
    // here, unlike in leftoverRequests(), so output under a dot name is seen too.
    ASSERT_TRUE(
        waitFor([&] { return !QDir(requests).entryList(QDir::Files | QDir::Hidden).isEmpty(); }));
    QElapsedTimer timer;
    timer.start();
    qwen.reset();
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_THROW(answer.result(), OperationCancelled);
}

// The shipped worker script, with stand-ins for the model's Python packages that print on
// standard output as real libraries do: only answer lines may reach the program.
TEST_F(LocalQwenTest, ShippedWorkerSpeaksTheProtocol)
{
    const QString stubs = dir.filePath("stubs");
    QDir().mkpath(stubs + "/torch");
    QDir().mkpath(stubs + "/qwen_asr");
    // Reports no CUDA device, and the answers below accordingly name float32's "f32" and not
    // "bf16".
    ASSERT_TRUE(FileChecks::writeFile(stubs + "/torch/__init__.py", R"PY(
class _Cuda:
    @staticmethod
    def is_available(): return False
cuda = _Cuda(); bfloat16 = "bf16"; float32 = "f32"
)PY"));
    // Prints while loading and while decoding, where a stray line would break the protocol. The
    // result repeats what the script passed in, with spaces around it, and audio without frames
    // raises an error.
    ASSERT_TRUE(FileChecks::writeFile(stubs + "/qwen_asr/__init__.py", R"PY(
import os, wave
class _Result:
    def __init__(self, text): self.text = text
class Qwen3ASRModel:
    @classmethod
    def from_pretrained(cls, path, **options):
        print("loading checkpoint shards")
        model = cls(); model.options = options; model.path = path; return model
    def transcribe(self, audio, language=None):
        print("decoding")
        frames = wave.open(audio).getnframes()
        if frames == 0: raise ValueError("no audio")
        return [_Result(" %s %d %s %s %s " % (language, frames, self.options["dtype"],
                os.path.basename(self.path), os.environ.get("HF_HUB_OFFLINE")))]
)PY"));
    // QFile::copy() does not overwrite, so the fixture's fake worker has to go first.
    QFile::remove(scripts + "/qwen-worker.py");
    ASSERT_TRUE(QFile::copy(TestEnvironment::sourcePath("resources/qwen-worker.py"),
                            scripts + "/qwen-worker.py"));
    // The variable belongs to the whole test process and is inherited by the worker, so it is set
    // before the first request starts one and put back at the end for later tests.
    const QByteArray pythonPath = qgetenv("PYTHONPATH");
    qputenv("PYTHONPATH", stubs.toLocal8Bit());
    auto qwen = make();
    // LocalQwen passes on both the language code and the transcript unchanged, as earlier tests
    // show. It is therefore the script that turns "de" into "German" and "auto" into None, and
    // that trims the spaces.
    EXPECT_EQ(ask(*qwen, input, "de"), "German 16000 f32 Qwen3-ASR-1.7B-bf16 1");
    EXPECT_EQ(ask(*qwen, input, "auto"), "None 16000 f32 Qwen3-ASR-1.7B-bf16 1");
    const auto pid = qwen->workerProcessId();
    // A request the model cannot do is answered with an error; the worker stays.
    ASSERT_TRUE(FileChecks::writeFile(dir.filePath("empty.wav"), AudioFixtures::waveBytes({})));
    // The file has a header but no samples, so it passes the conversion and fails only in the
    // model stub.
    const auto e = failure<TranscriptionServiceError>(*qwen, dir.filePath("empty.wav"), "en");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorDescription(), LocalQwen::unfinishedMessage);
    EXPECT_EQ(ask(*qwen, input, "en"), "English 16000 f32 Qwen3-ASR-1.7B-bf16 1");
    EXPECT_EQ(qwen->workerProcessId(), pid);
    qwen.reset();
    // A variable that was not set is removed again, not left behind as an empty one.
    if (pythonPath.isNull())
        qunsetenv("PYTHONPATH");
    else
        qputenv("PYTHONPATH", pythonPath);
}

// Figure for the closing note: what one request costs besides the model itself.
TEST_F(LocalQwenTest, RequestOverheadWithAFakeWorker)
{
    auto qwen = make();
    ask(*qwen, input, "en"); // the start-up is paid once
    constexpr int rounds = 20;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i)
        ask(*qwen, input, "en");
    // The figure is printed and not checked, since it depends on the machine. It includes the
    // audio conversion as well as the exchange with the worker.
    std::printf("[ figure ] local worker request overhead (1 s of 44.1 kHz stereo, fake worker): "
                "%.1f ms per request\n",
                double(timer.nsecsElapsed()) / 1e6 / rounds);
    // With a single launch, no start-up time can have slipped into the measured rounds.
    EXPECT_EQ(qwen->launches(), 1);
}

// Real speech through the whole local path: espeak-ng speech, converted, decoded by a worker
// that speaks the same protocol over Debian's pocketsphinx with a small word grammar.
TEST_F(LocalQwenTest, RealSpeechThroughTranscribePart)
{
    // Decodes each file as one complete utterance and ignores the requested language. When nothing
    // is recognised it still answers, with an empty transcript, so the request does not hang.
    constexpr const char* sphinxWorker = R"PY(
import json, os, sys, wave
from pocketsphinx import Decoder
M = "/usr/share/pocketsphinx/model/en-us"
cfg = Decoder.default_config()
cfg.set_string("-hmm", M + "/en-us"); cfg.set_string("-dict", M + "/cmudict-en-us.dict")
cfg.set_string("-jsgf", os.path.join(sys.argv[1], "words.gram")); cfg.set_string("-logfn", "/dev/null")
dec = Decoder(cfg)
for line in sys.stdin:
    req = json.loads(line); w = wave.open(req["audioPath"])
    dec.start_utt(); dec.process_raw(w.readframes(w.getnframes()), False, True); dec.end_utt()
    h = dec.hyp()
    sys.stdout.write(json.dumps({"id": req["id"], "transcript": h.hypstr if h else ""}) + "\n")
    sys.stdout.flush()
)PY";
    // Replaces the fixture's worker before anything is launched. The grammar must be in place by
    // then too, since the decoder loads it once at its start.
    ASSERT_TRUE(FileChecks::writeFile(scripts + "/qwen-worker.py", sphinxWorker));
    // A grammar of whole sentences, two of them sharing most words: the free word loop of the
    // probe is not reliable on synthetic speech.
    ASSERT_TRUE(FileChecks::writeFile(
        support + "/models/Qwen3-ASR-1.7B-bf16/words.gram",
        "#JSGF V1.0;\ngrammar words;\npublic <utt> = ( the quick brown fox jumps over the lazy "
        "dog | hello world this is a test | one two three four five | the lazy fox is quick );\n"));

    auto qwen = make();
    TranscriptionService::Options options;
    options.partsFolder = dir.filePath("parts");
    PrivateFiles::ensureFolder(options.partsFolder);
    options.resourceDirectory = TestEnvironment::sourcePath("resources");
    // The function holds a reference to qwen, which is declared before the service and so outlives
    // it.
    options.localTranscribe = [&qwen](const QString& file, const QString& language) {
        return qwen->transcribe(file, language);
    };
    TranscriptionService service(options);
    int n = 0;
    for (const QString& said : {QStringLiteral("the quick brown fox jumps over the lazy dog"),
                                QStringLiteral("the lazy fox is quick")}) {
        // A 16 kHz mono dictation WAV of espeak-ng's voice, padded with silence.
        const QString folder = dir.filePath(QString::number(++n));
        // Each sentence gets a numbered folder of its own, so the second recording cannot
        // overwrite the first.
        QDir().mkpath(folder);
        const QString speech = SpeechPlayback::speechFile(said, folder);
        ASSERT_FALSE(speech.isEmpty());
        TranscriptionService::Request request;
        request.fileURL = speech;
        request.style = DictationStyle::exact;
        request.model = DictationModel::qwen;
        request.language = DictationLanguage::english;
        // Has "fox" written as "Fox". The raw transcript must keep the word as it was heard, and
        // only the finished transcript may show the change.
        request.dictionary = {{QUuid::createUuid(), "Fox", {"fox"}}};
        const TranscriptionResult result = TaskRunner::run(service.transcribe(request));
        // An exact match can be asked for because the grammar lets the decoder choose only among
        // four whole sentences.
        EXPECT_EQ(result.rawTranscript.toStdString(), said.toStdString());
        EXPECT_EQ(result.transcript.toStdString(),
                  QString(said).replace("fox", "Fox").toStdString());
        EXPECT_EQ(result.model, DictationModel::qwen);
    }
    // Both sentences went through the same worker, so the service did not cause a restart between
    // requests.
    EXPECT_EQ(qwen->launches(), 1);
}
