/*
 * Runs TranscriptionService against a fake outside server, with lambdas for the local worker and
 * the key lookup, and checks OutsideSpeechService's static helpers directly. A test sets fixture
 * fields such as the key, the base address or the script folder, then calls transcribe() or
 * failure(). Both build a new service for the call, so changed fields take effect on the next one.
 * What went out is then read from the fake's recorded requests and counts. Tests about a service
 * that is let go early call makeService() themselves and wait on the event loop.
 */
#include "audio/OutsideSpeechService.h"
#include "audio/CleanupScripts.h"
#include "audio/TranscriptionService.h"
#include "platform/Defaults.h"
#include "platform/HttpTransport.h"
#include "platform/JsonCoding.h"
#include "platform/OperationCancelled.h"
#include "platform/PrivateFiles.h"
#include "platform/TransportError.h"
#include "records/TranscriptionServiceError.h"
#include "support/AudioFixtures.h"
#include "support/FakeOutsideService.h"
#include "support/FileChecks.h"
#include "support/ForeignListener.h"
#include "support/TaskRunner.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPromise>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Request = TranscriptionService::Request;
const QString key = QStringLiteral("gsk_test-key");

// The address, script folder, trust and timeout scale are read once, when makeService() runs. The
// key, the hook and the local answers are read through this at each call, so they can change under
// a living service, and the fixture has to outlive it.
class OutsideSpeechServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parts = dir.filePath(QStringLiteral("parts"));
        PrivateFiles::ensureFolder(parts);
        resources = TestEnvironment::sourcePath(QStringLiteral("resources"));
        // The leading space is there to be trimmed: the tests expect "hello world". This reply
        // stands until a test sets another one.
        fake.on("transcriptions", FakeOutsideService::transcript(" hello world"));
    }

    std::unique_ptr<TranscriptionService> makeService()
    {
        TranscriptionService::Options options;
        options.partsFolder = parts;
        options.resourceDirectory = resources;
        options.credentialProvider = [this]() -> std::optional<QString> {
            // Counted before the hook runs, so the first lookup is number 1. The counter is atomic
            // because lookups run on another thread while the test reads it. storedKey is returned
            // after the hook, so a hook that blocks holds back the answer.
            const int lookup = ++keyLookups;
            if (whileLookingUp)
                whileLookingUp(lookup);
            return storedKey;
        };
        options.localTranscribe = [this](const QString& file, const QString& language) {
            localCalls.append(file + QLatin1Char('|') + language);
            // A held promise takes precedence: localAnswer and localFailures then play no part,
            // and the test decides when and how the future ends.
            if (heldLocal)
                return heldLocal->future();
            // Decided here, before the work moves to another thread, so which call fails depends
            // on the order of the calls and not on thread timing. With localFailures at 1, the
            // first call fails and leaves 0, and the second one answers.
            const bool fail = localFailures > 0;
            localFailures = std::max(0, localFailures - 1);
            // The answer is copied into the lambda, so the worker thread does not touch the
            // fixture's fields. An empty optional means that this call throws.
            return QtConcurrent::run([answer = fail ? std::nullopt : localAnswer]() -> QString {
                if (!answer)
                    throw TranscriptionServiceError::bridgeUnavailable(QStringLiteral(
                        "Qwen stopped before finishing. Retry your saved recording."));
                return *answer;
            });
        };
        options.outsideServiceURL = baseURL.isEmpty() ? fake.baseUrl() : baseURL;
        HttpTransport::Options session;
        // Without the fake's own CA file its certificate has nobody to vouch for it, and the TLS
        // handshake fails.
        session.caFile = trustFake ? fake.caFile() : QString();
        session.idleTimeoutScale = idleTimeoutScale;
        session.allowLoopbackHttp = true; // as the program has it
        options.outsideSession = std::make_shared<HttpTransport>(session);
        return std::make_unique<TranscriptionService>(options);
    }

    // A short dictation: one part, the recording's own bytes.
    QString recording(const QString& name = QStringLiteral("rec.wav"), qint64 bytes = 32'000)
    {
        const QString path = dir.filePath(name);
        // At 32,000 bytes a second the default is one second of sound; the 2,240,000 bytes used
        // further down are 70 seconds.
        AudioFixtures::writeWave(path, bytes);
        return path;
    }

    TranscriptionResult transcribe(Request r)
    {
        if (r.fileURL.isEmpty())
            r.fileURL = recording();
        // Every call starts cold: parts found in the caches would send nothing.
        QFile::remove(TranscriptionService::sectionCachePath(r.fileURL));
        // The service is a temporary that lives to the end of this statement, so it outlasts the
        // whole run. Letting it go sooner would cancel the call.
        return TaskRunner::run(makeService()->transcribe(r));
    }

    // Returns the exception when the call throws an E. A call that succeeds and one that throws
    // something else both give nullopt, so an ASSERT on the result catches either, without telling
    // them apart.
    template <class E> std::optional<E> failure(Request r)
    {
        try {
            transcribe(std::move(r));
        } catch (const E& e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }

    // The model picks the engine: largeV3 goes to the outside service. Tests of the local worker
    // start from this request too and change the model to qwen.
    static Request outside(DictationStyle style = DictationStyle::exact)
    {
        Request r;
        r.style = style;
        r.model = DictationModel::largeV3;
        r.language = DictationLanguage::english;
        return r;
    }

    QTemporaryDir dir;
    QString parts;
    QString resources;
    FakeOutsideService fake;
    QUrl baseURL;
    bool trustFake = true;
    double idleTimeoutScale = 1.0;
    std::optional<QString> storedKey = key;
    std::atomic<int> keyLookups = 0;
    std::function<void(int lookup)> whileLookingUp; // on the lookup's thread
    std::optional<QString> localAnswer = QStringLiteral("from the local worker");
    QStringList localCalls;
    int localFailures = 0;                  // the first calls that fail
    QPromise<QString>* heldLocal = nullptr; // answers when the test says so
};

// A loopback port that takes connections into its backlog and never answers; closing it resets
// them, so a transfer held there fails when the test says.
class SilentPort
{
public:
    SilentPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port was left at zero, so the kernel picks a free one and getsockname tells which.
        // If any of the three calls fails, m_port stays 0; tests that need a live port assert that
        // it is not.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(m_fd, 4) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentPort() { close(); }
    int port() const { return m_port; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Makes a second close() do nothing. The destructor closes again after a test has done so,
        // and by then the number could belong to another descriptor.
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// One text part of the form. The blank line ends the part's headers, and the line break after the
// value puts the next boundary at the start of a line. The file part has further headers, so the
// test spells it out.
QByteArray field(const QByteArray& boundary, const char* name, const char* value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
}

} // namespace

TEST_F(OutsideSpeechServiceTest, UploadIsTheMultipartBodyByteForByte)
{
    Request r = outside();
    r.fileURL = recording();
    const TranscriptionResult result = transcribe(r);
    EXPECT_EQ(result.rawTranscript, "hello world");
    EXPECT_EQ(result.model, DictationModel::largeV3);
    EXPECT_FALSE(result.fallbackUsed);

    // The file stays the same while language and model change, so the two bodies differ just in
    // those fields and the boundary. The second upload happens because transcribe() removes the
    // cached parts first.
    r.language = DictationLanguage::automatic;
    r.model = DictationModel::turbo;
    transcribe(r);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2);
    const QByteArray audio = FileChecks::contents(r.fileURL);
    QByteArrayList boundaries;
    for (const auto& sent : requests) {
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, "/openai/v1/audio/transcriptions");
        EXPECT_EQ(sent.header("authorization"), "Bearer gsk_test-key");
        const QByteArray type = sent.header("content-type");
        // An ASSERT, because the next line cuts the header by the length of this prefix.
        ASSERT_TRUE(type.startsWith("multipart/form-data; boundary="));
        boundaries.append(type.mid(int(strlen("multipart/form-data; boundary="))));
        EXPECT_TRUE(QRegularExpression("^Kelvane[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                       "[0-9A-F]{12}$")
                        .match(QString::fromLatin1(boundaries.last()))
                        .hasMatch())
            << boundaries.last().toStdString();
    }
    // A new boundary is made for each request, even for the same recording.
    EXPECT_NE(boundaries[0], boundaries[1]);

    // The boundary differs from run to run, so it is taken from the header and the expected body
    // is built around it. Comparing whole bodies also fixes the order of the parts and the closing
    // boundary.
    const QByteArray& b0 = boundaries[0];
    const QByteArray expected0 =
        field(b0, "model", "whisper-large-v3") + field(b0, "response_format", "verbose_json") +
        field(b0, "temperature", "0") + field(b0, "language", "en") + "--" + b0 +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n" +
        audio + "\r\n--" + b0 + "--\r\n";
    // Compared inside EXPECT_TRUE, so a mismatch does not print the whole recording.
    EXPECT_TRUE(requests[0].body == expected0);
    const QByteArray& b1 = boundaries[1];
    // With the language on automatic the language part is left out altogether, not sent empty.
    const QByteArray expected1 =
        field(b1, "model", "whisper-large-v3-turbo") +
        field(b1, "response_format", "verbose_json") + field(b1, "temperature", "0") + "--" + b1 +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n" +
        audio + "\r\n--" + b1 + "--\r\n";
    EXPECT_TRUE(requests[1].body == expected1);
}

// The extension is compared with its case: "WAV" stays as it is in the file name but is labelled
// audio/mp4, while the "wav" uploads of the test above are labelled audio/wav.
TEST(OutsideSpeechWireTest, FileNameKeepsTheExtensionAndOnlyWavIsWav)
{
    const QByteArray body = OutsideSpeechService::transcriptionBody(
        "B", "xy", QStringLiteral("WAV"), DictationModel::largeV3, DictationLanguage::automatic);
    EXPECT_TRUE(body.endsWith("--B\r\nContent-Disposition: form-data; name=\"file\"; "
                              "filename=\"dictation.WAV\"\r\nContent-Type: audio/mp4\r\n\r\nxy\r\n"
                              "--B--\r\n"));
}

TEST_F(OutsideSpeechServiceTest, StatusTable)
{
    using Kind = TranscriptionServiceError::Kind;
    struct Case
    {
        FakeOutsideService::Reply reply;
        Kind kind;
        const char* message; // for bridgeUnavailable
    };
    // Apart from the redirect this is a good transcript, so the error expected for it shows that a
    // redirected reply is not taken as an answer.
    FakeOutsideService::Reply redirect = FakeOutsideService::transcript("x");
    redirect.redirect = true;
    // Success means exactly 200: the 201 row carries a usable text and is still refused. A 200
    // whose JSON is not an object with a string under "text" is an invalid response, not a
    // connection problem.
    const Case cases[] = {
        {FakeOutsideService::raw(401, "{}"), Kind::bridgeUnavailable,
         "Groq rejected the key. Reconnect your account in Settings."},
        {FakeOutsideService::raw(403, "{}"), Kind::bridgeUnavailable,
         "Groq rejected the key. Reconnect your account in Settings."},
        {FakeOutsideService::raw(429, "{}"), Kind::bridgeUnavailable,
         "Your Groq limit was reached. Wait and retry, or switch to Qwen."},
        {FakeOutsideService::raw(201, R"({"text":"x"})"), Kind::bridgeUnavailable,
         "Groq could not be reached. Check your connection and retry."},
        {FakeOutsideService::raw(500, "{}"), Kind::bridgeUnavailable,
         "Groq could not be reached. Check your connection and retry."},
        {redirect, Kind::bridgeUnavailable,
         "Groq could not be reached. Check your connection and retry."},
        {FakeOutsideService::raw(200, "{}"), Kind::invalidResponse, ""},
        {FakeOutsideService::raw(200, "[]"), Kind::invalidResponse, ""},
        {FakeOutsideService::raw(200, R"({"text":5})"), Kind::invalidResponse, ""},
    };
    for (const Case& c : cases) {
        fake.once("transcriptions", c.reply);
        const auto e = failure<TranscriptionServiceError>(outside());
        ASSERT_TRUE(e) << c.reply.status;
        EXPECT_EQ(e->kind(), c.kind) << c.reply.status;
        // The invalidResponse rows leave the message empty because just their kind is compared.
        if (c.kind == Kind::bridgeUnavailable) {
            EXPECT_EQ(e->errorDescription(), c.message) << c.reply.status;
        }
    }
    // Kept out of the table because the exception is of another type: a body that is not JSON
    // brings the parser's own error up to the caller.
    fake.once("transcriptions", FakeOutsideService::raw(200, "not json"));
    EXPECT_TRUE(failure<Json::DecodeError>(outside()));
    EXPECT_EQ(fake.count("never"), 0);
}

// No HTTP answer at all: the transport's own error reaches the caller unchanged, in its words.
TEST_F(OutsideSpeechServiceTest, TransportFailuresReachTheCallerUnchanged)
{
    using Kind = TransportError::Kind;
    // Opened to learn a port number that was free a moment ago, then closed so that connecting to
    // it is refused.
    SilentPort refusing;
    const int refusedPort = refusing.port();
    refusing.close();
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    struct Case
    {
        const char* name;
        QUrl base;
        bool trusted;
        Kind kind;
        const char* message;
    };
    // The three rows fail at different stages: at the connect, in the wait after it, and in the
    // TLS handshake. The silent port accepts the connection but does not say a word, so only the
    // idle timeout ends that call. At a scale of 0.01, 125 s become 1.25 s.
    const Case cases[] = {
        {"nothing listens", QUrl(QStringLiteral("https://127.0.0.1:%1").arg(refusedPort)), true,
         Kind::cannotConnectToHost, "Could not connect to the server."},
        {"nothing answers", QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.port())), true,
         Kind::timedOut, "The request timed out."},
        {"a certificate nobody vouches for", fake.baseUrl(), false, Kind::secureConnectionFailed,
         "A secure connection to the server could not be made."},
    };
    // 125 s of silence shrunk to about one.
    idleTimeoutScale = 0.01;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        baseURL = c.base;
        trustFake = c.trusted;
        const auto e = failure<TransportError>(outside());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), c.kind);
        EXPECT_EQ(e->errorDescription(), c.message);
    }
    // The untrusted row did reach the fake's port, but its handshake failed before any request
    // could be sent.
    EXPECT_EQ(fake.count("transcriptions"), 0);
}

TEST_F(OutsideSpeechServiceTest, NoKeyOrAnUnsafeAddressSendsNothing)
{
    // No value and a value that holds a null QString both count as having no key.
    for (const std::optional<QString>& missing :
         {std::optional<QString>(), std::optional(QString())}) {
        storedKey = missing;
        const auto e = failure<TranscriptionServiceError>(outside());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->errorDescription(), "Connect your Groq account in Settings, then retry.");
    }
    storedKey = key;
    // Plain http to a host that is not loopback. The key is back in place, so the address alone
    // stops the call, with the words used for a server that cannot be reached.
    baseURL = QUrl("http://example.com");
    const auto e = failure<TranscriptionServiceError>(outside());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorDescription(), "Groq could not be reached. Check your connection and retry.");
    // Covers both halves of the test: neither the missing keys nor the address led to a request.
    EXPECT_EQ(fake.requests().size(), 0);
}

TEST_F(OutsideSpeechServiceTest, AnotherUsersServerOnALoopbackPortGetsNoKeyOrRecording)
{
    ForeignListener foreign;
    // Without the right to make such a socket there is nothing to test, so the test is skipped and
    // does not fail.
    if (!foreign.available())
        GTEST_SKIP() << "making a socket of another user needs root";
    baseURL = foreign.baseUrl();
    const auto e = failure<TranscriptionServiceError>(outside());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorDescription(),
              "Another user of this computer runs the speech server at that address, so your key "
              "and recording were not sent. Check the address.");
    // Read to its end first: what it received may still be on its way to the listener's thread.
    ASSERT_TRUE(waitUntil([&] { return foreign.finished() == 1; }));
    // The listener did see a connection come and go, yet nothing arrived on it: the owner is
    // checked once connected and before the first byte goes out.
    EXPECT_EQ(foreign.received(), 0);
}

TEST(OutsideSpeechWireTest, BaseAddressMustBeHttpsUnlessLoopback)
{
    // With https any host will do, with a port and a path if wanted. Plain http is accepted for
    // the whole loopback range, for localhost and for the IPv6 loopback address.
    for (const char* ok :
         {"https://api.groq.com", "https://speech.example.org:8443/v2", "http://127.0.0.1:8080",
          "http://127.1.2.3", "http://localhost:9000", "http://[::1]:7000"})
        EXPECT_TRUE(OutsideSpeechService::isAcceptableBaseURL(QUrl(ok))) << ok;
    // Several of these merely look local: a loopback name at the start of a longer host name, or
    // before an @, where it is the user part and the real host follows. A private network address
    // is not loopback. User and password in the address are refused even with https, and so is an
    // address without a host.
    for (const char* bad :
         {"http://example.com", "http://10.0.0.2", "http://localhost.evil.com", "ftp://127.0.0.1",
          "https://", "https://user:pw@host", "not a url", "http://localhost@evil.com",
          "http://127.0.0.1.nip.io", "http://[::ffff:8.8.8.8]", "http://localhost#@evil.com"})
        EXPECT_FALSE(OutsideSpeechService::isAcceptableBaseURL(QUrl(bad))) << bad;

    // With nothing set, the built-in address applies. An acceptable setting replaces it.
    const auto settings = Defaults::inMemory();
    EXPECT_EQ(OutsideSpeechService::baseURL(*settings), QUrl("https://api.groq.com"));
    settings->setString("outsideSpeechServiceURL", "http://127.0.0.1:8000");
    EXPECT_EQ(OutsideSpeechService::baseURL(*settings), QUrl("http://127.0.0.1:8000"));
    // A setting that is refused gives an empty URL and not the built-in address, so a mistyped
    // address does not quietly send recordings somewhere else.
    settings->setString("outsideSpeechServiceURL", "http://speech.example.com");
    EXPECT_TRUE(OutsideSpeechService::baseURL(*settings).isEmpty());
}

TEST(OutsideSpeechWireTest, ChatBudgetAndCandidatePath)
{
    // The values fit 1024 plus half the bytes, rounded up, with 8000 as the ceiling. Three bytes
    // give 1024 + 2 = 1026, 13950 give 1024 + 6975 = 7999, and 13951 are the first to reach 8000.
    // For 40000 the sum would be 21024, so the ceiling holds.
    for (const auto& [bytes, budget] : std::initializer_list<std::pair<int, qint64>>{
             {0, 1024}, {3, 1026}, {13950, 7999}, {13951, 8000}, {40000, 8000}})
        EXPECT_EQ(OutsideSpeechService::completionBudget(QString(bytes, QLatin1Char('a'))), budget)
            << bytes;
    // UTF-8 bytes, not characters: "é" is two.
    EXPECT_EQ(OutsideSpeechService::completionBudget(QStringLiteral("éé")), 1026);

    // Puts the content into the reply as it stands, for content that candidate() must refuse.
    // textReply below wraps a text in the form that it accepts.
    auto reply = [](const QString& content) {
        return Json::parse(FakeOutsideService::chat(content).body).toObject();
    };
    auto textReply = [](const QString& text) {
        return Json::parse(FakeOutsideService::chatText(text).body).toObject();
    };
    EXPECT_EQ(OutsideSpeechService::candidate(textReply("Fine.")), "Fine.");
    // The limit is inclusive: 60000 characters pass whole, and one more refuses the candidate
    // instead of cutting it.
    EXPECT_EQ(OutsideSpeechService::candidate(textReply(QString(60000, 'x'))), QString(60000, 'x'));
    EXPECT_FALSE(OutsideSpeechService::candidate(textReply(QString(60001, 'x'))));
    // Content that is not JSON is refused, even though the wanted text stands in it. The cases
    // after it go through the other wrong shapes: a text that is a number, no text, no choices, a
    // message that is not an object, and an empty reply.
    EXPECT_FALSE(OutsideSpeechService::candidate(reply("Here is your text: Fine.")));
    EXPECT_FALSE(OutsideSpeechService::candidate(reply(R"({"text": 5})")));
    EXPECT_FALSE(OutsideSpeechService::candidate(reply("{}")));
    EXPECT_FALSE(OutsideSpeechService::candidate(QJsonObject{{"choices", QJsonArray{}}}));
    EXPECT_FALSE(OutsideSpeechService::candidate(
        QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", "text"}}}}}));
    EXPECT_FALSE(OutsideSpeechService::candidate({}));
    // Every choice must be an object, not only the first.
    QJsonObject mixed = textReply("Fine.");
    QJsonArray choices = mixed.value("choices").toArray();
    choices.append(QStringLiteral("stray"));
    // toArray() gave a copy, so the longer array has to be put back for the stray entry to count.
    mixed.insert("choices", choices);
    EXPECT_FALSE(OutsideSpeechService::candidate(mixed));
}

TEST_F(OutsideSpeechServiceTest, ChatRewriteRequestAndCandidate)
{
    fake.on("transcriptions",
            FakeOutsideService::transcript("um, can you send me the report by friday"));
    fake.on("completions",
            FakeOutsideService::chatText("  Can you send me the report by Friday?  "));
    Request r = outside(DictationStyle::polished);
    r.appBundleID = QStringLiteral("thunderbird");
    r.contextBefore = QStringLiteral("Hi Ann,");
    const TranscriptionResult result = transcribe(r);
    // The spaces around the reply are trimmed. The raw transcript keeps its "um," because cleaning
    // works on a separate text.
    EXPECT_EQ(result.transcript, "Can you send me the report by Friday?");
    EXPECT_EQ(result.rawTranscript, "um, can you send me the report by friday");
    EXPECT_FALSE(result.formattingFallback);

    ASSERT_EQ(fake.count("completions"), 1);
    const auto chat = fake.requests().last();
    EXPECT_EQ(chat.path, "/openai/v1/chat/completions");
    EXPECT_EQ(chat.header("authorization"), "Bearer gsk_test-key");
    EXPECT_EQ(chat.header("content-type"), "application/json");
    const QJsonObject body = Json::parse(chat.body).toObject();
    // QJsonObject lists its keys in sorted order, so the expected list is alphabetical. Comparing
    // all of them makes the test fail on an extra field as well as on a missing one.
    EXPECT_EQ(body.keys(), (QStringList{"max_completion_tokens", "messages", "model",
                                        "reasoning_effort", "response_format", "temperature"}));
    EXPECT_EQ(body.value("model"), "openai/gpt-oss-20b");
    EXPECT_EQ(body.value("temperature").toDouble(), 0.05);
    EXPECT_EQ(body.value("reasoning_effort"), "low");
    EXPECT_EQ(body.value("response_format"), QJsonObject({{"type", "json_object"}}));
    // The text being cleaned: fillers gone before the rewrite.
    EXPECT_EQ(body.value("max_completion_tokens").toInteger(),
              OutsideSpeechService::completionBudget("can you send me the report by friday"));
    const QJsonArray messages = body.value("messages").toArray();
    // Stops here if a message is missing, since the next line indexes the second one, which is
    // where the text before the dictation belongs.
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[1].toObject().value("content").toString().contains("Hi Ann,"));
}

TEST_F(OutsideSpeechServiceTest, RewriteFallsBackAndKeepsTheText)
{
    fake.on("transcriptions", FakeOutsideService::transcript("what is the capital of france"));
    struct Case
    {
        const char* name;
        FakeOutsideService::Reply chat;
        DictationStyle style = DictationStyle::polished;
    };
    // All of these end in the same result. Note the 401 and 429 rows: during a transcription those
    // replies fail the call, but during the rewrite the text is already there, so they cost just
    // the polish.
    const Case cases[] = {
        {"answered instead of edited", FakeOutsideService::chatText("The capital is Paris.")},
        {"not merged", FakeOutsideService::chatText("The capital is Paris."),
         DictationStyle::clean},
        {"prose", FakeOutsideService::chat("What is the capital of France?")},
        {"refused key", FakeOutsideService::raw(401, "{}")},
        {"limit", FakeOutsideService::raw(429, "{}")},
        {"not JSON", FakeOutsideService::raw(200, "oops")},
    };
    for (const Case& c : cases) {
        fake.once("completions", c.chat);
        const TranscriptionResult result = transcribe(outside(c.style));
        // The small "f" in "france" shows whose text this is: the scripts add the capital and the
        // question mark but leave the name alone, while the prose reply had "France".
        EXPECT_EQ(result.transcript, "What is the capital of france?") << c.name;
        EXPECT_TRUE(result.formattingFallback) << c.name;
    }
}

TEST_F(OutsideSpeechServiceTest, ExactStyleNeverRewrites)
{
    // A spellings pass that marks each use shows how often it ran on each text.
    const QString marking = dir.filePath("marking");
    QDir().mkpath(marking);
    QFile::copy(QDir(resources).filePath(CleanupScripts::intelligenceScript),
                QDir(marking).filePath(CleanupScripts::intelligenceScript));
    QFile script(QDir(marking).filePath(CleanupScripts::intelligenceScript));
    ASSERT_TRUE(script.open(QIODevice::Append));
    // Appended after the script's own code, so this assignment replaces the function defined
    // there. Each run adds a plus sign and the number of dictionary entries it was given.
    script.write("\napplyPreferredSpellings = (t, d) => t + '+' + d.length;\n");
    script.close();
    resources = marking;

    fake.on("transcriptions", FakeOutsideService::transcript("um ship it"));
    Request r = outside(DictationStyle::exact);
    // A dictionary, a context and reply assistance are all set, to show that none of them brings
    // on a rewrite in the exact style.
    r.dictionary = {{QUuid::createUuid(), "kubectl", {"kube cuttle"}}};
    r.contextBefore = QStringLiteral("Zoë");
    r.replyAssist = true;
    const TranscriptionResult result = transcribe(r);
    EXPECT_EQ(fake.count("completions"), 0);
    EXPECT_EQ(result.rawTranscript, "um ship it");
    EXPECT_EQ(result.triggerTranscript, "um ship it+1");
    // One mark on the trigger text and two on the transcript: the transcript is the trigger text
    // after a second spellings pass. Each mark reads 1 for the single dictionary entry, so the
    // name in the context was not added to it.
    EXPECT_EQ(result.transcript, "um ship it+1+1");
    EXPECT_FALSE(result.formattingFallback);
}

TEST_F(OutsideSpeechServiceTest, LocalWorkerFallsBackPerPartOnlyWithKeyAndPermission)
{
    fake.on("completions", FakeOutsideService::chatText("Hello world."));
    Request r = outside(DictationStyle::clean);
    r.model = DictationModel::qwen;
    r.language = DictationLanguage::german;

    TranscriptionResult local = transcribe(r);
    EXPECT_EQ(local.model, DictationModel::qwen);
    EXPECT_FALSE(local.fallbackUsed);
    EXPECT_EQ(local.rawTranscript, "from the local worker");
    ASSERT_EQ(localCalls.size(), 1);
    // The worker gets the language as a code after the file path; the fixture joins the two with a
    // bar.
    EXPECT_TRUE(localCalls[0].endsWith("|de"));

    // From here on every local call throws. Permission for the fallback is given next, and the key
    // is still stored, so both conditions hold.
    localAnswer.reset();
    r.allowFallback = true;
    const TranscriptionResult fallback = transcribe(r);
    // The result names the engine that really did the work, not the one asked for.
    EXPECT_EQ(fallback.model, DictationModel::largeV3);
    EXPECT_TRUE(fallback.fallbackUsed);
    EXPECT_EQ(fallback.transcript, "Hello world.");
    ASSERT_EQ(fake.count("transcriptions"), 1);
    for (const auto& sent : fake.requests()) {
        if (sent.path.endsWith("transcriptions")) {
            EXPECT_TRUE(sent.body.contains("\r\n\r\nwhisper-large-v3\r\n"));
        }
    }

    // Each round takes away one of the two conditions: first the permission, with the key present,
    // then the key, with the permission given. Either way the local worker's own error comes back,
    // not one about a missing key.
    for (bool allow : {false, true}) {
        r.allowFallback = allow;
        storedKey = allow ? std::optional<QString>() : std::optional(key);
        const auto e = failure<TranscriptionServiceError>(r);
        ASSERT_TRUE(e) << allow;
        EXPECT_EQ(e->errorDescription(),
                  "Qwen stopped before finishing. Retry your saved recording.");
    }
    // Still the one upload from the permitted fallback, so neither round sent the recording.
    EXPECT_EQ(fake.count("transcriptions"), 1);
}

TEST_F(OutsideSpeechServiceTest, AServiceLetGoWhileTheLocalWorkerRunsIsNeverResumedInto)
{
    // The worker fails after the service is gone: its part must not go on to ask for the key
    // for a fallback, nor use anything else of the service.
    QPromise<QString> held;
    // The future handed to the service stays unfinished until finish() below, which keeps the call
    // suspended in the local worker for as long as the test needs.
    held.start();
    heldLocal = &held;
    Request r = outside(DictationStyle::clean);
    r.model = DictationModel::qwen;
    r.allowFallback = true;
    r.fileURL = recording();
    // Made directly and not through transcribe(), which would keep the service alive until the
    // call ends.
    auto service = makeService();
    bool done = false;
    std::exception_ptr error;
    // Awaits the call and keeps its outcome in locals, so the test can run the event loop
    // meanwhile. The coroutine reaches those locals through the lambda object, so watch must
    // outlive call; being declared first, it is destroyed last.
    auto watch = [&](QCoro::Task<TranscriptionResult> task) -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    QCoro::Task<void> call = watch(service->transcribe(r));
    ASSERT_TRUE(QTest::qWaitFor([&] { return localCalls.size() == 1; }, 10000));
    // The order matters: the service goes first, while its call is suspended, and the worker fails
    // afterwards. The other way round, the call could take the ordinary fallback.
    service.reset();
    held.setException(std::make_exception_ptr(TranscriptionServiceError::bridgeUnavailable(
        QStringLiteral("Qwen stopped before finishing. Retry your saved recording."))));
    held.finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    // No lookup at all, although the request allowed a fallback and a key was stored.
    EXPECT_EQ(keyLookups, 0);
    EXPECT_EQ(fake.count("transcriptions"), 0);
    try {
        // A call that ended without an exception leaves error null and reaches the ADD_FAILURE.
        // Cancellation is the one accepted ending; the worker's own error would count as a failure
        // too.
        if (error)
            std::rethrow_exception(error);
        ADD_FAILURE() << "the call finished";
    } catch (const OperationCancelled&) {
    } catch (...) {
        ADD_FAILURE() << "the call failed otherwise";
    }
}

TEST_F(OutsideSpeechServiceTest, FallbackIsDecidedForEachPart)
{
    // 70 seconds: two parts; the local worker fails the first one only.
    localFailures = 1;
    Request r = outside(DictationStyle::exact);
    r.model = DictationModel::qwen;
    r.allowFallback = true;
    r.fileURL = recording(QStringLiteral("long.wav"), 2'240'000);
    const TranscriptionResult result = transcribe(r);
    // Each part tries the local worker first, so there are two local calls, and just the failed
    // part is uploaded.
    EXPECT_EQ(localCalls.size(), 2);
    EXPECT_EQ(fake.count("transcriptions"), 1);
    // The parts are joined in the order of the recording with one space between them, whichever
    // engine produced them.
    EXPECT_EQ(result.rawTranscript, "hello world from the local worker");
    EXPECT_EQ(result.model, DictationModel::qwen); // the last part's engine
    // One part that fell back is enough to set this, even though the model above names the local
    // engine.
    EXPECT_TRUE(result.fallbackUsed);
}

TEST_F(OutsideSpeechServiceTest, NoKeyCleansWithTheScriptsButDoesNotRewrite)
{
    storedKey.reset();
    localAnswer = QStringLiteral("um, so we we ship on tuesday");
    Request r = outside(DictationStyle::clean);
    r.model = DictationModel::qwen;
    const TranscriptionResult result = transcribe(r);
    // The scripts drop the "um," and the doubled "we", and add the capital and the full stop.
    // "tuesday" stays small, which shows that no rewrite took part.
    EXPECT_EQ(result.transcript, "So we ship on tuesday.");
    // A rewrite that could not be tried for lack of a key is reported like one that failed.
    EXPECT_TRUE(result.formattingFallback);
    EXPECT_EQ(fake.requests().size(), 0);
}

TEST_F(OutsideSpeechServiceTest, ReplyIntentGoesThroughTheSafetyTestAndIsTrimmed)
{
    localAnswer = QStringLiteral("reply that I'll be there at five");
    fake.on("completions", FakeOutsideService::chatText("  Sounds good, I'll be there at five!  "));
    Request r = outside(DictationStyle::casual);
    r.model = DictationModel::qwen;
    r.appBundleID = QStringLiteral("signal");
    r.replyAssist = true;
    const TranscriptionResult reply = transcribe(r);
    // A merge would have refused the added words; the safety test lets a reply through.
    EXPECT_EQ(reply.transcript, "Sounds good, I'll be there at five!");
    EXPECT_FALSE(reply.formattingFallback);
}

// Each step runs the service on a copy of the real script with one or more functions replaced. The
// steps build on each other: the style and the chat reply stay as the last step left them.
TEST_F(OutsideSpeechServiceTest, ScriptFailuresTable)
{
    localAnswer = QStringLiteral("we ship on tuesday");
    fake.on("completions", FakeOutsideService::chatText("We ship on Tuesday."));
    Request r = outside(DictationStyle::clean);
    r.model = DictationModel::qwen;
    // The original folder is captured by value here, because every step overwrites resources.
    // Reading the field inside the lambda would copy the script already changed by the step
    // before. Each name may be used once: QFile::copy does not overwrite, so a second use would
    // append to the earlier changes.
    auto folderWith = [this, source = resources](const QString& name, bool prompts,
                                                 const QByteArray& extra) {
        const QString folder = dir.filePath(name);
        QDir().mkpath(folder);
        QFile::copy(QDir(source).filePath(CleanupScripts::intelligenceScript),
                    QDir(folder).filePath(CleanupScripts::intelligenceScript));
        QFile script(QDir(folder).filePath(CleanupScripts::intelligenceScript));
        EXPECT_TRUE(script.open(QIODevice::Append));
        script.write("\n" + extra);
        script.close();
        if (prompts)
            QFile::copy(QDir(source).filePath(CleanupScripts::promptsScript),
                        QDir(folder).filePath(CleanupScripts::promptsScript));
        return folder;
    };

    // Without the prompts script no chat request can be made, so none is sent, and the text
    // cleaned by the other script is kept.
    resources = folderWith("no-prompts", false, "");
    TranscriptionResult result = transcribe(r);
    EXPECT_EQ(result.transcript, "We ship on tuesday.");
    EXPECT_TRUE(result.formattingFallback);
    EXPECT_EQ(fake.count("completions"), 0);

    // A merge that returns a number where a text belongs is treated like a refused rewrite.
    resources = folderWith("merge-number", true, "mergeCleanCandidate = () => ({text: 5});");
    result = transcribe(r);
    EXPECT_EQ(result.transcript, "We ship on tuesday.");
    EXPECT_TRUE(result.formattingFallback);

    // The polished style is checked by the safety function, where the clean style uses the merge,
    // so the style has to change for this replacement to be reached.
    r.style = DictationStyle::polished;
    resources = folderWith("unsafe", true, "cleanupIsSafeForMode = () => false;");
    result = transcribe(r);
    EXPECT_EQ(result.transcript, "We ship on tuesday.");
    EXPECT_TRUE(result.formattingFallback);

    // Once the safety function approves, even a blank rewrite is taken: trimmed, it leaves an
    // empty transcript, and this does not count as a fallback.
    fake.on("completions", FakeOutsideService::chatText("  \n "));
    resources = folderWith("blank-safe", true, "cleanupIsSafeForMode = () => true;");
    result = transcribe(r);
    EXPECT_EQ(result.transcript, "");
    EXPECT_FALSE(result.formattingFallback);

    // Empty after the name pass: no rewrite, the finishing pass still runs.
    resources = folderWith("empty", true,
                           "applyContextNameSpellings = () => '';"
                           "finishDictationText = (t, o) => t + '[' + o.writingSurface + ']';");
    // Earlier steps have already sent chat requests, so the count is compared with its value just
    // before this call and not with zero.
    const int chats = fake.count("completions");
    result = transcribe(r);
    // Nothing stands before the bracket because the text was empty. "generic" is the writing
    // surface passed when the request names no app.
    EXPECT_EQ(result.transcript, "[generic]");
    EXPECT_FALSE(result.formattingFallback);
    EXPECT_EQ(fake.count("completions"), chats);

    // Passes that give no value leave the text as it was: "undefined" or "null" never shows.
    r.style = DictationStyle::clean;
    fake.on("completions", FakeOutsideService::chatText("We ship on Tuesday."));
    resources = folderWith("no-values", true,
                           "prepareSpokenText = () => undefined;"
                           "cleanSpeechDisfluencies = () => null;"
                           "applyContextNameSpellings = () => { throw new Error('x'); };"
                           "finishDictationText = () => undefined;");
    // One replaced pass throws and the others return undefined or null; all are skipped alike, and
    // the rewrite still goes through.
    result = transcribe(r);
    EXPECT_EQ(result.transcript, "We ship on Tuesday.");
    EXPECT_FALSE(result.formattingFallback);
    r.style = DictationStyle::polished;

    // The spellings pass is the exception: when it gives no value, the whole call fails instead of
    // keeping the text.
    resources = folderWith("no-spellings", true, "applyPreferredSpellings = () => undefined;");
    auto e = failure<TranscriptionServiceError>(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), TranscriptionServiceError::Kind::invalidResponse);

    // A folder that does not exist is a file error, while an empty folder path, tried next, is an
    // invalid response.
    resources = dir.filePath("nothing");
    EXPECT_TRUE(failure<FileError>(r));
    resources.clear();
    e = failure<TranscriptionServiceError>(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), TranscriptionServiceError::Kind::invalidResponse);
}

// The outside engine suspends for the key (before the transcription and before the rewrite) and
// for the transfer: a service let go at any of these sends nothing more and ends as cancelled.
TEST_F(OutsideSpeechServiceTest, AServiceLetGoAtAnyOutsideSuspensionIsNeverResumedInto)
{
    fake.on("completions", FakeOutsideService::chatText("Hello world."));
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    struct Point
    {
        const char* name;
        int heldLookup; // the key lookup that waits (1, 2), or 0: the transfer waits
        int transcriptions;
        int completions;
    };
    // The numbers are the requests expected at the fake. Holding lookup 1 stops everything;
    // holding lookup 2 comes after one transcription and before the rewrite. In the last case the
    // transfer goes to the silent port, so the fake sees nothing.
    for (const Point& point :
         {Point{"key before the transcription", 1, 0, 0}, Point{"key before the rewrite", 2, 1, 0},
          Point{"transcription transfer", 0, 0, 0}}) {
        SCOPED_TRACE(point.name);
        // The fake counts over all cases, so each case compares with the counts at its start.
        const int sentBefore = fake.count("transcriptions");
        const int rewrittenBefore = fake.count("completions");
        // An empty address makes makeService() use the fake. The transfer case needs a server that
        // does not answer, so the call is sure to be waiting when the service goes.
        baseURL = point.heldLookup
                      ? QUrl()
                      : QUrl(QStringLiteral("http://127.0.0.1:%1/openai/v1").arg(silent.port()));
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> holding = false;
        // Lookup numbers start again at 1 for each case, which is what heldLookup is compared
        // with.
        keyLookups = 0;
        // The shared future is captured by value, so the lookup's thread waits on a copy of its
        // own and not on a local of this loop.
        whileLookingUp = [&, released](int lookup) {
            if (lookup == point.heldLookup) {
                holding = true;
                // Limited to ten seconds, so that a test which stops early does not leave the
                // thread waiting for good. holding is set before the wait, since the test goes on
                // once it sees it.
                released.wait_for(std::chrono::seconds(10));
            }
        };
        auto service = makeService();
        Request r = outside(DictationStyle::clean);
        r.fileURL = recording();
        // Every case writes the same file name, and the second one completes its transcription.
        // Without this, the third could find that part in the cache and send nothing.
        QFile::remove(TranscriptionService::sectionCachePath(r.fileURL));
        bool done = false;
        std::exception_ptr error;
        auto watch = [&](QCoro::Task<TranscriptionResult> task) -> QCoro::Task<void> {
            try {
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        };
        QCoro::Task<void> call = watch(service->transcribe(r));
        if (point.heldLookup) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return holding.load(); }, 10000));
        } else {
            // The key is read; the transfer is on its way to the silent port.
            ASSERT_TRUE(QTest::qWaitFor([&] { return keyLookups == 1; }, 10000));
        }
        // The lookup may return now, but its answer reaches the engine only through the event
        // loop, after the service is gone.
        release.set_value();
        // Runs before the test gives control back to the event loop, so the lookup's answer finds
        // the service already gone.
        service.reset();
        if (!point.heldLookup) {
            // The transfer now fails: the engine resumes into a service that is gone.
            silent.close();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
        EXPECT_EQ(fake.count("transcriptions") - sentBefore, point.transcriptions);
        EXPECT_EQ(fake.count("completions") - rewrittenBefore, point.completions);
        bool cancelled = false;
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const OperationCancelled&) {
            cancelled = true;
        } catch (...) {
        }
        // Stays false when the call finished normally or failed in another way, such as with the
        // transfer's own error.
        EXPECT_TRUE(cancelled);
    }
    // The hook refers to locals of a loop round that is over, so it must not stay behind for a
    // later lookup.
    whileLookingUp = {};
}
