/*
 * Starts the local service for the speech engine tests with a fake outside service, a key and a
 * local transcriber in place of the real ones. The callbacks given to the server read the
 * fixture's members when they are called, so a test can take the key away or change it while the
 * server runs. The deadline is copied at the start and has to be set before SetUp. A test usually
 * scripts the fake's replies, chooses an engine through the real settings form, calls the client,
 * and then looks at what the fake recorded.
 */
#pragma once

#include "LocalServiceFixture.h"

#include "support/FakeOutsideService.h"

#include <QtEndian>

#include <atomic>
#include <chrono>

// A WAV header and `seconds` of 16 kHz mono 16-bit silence.
inline QByteArray wav(double seconds)
{
    // 16'000 samples of 2 bytes make 32'000 bytes a second, so 1.5 s gives 48'000.
    const quint32 data = quint32(seconds * 32000);
    // The four dots hold the place of the RIFF size, which is known only at the end.
    QByteArray out("RIFF....WAVEfmt ");
    auto put32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    auto put16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    put32(16);
    put16(1);
    put16(1);
    put32(16000);
    put32(32000);
    put16(2);
    put16(16);
    out.append("data");
    put32(data);
    out.append(QByteArray(qsizetype(data), '\0'));
    // The size leaves out the first 8 bytes: one second gives 44 + 32'000 - 8 = 32'036. It is
    // written last, as appending can move the buffer.
    qToLittleEndian(quint32(out.size() - 8), out.data() + 4);
    return out;
}

// The local service with the outside engine's stand-in on loopback and a key in place of the
// keyring's.
class SpeechEngineTest : public LocalServiceTest
{
protected:
    void SetUp() override
    {
        startServer([this](HostedServer::Options& o) {
            o.resourceFolder = QStringLiteral(ONDREL_SOURCE_DIR "/resources");
            o.engineKey = [this]() -> std::optional<QString> {
                if (!hasKey)
                    return std::nullopt;
                return keyNumber == 0 ? QStringLiteral("gsk_test")
                                      : QStringLiteral("gsk_test_%1").arg(keyNumber.load());
            };
            o.outsideCaFile = outside.caFile();
            o.localInstalled = [] { return true; };
            o.notesDeadline = notesDeadline;
            o.localTranscribe = [this](const QString& file, const QString& language) {
                QFile f(file);
                EXPECT_TRUE(f.open(QIODevice::ReadOnly));
                // The contents are kept besides the path, because the file is gone once the
                // dictation is done.
                handedOver.append({file, f.readAll()});
                EXPECT_EQ(language, "en");
                return QStringLiteral("hello from here");
            };
        });
        signIn();
    }

    // Chooses the engine on the settings page as the user would; the answer's status.
    int chooseEngine(const QString& engine, const QString& url, const QString& model = {})
    {
        const QUrl page = pageURL("/settings");
        // Fetched anew for each call, since a token is good for one save.
        const QString token = formToken(fetchPage(page).second);
        httplib::Client browser(page.host().toStdString(), page.port());
        // A save is answered with a redirect; following it makes the status returned here that of
        // the outcome page, and not 303.
        browser.set_follow_location(true);
        const auto res =
            browser.Post("/settings", httplib::Params{{"token", token.toStdString()},
                                                      {"engine", engine.toStdString()},
                                                      {"baseURL", url.toStdString()},
                                                      {"chatModel", model.toStdString()}});
        return res ? res->status : 0;
    }
    QUrl pageURL(const QString& path)
    {
        return LocalServiceEndpoint::read(endpointFile())->pageURL(path);
    }
    HostedDictationRequest dictation(const QString& style)
    {
        HostedDictationRequest r;
        r.audio = wav(1.5);
        r.mediaType = "audio/wav";
        r.language = "en";
        r.cleanupMode = style;
        r.writingSurface = "generic";
        return r;
    }

    FakeOutsideService outside;
    std::chrono::milliseconds notesDeadline{std::chrono::seconds(5)};
    std::atomic<bool> hasKey = true;
    std::atomic<int> keyNumber = 0; // a new key stored in the keyring
    QList<QPair<QString, QByteArray>> handedOver;
};
