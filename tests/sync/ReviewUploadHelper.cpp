// Takes one note record with its audio into an archive and uploads it, until the test kills it
// or the record is committed ("Uploaded ..." on standard output).
//   review_upload_helper <archive folder> <service base URL> <CA file> <audio file> <token>
#include "platform/Defaults.h"
#include "service/AccountView.h"
#include "sync/ReviewArchive.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6)
        return 2;
    const std::unique_ptr<Defaults> defaults = Defaults::inMemory();
    AccountView view;
    view.account.id = QStringLiteral("acct-k");
    view.reviewArchive = true;
    view.writeCache(*defaults);
    defaults->setBool(ReviewArchive::enabledKey, true);

    ReviewArchive::Options options;
    options.root = args[1];
    options.defaults = defaults.get();
    HttpTransport::Options transport;
    transport.caFile = args[3];
    const QString token = args[5];
    options.service =
        std::make_unique<HostedClient>(std::make_unique<HttpTransport>(transport), QUrl(args[2]),
                                       [token] { return HostedBearer::withToken(token); });
    options.firstTick = std::chrono::milliseconds(50);
    options.tickInterval = std::chrono::milliseconds(200);
    ReviewArchive archive(std::move(options));
    QObject::connect(&archive, &ReviewArchive::statusChanged, &app, [&app](const QString& status) {
        std::printf("%s\n", qPrintable(status));
        std::fflush(stdout);
        if (status.startsWith(ReviewArchive::uploadedPrefix))
            app.quit();
    });

    ReviewRecord record;
    record.feature = QStringLiteral("notes");
    record.group = QStringLiteral("0b7c6c0e-6a57-4a1f-9d44-3f0a4f4ea200");
    record.title = QStringLiteral("Long meeting");
    record.state = QStringLiteral("ready");
    record.data = R"({"title":"Long meeting"})";
    record.audio.push_back({QStringLiteral("audio.m4a"), args[4], nullptr});
    archive.capture(record);
    archive.start();
    return QCoreApplication::exec();
}
